// The records of the peripheral cache that both cameras fill the same way from their microcontroller
// links: barometer, attitude, the coprocessor's pair of them, and a GPS position; and the position the
// host or the drone supplies. Each camera's cache (its DLS record and what it adds) stays its own.
#pragma once

#include <cstddef>
#include <cstdint>

struct m_baro_info {
    float imu_pa;         // raw pressure, Pa
    float temperature;    // degrees C
    float bara_altitude;  // m
    float agl_altitude;   // m above the reference pressure
};

struct m_imu_info {
    float imu_roll;  // degrees
    float imu_pitch;
    float imu_yaw;
};

struct m_co_mcu_info {
    m_baro_info mcu_baro;
    m_imu_info mcu_imu;
    uint8_t mcuStatus;  // carried, never written
};

struct m_gps_info {
    int32_t gps_longitude;  // 1e-7 degree
    int32_t gps_latitude;
    int32_t gps_altitude;  // 0.1 m
    float gps_velocity;
    uint16_t gps_sn;    // satellites
    uint16_t gps_pdop;  // x 100
    uint16_t gps_vdop;
    uint16_t gps_hdop;
    uint32_t gps_fixType;  // 3 = 3D fix, which lets the GPS altitude replace the barometric one
    // Signed degree, minutes (and whole minutes), seconds (and seconds x 100000).
    int gps_longitude_degree;
    double gps_longitude_minute;
    int igps_longitude_minute;
    double gps_longitude_second;
    int igps_longitude_second;
    int gps_latitude_degree;
    double gps_latitude_minute;
    int igps_latitude_minute;
    double gps_latitude_second;
    int igps_latitude_second;
    int gps_year;
    int gps_month;
    int gps_day;
    int gps_hour;
    int gps_min;
    int gps_sec;
    int gps_msec;
};

// A position supplied from outside (the host's API command, the drone's positioning), with its
// degrees split as in m_gps_info.
struct m_rtk_info {
    bool rtk_info_update;
    double rtk_longitude;
    double rtk_latitude;
    double rtk_altitude;
    int rtk_position_property;
    int rtk_longitude_degree;
    double rtk_longitude_minute;
    int irtk_longitude_minute;
    double rtk_longitude_second;
    int irtk_longitude_second;
    int rtk_latitude_degree;
    double rtk_latitude_minute;
    int irtk_latitude_minute;
    double rtk_latitude_second;
    int irtk_latitude_second;
    // The multispectral camera stamps the picture index here; the hyperspectral one leaves it 0. It
    // sits where the record would otherwise pad, so both cameras' blocks keep size and offsets.
    uint32_t picSaveIndex;
};

static_assert(sizeof(m_co_mcu_info) == 32 && sizeof(m_gps_info) == 120);
static_assert(sizeof(m_rtk_info) == 104 && offsetof(m_rtk_info, irtk_latitude_second) == 96 &&
              offsetof(m_rtk_info, picSaveIndex) == 100);
