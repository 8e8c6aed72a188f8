// The microcontroller links' shared steps: sending, pausing, link ageing and answer decoding.
#include "mcu_link/mcu_link.h"

#include <cmath>
#include <mutex>

#include "api_protocol/api_protocol.h"
#include "logger/logger.h"
#include "util/zel_clock.h"

void mcuLinkSend(ApiProtocolHandle *channel, uint8_t code, void *payload, uint16_t len) {
    sendMcuProtocolCameraFrame(channel, code, payload, len);
}

void mcuLinkPause(uint64_t stepMs) {
    zelSleepMs(stepMs);
}

// Divides the counter by eight atomically and returns the value it had before: 255 ages to 31,
// then 3, then 0 over three calls. If a store lands between the load and the exchange, the
// exchange fails and retries, so a fresh 255 is aged rather than overwritten.
uint8_t mcuLinkAge(std::atomic<uint8_t> &counter) {
    uint8_t was = counter.load();
    while (!counter.compare_exchange_weak(was, static_cast<uint8_t>(was >> 3))) {
    }
    return was;
}

McuSource mcuSourceOf(uint8_t deviceType, uint8_t coType, uint8_t dlsType) {
    // Checked first, so when both types are equal every frame counts as the coprocessor's.
    if (deviceType == coType) return McuSource::Co;
    if (deviceType == dlsType) return McuSource::Dls;
    return McuSource::Unknown;
}

// The length is judged before the device, and lengthLine is read only on a wrong length, so a
// caller passing true may give NULL.
bool mcuAnswerDropped(bool lengthOk, const char *lengthLine, McuSource s, const char *deviceLine) {
    if (!lengthOk) {
        kx_printf(KX_LOG_DEBUG, "%s\n", lengthLine);
        return true;
    }
    if (s == McuSource::Unknown) {
        kx_printf(KX_LOG_DEBUG, "%s\n", deviceLine);
        return true;
    }
    return false;
}

float mcuBaroWindowPush(float (&window)[11], float pressure) {
    // One lock serves every window. The pressure enters at slot 10, slots 0 to 9 each shift down
    // one, and the mean of those ten is the result.
    static std::mutex windowLock;
    std::lock_guard<std::mutex> lk(windowLock);
    window[10] = pressure;
    float sum = 0;
    for (int i = 0; i < 10; ++i) {
        window[i] = window[i + 1];
        sum += window[i];
    }
    return sum / 10;
}

m_baro_info mcuBaroInfo(const McuBaroAnswer &a, float p) {
    const double height = (1.0 - std::pow(p / 101325.0, 0.190266)) * 48177.0;
    // This is 0 when either pressure is below 1. Equal pressures also give 0.
    const double aboveReference =
        p >= 1 && a.reference >= 1
            ? (std::pow(a.reference, 0.190266) - std::pow(p, 0.190266)) / 8.962262849890845 * 48177.0
            : 0.0;
    return {a.pressure, a.temperature, static_cast<float>(height), static_cast<float>(aboveReference)};
}

void mcuPreferGpsAltitude(const m_gps_info &gps, bool dlsLive, m_baro_info *co, m_baro_info *dls) {
    // Only a 3D fix from a live DLS counts. gps_altitude is in tenths, so 1234 sets both heights
    // to 123.4.
    if (!dlsLive || gps.gps_fixType != 3) return;
    const float gpsAltitude = static_cast<float>(gps.gps_altitude) / 10.0f;
    co->bara_altitude = gpsAltitude;
    dls->bara_altitude = gpsAltitude;
}

// raw is in 1e-7 degrees, and only degree carries the sign. For -123456789: degree is -12, minute
// about 20.74, iminute 20, second about 44.44, and isecond holds the seconds in units of 1e-5.
void splitDegrees(int32_t raw, int &degree, double &minute, int &iminute, double &second, int &isecond) {
    const double v = raw / 1e7;
    const double a = std::fabs(v);
    const int whole = static_cast<int>(a);
    degree = v < 0 ? -whole : whole;
    minute = (a - whole) * 60.0;
    iminute = static_cast<int>(minute);
    second = (minute - iminute) * 60.0;
    isecond = static_cast<int>(second * 100000.0);
}

m_gps_info mcuGpsInfo(const McuGpsAnswer &a) {
    m_gps_info g{};
    g.gps_longitude = a.longitude;
    g.gps_latitude = a.latitude;
    g.gps_altitude = a.altitude;
    g.gps_velocity = a.velocity;
    g.gps_sn = a.satellites;
    g.gps_pdop = a.pdop;
    g.gps_vdop = a.vdop;
    g.gps_hdop = a.hdop;
    g.gps_fixType = a.fixType;
    splitDegrees(a.longitude, g.gps_longitude_degree, g.gps_longitude_minute, g.igps_longitude_minute,
                 g.gps_longitude_second, g.igps_longitude_second);
    splitDegrees(a.latitude, g.gps_latitude_degree, g.gps_latitude_minute, g.igps_latitude_minute,
                 g.gps_latitude_second, g.igps_latitude_second);
    g.gps_year = a.year + 1900;
    g.gps_month = a.month;
    g.gps_day = a.day;
    g.gps_hour = a.hour;
    g.gps_min = a.minute;
    g.gps_sec = a.second;
    g.gps_msec = a.millisecond;
    return g;
}
