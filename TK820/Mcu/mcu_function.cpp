// Requests to the microcontrollers and the waits for their answers, which arrive on the links'
// reader threads and set the sync records polled here on the programs' clock.
#include "Mcu/mcu_function.h"

#include <cstring>

#include "Mcu/mcu_manager.h"
#include "api_protocol/api_protocol.h"
#include "upgrade/mcu_upgrade.h"
#include "util/zel_clock.h"

namespace {

// Each mcuAwaitAnswer poll waits this long, so 6 polls allow about 0.6 s and 10 polls about 1 s.
constexpr uint64_t POLL_MS = 100;
// The DLS calibration wait uses 10 polls of 50 ms, about 0.5 s in all.
constexpr uint64_t DLS_MAG_POLL_MS = 50;
constexpr int SHORT_POLLS = 6;
constexpr int LONG_POLLS = 10;
constexpr int MAG_PROGRESS_LOOPS = 4;

using Link = McuRequestLink<MCU_CMD_NUM>;
// Each call pairs the channel pointer as it is now with the link's sync record, so before
// startMcuCommServer opened the link the channel is NULL.
Link coLink() { return {coProtocolHandle, &coSyncStatus}; }
Link dlsLink() { return {dlsProtocolHandle, &dlsSyncStatus}; }

}  // namespace

uint32_t getGpsFixType() {
    TiffScope cache;
    return peripheralCache.tiff_dls.dls_gps.gps_fixType;
}

uint8_t getDlsStatus() {
    TiffScope cache;
    return peripheralCache.tiff_dls.dlsStatus;
}

int getBmp280Temp(float *temp) {
    if (temp == nullptr) return -1;
    TiffScope cache;
    *temp = peripheralCache.tiff_comcu.mcu_baro.temperature;
    return 0;
}

float getBaroAltitude() {
    TiffScope cache;
    return peripheralCache.tiff_comcu.mcu_baro.agl_altitude;
}

int getLonAndLatInfo(m_lonAndLatInfo *info) {
    if (info == nullptr) return -1;
    TiffScope cache;
    // The raw fields are degrees scaled by 1e7, so 1234567890 becomes 123.456789.
    info->gps_longitude = peripheralCache.tiff_dls.dls_gps.gps_longitude / 1e7;
    info->gps_latitude = peripheralCache.tiff_dls.dls_gps.gps_latitude / 1e7;
    return 0;
}

uint8_t getCoMcuConnectStatus() { return coMcuConnectStatus.load(); }

int getDlsVerSn(uint8_t flush, uint8_t *ver, uint8_t *sn) {
    if (flush) {
        const Link dls = dlsLink();
        // One payload byte, 0xFF; the same byte is resent unchanged on a time-out.
        uint8_t all = 0xFF;
        if (!mcuRequest(dls, MCU_GET_SN, API_CMD_GET_MCU_SN, &all, 1)) return -1;
        int polls = SHORT_POLLS;
        if (!mcuAwaitAnswer(dls, MCU_GET_SN, -1, polls, POLL_MS)) {
            sendMcuProtocolCameraFrame(dls.channel, API_CMD_GET_MCU_SN, &all, 1);
            return -1;
        }
    }
    TiffScope cache;
    // ver must hold the whole dlsVersion field, and its text has no terminating zero when it fills
    // the field.
    if (ver != nullptr) memcpy(ver, peripheralCache.tiff_dls.dlsVersion, sizeof peripheralCache.tiff_dls.dlsVersion);
    if (sn != nullptr) {
        // sn must hold 12 bytes: 11 serial characters plus the zero written at index 11.
        memcpy(sn, peripheralCache.tiff_dls.dlsSN, 11);
        sn[11] = '\0';
    }
    return 0;
}

uint8_t getDLSConnectStatus() {
    const uint8_t was = mcuLinkAge(dlsConnectStatus);
    // Without heartbeat answers, successive calls starting from 255 return 255, 31 and 3. The
    // third call is the first below 8 and forgets the DLS data.
    if (was < 8) {
        TiffScope cache;
        mcuForgetDls(peripheralCache.tiff_dls);
    } else {
        // The flag is read in its own scope so the lock is released before getDlsVerSn, which
        // takes the cache again and may wait about 0.6 s.
        bool versionKnown;
        {
            TiffScope cache;
            versionKnown = peripheralCache.tiff_dls.dlsVersion[0] != 0;
        }
        if (!versionKnown) getDlsVerSn(1, nullptr, nullptr);
    }
    return was;
}

int setDlsVerSn(uint8_t *sn, uint8_t *ver) {
    if (sn == nullptr || ver == nullptr) return -1;
    // The serial goes in bytes 0..11 and major, minor and patch in 12..14, the same offsets the SN
    // answer handler reads the version from.
    uint8_t payload[15];
    memcpy(payload, sn, 12);
    memcpy(payload + 12, ver, 3);
    // The send result is ignored, so the call returns 0 whenever both pointers are set.
    mcuRequest(dlsLink(), MCU_SET_SN, API_CMD_SET_MCU_SN, payload, sizeof payload);
    return 0;
}

void setLedMode(uint16_t status) {
    // Low byte first, so 0x1234 goes out as 0x34 then 0x12.
    uint8_t word[2] = {static_cast<uint8_t>(status & 0xFF), static_cast<uint8_t>(status >> 8)};
    mcuRequest(coLink(), MCU_SET_LED, API_CMD_SET_MCU_LED, word, sizeof word);
    mcuRequest(dlsLink(), MCU_SET_LED, API_CMD_SET_MCU_LED, word, sizeof word);
}

int setSyncSignalType(uint8_t type, float value) {
    McuTypeValue p(type, value);
    // Passing true is what sets these apart from the subscriptions, which pass false and do not
    // resend.
    return mcuRequestResultOne(coLink(), MCU_SET_SYNC, API_CMD_SET_MCU_SYNC, p.bytes, sizeof p.bytes,
                               SHORT_POLLS, true, POLL_MS);
}

int setOutTriMode(uint8_t type, float value) {
    McuTypeValue p(type, value);
    return mcuRequestResultOne(coLink(), MCU_SET_TRIGGER_TYPE, API_CMD_SET_MCU_TRIGGER_TYPE, p.bytes,
                               sizeof p.bytes, SHORT_POLLS, true, POLL_MS);
}

int setPreviewTriggerEvent(uint8_t type) {
    return mcuRequestResultOne(coLink(), MCU_PREVIEW_TRIGGER, API_CMD_SET_MCU_PREVIEW_TRIGGER, &type, 1,
                               SHORT_POLLS, true, POLL_MS);
}

int dlsInfoSubscription(uint8_t value) {
    return mcuRequestResultOne(dlsLink(), MCU_DLS_SUBSCRIPTION, API_CMD_SET_DLS_SUBSCRIPTION, &value, 1,
                               LONG_POLLS, false, POLL_MS);
}

int coInfoSubscription(uint8_t value) {
    return mcuRequestResultOne(coLink(), MCU_CO_SUBSCRIPTION, API_CMD_SET_CO_SUBSCRIPTION, &value, 1,
                               LONG_POLLS, false, POLL_MS);
}

int notifyMcuPowerMode(uint8_t mode) {
    const Link co = coLink(), dls = dlsLink();
    // A failed coprocessor send returns -1 before the DLS is sent anything.
    if (!mcuRequest(co, MCU_SET_LPM, API_CMD_SET_MCU_LPM, &mode, 1)) return -1;
    if (!mcuRequest(dls, MCU_SET_LPM, API_CMD_SET_MCU_LPM, &mode, 1)) return -1;
    // Both waits share one poll budget, so polls used while waiting for the coprocessor are not
    // available for the DLS.
    int polls = SHORT_POLLS;
    return mcuAwaitAnswer(co, MCU_SET_LPM, -1, polls, POLL_MS) &&
                   mcuAwaitAnswer(dls, MCU_SET_LPM, -1, polls, POLL_MS)
               ? 0
               : -1;
}

int setIMUMagCalb(uint8_t en) {
    const Link co = coLink(), dls = dlsLink();
    if (en) {
        // Both links' status is cleared before the first send, so getIMUMagCalbStatus does not
        // report the previous run.
        resetMcuMagCalibrationStatus(co.sync);
        resetMcuMagCalibrationStatus(dls.sync);
    }
    int polls = SHORT_POLLS;
    if (!mcuRequest(co, MCU_MAG_CALIBRATION, API_CMD_MAG_CALIBRATION, &en, 1) ||
        !mcuAwaitAnswer(co, MCU_MAG_CALIBRATION, -1, polls, POLL_MS))
        return -1;
    // With no DLS link, the coprocessor's answer alone counts as success.
    if (dlsConnectStatus.load() == 0) return 0;
    polls = LONG_POLLS;
    if (mcuRequest(dls, MCU_MAG_CALIBRATION, API_CMD_MAG_CALIBRATION, &en, 1) &&
        mcuAwaitAnswer(dls, MCU_MAG_CALIBRATION, -1, polls, DLS_MAG_POLL_MS))
        return 0;
    // The coprocessor is already calibrating, so it is sent payload 0 directly, with no wait for
    // its answer.
    uint8_t stop = 0;
    sendMcuProtocolCameraFrame(co.channel, API_CMD_MAG_CALIBRATION, &stop, 1);
    return -1;
}

uint8_t getIMUMagCalbStatus(uint8_t *mag_quadrant) {
    uint8_t status, step;
    uint8_t rows[3][8];
    pthread_mutex_lock(&coSyncStatus.lock);
    status = coSyncStatus.mag_calb_status;
    step = coSyncStatus.mag_calb_step;
    memcpy(rows, coSyncStatus.mag_calb_quadrant, sizeof rows);
    pthread_mutex_unlock(&coSyncStatus.lock);
    if (dlsConnectStatus.load() != 0) {
        uint8_t dlsStatus, dlsStep;
        uint8_t dlsRows[3][8];
        pthread_mutex_lock(&dlsSyncStatus.lock);
        dlsStatus = dlsSyncStatus.mag_calb_status;
        dlsStep = dlsSyncStatus.mag_calb_step;
        memcpy(dlsRows, dlsSyncStatus.mag_calb_quadrant, sizeof dlsRows);
        pthread_mutex_unlock(&dlsSyncStatus.lock);
        // A quadrant bit stays set only when both devices set it. The merged rows are written back
        // into coSyncStatus, so the next call starts from them.
        for (int r = 0; r < 3; ++r)
            for (int i = 0; i < 8; ++i) rows[r][i] = rows[r][i] & dlsRows[r][i];
        pthread_mutex_lock(&coSyncStatus.lock);
        memcpy(coSyncStatus.mag_calb_quadrant, rows, sizeof rows);
        pthread_mutex_unlock(&coSyncStatus.lock);
        // When the coprocessor reports 1, the DLS status decides; otherwise a DLS 2 wins, and
        // failing that the coprocessor's status stays. For example, co 1 with DLS 0 gives 0, and
        // co 0 with DLS 2 gives 2.
        status = status == 1 ? dlsStatus : dlsStatus == 2 ? 2 : status;
        // The merged step is the lower of the two.
        step = step < dlsStep ? step : dlsStep;
    }
    uint8_t result;
    const uint8_t *row;
    if (status == 2) {
        result = 3;
        row = nullptr;
    } else if (status == 1) {
        result = 2;
        row = rows[2];
    } else if (step < 2) {
        calibLoop = 0;
        result = 0;
        row = rows[0];
    } else if (calibLoop <= MAG_PROGRESS_LOOPS) {
        ++calibLoop;
        result = 0;
        row = rows[0];
    } else {
        result = 1;
        row = rows[2];
    }
    // For status 2 the caller's buffer is left untouched.
    if (mag_quadrant != nullptr && row != nullptr) memcpy(mag_quadrant, row, 8);
    return result;
}

int mcuUpgradeSendMsg(int device, uint8_t cmdID, void *buf, uint16_t len) {
    // Each sent code is paired with the answer flag mcuUpgradeSend clears before the send.
    static constexpr McuCodeBit awaited[] = {{API_CMD_OPEN_UPGRADE, MCU_UPGRADE},
                                             {API_CMD_UPGRADE_TRANSMIT, MCU_UPGRADE_TRANSMIT},
                                             {API_CMD_SET_MCU_LED, MCU_SET_LED}};
    return mcuUpgradeSend(coLink(), dlsLink(), awaited, device, cmdID, buf, len);
}

int checkMcuUpgradeStatus(int device, mcuProtocolCmd cmd) {
    if (device != 0 && device != 1) return -1;
    return checkMcuSyncStatus(device == 0 ? &coSyncStatus : &dlsSyncStatus, cmd);
}

void fillMcuUpgradeConfig(updateConfig *c) {
    if (c == nullptr) return;
    c->useCoMcu = 1;
    // The hooks adapt the signatures the record expects: the LED hook ignores its second argument
    // and always reports 0.
    c->setDeviceLed = [](uint16_t state, int) {
        setLedMode(state);
        return 0;
    };
    c->upgradeSendMsg = mcuUpgradeSendMsg;
    c->checkUpgradeStatus = [](int port, uint8_t which) {
        return checkMcuUpgradeStatus(port, static_cast<mcuProtocolCmd>(which));
    };
    c->getDlsConnectStatus = [] { return static_cast<int>(getDLSConnectStatus()); };
    c->getCoConnectStatus = [] { return static_cast<int>(getCoMcuConnectStatus()); };
    c->getUartOpenStatus = getMcuUartOpenStatus;
}
