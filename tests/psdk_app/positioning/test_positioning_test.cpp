// Positioning of captures on a simulated aircraft flying north from 33.5 S 151.2125 E: a request
// stamped now gives the aircraft's position about a second earlier, split into degrees, minutes and
// seconds, kept for the metadata and filed with its capture. The task runs for good, so the file is
// one process and one flight.
#include "positioning/test_positioning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../psdk_fixture.h"
#include "process_image_hsi/image_save_dat.h"
#include "thread_apis/memp.h"

namespace {

using psdksim::action;
using psdktest::logCount;

// The flight: 1e-4 degree of latitude a second, longitude and height fixed.
constexpr double kLat0 = -33.5;
constexpr double kLatPerSecond = 1e-4;
constexpr double kLon = 151.2125;  // 151 degrees 12' 45"

}  // namespace

TEST(Positioning, RequestGivesThePositionOneSecondEarlier) {
    m_rtk_info r{};
    EXPECT_EQ(getPsdkRtkPositioning(&r, 7), -1) << "nothing arrived yet";
    EXPECT_EQ(getPsdkRtkPositioning(nullptr, 7), -2);
    EXPECT_EQ(setPsdkRtkpositionEvt(7), -1) << "the service is not running";

    psdktest::Aircraft aircraft([](psdksim::Config &c) {
        c.timeScale = 10;
        c.flightProfile = "north.csv";
    });
    char profile[200];
    snprintf(profile, sizeof profile,
             "t,lat,lon,alt,heading,pitch,roll,status\n0,%.4f,%.4f,100,0,0,0,2\n1000,%.4f,%.4f,100,0,0,0,2\n",
             kLat0, kLon, kLat0 + 1000 * kLatPerSecond, kLon);
    zeltest::writeFile(aircraft.out("north.csv"), profile);  // read at DjiCore_Init
    ASSERT_EQ(aircraft.startQuiet(), 0);
    // The cube writer's metadata list holds one capture, picture index 7.
    static zeltest::ScaledSettings pools(vex2207Settings, 2);
    ASSERT_EQ(memp_init(), 0);
    tiffListItem *capture = getTiffListInfo(7);
    ASSERT_NE(capture, nullptr);
    capture->picIdx = 7;
    setTiffListInfo(capture);
    ASSERT_EQ(DjiTest_PositioningStartService(), DJI_RC_SUCCESS);
    EXPECT_EQ(psdksim::journal("DjiPositioning_SetTaskIndex").back().args, "\"index\":0");

    // A refused position query leaves nothing to give out.
    ASSERT_EQ(action("fail DjiPositioning_GetPositionInformationSync 257 next 1"), "ok");
    ASSERT_EQ(setPsdkRtkpositionEvt(5), 0);
    EXPECT_TRUE(zeltest::waitFor([] { return logCount("get position information error.") == 1; }));
    EXPECT_EQ(getPsdkRtkPositioning(&r, 5), -1);

    ASSERT_TRUE(zeltest::waitFor([] { return psdksim::simTimeUs() > 3000000; }));
    double requested = psdksim::simTimeUs() / 1e6;
    ASSERT_EQ(setPsdkRtkpositionEvt(7), 0);
    ASSERT_TRUE(zeltest::waitFor([&] { return getPsdkRtkPositioning(&r, 7) == 0; }));
    EXPECT_EQ(getPsdkRtkPositioning(&r, 7), -1) << "read once";

    double lat = kLat0 + kLatPerSecond * (requested - 1);
    EXPECT_NEAR(r.rtk_latitude, lat, kLatPerSecond * 0.2);
    EXPECT_NEAR(r.rtk_longitude, kLon, 1e-9);
    EXPECT_NEAR(r.rtk_altitude, 1000, 1e-3) << "height x 10";
    EXPECT_EQ(r.rtk_position_property, DJI_POSITIONING_SOLUTION_PROPERTY_FIXED);
    EXPECT_TRUE(r.rtk_info_update);
    EXPECT_EQ(r.rtk_longitude_degree, 151);
    EXPECT_EQ(r.irtk_longitude_minute, 12);
    EXPECT_NEAR(r.irtk_longitude_second, 45000, 1);
    // South: every part negative. -33.4997... is -33 degrees 29' 58.9"
    double minutes = (lat + 33) * 60;
    EXPECT_EQ(r.rtk_latitude_degree, -33);
    EXPECT_EQ(r.irtk_latitude_minute, static_cast<int>(minutes));
    EXPECT_NEAR(r.irtk_latitude_second, (minutes - static_cast<int>(minutes)) * 60000,
                60000 * kLatPerSecond * 0.2 * 60);

    // Filed with capture 7 and flagged as in use.
    ASSERT_EQ(findTiffListInfo(7), capture);
    EXPECT_EQ(capture->tiffInfo.rtk_info.rtk_latitude, r.rtk_latitude);
    EXPECT_EQ(capture->tiffInfo.rtk_info.irtk_longitude_second, r.irtk_longitude_second);
    EXPECT_EQ(capture->flag, 4u);
    EXPECT_EQ(getTiffListNum(), 1);
    // Each request is an event set of its own (the refused one was set 0), with target points 0 and 1.
    std::vector<psdksim::JournalEntry> asked = psdksim::journal("DjiPositioning_GetPositionInformationSync");
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[1].args.find("\"set0\":1,\"point0\":0"), std::string::npos);
    EXPECT_NE(asked[1].args.find("\"set1\":1,\"point1\":1"), std::string::npos);

    // Without the aircraft's time nothing is asked.
    ASSERT_EQ(action("fail DjiTimeSync_TransferToAircraftTime 236 next 1"), "ok");
    ASSERT_EQ(setPsdkRtkpositionEvt(8), 0);
    EXPECT_TRUE(
        zeltest::waitFor([] { return logCount("transfer to aircraft time error: 0x000000EC.") == 1; }));
    EXPECT_EQ(psdksim::journal("DjiPositioning_GetPositionInformationSync").size(), 2u);

    // A position without degrees is not given out.
    pthread_mutex_lock(&rtkLock);
    rtkBuf.rtk_info_update = true;
    rtkBuf.rtk_latitude_degree = 0;
    pthread_mutex_unlock(&rtkLock);
    EXPECT_EQ(getPsdkRtkPositioning(&r, 7), -3);
}
