// The image transmission of the control-plane program with the host on loopback: in user mode the
// user server receives on the API media link, in factory mode the file receiver connects to the
// production media port. Capture groups come from the camera-root builder; every file must arrive
// byte for byte under its name from "IMG_" on, and a camera killed in the middle of a pass resumes at
// the stored group.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <set>
#include <regex>
#include <string>
#include <vector>

#include "control_plane_run.h"

namespace {

using namespace std::chrono_literals;
using tk820run::ControlPlaneRun;

constexpr int kBands[5] = {450, 555, 660, 720, 840};

void layCaptures(ControlPlaneRun &run, const std::vector<std::string> &specs) {
    std::vector<std::string> argv = {"/usr/bin/python3", zeltest::sourceDir() + "/tools/camera_root/camera_root.py",
                                     run / "", "TK820", "--captures-only"};
    for (const std::string &s : specs) {
        argv.push_back("--captures");
        argv.push_back(s);
    }
    const zeltest::ToolResult r = zeltest::runTool(argv);
    ASSERT_EQ(r.status, 0) << r.out;
}

std::vector<std::string> groupFiles(int folder, int idx) {
    std::vector<std::string> out;
    char b[96];
    for (int band : kBands) {
        snprintf(b, sizeof b, "IMG_SET_%03d/TK820_%04d_%3dnm.tif", folder, idx, band);
        out.push_back(b);
    }
    snprintf(b, sizeof b, "IMG_SET_%03d/TK820_%04d_RGB.jpg", folder, idx);
    out.push_back(b);
    return out;
}

std::string progress(ControlPlaneRun &run) {
    std::string v = zeltest::sqliteOutput(zeltest::configDb(run / ""),
                                          "SELECT value FROM config WHERE item='TransSetNum';"
                                          "SELECT value FROM config WHERE item='TransSetImageNum';",
                                          {"-noheader"});
    std::replace(v.begin(), v.end(), '\n', ',');
    if (!v.empty() && v.back() == ',') v.pop_back();
    return v;
}

// Waits until a pass has read the set progress (folder, group): the camera logs the keys at the start
// of every pass. The database itself is read only once the camera is gone: a reader beside it would
// make its progress writes fail as busy.
bool passReads(ControlPlaneRun &run, int folder, int group) {
    const std::regex re("TransSetTifNum:" + std::to_string(folder) + "[\r\n]+[^\r\n]*TransSetTifImgNum:" +
                        std::to_string(group) + "[\r\n]");
    return zeltest::waitFor([&] { return std::regex_search(run.output(), re); }, 120s);
}

// In user mode the host sends the switch (API command 0x50, on) on every command link as the camera
// opens it. The camera drops a link that stays quiet for seven of its 2 s waits and opens a new one a
// second later; a command sent in between goes nowhere, and one resent on a fixed period can meet that
// gap every time (at the clock scale of these runs the gap comes round every 3 s).
void switchOnAtEveryLink(ControlPlaneRun &run) {
    run.host().writeSettings(R"({"cmdPort": 0, "mediaPort": 0, "script": [{"cmd": 80, "payload": "01"}]})");
}

// Whether the camera answers the switch on a command link opened after the journal's first mark entries,
// that is by a camera started since.
bool answeredSince(ControlPlaneRun &run, size_t mark) {
    return zeltest::waitFor([&] {
        const std::vector<zeltest::JournalEntry> j = run.host().journal();
        bool linked = false;
        for (size_t i = mark; i < j.size(); ++i) {
            if (j[i]["event"] == "connected" && j[i]["link"] == "cmd")
                linked = true;
            else if (linked && j[i]["event"] == "frame" && j[i]["cmd"] == "80")
                return true;
        }
        return false;
    }, 60s);
}

// Switches the transmission on over the serial link with API command 0x50, until the camera answers
// it: the camera's reader may open the port after the first command.
bool switchOn(ControlPlaneRun &run) {
    tk820run::UserServer &host = run.host();
    const size_t before = host.frames(0x50).size();
    for (int i = 0; i < 20; ++i) {
        host.control("send 80 01");
        if (zeltest::waitFor([&] { return host.frames(0x50).size() > before; }, 3s)) return true;
    }
    return false;
}

void expectSame(const std::string &source, const std::string &received) {
    const zeltest::ToolResult r = zeltest::runTool({"cmp", source, received});
    EXPECT_EQ(r.status, 0) << r.out;
}

// Files the user server received, by name, in order.
std::map<std::string, int> receivedCounts(ControlPlaneRun &run) {
    std::map<std::string, int> n;
    for (const zeltest::JournalEntry &e : run.host().events("file")) ++n[e["name"]];
    return n;
}

TEST(ImageTransmit, UserModeResumesAtTheStoredGroupAfterAKill) {
    ControlPlaneRun run(0, 1, false);
    layCaptures(run, {"set:0:1-6:40000", "grey:0:1", "set:1:1-3:40000"});
    switchOnAtEveryLink(run);
    ASSERT_TRUE(run.start(5.0));
    ASSERT_TRUE(answeredSince(run, 0)) << run.output();

    // Killed once the grey-board shots and part of the first groups are with the host.
    ASSERT_TRUE(zeltest::waitFor([&] { return run.host().events("file").size() >= 8; }, 60s)) << run.output();
    run.kill();
    const std::string stored = progress(run);
    const std::map<std::string, int> beforeKill = receivedCounts(run);
    const size_t mark = run.host().journal().size();
    ASSERT_TRUE(run.start(5.0));
    ASSERT_TRUE(answeredSince(run, mark)) << run.output();

    std::vector<std::string> all;
    for (int b : kBands) all.push_back("IMG_SET_000/TK820_0001_(greyboard)" + std::to_string(b) + "nm.tif");
    for (int k = 1; k <= 6; ++k)
        for (const std::string &f : groupFiles(0, k)) all.push_back(f);
    for (int k = 1; k <= 3; ++k)
        for (const std::string &f : groupFiles(1, k)) all.push_back(f);
    ASSERT_TRUE(passReads(run, 1, 4)) << "stored before the kill: " << stored << "\n" << run.output();
    run.kill();
    EXPECT_EQ(progress(run), "1,4");
    EXPECT_TRUE(zeltest::waitFor([&] {
        const std::map<std::string, int> n = receivedCounts(run);
        for (const std::string &f : all)
            if (n.count(f) == 0) return false;
        return true;
    }));

    for (const std::string &f : all) {
        SCOPED_TRACE(f);
        expectSame(run / ("mnt/udisk/" + f), run / ("sim/user_server/files/" + f));
    }
    // Nothing skipped; besides the grey-board shots (whose flag lives in memory) at most the group the
    // kill interrupted went out twice.
    std::set<std::string> twice;
    for (const auto &[name, n] : receivedCounts(run)) {
        EXPECT_LE(n, 2) << name;
        if (n == 2 && name.find("greyboard") == std::string::npos) twice.insert(name.substr(0, 22));
    }
    EXPECT_LE(twice.size(), 1u) << "groups sent twice: " << twice.size();
    if (!twice.empty()) {
        const std::string group = *twice.begin();
        int before = 0;
        for (const auto &[name, n] : beforeKill)
            if (name.rfind(group + "_", 0) == 0 && name.find("greyboard") == std::string::npos) before += n;
        EXPECT_LT(before, 6) << group << " was with the host whole before the kill, yet sent again";
    }
}

TEST(ImageTransmit, FactoryModeSendsOnTheProductionMediaPort) {
    ControlPlaneRun run(1, 0, true);
    layCaptures(run, {"set:0:1-3"});
    // The longest band TIFF the still writer makes: 152 bytes over its pool block.
    const std::string big = "IMG_SET_000/TK820_0001_660nm.tif";
    std::string bytes(6297752, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
    zeltest::writeFile(run / ("mnt/udisk/" + big), bytes);

    ASSERT_TRUE(run.start(5.0));
    ASSERT_TRUE(run.waitForOutput("media port bound:")) << run.output();
    std::smatch m;
    const std::string out = run.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("media port bound:([0-9]+)")));
    ASSERT_TRUE(switchOn(run)) << run.output();
    const std::string dir = run / "received";
    const zeltest::ToolResult r =
        zeltest::runTool({"/usr/bin/python3", zeltest::sourceDir() + "/tools/file_receiver/file_receiver.py",
                          "--port", m[1].str(), "--out", dir, "--files", "18", "--timeout", "60"});
    ASSERT_EQ(r.status, 0) << r.out << run.output();
    for (int k = 1; k <= 3; ++k)
        for (const std::string &f : groupFiles(0, k)) {
            SCOPED_TRACE(f);
            expectSame(run / ("mnt/udisk/" + f), dir + "/" + f);
        }
    EXPECT_NE(r.out.find("\"serial\": \"TK820SIM0001\""), std::string::npos) << r.out;
    EXPECT_TRUE(passReads(run, 0, 4)) << run.output();
    run.kill();
    EXPECT_EQ(progress(run), "0,4");
    EXPECT_TRUE(run.host().events("file").empty()) << "nothing on the API media link in factory mode";
}

}  // namespace
