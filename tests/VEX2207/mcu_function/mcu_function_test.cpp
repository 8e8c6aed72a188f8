// Requests to the microcontrollers on a DLS channel whose frames the test keeps: the request frames,
// the waits for their answers (answered from another thread, as the link's command thread would),
// what a link that is not open does, and the upgrade callbacks.
#include "mcu_function/mcu_function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "../mcu_manager/mcu_link_fixture.h"
#include "mcu_manager/mcu_manager.h"
#include "status_monitor/status_monitor.h"
#include "util/zel_clock.h"

using namespace mcutest;

namespace {

// The DLS link is open on a test channel while it lives. The programs' clock stands still: only the
// far end played by serve() moves it, so no poll of a request can pass before its answer is in,
// however slow the machine.
class DlsRequests : public ::testing::Test {
protected:
    DlsRequests() : link(false) {
        dlsProtocolHandle = link.channel();
        zelClockSetStepped(true);
    }
    ~DlsRequests() override {
        zelClockSetStepped(false);
        dlsProtocolHandle = nullptr;
    }

    struct Answer {
        uint8_t cmd;
        Bytes payload;
    };

    // Runs call while another thread plays the DLS: it waits for the request call sends (after the
    // ones sent so far), gives the answer if there is one, and only then moves the clock, 10 ms at a
    // time, until call has returned. What call returns.
    template <typename Call>
    auto serve(Call call, std::optional<Answer> answer = std::nullopt) {
        const size_t before = link.sent().size();
        std::atomic<bool> done{false};
        std::thread far([&] {
            if (answer &&
                zeltest::waitFor([&] { return link.sent().size() > before; }, std::chrono::seconds(30)))
                link.answer(DLS, answer->cmd, answer->payload);
            while (!done.load()) {
                zelClockStep(10000);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        auto result = call();
        done.store(true);
        far.join();
        return result;
    }

    McuLink link;
};

// The request frame the camera sends: frame type 0, this camera's device type.
Bytes request(uint8_t cmd, const Bytes &payload) { return apitest::makeFrame(cmd, payload, 0, CAMERA, 0x02); }

// A frame without its sequence number, which counts with every frame of the run.
std::string withoutSeq(Bytes f) {
    if (f.size() > 10) f[3] = f[9] = f[10] = 0;
    if (f.size() >= 4) f.resize(f.size() - 4);
    return apitest::hex(f);
}

TEST_F(DlsRequests, RequestsOnLinksThatAreNotOpenFailAndSendNothing) {
    EXPECT_EQ(setPreviewTriggerEvent(1), -1);
    EXPECT_EQ(setOutTriMode(1, 2.0f), -1);
    EXPECT_EQ(setSyncSignalType(1, 2.0f), -1);
    EXPECT_EQ(coInfoSubscription(1), -1);
    EXPECT_EQ(notifyMcuPowerMode(1), -1);
    EXPECT_EQ(sendImx991Temp(1, 2, 3), -1);
    EXPECT_EQ(setLedMode(0x10, CO_LED_MODE), -1);
    EXPECT_TRUE(link.sent().empty());
    dlsProtocolHandle = nullptr;
    uint8_t sn[12] = {}, ver[3] = {};
    EXPECT_EQ(getDlsVerSn(1, nullptr, nullptr), -1);
    EXPECT_EQ(dlsInfoSubscription(1), -1);
    EXPECT_EQ(setDlsVerSn(sn, ver), -1);
    EXPECT_EQ(setLedMode(0x10, DLS_LED_MODE), -1);
    EXPECT_TRUE(link.sent().empty());
}

TEST_F(DlsRequests, FramesWithoutWait) {
    EXPECT_EQ(setLedMode(0x0203, DLS_LED_MODE), 0);
    // Both links named: the DLS still gets the word when the coprocessor's link is not open.
    EXPECT_EQ(setLedMode(0x0100, TOTAL_LED_MODE), -1);
    EXPECT_EQ(setLedMode(0x0100, 7), 0);
    uint8_t sn[12] = {'D', 'L', 'S', '0', '0', '0', '0', '0', '0', '0', '1', 0}, ver[3] = {2, 0, 9};
    EXPECT_EQ(setDlsVerSn(sn, ver), 0);
    const std::vector<Bytes> sent = link.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(withoutSeq(sent[0]), withoutSeq(request(0xE1, {0x03, 0x02})));
    EXPECT_EQ(withoutSeq(sent[1]), withoutSeq(request(0xE1, {0x00, 0x01})));
    EXPECT_EQ(withoutSeq(sent[2]),
              withoutSeq(request(0xE0, {'D', 'L', 'S', '0', '0', '0', '0', '0', '0', '0', '1', 0, 2, 0, 9})));
}

TEST_F(DlsRequests, SubscriptionWaitsForResultOne) {
    EXPECT_EQ(serve([] { return dlsInfoSubscription(5); }, Answer{0xE6, {1}}), 0);
    EXPECT_EQ(withoutSeq(link.sent().back()), withoutSeq(request(0xE6, {5})));
    // Result 0 is no success: ten polls, then -1, and no second request.
    const size_t before = link.sent().size();
    EXPECT_EQ(serve([] { return dlsInfoSubscription(5); }, Answer{0xE6, {0}}), -1);
    EXPECT_EQ(link.sent().size(), before + 1);
}

TEST_F(DlsRequests, SerialRequestAsksAgainOnTimeOut) {
    EXPECT_EQ(serve([] { return getDlsVerSn(1, nullptr, nullptr); }), -1);
    const std::vector<Bytes> sent = link.sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const Bytes &f : sent) EXPECT_EQ(withoutSeq(f), withoutSeq(request(0xD1, {0xFF})));

    uint8_t ver[8], sn[12];
    EXPECT_EQ(serve([&] { return getDlsVerSn(1, ver, sn); },
                    Answer{0xD1, {'S', 'N', 'S', 'N', 'S', 'N', 'S', 'N', 'S', 'N', '1', 'Z', 4, 5, 6}}),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sn)), "SNSNSNSNSN1");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ver)), "V4.5.6");
}

TEST_F(DlsRequests, LiveLinkWithoutVersionAsksForIt) {
    link.answer(DLS, 0xD0, {0});
    EXPECT_EQ(serve(getDLSConnectStatus,
                    Answer{0xD1, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 0, 1, 0, 0}}),
              255);
    const size_t asked = link.sent().size();
    EXPECT_EQ(asked, 1u);
    // Known now: the next checks do not ask.
    EXPECT_EQ(getDLSConnectStatus(), 31);
    EXPECT_EQ(link.sent().size(), asked);
    uint8_t ver[8];
    getDlsVerSn(0, ver, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(ver)), "V1.0.0");
}

TEST_F(DlsRequests, MagnetometerCalibrationAsksTheDlsOnlyWhileItIsConnected) {
    EXPECT_EQ(setIMUMagCalb(1), 0);
    EXPECT_TRUE(link.sent().empty());
    dlsConnectStatus.store(255);
    EXPECT_EQ(serve([] { return setIMUMagCalb(1); }), -1);
    ASSERT_EQ(link.sent().size(), 1u);
    EXPECT_EQ(serve([] { return setIMUMagCalb(0); }, Answer{0xE2, {1, 1, 0, 0, 0}}), 0);
    EXPECT_EQ(withoutSeq(link.sent().back()), withoutSeq(request(0xE2, {0})));
}

TEST_F(DlsRequests, UpgradeCallbacks) {
    uint8_t version[3] = {3, 2, 1};
    EXPECT_EQ(mcuUpgradeSendMsg(1, 0xC0, version, 3), 0);
    EXPECT_EQ(mcuUpgradeSendMsg(2, 0xC0, version, 3), 0);  // no such device: nothing sent
    EXPECT_EQ(mcuUpgradeSendMsg(0, 0xC0, version, 3), 0);  // the coprocessor's link is not open
    ASSERT_EQ(link.sent().size(), 1u);
    EXPECT_EQ(withoutSeq(link.sent()[0]), withoutSeq(request(0xC0, {3, 2, 1})));

    EXPECT_EQ(checkMcuUpgradeStatus(1, MCU_UPGRADE), -1);
    link.answer(DLS, 0xC0, {1});
    EXPECT_EQ(checkMcuUpgradeStatus(1, MCU_UPGRADE), 1);
    EXPECT_EQ(checkMcuUpgradeStatus(0, MCU_UPGRADE), -1);
    EXPECT_EQ(checkMcuUpgradeStatus(3, MCU_UPGRADE), -1);
    // Sending the open again forgets the earlier answer.
    mcuUpgradeSendMsg(1, 0xC0, version, 3);
    EXPECT_EQ(checkMcuUpgradeStatus(1, MCU_UPGRADE), -1);
}

}  // namespace
