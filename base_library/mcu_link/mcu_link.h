// The microcontroller links as both cameras run them: the per-link answer record a request waits on,
// the request-and-poll steps, the link counters' ageing, the barometer window and the decoding of the
// answers whose layout both firmwares share. Each camera keeps its own command numbers, handler table,
// cache and texts, and calls these with them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mcu_link/peripheral_records.h"

struct ApiProtocolHandle;

// Request/answer state of one link, for a camera with N tracked requests. The result byte is stored
// before its bit is set, so a reader that sees the bit without the lock never reads a stale result.
template <size_t N>
struct McuSyncRecord {
    static_assert(N <= 32, "one flag bit per request");
    pthread_mutex_t lock;  // updates and resets
    std::atomic<uint32_t> mcuCmdSyncFlag;
    std::atomic<uint8_t> mcuCmdResult[N];
    uint8_t mag_calb_status;
    uint8_t mag_calb_step;
    uint8_t mag_calb_quadrant[3][8];  // flags, only ever set to 1 by an answer
};

// Stores *resultValue (when not NULL) and then sets bit cmd, under the record's lock.
template <size_t N>
void mcuSyncUpdate(McuSyncRecord<N> *status, unsigned cmd, const uint8_t *resultValue) {
    if (status == nullptr || cmd >= N) return;
    pthread_mutex_lock(&status->lock);
    if (resultValue != nullptr) status->mcuCmdResult[cmd].store(*resultValue, std::memory_order_relaxed);
    status->mcuCmdSyncFlag.fetch_or(1u << cmd, std::memory_order_release);
    pthread_mutex_unlock(&status->lock);
}

// Clears bit cmd and zeroes its result, under the lock.
template <size_t N>
void mcuSyncReset(McuSyncRecord<N> *status, unsigned cmd) {
    if (status == nullptr || cmd >= N) return;
    pthread_mutex_lock(&status->lock);
    status->mcuCmdSyncFlag.fetch_and(~(1u << cmd), std::memory_order_relaxed);
    status->mcuCmdResult[cmd].store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&status->lock);
}

// The result byte of cmd when its bit is set, else -1 (also for a NULL record or cmd out of range).
template <size_t N>
int mcuSyncCheck(McuSyncRecord<N> *status, unsigned cmd) {
    if (status == nullptr || cmd >= N) return -1;
    if ((status->mcuCmdSyncFlag.load(std::memory_order_acquire) & (1u << cmd)) == 0) return -1;
    return status->mcuCmdResult[cmd].load(std::memory_order_relaxed);
}

// Zeroes the magnetometer calibration status, step and every quadrant flag, under the lock.
template <size_t N>
void mcuSyncResetMag(McuSyncRecord<N> *status) {
    if (status == nullptr) return;
    pthread_mutex_lock(&status->lock);
    status->mag_calb_status = 0;
    status->mag_calb_step = 0;
    memset(status->mag_calb_quadrant, 0, sizeof status->mag_calb_quadrant);
    pthread_mutex_unlock(&status->lock);
}

// A magnetometer calibration answer (status, step, three quadrant bytes of 8 flag bits): status and
// step are taken, quadrant flags only ever set, under the lock.
template <size_t N>
void mcuSyncTakeMag(McuSyncRecord<N> *status, const uint8_t *data) {
    pthread_mutex_lock(&status->lock);
    status->mag_calb_status = data[0];
    status->mag_calb_step = data[1];
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 8; ++i)
            if (data[2 + row] & (1u << i)) status->mag_calb_quadrant[row][i] = 1;
    pthread_mutex_unlock(&status->lock);
}

// One link as a request sees it: the channel (NULL while the link is not open) and its answer record.
template <size_t N>
struct McuRequestLink {
    ApiProtocolHandle *channel;
    McuSyncRecord<N> *sync;
};

// Sends one request frame on an open channel.
void mcuLinkSend(ApiProtocolHandle *channel, uint8_t code, void *payload, uint16_t len);
// Pauses one poll step on the programs' clock.
void mcuLinkPause(uint64_t stepMs);

// Clears the answer of cmd and sends the request; false, with nothing sent, without the link.
template <size_t N>
bool mcuRequest(const McuRequestLink<N> &link, unsigned cmd, uint8_t code, void *payload, uint16_t len) {
    if (link.channel == nullptr) return false;
    mcuSyncReset(link.sync, cmd);
    mcuLinkSend(link.channel, code, payload, len);
    return true;
}

// Looks for the answer of cmd, pausing stepMs between looks while polls are left; every pause uses
// one. want < 0 takes any answer, else only that result byte.
template <size_t N>
bool mcuAwaitAnswer(const McuRequestLink<N> &link, unsigned cmd, int want, int &polls, uint64_t stepMs) {
    for (;;) {
        const int r = mcuSyncCheck(link.sync, cmd);
        if (r >= 0 && (want < 0 || r == want)) return true;
        if (polls <= 0) return false;
        --polls;
        mcuLinkPause(stepMs);
    }
}

// A request answered with result 1 within polls looks stepMs apart: 0, else -1, after sending the
// request once more when resend is set.
template <size_t N>
int mcuRequestResultOne(const McuRequestLink<N> &link, unsigned cmd, uint8_t code, void *payload,
                        uint16_t len, int polls, bool resend, uint64_t stepMs) {
    if (!mcuRequest(link, cmd, code, payload, len)) return -1;
    if (mcuAwaitAnswer(link, cmd, 1, polls, stepMs)) return 0;
    if (resend) mcuLinkSend(link.channel, code, payload, len);
    return -1;
}

// Type byte and a float value: the payload of the sync and trigger-output settings.
struct McuTypeValue {
    uint8_t bytes[5];
    McuTypeValue(uint8_t type, float value) : bytes{type} { memcpy(bytes + 1, &value, sizeof value); }
};

// A link counter is set to 255 by every heartbeat answer and aged by a read that shifts it right by
// 3, in one step so that an answer stored meanwhile is not lost. Returns the value before the shift:
// below 8 the link has been silent for three reads and is taken as lost.
uint8_t mcuLinkAge(std::atomic<uint8_t> &counter);

// A lost DLS leaves no stale identity or position behind: a known version is cleared and the serial
// filled with '0' characters (readers take it by its width), the GPS record emptied with its DOPs at
// 9999 (unknown), and the barometric height zeroed. Dls is the camera's DLS record; the caller holds
// tiffLock.
template <typename Dls>
void mcuForgetDls(Dls &dls) {
    constexpr uint16_t dopUnknown = 9999;
    if (dls.dlsVersion[0] != 0) {
        memset(dls.dlsVersion, 0, sizeof dls.dlsVersion);
        memset(dls.dlsSN, '0', sizeof dls.dlsSN);
    }
    dls.dls_gps = m_gps_info{};
    dls.dls_gps.gps_pdop = dopUnknown;
    dls.dls_gps.gps_vdop = dopUnknown;
    dls.dls_gps.gps_hdop = dopUnknown;
    dls.mcu_baro.bara_altitude = 0;
}

// Which microcontroller an answer comes from, by the frame's device type.
enum class McuSource { Co, Dls, Unknown };
McuSource mcuSourceOf(uint8_t deviceType, uint8_t coType, uint8_t dlsType);

// Whether an answer is dropped: for its length (lengthLine logged) or, failing that, for coming from
// neither microcontroller (deviceLine logged). The lines go to the logger at level 2 with a newline.
bool mcuAnswerDropped(bool lengthOk, const char *lengthLine, McuSource s, const char *deviceLine);

// A packed little-endian field of an answer.
template <typename T>
T mcuLoad(const uint8_t *data) {
    T v;
    memcpy(&v, data, sizeof v);
    return v;
}

// The answer layouts, little-endian like the host.
struct __attribute__((packed)) McuBaroAnswer {
    float pressure;   // Pa
    float reference;  // Pa, the pressure agl_altitude is measured from
    float temperature;
};
static_assert(sizeof(McuBaroAnswer) == 12);

struct __attribute__((packed)) McuImuAnswer {
    float roll, pitch, yaw;
};
static_assert(sizeof(McuImuAnswer) == 12);

struct __attribute__((packed)) McuGpsAnswer {
    int32_t longitude, latitude;  // 1e-7 degree
    int32_t altitude;             // 0.1 m
    float velocity;
    uint16_t satellites, pdop, vdop, hdop, fixType;
    uint16_t year, month, day, hour, minute, second, millisecond;  // year - 1900
};
static_assert(sizeof(McuGpsAnswer) == 40 && offsetof(McuGpsAnswer, fixType) == 24 &&
              offsetof(McuGpsAnswer, year) == 26);

// The barometer window: the newest pressure enters at slot 10, every slot takes its successor, and
// the mean of slots 0-9 is returned. It starts with zeros, so the first answers read far too low.
// The coprocessor's and the DLS's reader threads push into a camera's one window, so pushes take a
// lock: unguarded, one shift overlapping another loses or doubles an entry.
float mcuBaroWindowPush(float (&window)[11], float pressure);

// The barometer record of an answer, with the window's mean pressure for the heights: the height by
// the DLS firmware's constant 48177 (not the textbook 44330), and the height above the answer's
// reference pressure (0 while either pressure is below 1 Pa).
m_baro_info mcuBaroInfo(const McuBaroAnswer &a, float meanPressure);

// With a live DLS and a 3D fix, the GPS altitude replaces both barometric heights.
void mcuPreferGpsAltitude(const m_gps_info &gps, bool dlsLive, m_baro_info *co, m_baro_info *dls);

// Degrees, minutes and seconds of a 1e-7 degree value, as the GPS records carry them: the degree with
// the sign, the minutes (and whole minutes) of the fraction, the seconds of the minute's fraction (and
// whole seconds x 100000).
void splitDegrees(int32_t raw, int &degree, double &minute, int &iminute, double &second, int &isecond);

// The GPS record of an answer, with its degrees split and the year from 1900.
m_gps_info mcuGpsInfo(const McuGpsAnswer &a);
