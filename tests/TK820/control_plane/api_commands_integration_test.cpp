// The API command set as the host meets it: the control-plane program on a simulated camera, the user
// server as the host on loopback (user mode) and on the serial pseudo-terminal (factory mode). Answers
// are decoded with Python's struct module, stored rows read with the sqlite3 tool and shell commands
// read in the command-server stand-in's journal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control_plane_run.h"

namespace {

using namespace std::chrono_literals;
using tk820run::ControlPlaneRun;

std::string hex(const std::vector<uint8_t> &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (uint8_t c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The payload (hex) unpacked with struct's little-endian format fmt, as Python prints the tuple; the
// size must match the format exactly, or struct fails.
std::string unpack(const std::string &fmt, const std::string &payloadHex) {
    const zeltest::ToolResult r = zeltest::runTool(
        {"/usr/bin/python3", "-c",
         "import struct,sys\nprint(struct.unpack('<'+sys.argv[1], bytes.fromhex(sys.argv[2])))", fmt, payloadHex},
        true);
    EXPECT_EQ(r.status, 0) << fmt << " " << payloadHex << ": " << r.out;
    std::string out = r.out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class Host {
public:
    explicit Host(ControlPlaneRun &run) : run_(run) {}

    // Sends a command once and returns its answer's payload in hex; "" without one.
    std::string ask(int cmd, const std::string &payloadHex) {
        tk820run::UserServer &host = run_.host();
        const size_t before = host.frames(cmd).size();
        host.control("send " + std::to_string(cmd) + (payloadHex.empty() ? "" : " " + payloadHex));
        if (!zeltest::waitFor([&] { return host.frames(cmd).size() > before; }, 20s)) return "";
        return host.frames(cmd).at(before)["payload"];
    }
    // The serial reader opens (and flushes) its port some time after its thread starts, and a command
    // sent before that is lost: the camera is asked for its serial number, which changes nothing,
    // until it answers. Commands that change something are sent once, after it did.
    bool answering() {
        tk820run::UserServer &host = run_.host();
        return zeltest::waitFor([&] {
            host.control("send 1 ff");
            return zeltest::waitFor([&] { return !host.frames(0x01).empty(); }, 1s);
        }, 60s);
    }
    // Sends a command that must not be answered, then a command that is, so that an answer to the
    // first would have come before it.
    bool silent(int cmd, const std::string &payloadHex) {
        tk820run::UserServer &host = run_.host();
        const size_t before = host.frames(cmd).size();
        host.control("send " + std::to_string(cmd) + " " + payloadHex);
        ask(0x01, "ff");
        return host.frames(cmd).size() == before;
    }

private:
    ControlPlaneRun &run_;
};

std::string item(ControlPlaneRun &run, const std::string &table, const std::string &name) {
    const std::string db = table == "info" ? zeltest::infoDb(run / "") : zeltest::configDb(run / "");
    std::string v =
        zeltest::sqliteOutput(db, "select value from " + table + " where item='" + name + "';", {"-noheader"});
    if (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
}

std::vector<std::string> shellCommands(ControlPlaneRun &run) {
    std::vector<std::string> out;
    for (const zeltest::JournalEntry &e : zeltest::readJournal(run / "sim/journal/command_server.jsonl"))
        if (e["event"] == "command") out.push_back(e["cmd"]);
    return out;
}

bool journaled(ControlPlaneRun &run, const std::string &command) {
    zeltest::waitFor([&] {
        for (const std::string &c : shellCommands(run))
            if (c == command) return true;
        return false;
    }, 10s);
    for (const std::string &c : shellCommands(run))
        if (c == command) return true;
    return false;
}

// User mode on loopback: information, settings stored, the shell commands and the silent codes.
TEST(ApiCommands, UserModeOnLoopback) {
    ControlPlaneRun run(0, 1, false);
    ASSERT_TRUE(run.start(4.0));
    ASSERT_TRUE(zeltest::waitFor([&] { return !run.host().events("connected").empty(); })) << run.output();
    Host host(run);

    EXPECT_EQ(unpack("12s", host.ask(0x01, "ff")), "(b'" + item(run, "info", "SN") + "',)");
    EXPECT_EQ(unpack("8s", host.ask(0x02, "ff")).rfind("(b'", 0), 0u);
    const std::string sd = unpack("IIi", host.ask(0x03, "ff"));
    EXPECT_TRUE(sd.size() > 2 && (sd.substr(sd.size() - 3) == " 1)" || sd.substr(sd.size() - 3) == " 0)")) << sd;
    const std::string bands = unpack("5HH", host.ask(0x04, "ff"));
    EXPECT_EQ(bands.substr(bands.size() - 3), " 0)") << bands;
    EXPECT_EQ(unpack("12s", host.ask(0x07, "ff")), "(b'\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00',)");

    // A position from the host is taken (without a DLS, the check thread clears the DLS record again
    // within a second, so reading it back through 0x08 is left to the unit test).
    EXPECT_EQ(unpack("B", host.ask(0x41, "000000000000000003000000d0f3080624d26f0dd2040000" + std::string(32, '0'))),
              "(1,)");
    EXPECT_EQ(unpack("ii", host.ask(0x08, "0102")), "(0, 0)");  // the read takes one byte

    // The timer mode: rows stored, the table read back into the answer.
    EXPECT_EQ(unpack("IIfff", host.ask(0x21, "010000000000000000000000cdcc4c3e00004842")), "(1, 0, 0.0, 1.0, 50.0)");
    EXPECT_EQ(item(run, "trigger", "TimeInterval"), "1.000000");
    EXPECT_EQ(item(run, "trigger", "MinValidAltitude"), "50.000000");

    // A setter's row, read back by the host and by sqlite3.
    EXPECT_EQ(unpack("B", host.ask(0x55, "14")), "(1,)");
    EXPECT_EQ(item(run, "video", "VideoBitrate"), "20");
    EXPECT_EQ(unpack("B", host.ask(0x55, "ff")), "(20,)");
    EXPECT_EQ(unpack("B", host.ask(0x55, "15")), "(0,)");
    EXPECT_EQ(item(run, "video", "VideoBitrate"), "20");

    // The capture task: floats exact in "%f", the same 36 bytes read back.
    const std::string task = "0100000002000000c004468468120000d02b468468120000030000000000003f00001040";
    EXPECT_EQ(unpack("B", host.ask(0x93, task)), "(1,)");
    EXPECT_EQ(item(run, "task", "TaskPara1"), "0.500000");
    EXPECT_EQ(item(run, "task", "TaskPara2"), "2.250000");
    EXPECT_EQ(host.ask(0x93, "ff"), task);
    EXPECT_EQ(unpack("IIQQIff", task), "(1, 2, 20240105080000, 20240105090000, 3, 0.5, 2.25)");

    // Shell commands go to the command server only.
    EXPECT_EQ(unpack("B", host.ask(0x90, "01")), "(0,)");
    EXPECT_EQ(unpack("B", host.ask(0x90, "ff")), "(1,)");
    EXPECT_TRUE(journaled(run, "reboot -f"));
    EXPECT_EQ(unpack("B", host.ask(0x91, "ff")), "(1,)");
    EXPECT_TRUE(journaled(run, "sync"));
    EXPECT_EQ(unpack("B", host.ask(0x94, "")), "(1,)");
    EXPECT_TRUE(journaled(run, "rm /mnt/udisk/TK820_*.bin"));
    EXPECT_EQ(unpack("B", host.ask(0x43, hex({0xe8, 0x07, 1, 0, 5, 0, 23, 0, 59, 0, 58, 0}))), "(1,)");
    EXPECT_TRUE(journaled(run, "date 010523592024.58"));

    // The heartbeat: serial, status word, temperature, flags.
    ASSERT_TRUE(zeltest::waitFor([&] { return !run.host().frames(0).empty(); }));
    EXPECT_EQ(unpack("12sHhI", run.host().frames(0).back()["payload"]).front(), '(');

    // (The host's heartbeat 0x00 shares its code with the camera's own: checked in the unit test.)
    for (int code : {0x12, 0x14, 0x60, 0x6B, 0x95, 0xC0, 0xFE, 0x09, 0x97})
        EXPECT_TRUE(host.silent(code, "ff")) << code;
    EXPECT_TRUE(run.running());
}

// Factory mode on the serial port, where the camera dials nothing: the factory reset stores the
// factory's addresses, and the H.264 sender connects nowhere.
TEST(ApiCommands, FactoryResetOnTheSerialPort) {
    ControlPlaneRun run(1, 0, true);
    ASSERT_TRUE(run.start(4.0));
    ASSERT_TRUE(run.waitForOutput("@new thread startup apiCmdProcThread")) << run.output();
    Host host(run);
    ASSERT_TRUE(host.answering()) << run.output();
    const std::string gpuBefore = item(run, "config", "GpuMode");
    EXPECT_EQ(unpack("B", host.ask(0x10, "ff")), "(1,)");
    EXPECT_EQ(item(run, "config", "WorkMode"), "0");
    EXPECT_EQ(item(run, "trigger", "PhotoMode"), "0");
    EXPECT_EQ(item(run, "config", "PhotoFormatType"), "0");
    EXPECT_EQ(item(run, "config", "SyncSignalType"), "2");
    EXPECT_EQ(item(run, "info", "ProductIP"), "192.168.1.54");
    EXPECT_EQ(item(run, "info", "UserServerIP"), "192.168.1.234");
    EXPECT_EQ(item(run, "info", "ApiCmdPort"), "23001");
    EXPECT_EQ(item(run, "info", "ApiMediaPort"), "23002");
    EXPECT_EQ(item(run, "info", "H264SendPort"), "23008");
    EXPECT_EQ(item(run, "config", "GpuMode"), gpuBefore);
    // The addresses in memory, as the host reads them back.
    EXPECT_EQ(unpack("4B", host.ask(0x80, "ff")), "(192, 168, 1, 54)");
    EXPECT_EQ(unpack("4B", host.ask(0x81, "ff")), "(192, 168, 1, 234)");
    EXPECT_EQ(unpack("3I", host.ask(0x83, "ff")), "(23001, 23002, 23008)");
    EXPECT_EQ(unpack("B", host.ask(0x53, hex({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0}))), "(1,)");
    EXPECT_EQ(unpack("4I", host.ask(0x54, "01")), "(1, 2, 3, 4)");
    EXPECT_EQ(item(run, "config", "TransRefImageNum"), "4");
    run.kill();
    EXPECT_EQ(run.output().find("h264 tcp connected"), std::string::npos);
}

}  // namespace
