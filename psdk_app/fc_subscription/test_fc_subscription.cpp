// Flight-controller subscriptions and the conversions of each topic into the peripheral cache.
#include "fc_subscription/test_fc_subscription.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "mcu_manager/peripheral_cache.h"
#include "psdk_common/psdk_logger.h"

// The first fused altitude seen becomes the reference and is never replaced, so agl_altitude is
// height above that first reading; with a first reading of 120.5, a later 130 gives 9.5.
bool firstHeightFlag = true;
// Meaningful only after the altitude callback has cleared firstHeightFlag; until then it stays 0.
float referenceHeight = 0;
// Written by the status callback from a one-byte payload; atomic so readers on other threads see
// whole values.
std::atomic<E_DjiFcSubscriptionFlightStatus> g_status_flight{DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_STOPPED};

namespace {

// Attitude is converted with 57.3 degrees per radian; stored files carry values made this way.
constexpr double kAttitudeDegPerRad = 57.3;
// Full precision for positions, unlike the 57.3 used for attitude; at 0.5 rad the two differ by
// about 0.002 degree, which is about 21000 units of the 1e-7-degree coordinate.
constexpr double kPositionDegPerRad = 57.29577951308232;
constexpr uint32_t kTaskStackSize = 2048;

// Toggled by the trigger on another thread while the task reads it.
std::atomic<bool> s_userFcSubscriptionDataShow{false};
// Set only by DjiTest_FcSubscriptionRunSample and read by
// DjiTest_FcSubscriptionGetTotalSatelliteNumber; it stays 0 unless the sample has run.
uint8_t s_totalSatelliteNumberUsed = 0;
T_DjiTaskHandle s_userFcSubscriptionThread;

// One subscription: DjiTest_FcSubscriptionStartService subscribes the rows of kTopics in order
// with these values.
struct TopicPlan {
    E_DjiFcSubscriptionTopic topic;
    E_DjiDataSubscriptionTopicFreq frequency;
    T_DjiTopicCallback callback;
    const char *name;  // as the log lines name it
};

// The last three rows of kTopics log under this name as well.
constexpr const char *kStatusTopicName = "PSDK_DATA_SUBSCRIPTION_TOPIC_STATUS_FLIGHT";

// Subscribed top to bottom; a failure stops at that row, leaving the earlier topics subscribed and
// the later ones not.
const TopicPlan kTopics[] = {
    {DJI_FC_SUBSCRIPTION_TOPIC_QUATERNION, DJI_DATA_SUBSCRIPTION_TOPIC_50_HZ,
     DjiTest_FcSubscriptionReceiveQuaternionCallback, "quaternion"},
    {DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY, DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ,
     PsdkApp_DataSubscriptionReceiveVelocityCallback, "velocity"},
    {DJI_FC_SUBSCRIPTION_TOPIC_ALTITUDE_FUSED, DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ,
     PsdkApp_DataSubscriptionReceiveAltitudeFusedCallback, "ALTITUDE"},
    {DJI_FC_SUBSCRIPTION_TOPIC_HEIGHT_FUSION, DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ,
     PsdkApp_DataSubscriptionReceiveHeightRelativeCallback, "HEIGHT"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_DATE, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ,
     PsdkApp_DataSubscriptionReceiveGPSDateCallback, "GPS_DATE"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_TIME, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ,
     PsdkApp_DataSubscriptionReceiveGPSTimeCallback, "GPS_TIME"},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ,
     PsdkApp_DataSubscriptionReceiveGPSDetailsCallback, "GPS_DETAILS"},
    {DJI_FC_SUBSCRIPTION_TOPIC_STATUS_FLIGHT, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ,
     PsdkApp_DataSubscriptionReceiveStatusCallback, kStatusTopicName},
    {DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION, DJI_DATA_SUBSCRIPTION_TOPIC_5_HZ,
     PsdkApp_DataSubscriptionReceiveGpsPositionCallback, kStatusTopicName},
    {DJI_FC_SUBSCRIPTION_TOPIC_POSITION_FUSED, DJI_DATA_SUBSCRIPTION_TOPIC_10_HZ,
     PsdkApp_DataSubscriptionReceiveFusedPositionCallback, kStatusTopicName},
};

// The payload as its record; false when it is too short to hold one.
template <class T>
bool readPayload(const uint8_t *data, uint16_t dataSize, T &out) {
    // Every callback returns success on false and leaves the cache as it was; a longer payload is
    // accepted and only its first sizeof(T) bytes are read.
    if (data == nullptr || dataSize < sizeof(T)) return false;
    // Copying into a local record means the callback's byte buffer is never read through a cast
    // pointer that might be misaligned.
    memcpy(&out, data, sizeof(T));
    return true;
}

// A precision or fix state truncated into an unsigned field, held to the field's range (not a
// number: 0), since a float outside it has no defined conversion.
template <class T>
T truncToField(float v) {
    // Catches NaN, negative values and zero in one test, because every comparison with NaN is
    // false.
    if (!(v > 0)) return 0;
    // For uint16_t, 70000.0 gives 65535; inside the range the cast truncates, so 1.8 gives 1.
    if (v >= static_cast<float>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// One coordinate in both whole-unit and fractional forms, as toDms fills it; the gps_* fields
// receive each part.
struct Dms {
    int32_t coordinate;  // 1e-7 degree
    int degree;
    double minute;
    int iminute;
    double second;
    int isecond;  // seconds x 100000
};

// Radians to the degree, minute and second fields, each part truncated towards zero. Empty for a
// value that is no coordinate.
bool toDms(double radians, Dms &out) {
    // Worked example, 0.5 rad: d = 28.6478897565, coordinate 286478897, degree 28, minute
    // 38.8733853925, iminute 38, second 52.4031235, isecond 5240312.
    double d = radians * kPositionDegPerRad;
    // Bounding d to 180 degrees keeps d x 1e7 at or below 1.8e9, inside int32_t, so the conversion
    // below stays defined.
    if (!std::isfinite(d) || std::fabs(d) > 180.0) return false;
    out.coordinate = static_cast<int32_t>(std::trunc(d * 10000000.0));
    // Truncation towards zero gives every part the sign of d: -0.5 rad yields degree -28, iminute
    // -38 and isecond -5240312.
    out.degree = static_cast<int>(std::trunc(d));
    double m = (d - out.degree) * 60.0;
    out.minute = m;
    out.iminute = static_cast<int>(std::trunc(m));
    double s = (m - std::trunc(m)) * 60.0;
    out.second = s;
    out.isecond = static_cast<int>(std::trunc(s * 100000.0));
    return true;
}

// Logs the three records the task and the sample read; called only by those two.
void printTelemetry(const T_DjiFcSubscriptionVelocity &v, const T_DjiFcSubscriptionGpsPosition &p,
                    const T_DjiFcSubscriptionGpsDetails &d) {
    PSDK_LOG_INFO("velocity: x %f y %f z %f, health %d", v.data.x, v.data.y, v.data.z, v.health);
    PSDK_LOG_INFO("gps position: x %d y %d z %d", p.x, p.y, p.z);
    PSDK_LOG_INFO("gps total satellite number used: %d %d %d", d.gpsSatelliteNumberUsed,
                  d.glonassSatelliteNumberUsed, d.totalSatelliteNumberUsed);
}

}  // namespace

// Order matters: the module is initialised before any subscription, and the polling task starts
// only once every topic in kTopics is subscribed; any failure returns DJI_RC_UNKNOWN.
T_DjiReturnCode DjiTest_FcSubscriptionStartService() {
    if (DjiFcSubscription_Init() != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("init data subscription module error.");
        return DJI_RC_UNKNOWN;
    }
    for (const TopicPlan &t : kTopics) {
        if (DjiFcSubscription_SubscribeTopic(t.topic, t.frequency, t.callback) != DJI_RC_SUCCESS) {
            PSDK_LOG_ERROR("Subscribe topic %s error.", t.name);
            return DJI_RC_UNKNOWN;
        }
        PSDK_LOG_DEBUG("Subscribe topic %s success.", t.name);
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    // A missing OSAL handler counts as a task-creation failure rather than being dereferenced.
    if (osal == nullptr || osal->TaskCreate("user_subscription_task", UserFcSubscription_Task, kTaskStackSize,
                                            nullptr, &s_userFcSubscriptionThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user data subscription task create error.");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

// Once a second, polls the latest velocity, GPS position and GPS details into zeroed records; a
// failed read is logged, and its zeros are printed if display is on. The loop never exits, so the
// return is never reached.
void *UserFcSubscription_Task(void *) {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    for (;;) {
        osal->TaskSleepMs(1000);
        T_DjiFcSubscriptionVelocity velocity{};
        T_DjiFcSubscriptionGpsPosition position{};
        T_DjiFcSubscriptionGpsDetails details{};
        T_DjiDataTimestamp stamp{};
        if (DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY,
                                                    reinterpret_cast<uint8_t *>(&velocity), sizeof velocity,
                                                    &stamp) != DJI_RC_SUCCESS)
            PSDK_LOG_ERROR("get value of topic velocity error.");
        if (DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION,
                                                    reinterpret_cast<uint8_t *>(&position), sizeof position,
                                                    &stamp) != DJI_RC_SUCCESS)
            PSDK_LOG_ERROR("get value of topic gps position error.");
        if (DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS,
                                                    reinterpret_cast<uint8_t *>(&details), sizeof details,
                                                    &stamp) != DJI_RC_SUCCESS)
            PSDK_LOG_ERROR("get value of topic gps details error.");
        // The flag is read fresh each cycle, so DjiTest_FcSubscriptionDataShowTrigger takes effect
        // within about a second.
        if (s_userFcSubscriptionDataShow) printTelemetry(velocity, position, details);
    }
    return nullptr;
}

// Converts the quaternion to roll, pitch and yaw in degrees, shifts yaw into 0 to 360, then stores
// 360 minus it; atan2 yielding -90 becomes 270 and is stored as 90, and a yaw of exactly 0 is
// stored as 360.
T_DjiReturnCode DjiTest_FcSubscriptionReceiveQuaternionCallback(const uint8_t *data, uint16_t dataSize,
                                                                const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionQuaternion q{};
    if (!readPayload(data, dataSize, q)) return DJI_RC_SUCCESS;
    double q0 = q.q0, q1 = q.q1, q2 = q.q2, q3 = q.q3;
    // A quaternion slightly off unit length near +-90 degrees pitch must not make asin's argument
    // leave its domain.
    double pitch = std::asin(std::clamp(2.0 * (q0 * q2 - q1 * q3), -1.0, 1.0)) * kAttitudeDegPerRad;
    double yaw = std::atan2(2.0 * (q1 * q2 + q0 * q3), 1.0 - 2.0 * (q2 * q2 + q3 * q3)) * kAttitudeDegPerRad;
    double roll = std::atan2(2.0 * (q2 * q3 + q0 * q1), 1.0 - 2.0 * (q1 * q1 + q2 * q2)) * kAttitudeDegPerRad;
    if (yaw < 0) yaw += 360.0;
    TiffScope scope;
    m_imu_info &imu = peripheralCache.tiff_dls.mcu_imu;
    imu.imu_roll = static_cast<float>(roll);
    imu.imu_pitch = static_cast<float>(pitch);
    imu.imu_yaw = static_cast<float>(360.0 - yaw);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveVelocityCallback(const uint8_t *data, uint16_t dataSize,
                                                                const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionVelocity v{};
    if (!readPayload(data, dataSize, v)) return DJI_RC_SUCCESS;
    TiffScope scope;
    // Horizontal ground speed only; z is left out, so x 3 and y 4 give 5.
    peripheralCache.tiff_dls.dls_gps.gps_velocity = std::sqrt(v.data.x * v.data.x + v.data.y * v.data.y);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveAltitudeFusedCallback(const uint8_t *data, uint16_t dataSize,
                                                                     const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionAltitudeFused altitude = 0;
    if (!readPayload(data, dataSize, altitude)) return DJI_RC_SUCCESS;
    TiffScope scope;
    if (firstHeightFlag) {
        referenceHeight = altitude;
        firstHeightFlag = false;
    }
    // Readings below the reference are held at 0; a reference of 120.5 and a reading of 118 give
    // 0, not -2.5.
    peripheralCache.tiff_comcu.mcu_baro.agl_altitude = std::max(0.0f, altitude - referenceHeight);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveHeightRelativeCallback(const uint8_t *, uint16_t,
                                                                      const T_DjiDataTimestamp *) {
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGPSDateCallback(const uint8_t *data, uint16_t dataSize,
                                                               const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionGpsDate v = 0;
    if (!readPayload(data, dataSize, v)) return DJI_RC_SUCCESS;
    TiffScope scope;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    // The value is split as decimal digit groups: everything above the last four digits, the
    // middle two, and the last two.
    gps.gps_year = static_cast<int>(v / 10000);
    gps.gps_month = static_cast<int>(v % 10000 / 100);
    gps.gps_day = static_cast<int>(v % 100);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGPSTimeCallback(const uint8_t *data, uint16_t dataSize,
                                                               const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionGpsTime v = 0;
    if (!readPayload(data, dataSize, v)) return DJI_RC_SUCCESS;
    TiffScope scope;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    // Same split as the date: 123456 gives hour 12, minute 34 and second 56.
    gps.gps_hour = static_cast<int>(v / 10000);
    gps.gps_min = static_cast<int>(v % 10000 / 100);
    gps.gps_sec = static_cast<int>(v % 100);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGPSDetailsCallback(const uint8_t *data, uint16_t dataSize,
                                                                  const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionGpsDetails d{};
    if (!readPayload(data, dataSize, d)) return DJI_RC_SUCCESS;
    TiffScope scope;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    gps.gps_hdop = truncToField<uint16_t>(d.hdop);
    gps.gps_pdop = truncToField<uint16_t>(d.pdop);
    // The details record offers no vertical figure here, so vdop is always written as 0.
    gps.gps_vdop = 0;
    gps.gps_sn = static_cast<uint16_t>(d.gpsSatelliteNumberUsed);
    // The fix state is a float in the record and is truncated and held to range like the
    // precisions.
    gps.gps_fixType = truncToField<uint32_t>(d.fixState);
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveStatusCallback(const uint8_t *data, uint16_t dataSize,
                                                              const T_DjiDataTimestamp *) {
    // Only an exact one-byte payload is taken; any other size leaves the previous status in place.
    if (data != nullptr && dataSize == 1)
        g_status_flight.store(static_cast<E_DjiFcSubscriptionFlightStatus>(data[0]));
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveGpsPositionCallback(const uint8_t *data, uint16_t dataSize,
                                                                   const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionGpsPosition p{};
    if (!readPayload(data, dataSize, p)) return DJI_RC_SUCCESS;
    TiffScope scope;
    // Integer division truncates: a z of 12345 gives gps_altitude 123, while bara_altitude below
    // gets 12.345.
    peripheralCache.tiff_dls.dls_gps.gps_altitude = p.z / 100;
    peripheralCache.tiff_dls.mcu_baro.bara_altitude = static_cast<float>(p.z) / 1000.0f;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_DataSubscriptionReceiveFusedPositionCallback(const uint8_t *data, uint16_t dataSize,
                                                                     const T_DjiDataTimestamp *) {
    T_DjiFcSubscriptionPositionFused p{};
    if (!readPayload(data, dataSize, p)) return DJI_RC_SUCCESS;
    Dms lon{}, lat{};
    // If either coordinate is not finite or lies beyond 180 degrees, neither one is written, so
    // the stored longitude and latitude always come from the same sample.
    if (!toDms(p.longitude, lon) || !toDms(p.latitude, lat)) return DJI_RC_SUCCESS;
    TiffScope scope;
    m_gps_info &gps = peripheralCache.tiff_dls.dls_gps;
    gps.gps_longitude = lon.coordinate;
    gps.gps_longitude_degree = lon.degree;
    gps.gps_longitude_minute = lon.minute;
    gps.igps_longitude_minute = lon.iminute;
    gps.gps_longitude_second = lon.second;
    gps.igps_longitude_second = lon.isecond;
    gps.gps_latitude = lat.coordinate;
    gps.gps_latitude_degree = lat.degree;
    gps.gps_latitude_minute = lat.minute;
    gps.igps_latitude_minute = lat.iminute;
    gps.gps_latitude_second = lat.second;
    gps.igps_latitude_second = lat.isecond;
    return DJI_RC_SUCCESS;
}

// Standalone demo: it initialises the module itself, subscribes three topics at 1 Hz with no
// callbacks, then blocks for about 20 seconds printing one line set per second.
T_DjiReturnCode DjiTest_FcSubscriptionRunSample() {
    const E_DjiFcSubscriptionTopic topics[] = {DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY,
                                               DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION,
                                               DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS};
    if (DjiFcSubscription_Init() != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("init data subscription module error.");
        return DJI_RC_UNKNOWN;
    }
    for (E_DjiFcSubscriptionTopic topic : topics) {
        if (DjiFcSubscription_SubscribeTopic(topic, DJI_DATA_SUBSCRIPTION_TOPIC_1_HZ, nullptr) !=
            DJI_RC_SUCCESS) {
            PSDK_LOG_ERROR("Subscribe topic %d error.", topic);
            return DJI_RC_UNKNOWN;
        }
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    for (int i = 0; i < 20; ++i) {
        osal->TaskSleepMs(1000);
        T_DjiFcSubscriptionVelocity velocity{};
        T_DjiFcSubscriptionGpsPosition position{};
        T_DjiFcSubscriptionGpsDetails details{};
        // Read results are ignored; a failed read leaves its record zeroed, so zeros are printed
        // and stored.
        DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_VELOCITY,
                                                reinterpret_cast<uint8_t *>(&velocity), sizeof velocity,
                                                nullptr);
        DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_POSITION,
                                                reinterpret_cast<uint8_t *>(&position), sizeof position,
                                                nullptr);
        DjiFcSubscription_GetLatestValueOfTopic(DJI_FC_SUBSCRIPTION_TOPIC_GPS_DETAILS,
                                                reinterpret_cast<uint8_t *>(&details), sizeof details,
                                                nullptr);
        // The count is narrowed to 8 bits before being kept for
        // DjiTest_FcSubscriptionGetTotalSatelliteNumber.
        s_totalSatelliteNumberUsed = static_cast<uint8_t>(details.totalSatelliteNumberUsed);
        printTelemetry(velocity, position, details);
    }
    return DJI_RC_SUCCESS;
}

// Flips the display flag with a compare-exchange loop; on failure, show is reloaded with the
// current value, so the retry flips whatever another thread has just stored.
T_DjiReturnCode DjiTest_FcSubscriptionDataShowTrigger() {
    bool show = s_userFcSubscriptionDataShow.load();
    while (!s_userFcSubscriptionDataShow.compare_exchange_weak(show, !show)) {
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_FcSubscriptionGetTotalSatelliteNumber(uint8_t *number) {
    // A null pointer returns DJI_RC_INVALID_PARAMETER; otherwise the last count from the sample,
    // or 0 if it never ran, is written.
    if (number == nullptr) return DJI_RC_INVALID_PARAMETER;
    *number = s_totalSatelliteNumberUsed;
    return DJI_RC_SUCCESS;
}
