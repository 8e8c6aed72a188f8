// Requests to the coprocessor and the DLS on a test channel: the frames they send, how many polls each
// waits and what it does on time-out, the DLS link ageing, the magnetometer merge and the upgrade hooks.
#include "Mcu/mcu_function.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "mcu_link_fixture.h"

using namespace tkmcu;

namespace {

// Builds the 15-byte payload that 0xE7 and 0xE8 answers must have, with the result in byte 0; the
// table shows a 1-byte 0xE7 answer leaving coInfoSubscription to time out while this form
// completes it.
Bytes fifteen(uint8_t first) {
    Bytes b(15, 0);
    b[0] = first;
    return b;
}

// One row of the completion table: the request run under serve, the answers the far end gives, and
// the return value, clock and frame count expected of it.
struct RequestCase {
    const char *name;
    std::function<int()> call;
    std::vector<FarAnswer> answers;
    int result;
    uint64_t pollMs;  // clock a call that times out spends waiting
    size_t frames;    // frames the camera sends
};

TEST(Tk820McuRequests, CompletionTable) {
    // ver starts as 'x' so the silent getDlsVerSn row can show nothing was copied; answeredVer is
    // only read after its own row has filled it.
    uint8_t ver[8] = {'x'}, answeredVer[8];
    // Failing rows pin each call's budget: those at 600 ms leave two frames, those at 1000 ms
    // leave one. An answer of the wrong length, or one carrying result 0, counts as no answer.
    // notifyMcuPowerMode needs both devices, whose answers come only after the camera's first
    // frame. With dlsConnectStatus cleared to 0, setIMUMagCalb finishes on the coprocessor's
    // answer alone.
    const RequestCase cases[] = {
        {"getDlsVerSn silent", [&] { return getDlsVerSn(1, ver, nullptr); }, {}, -1, 600, 2},
        {"getDlsVerSn answered", [&] { return getDlsVerSn(1, answeredVer, nullptr); },
         {{0, DLS, 0xD1, Bytes{'Z', 'D', 'L', 'S', '2', '4', '0', '1', 'A', '1', '7', 0, 1, 2, 3}}}, 0, 0, 1},
        {"setSyncSignalType result 1", [] { return setSyncSignalType(2, 1.5f); }, {{0, CO, 0xE3, {1}}}, 0, 0, 1},
        {"setSyncSignalType result 0", [] { return setSyncSignalType(2, 1.5f); }, {{0, CO, 0xE3, {0}}}, -1, 600, 2},
        {"setOutTriMode 5 bytes", [] { return setOutTriMode(1, 2.0f); }, {{0, CO, 0xE4, {1, 0, 0, 0, 0}}}, -1, 600, 2},
        {"setPreviewTriggerEvent silent", [] { return setPreviewTriggerEvent(1); }, {}, -1, 600, 2},
        {"coInfoSubscription 1 byte", [] { return coInfoSubscription(1); }, {{0, CO, 0xE7, {1}}}, -1, 1000, 1},
        {"coInfoSubscription 15 bytes", [] { return coInfoSubscription(1); }, {{0, CO, 0xE7, fifteen(1)}}, 0, 0, 1},
        {"dlsInfoSubscription silent", [] { return dlsInfoSubscription(1); }, {}, -1, 1000, 1},
        {"notifyMcuPowerMode both", [] { return notifyMcuPowerMode(1); },
         {{1, CO, 0xE8, fifteen(1)}, {1, DLS, 0xE8, fifteen(1)}}, 0, 0, 2},
        {"notifyMcuPowerMode coprocessor only", [] { return notifyMcuPowerMode(1); }, {{1, CO, 0xE8, fifteen(1)}}, -1,
         600, 2},
        {"setIMUMagCalb coprocessor silent", [] { return setIMUMagCalb(1); }, {}, -1, 600, 1},
        {"setIMUMagCalb DLS link down", [] { return setIMUMagCalb(1); }, {{0, CO, 0xE2, {0, 0, 0, 0, 0}}}, 0, 0, 1},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh link per row runs clearMcuState, so no row sees the flags or cache another row
        // left.
        McuLink link;
        const Served s = serve(link, c.call, c.answers);
        EXPECT_EQ(s.result, c.result);
        if (c.result == 0) {
            // Answered: at most the one poll that the answer may have missed.
            EXPECT_LE(s.elapsedMs, 150u);
        } else {
            // A timed-out call spends its whole budget and overruns it by under 50 ms, e.g. 600 <=
            // elapsed < 650 for the 600 ms rows.
            EXPECT_GE(s.elapsedMs, c.pollMs);
            EXPECT_LT(s.elapsedMs, c.pollMs + 50);
        }
        EXPECT_EQ(s.frames.size(), c.frames);
        // Byte 4 is 0x02 on every frame, the request form that requestFrame builds.
        for (const Bytes &f : s.frames) EXPECT_EQ(f[4], 0x02);
    }
    // The silent serial request copied nothing.
    EXPECT_EQ(ver[0], 'x');
    // The answered row's last three payload bytes, 1, 2 and 3, come back as the text V1.2.3.
    EXPECT_STREQ(reinterpret_cast<char *>(answeredVer), "V1.2.3");
}

TEST(Tk820McuRequests, MagnetometerWithLiveDlsStopsTheCoprocessorWhenTheDlsIsSilent) {
    McuLink link;
    // Marking the DLS link live makes setIMUMagCalb also wait on the DLS once the coprocessor has
    // answered.
    dlsConnectStatus.store(255);
    const Served s = serve(link, [] { return setIMUMagCalb(1); }, {{0, CO, 0xE2, {0, 0, 0, 0, 0}}});
    EXPECT_EQ(s.result, -1);
    // Ten polls of 50 ms on the DLS, after at most one of 100 ms on the coprocessor.
    EXPECT_GE(s.elapsedMs, 500u);
    EXPECT_LT(s.elapsedMs, 650u);
    // The coprocessor's and the DLS's requests, then a third frame once the DLS has stayed silent.
    ASSERT_EQ(s.frames.size(), 3u);
    // The third frame is a 0xE2 request carrying 0, compared only in the parts withoutSeq keeps.
    EXPECT_EQ(withoutSeq(s.frames[2]), withoutSeq(requestFrame(0xE2, {0})));
    // Here the DLS answer is held until the camera's second frame, the DLS request, is out; both
    // devices answer, so no third frame follows.
    const Served ok = serve(link, [] { return setIMUMagCalb(1); },
                            {{0, CO, 0xE2, {0, 0, 0, 0, 0}}, {1, DLS, 0xE2, {0, 0, 0, 0, 0}}});
    EXPECT_EQ(ok.result, 0);
    EXPECT_EQ(ok.frames.size(), 2u);
}

TEST(Tk820McuRequests, FramesOfRequestsAndHeartbeat) {
    McuLink link;
    // Serving this call puts its 0xE3 request first; setLedMode and the heartbeat send without
    // waiting, so they need no far end.
    serve(link, [] { return setSyncSignalType(2, 1.5f); }, {{0, CO, 0xE3, {1}}});
    setLedMode(0x0800);
    mcuProtocolSendHeartBeat(link.channel());
    const std::vector<Bytes> sent = link.sent();
    ASSERT_EQ(sent.size(), 4u);
    // The payload is the byte 2, then 1.5f as a little-endian float, 00 00 C0 3F.
    EXPECT_EQ(withoutSeq(sent[0]), withoutSeq(requestFrame(0xE3, {0x02, 0x00, 0x00, 0xC0, 0x3F})));
    // The LED word goes to both links, little-endian, and nothing waits for it.
    EXPECT_EQ(withoutSeq(sent[1]), withoutSeq(requestFrame(0xE1, {0x00, 0x08})));
    EXPECT_EQ(withoutSeq(sent[2]), withoutSeq(requestFrame(0xE1, {0x00, 0x08})));
    // The heartbeat goes out with 0x03 in place of the requests' 0x02 and the payload {1, 0, 0, 0,
    // 0}.
    EXPECT_EQ(withoutSeq(sent[3]), withoutSeq(apitest::makeFrame(0x00, {1, 0, 0, 0, 0}, 0, CAMERA, 0x03)));
}

TEST(Tk820McuRequests, DlsLinkAgesAndForgetsItsPosition) {
    McuLink link;
    // Both answers arrive before any check, so the link starts live with a serial and version
    // known, and no check sends anything.
    link.answer(DLS, 0xD0, {0});
    link.answer(DLS, 0xD1, Bytes{'Z', 'D', 'L', 'S', '2', '4', '0', '1', 'A', '1', '7', 0, 1, 2, 3});
    {
        TiffScope cache;
        peripheralCache.tiff_dls.dls_gps.gps_longitude = 5;
        peripheralCache.tiff_dls.dls_gps.gps_fixType = 3;
        peripheralCache.tiff_dls.mcu_baro.bara_altitude = 12;
    }
    // Each check returns an eighth of the previous value, rounded down: 255, 31, 3, then 0.
    EXPECT_EQ(getDLSConnectStatus(), 255);
    EXPECT_EQ(getDLSConnectStatus(), 31);
    EXPECT_EQ(getDLSConnectStatus(), 3);
    {
        // Once the check returning 3 has run, the cached position, fix, altitude, serial and
        // version are reset, and the three DOP fields read 9999.
        TiffScope cache;
        const m_dls_info &d = peripheralCache.tiff_dls;
        EXPECT_EQ(d.dls_gps.gps_longitude, 0);
        EXPECT_EQ(d.dls_gps.gps_fixType, 0u);
        EXPECT_EQ(d.dls_gps.gps_pdop, 9999);
        EXPECT_EQ(d.dls_gps.gps_vdop, 9999);
        EXPECT_EQ(d.dls_gps.gps_hdop, 9999);
        EXPECT_EQ(d.mcu_baro.bara_altitude, 0.0f);
        EXPECT_EQ(std::string(d.dlsSN, 12), "000000000000");
        EXPECT_EQ(d.dlsVersion[0], 0);
    }
    EXPECT_EQ(getDLSConnectStatus(), 0);
    // The lost-link serial has no zero byte: a reader copies 11 characters and its own zero.
    uint8_t sn[12];
    getDlsVerSn(0, nullptr, sn);
    EXPECT_STREQ(reinterpret_cast<char *>(sn), "00000000000");
    EXPECT_TRUE(link.sent().empty());

    // An answer brings the link back; with no version known the next check asks for it.
    link.answer(DLS, 0xD0, {0});
    const Served s = serve(link, getDLSConnectStatus);
    EXPECT_EQ(s.result, 255);
    ASSERT_FALSE(s.frames.empty());
    // The request it sends is 0xD1 with the payload byte 0xFF.
    EXPECT_EQ(withoutSeq(s.frames[0]), withoutSeq(requestFrame(0xD1, {0xFF})));
}

// Masks q0 and q2 give rows 0 and 2 of the quadrant flags, bit i for entry i.
struct MagState {
    uint8_t status, step, q0, q2;
};
// Under the status lock, zeroes every quadrant row before spreading the masks, e.g. q0 = 0x0F sets
// entries 0 to 3 of row 0.
void setMag(mcuProtocolSyncStatus &s, MagState m) {
    pthread_mutex_lock(&s.lock);
    s.mag_calb_status = m.status;
    s.mag_calb_step = m.step;
    memset(s.mag_calb_quadrant, 0, sizeof s.mag_calb_quadrant);
    for (int i = 0; i < 8; ++i) {
        s.mag_calb_quadrant[0][i] = (m.q0 >> i) & 1;
        s.mag_calb_quadrant[2][i] = (m.q2 >> i) & 1;
    }
    pthread_mutex_unlock(&s.lock);
}
// Packs a row of flags back into a mask, so results compare with the masks given to setMag.
uint8_t bits(const uint8_t row[8]) {
    uint8_t b = 0;
    for (int i = 0; i < 8; ++i) b |= static_cast<uint8_t>(row[i] ? 1 << i : 0);
    return b;
}

TEST(Tk820McuRequests, MagnetometerMergeTable) {
    struct Case {
        const char *name;
        bool dlsAlive;
        MagState co, dls;
        uint8_t result, row;
    };
    // With the DLS down only the coprocessor counts: its status 2 gives 3, and its status 1 gives
    // 2 with its row 2 (0x0F). With the DLS live at step 3, DLS status 2 gives 3 whatever the
    // coprocessor says. With the coprocessor at step 1 the result is 0 and the row is the AND of
    // both rows 0, 0x03 & 0x01 = 0x01.
    const Case cases[] = {
        {"DLS down: coprocessor done", false, {2, 0, 0, 0}, {0, 0, 0, 0}, 3, 0},
        {"DLS down: coprocessor progress", false, {1, 0, 0, 0x0F}, {2, 0, 0, 0}, 2, 0x0F},
        {"coprocessor 1, DLS 2", true, {1, 3, 0, 0}, {2, 3, 0, 0}, 3, 0},
        {"coprocessor 0, DLS 2", true, {0, 3, 0, 0}, {2, 3, 0, 0}, 3, 0},
        {"coprocessor 1, DLS 0, step 1", true, {1, 1, 0x03, 0}, {0, 4, 0x01, 0}, 0, 0x01},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        McuLink link;
        dlsConnectStatus.store(c.dlsAlive ? 255 : 0);
        setMag(coSyncStatus, c.co);
        setMag(dlsSyncStatus, c.dls);
        uint8_t row[8] = {};
        EXPECT_EQ(getIMUMagCalbStatus(row), c.result);
        EXPECT_EQ(bits(row), c.row);
    }
    // Step 2 or more: 0 five times with row 0, then 1 with row 2; the rows of both are ANDed and kept.
    McuLink link;
    dlsConnectStatus.store(255);
    setMag(coSyncStatus, {0, 2, 0x0F, 0xF0});
    setMag(dlsSyncStatus, {0, 3, 0x03, 0x30});
    uint8_t row[8];
    // Worked: row 0 is 0x0F & 0x03 = 0x03 on each of the five calls; row 2 is then 0xF0 & 0x30 =
    // 0x30.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(getIMUMagCalbStatus(row), 0) << i;
        EXPECT_EQ(bits(row), 0x03);
    }
    EXPECT_EQ(getIMUMagCalbStatus(row), 1);
    EXPECT_EQ(bits(row), 0x30);
    EXPECT_EQ(bits(coSyncStatus.mag_calb_quadrant[2]), 0x30);
    // A step below 2 starts the count again.
    setMag(coSyncStatus, {0, 1, 0, 0});
    EXPECT_EQ(getIMUMagCalbStatus(row), 0);
    // calibLoop holds that count and is back at 0.
    EXPECT_EQ(calibLoop, 0);
    // Starting a calibration clears both links.
    setMag(dlsSyncStatus, {1, 3, 0xFF, 0xFF});
    // Both devices answer, the DLS after the camera's second frame, so the call completes and only
    // the clearing is checked.
    serve(link, [] { return setIMUMagCalb(1); }, {{0, CO, 0xE2, {0, 0, 0, 0, 0}}, {1, DLS, 0xE2, {0, 0, 0, 0, 0}}});
    EXPECT_EQ(bits(dlsSyncStatus.mag_calb_quadrant[0]), 0);
}

TEST(Tk820McuRequests, UpgradeHooks) {
    McuLink link;
    uint8_t version[3] = {1, 2, 3};
    // Sends the 0xC0 request with the three bytes and returns 0 at once, without waiting for an
    // answer.
    EXPECT_EQ(mcuUpgradeSendMsg(1, 0xC0, version, 3), 0);
    ASSERT_EQ(link.sent().size(), 1u);
    EXPECT_EQ(withoutSeq(link.sent()[0]), withoutSeq(requestFrame(0xC0, {1, 2, 3})));
    // No answer has been stored yet, so the status is -1.
    EXPECT_EQ(checkMcuUpgradeStatus(1, MCU_UPGRADE), -1);
    link.answer(DLS, 0xC0, {1});
    EXPECT_EQ(checkMcuUpgradeStatus(1, MCU_UPGRADE), 1);
    // The same stored answer gives -1 when asked with 0 or with 2.
    EXPECT_EQ(checkMcuUpgradeStatus(0, MCU_UPGRADE), -1);
    EXPECT_EQ(checkMcuUpgradeStatus(2, MCU_UPGRADE), -1);
    // Sending again makes the stored answer read -1 once more.
    mcuUpgradeSendMsg(1, 0xC0, version, 3);
    EXPECT_EQ(checkMcuUpgradeStatus(1, MCU_UPGRADE), -1);
}

}  // namespace
