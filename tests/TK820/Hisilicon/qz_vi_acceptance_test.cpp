// The five raw copies of one frame set, as the TIFF saver receives them, read by the independent
// renderer of the simulated bands: each is the band its pipe made, whole, and all five come from one
// pulse.
#include <gtest/gtest.h>

#include <set>

#include "framegrab_fixture.h"

namespace {

using namespace fgtest;

TEST_F(Tk820FrameGrab, RawCopiesAreTheBandsOfOnePulse) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    zeltest::TempDir dir;
    holdBits = true;  // the copies stay in their blocks until they are written out
    viSingleTri();
    ASSERT_TRUE(drive([] { return consumers().count(&Consumers::pic) != 0; }));
    std::vector<std::string> files;
    {
        std::lock_guard<std::mutex> lk(consumers().lock);
        const MsgBoxMsgInfo &m = consumers().pic.front();
        for (int k = 0; k < 5; ++k) {
            files.push_back(dir.path() + "/band" + std::to_string(k) + ".raw");
            zeltest::writeFile(files.back(), std::string(static_cast<const char *>(m.vipipe[k].Raw), m.picLen[k]));
        }
    }
    holdBits = false;
    std::set<std::string> pulses;
    for (int k = 0; k < 5; ++k) {
        const zeltest::ToolResult r =
            zeltest::runTool({"/usr/bin/python3", zeltest::sourceDir() + "/tools/band_scene/band_scene.py", "check", files[k]});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out.rfind("ok pipe " + std::to_string(k + 2) + " pulse ", 0), 0u) << r.out;
        const size_t at = r.out.find(" pulse ") + 7;
        pulses.insert(r.out.substr(at, r.out.find(' ', at) - at));
    }
    EXPECT_EQ(pulses.size(), 1u);
}

}  // namespace
