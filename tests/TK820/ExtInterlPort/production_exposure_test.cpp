// The automatic branch of the test-shot step against the media stand-in with the ISP instances of
// pipes 0 and 2 to 6 brought up: only the exposure-time and analog-gain ranges change, every other
// attribute in force stays, and pipe 1, which has no ISP, fails. The programs' clock runs 1000 times
// faster so the step's pauses and the file-count retries pass quickly.
#include <gtest/gtest.h>

#include "../../platform/hisi/hisi_fixture.h"
#include "Database/config.h"
#include "ExtInterlPort/production.h"
#include "Hisilicon/qz_isp.h"
#include "util/zel_clock.h"

using namespace hisitest;

namespace {

class AutomaticExposure : public Tk820Media {};

TEST_F(AutomaticExposure, ChangesOnlyTheTwoRangesOnEveryPipeWithAnIsp) {
    initSys();
    ASSERT_TRUE(initMipi());
    for (int p : kVi) {
        ASSERT_EQ(createVi(p), 0) << p;
        ASSERT_EQ(initIsp(p), 0) << p;
    }
    ISP_EXPOSURE_ATTR_S before[7]{};
    for (int p : kVi) {
        // Ranges of its own on each pipe, so that the step's change shows.
        ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(p, &before[p]), 0);
        before[p].stAuto.stAGainRange = {20480, 2048};
        before[p].stAuto.u8Speed = static_cast<HI_U8>(40 + p);
        ASSERT_EQ(HI_MPI_ISP_SetExposureAttr(p, &before[p]), 0);
        ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(p, &before[p]), 0);
    }

    const double scale = zelTimeScale();
    zelSetTimeScale(1000);
    config.gpuReady = 1;
    zelhisi::journalClear();
    productionCalibMsgInfo pkt{};
    pkt.iCmd = 0;
    pkt.ExposureMode = 0;
    std::string out;
    {
        zeltest::CaptureStdout capture;
        // No picture thread advances the index here, so the shot counts as not taken.
        EXPECT_EQ(ProductionPktProcess(&pkt), -1);
        out = capture.text();
    }
    zelSetTimeScale(scale);

    for (int p : kVi) {
        SCOPED_TRACE(p);
        ISP_EXPOSURE_ATTR_S after{};
        ASSERT_EQ(HI_MPI_ISP_GetExposureAttr(p, &after), 0);
        EXPECT_EQ(after.stAuto.stExpTimeRange.u32Min, 10u);
        EXPECT_EQ(after.stAuto.stExpTimeRange.u32Max, 6000u);
        EXPECT_EQ(after.stAuto.stAGainRange.u32Min, 1024u);
        EXPECT_EQ(after.stAuto.stAGainRange.u32Max, 10240u);
        // Everything else as it was in force.
        ISP_EXPOSURE_ATTR_S expect = before[p];
        expect.stAuto.stExpTimeRange = after.stAuto.stExpTimeRange;
        expect.stAuto.stAGainRange = after.stAuto.stAGainRange;
        EXPECT_EQ(after.enOpType, expect.enOpType);
        EXPECT_EQ(after.bByPass, expect.bByPass);
        EXPECT_EQ(memcmp(&after.stAuto, &expect.stAuto, sizeof after.stAuto), 0);
    }
    // Pipe 1 was asked too: it has no ISP, so reading its attributes fails and nothing is set.
    EXPECT_NE(out.find("Production: automatic exposure of pipe 1 failed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Production: automatic exposure of pipe 0 failed"), std::string::npos);
    // The pipes were switched to automatic exposure first.
    EXPECT_EQ(getExposureMode(), 0);
}

}  // namespace
