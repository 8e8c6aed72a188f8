// Requests to the DLS and the coprocessor and the waits for their answers. The answers arrive on the
// link's command thread, which sets the sync record these functions poll.
#include "mcu_function/mcu_function.h"

#include <cstring>

#include "api_protocol/api_protocol.h"
#include "camera_profile/config.h"
#include "mcu_manager/mcu_manager.h"
#include "mcu_manager/mcu_protocol.h"
#include "mcu_manager/peripheral_cache.h"
#include "status_monitor/status_monitor.h"
#include "util/zel_clock.h"

namespace {

// The wait budgets: SHORT_WAITS polls at POLL_MS make about 600 ms and LONG_WAITS polls make about
// 1 s. The DLS calibration answer gets 10 polls at DLS_MAG_POLL_MS, about 500 ms.
constexpr uint64_t POLL_MS = 100;
constexpr uint64_t DLS_MAG_POLL_MS = 50;
constexpr int SHORT_WAITS = 6;
constexpr int LONG_WAITS = 10;
constexpr uint8_t ASK_ALL = 0xFF;

using Link = McuRequestLink<MCU_CMD_NUM>;
// Each call builds a fresh Link from the current global handle, so a link opened after start-up is
// picked up on the next request. The handle is paired with the sync record that the same link's
// answers update.
Link coLink() { return {coProtocolHandle, &coSyncStatus}; }
Link dlsLink() { return {dlsProtocolHandle, &dlsSyncStatus}; }

}  // namespace

// Without flush this only copies what the cache already holds; with flush the cache is refreshed
// first.
int getDlsVerSn(uint8_t flush, uint8_t *ver, uint8_t *sn) {
    if (flush) {
        const Link dls = dlsLink();
        uint8_t ask = ASK_ALL;
        if (!mcuRequest(dls, MCU_GET_SN, API_CMD_GET_MCU_SN, &ask, 1)) return -1;
        int waits = SHORT_WAITS;
        // On time-out the request frame is sent once more straight through the channel, with no
        // flag reset and no wait, and the call still fails.
        if (!mcuAwaitAnswer(dls, MCU_GET_SN, -1, waits, POLL_MS)) {
            sendMcuProtocolCameraFrame(dls.channel, API_CMD_GET_MCU_SN, &ask, 1);
            return -1;
        }
    }
    // The copies happen inside a TiffScope, as every peripheralCache access in these files does.
    // ver must hold sizeof dlsVersion bytes and sn 12 bytes.
    TiffScope cache;
    if (ver != nullptr) memcpy(ver, peripheralCache.tiff_dls.dlsVersion, sizeof peripheralCache.tiff_dls.dlsVersion);
    if (sn != nullptr) {
        memcpy(sn, peripheralCache.tiff_dls.dlsSN, 11);
        sn[11] = '\0';
    }
    return 0;
}

// A value of 8 or more counts as a live link; anything lower is treated as lost. The raw value is
// returned, not a yes/no.
int getDLSConnectStatus() {
    const uint8_t was = mcuLinkAge(dlsConnectStatus);
    if (was >= 8) {
        // The version is read in its own scope so the cache scope is closed before getDlsVerSn
        // opens its own.
        bool versionKnown;
        {
            TiffScope cache;
            versionKnown = peripheralCache.tiff_dls.dlsVersion[0] != 0;
        }
        // A failed request is asked again on the next check.
        if (!versionKnown) getDlsVerSn(1, nullptr, nullptr);
    } else if (!config.usePsdk) {
        // Without the drone layer the DLS was the only source of position: forget it with the link.
        TiffScope cache;
        mcuForgetDls(peripheralCache.tiff_dls);
    }
    return was;
}

// These wrappers differ only in the link, the command pair, the payload, the wait count and the
// flag. The flag is true for the three coprocessor settings and false for the two subscriptions.
int setPreviewTriggerEvent(uint8_t type) {
    return mcuRequestResultOne(coLink(), MCU_PREVIEW_TRIGGER, API_CMD_SET_MCU_PREVIEW_TRIGGER, &type, 1,
                               SHORT_WAITS, true, POLL_MS);
}

// McuTypeValue packs the type byte and the float into p.bytes, and the payload length follows its
// size.
int setOutTriMode(uint8_t type, float value) {
    McuTypeValue p(type, value);
    return mcuRequestResultOne(coLink(), MCU_SET_TRIGGER_TYPE, API_CMD_SET_MCU_TRIGGER_TYPE, p.bytes,
                               sizeof p.bytes, SHORT_WAITS, true, POLL_MS);
}

int setSyncSignalType(uint8_t type, float value) {
    McuTypeValue p(type, value);
    return mcuRequestResultOne(coLink(), MCU_SET_SYNC, API_CMD_SET_MCU_SYNC, p.bytes, sizeof p.bytes,
                               SHORT_WAITS, true, POLL_MS);
}

int dlsInfoSubscription(uint8_t value) {
    return mcuRequestResultOne(dlsLink(), MCU_DLS_SUBSCRIPTION, API_CMD_SET_DLS_SUBSCRIPTION, &value, 1,
                               LONG_WAITS, false, POLL_MS);
}

int coInfoSubscription(uint8_t value) {
    return mcuRequestResultOne(coLink(), MCU_CO_SUBSCRIPTION, API_CMD_SET_CO_SUBSCRIPTION, &value, 1,
                               LONG_WAITS, false, POLL_MS);
}

// Both channels are checked before anything is sent. The DLS is asked only after the coprocessor
// answers. One waits counter serves both awaits, so time the coprocessor uses shortens the DLS's
// share.
int notifyMcuPowerMode(uint8_t mode) {
    const Link co = coLink(), dls = dlsLink();
    if (co.channel == nullptr || dls.channel == nullptr) return -1;
    int waits = SHORT_WAITS;
    mcuRequest(co, MCU_SET_LPM, API_CMD_SET_MCU_LPM, &mode, 1);
    if (!mcuAwaitAnswer(co, MCU_SET_LPM, 1, waits, POLL_MS)) return -1;
    mcuRequest(dls, MCU_SET_LPM, API_CMD_SET_MCU_LPM, &mode, 1);
    return mcuAwaitAnswer(dls, MCU_SET_LPM, 1, waits, POLL_MS) ? 0 : -1;
}

// On enable both records are reset before sending, so the status query cannot read steps left over
// from an earlier run.
int setIMUMagCalb(uint8_t en) {
    const Link co = coLink(), dls = dlsLink();
    if (en) {
        resetMcuMagCalibrationStatus(co.sync);
        resetMcuMagCalibrationStatus(dls.sync);
    }
    if (coMcuConnectStatus.load() != 0) {
        int waits = SHORT_WAITS;
        if (!mcuRequest(co, MCU_MAG_CALIBRATION, API_CMD_MAG_CALIBRATION, &en, 1) ||
            !mcuAwaitAnswer(co, MCU_MAG_CALIBRATION, -1, waits, POLL_MS))
            return -1;
    }
    // Without a DLS link, success depends only on the coprocessor.
    if (dlsConnectStatus.load() == 0) return 0;
    int waits = LONG_WAITS;
    if (mcuRequest(dls, MCU_MAG_CALIBRATION, API_CMD_MAG_CALIBRATION, &en, 1) &&
        mcuAwaitAnswer(dls, MCU_MAG_CALIBRATION, -1, waits, DLS_MAG_POLL_MS))
        return 0;
    // When the DLS fails, the coprocessor is sent a stop (0) without waiting, so it does not
    // calibrate alone.
    if (coMcuConnectStatus.load() != 0 && co.channel != nullptr) {
        uint8_t stop = 0;
        sendMcuProtocolCameraFrame(co.channel, API_CMD_MAG_CALIBRATION, &stop, 1);
    }
    return -1;
}

// Each record is snapshotted under its own lock. The lower step decides, and a tie goes to the DLS
// because the comparison is strict. Example: coprocessor step 2 and DLS step 6 give owner
// coprocessor, result 1, and its quadrant row 2.
uint8_t getIMUMagCalbStatus(uint8_t *mag_quadrant) {
    uint8_t row[8] = {};
    uint8_t result = 0;
    if (dlsConnectStatus.load() == 0) {
        result = 3;
    } else {
        struct Calb {
            uint8_t step;
            uint8_t quadrant[3][8];
        } co{}, dls{};
        auto take = [](mcuProtocolSyncStatus *s, Calb &c) {
            pthread_mutex_lock(&s->lock);
            c.step = s->mag_calb_step;
            memcpy(c.quadrant, s->mag_calb_quadrant, sizeof c.quadrant);
            pthread_mutex_unlock(&s->lock);
        };
        take(&coSyncStatus, co);
        take(&dlsSyncStatus, dls);
        const Calb &owner = co.step < dls.step ? co : dls;
        switch (owner.step) {
        case 1:
            memcpy(row, owner.quadrant[0], sizeof row);
            break;
        case 2:
            result = 1;
            memcpy(row, owner.quadrant[2], sizeof row);
            break;
        case 5:
            result = 3;
            break;
        case 6:
            result = 2;
            memcpy(row, owner.quadrant[2], sizeof row);
            break;
        default:  // 0, and the steps the firmware leaves undefined
            break;
        }
    }
    if (mag_quadrant != nullptr) memcpy(mag_quadrant, row, sizeof row);
    return result;
}

// The word goes out low byte first: 0x1234 is sent as {0x34, 0x12}. For TOTAL_LED_MODE both sends
// run before their results are combined, so a failure on one link does not skip the other.
int setLedMode(uint16_t status, int type) {
    uint8_t word[2] = {static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8)};
    auto sendTo = [&word](const Link &link) {
        return mcuRequest(link, MCU_SET_LED, API_CMD_SET_MCU_LED, word, sizeof word) ? 0 : -1;
    };
    switch (type) {
    case TOTAL_LED_MODE: {
        const int co = sendTo(coLink());
        const int dls = sendTo(dlsLink());
        return co == 0 && dls == 0 ? 0 : -1;
    }
    case DLS_LED_MODE:
        return sendTo(dlsLink());
    case CO_LED_MODE:
        return sendTo(coLink());
    default:
        return 0;
    }
}

// The payload is 15 bytes: 12 from sn, then 3 from ver. Both buffers must have that many readable
// bytes.
int setDlsVerSn(uint8_t *sn, uint8_t *ver) {
    if (sn == nullptr || ver == nullptr) return -1;
    uint8_t payload[15];
    memcpy(payload, sn, 12);
    memcpy(payload + 12, ver, 3);
    return mcuRequest(dlsLink(), MCU_SET_SN, API_CMD_SET_MCU_SN, payload, sizeof payload) ? 0 : -1;
}

// The three floats are sent as 12 bytes in host byte order.
int sendImx991Temp(float temp1, float temp2, float temp3) {
    const float t[3] = {temp1, temp2, temp3};
    uint8_t payload[sizeof t];
    memcpy(payload, t, sizeof t);
    return mcuRequest(coLink(), MCU_GET_TEMP, API_CMD_SEND_MCU_TEMP, payload, sizeof payload) ? 0 : -1;
}

// awaited pairs each API command with the sync bit whose answer flag belongs to it.
int mcuUpgradeSendMsg(int device, uint8_t cmdID, void *buf, uint16_t len) {
    static constexpr McuCodeBit awaited[] = {{API_CMD_OPEN_UPGRADE, MCU_UPGRADE},
                                             {API_CMD_UPGRADE_TRANSMIT, MCU_UPGRADE_TRANSMIT},
                                             {API_CMD_SET_MCU_LED, MCU_SET_LED}};
    return mcuUpgradeSend(coLink(), dlsLink(), awaited, device, cmdID, buf, len);
}

int checkMcuUpgradeStatus(int device, uint8_t mcuCmd) {
    if (device != 0 && device != 1) return -1;
    return checkMcuSyncStatus(device == 0 ? &coSyncStatus : &dlsSyncStatus, static_cast<mcuProtocolCmd>(mcuCmd));
}
