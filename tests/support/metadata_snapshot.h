// The peripheral part of a metadata snapshot (coprocessor, DLS, the host's position and the time) as
// the still writers' tests of both cameras fill it: every value distinct, so that one taken from the
// wrong field or device shows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace zeltest {

// A fixed-width text field: s cut to the field's width, the rest zeros.
template <size_t N>
void setText(char (&field)[N], const std::string &s) {
    memset(field, 0, N);
    memcpy(field, s.data(), std::min(s.size(), N));
}

// Snapshot is the camera's record (CameraTiffInfo, CAMERA_TIFF_INFO); what only one camera carries,
// its fixture adds.
template <typename Snapshot>
void fillPeripherals(Snapshot &info) {
    info.tiff_comcu.mcu_baro.temperature = 23.4f;
    info.tiff_comcu.mcu_baro.agl_altitude = 56.7f;
    info.tiff_comcu.mcu_imu = {1.5f, -2.25f, 181.125f};
    auto &g = info.tiff_dls.dls_gps;
    g.gps_latitude = 312345833;
    g.gps_latitude_degree = 31;
    g.igps_latitude_minute = 14;
    g.gps_latitude_second = 4.5;
    g.gps_longitude = 1214736806;
    g.gps_longitude_degree = 121;
    g.igps_longitude_minute = 28;
    g.gps_longitude_second = 25.25;
    g.gps_altitude = 1234;
    g.gps_velocity = 5.5f;
    g.gps_pdop = 150;
    g.gps_hdop = 90;
    g.gps_vdop = 120;
    info.tiff_dls.mcu_imu = {0.5f, 0.25f, 90.5f};
    setText(info.tiff_dls.dlsSN, "DLS00012345");
    setText(info.tiff_dls.dlsVersion, "V1.2.3");
    auto &r = info.rtk_info;
    r.rtk_latitude = -33.856806;
    r.rtk_latitude_degree = -33;
    r.irtk_latitude_minute = 51;
    r.rtk_latitude_second = 24.5;
    r.rtk_longitude = 151.215313;
    r.rtk_longitude_degree = 151;
    r.irtk_longitude_minute = 12;
    r.rtk_longitude_second = 55.125;
    r.rtk_altitude = 456.9;
    info.localTime = {2024, 5, 6, 7, 8, 9, 10};
}

}  // namespace zeltest
