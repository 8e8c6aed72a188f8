// The API port of the control-plane program as the host sees it, over the camera's modes (appType and
// apiPortType): which reader runs and forwards, which connections are dialled, what the start-up
// says; the frame rules on the serial line and on loopback; the serial line's settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "control_plane_run.h"

namespace {

using namespace std::chrono_literals;
using tk820run::ControlPlaneRun;

bool hasThread(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name.substr(0, 15)) != names.end();
}

std::string hex(const std::string &bytes) {
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct ModeCase {
    int appType;
    int apiPortType;
    bool serialHost;      // the host sits on "/dev/ttyAMA1" (else on loopback TCP)
    bool answers;         // a command from the host is answered
    bool media;           // the media connection and the file-push loop run
    const char *startLine;
};

constexpr ModeCase kModes[] = {
    {0, 0, true, true, true, "api port use usart!\n"},
    {0, 1, false, true, true, "camera user mode, api port use TCP!\n"},
    {1, 0, true, true, false, "api port use usart!\n"},
    {1, 1, true, false, false, "api port use usart!\n"},
    {0, 2, true, false, true, "api port use usart!\n"},
};

TEST(ApiPortModes, ReaderForwardingAndMediaByMode) {
    for (const ModeCase &c : kModes) {
        SCOPED_TRACE("appType " + std::to_string(c.appType) + ", apiPortType " + std::to_string(c.apiPortType));
        ControlPlaneRun run(c.appType, c.apiPortType, c.serialHost);
        // The programs' clock at four times its speed: start-up's microcontroller requests time out
        // sooner; what each mode starts does not depend on it.
        ASSERT_TRUE(run.start(4.0));
        ASSERT_TRUE(run.waitForOutput(c.startLine)) << run.output();
        ASSERT_TRUE(run.waitForOutput("@new thread startup apiCmdProcThread")) << run.output();
        tk820run::UserServer &host = run.host();

        if (c.media) {
            ASSERT_TRUE(run.waitForOutput("@new thread startup apiMediaFileTransmitThread")) << run.output();
            ASSERT_TRUE(run.waitForOutput("@new thread startup apiMediaCmdProcThread")) << run.output();
        }

        if (!c.serialHost) {
            ASSERT_TRUE(zeltest::waitFor([&] { return !host.events("connected").empty(); }));
        }
        // Until the serial reader has opened the port, the bytes of the pseudo-terminal may go nowhere:
        // the host repeats its command with a fresh seq until it is answered or the camera's reader has
        // had its time.
        if (c.answers) {
            EXPECT_TRUE(zeltest::waitFor([&] {
                host.control("send 1 " + hex("mode"));
                return zeltest::waitFor([&] { return !host.frames(1).empty(); }, 300ms);
            })) << run.output();
            EXPECT_EQ(host.frames(1).at(0)["payload"].size(), 24u);  // the camera's 12-byte serial
        } else {
            // Nothing forwarded: not one answer, and on the serial port no heartbeat either, however long
            // the camera has to answer (several heartbeat periods).
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (std::chrono::steady_clock::now() < until) {
                EXPECT_EQ(host.control("send 1 " + hex("mode")), "ok");
                zeltest::waitFor([] { return false; }, 250ms);
            }
            EXPECT_TRUE(host.events("frame").empty());
        }
        if (c.apiPortType == 2) {
            EXPECT_TRUE(run.waitForOutput("apiPortType error, send cmd message failed\n")) << run.output();
        }
        if (c.media) {
            EXPECT_TRUE(zeltest::waitFor([&] {
                for (const zeltest::JournalEntry &e : host.events("connected"))
                    if (e["link"] == "media") return true;
                return false;
            })) << run.output();
        }
        // Every thread of the port has started by now (each logs its start before it does anything).
        const std::vector<std::string> threads = run.threadNames();
        EXPECT_EQ(hasThread(threads, "apiCmdThreadUSARTListen"), c.serialHost);
        EXPECT_EQ(hasThread(threads, "apiCmdThreadTCPListen"), !c.serialHost);
        EXPECT_EQ(hasThread(threads, "apiMediaCmdProcThread"), c.media);
        // In factory mode the production server runs the file-push loop instead, for its own media port.
        EXPECT_EQ(hasThread(threads, "apiMediaFileTransmitThread"), c.media || c.appType != 0);
        EXPECT_TRUE(run.running());
    }
}

// The frame rules on both media: the largest payload answered, one byte more dropped, a repeated seq
// answered once, a frame split over several writes answered once; and the serial line's settings.
TEST(ApiPortModes, FramesOnSerialAndLoopback) {
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "loopback");
        ControlPlaneRun run(0, serial ? 0 : 1, serial);
        ASSERT_TRUE(run.start());
        tk820run::UserServer &host = run.host();
        if (!serial) {
            ASSERT_TRUE(zeltest::waitFor([&] { return !host.events("connected").empty(); }));
        }
        ASSERT_TRUE(run.waitForOutput("@new thread startup apiCmdProcThread"));
        ASSERT_TRUE(zeltest::waitFor([&] {
            host.control("send 1 00");
            return zeltest::waitFor([&] { return !host.frames(1).empty(); }, 300ms);
        })) << run.output();

        // 0x29 sends an eight-byte request back as it came and answers any other length with eight
        // zero bytes: the 200-byte payload is answered, the 201-byte one dropped unanswered.
        std::string p200(200, 'a');
        std::string p201(201, 'b');
        EXPECT_EQ(host.control("send 0x29 " + hex(p201)), "ok");
        EXPECT_EQ(host.control("send 0x29 " + hex(p200)), "ok");
        EXPECT_EQ(host.control("repeat"), "ok");
        // A frame written in pieces of 7 bytes, each on its own (its own TCP segment on loopback).
        EXPECT_EQ(host.control("split 7 0x29 " + hex("inpieces")), "ok");
        EXPECT_EQ(host.control("send 0x29 " + hex("lastlast")), "ok");
        ASSERT_TRUE(zeltest::waitFor([&] {
            const std::vector<zeltest::JournalEntry> f = host.frames(0x29);
            return !f.empty() && f.back()["payload"] == hex("lastlast");
        })) << run.output();
        std::vector<zeltest::JournalEntry> answers = host.frames(0x29);
        ASSERT_EQ(answers.size(), 3u);
        EXPECT_EQ(answers[0]["payload"], std::string(16, '0'));
        EXPECT_EQ(answers[1]["payload"], hex("inpieces"));
        EXPECT_EQ(answers[2]["payload"], hex("lastlast"));

        // The journal holds every frame the camera sent: heartbeats and answers of this camera, and
        // nothing the host could not decode.
        EXPECT_TRUE(host.events("bad").empty());
        for (const zeltest::JournalEntry &f : host.events("frame")) {
            EXPECT_TRUE(f["cmd"] == "0" || f["cmd"] == "1" || f["cmd"] == "41") << f["cmd"];
            EXPECT_EQ(f["device"], "4");
            EXPECT_EQ(f["frame_type"], "1");
        }
        if (serial) {
            EXPECT_EQ(host.control("line"), "ok");
            const std::vector<zeltest::JournalEntry> line = host.events("line");
            ASSERT_EQ(line.size(), 1u);
            EXPECT_EQ(line[0]["baud"], "460800");
            EXPECT_EQ(line[0]["ibaud"], "460800");
            EXPECT_EQ(line[0]["bits"], "8");
            EXPECT_EQ(line[0]["parity"], "none");
            EXPECT_EQ(line[0]["stop"], "1");
            EXPECT_EQ(line[0]["rtscts"], "false");
            EXPECT_EQ(line[0]["ixon"], "false");
        }
    }
}

// A serial port that is not there at start-up is tried again every second, its failure reported once;
// once the host's port appears the reader opens it and forwards.
TEST(ApiPortModes, SerialPortThatAppearsLateIsOpened) {
    ControlPlaneRun run(1, 0, true);
    ASSERT_TRUE(run.start(4.0, true));
    ASSERT_TRUE(run.waitForOutput("api uart init error! \r")) << run.output();
    ASSERT_TRUE(run.waitForOutput("@new thread startup apiCmdProcThread")) << run.output();
    ASSERT_TRUE(run.startHost());
    tk820run::UserServer &host = run.host();
    EXPECT_TRUE(zeltest::waitFor([&] {
        host.control("send 1 " + hex("late"));
        return zeltest::waitFor([&] { return !host.frames(1).empty(); }, 300ms);
    })) << run.output();
    const std::string out = run.output();
    EXPECT_EQ(out.find("api uart init error!"), out.rfind("api uart init error!")) << out;
    // Each port that did not open (the API's, the coprocessor's, the DLS's) says so once, retries aside.
    EXPECT_EQ(zeltest::countOf(out, "open uart fail!"), zeltest::countOf(out, "uart init error!")) << out;
}

}  // namespace
