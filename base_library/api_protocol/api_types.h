// Lists of the framed protocol that each program keeps for itself: the device-type byte of a frame
// and the END codes that close the command zones. Each program brings its namespace into scope; the
// base library itself only sees the numbers through the settings record.
#pragma once

#include <cstdint>

namespace tk820 {

enum api_device_type : uint8_t {
    API_APP = 0,  // the host application
    API_PL500 = 1,
    API_PL500V2 = 2,
    API_TK830 = 3,
    API_TK820 = 4,
    API_PL300 = 5,
    API_PL700 = 6,
    API_TK840 = 7,
    API_QX = 8,
    API_CO = 11,   // coprocessor microcontroller
    API_DLS = 12,  // downwelling light sensor
    API_MCU_BOARD = 13,
};

// A zone's END code has no slot; the program's command list fills the codes below it.
enum api_zone_end : uint8_t {
    API_ZONE_INFO_END = 9,
    API_ZONE_CFG_END = 22,
    API_ZONE_CTRL_END = 44,
    API_ZONE_EXT_DATA_END = 68,
    API_ZONE_TRANSMIT_CONTROL_END = 87,
    API_ZONE_PROD_END = 108,
    API_ZONE_NET_END = 132,
    API_ZONE_EXT_FUNC_END = 151,
    API_ZONE_MCU_UPGRADE_END = 194,
    API_ZONE_GET_MCU_INFO_END = 215,
    API_ZONE_SET_MCU_END = 233,
    API_ZONE_MCU_EXT_END = 255,
};

}  // namespace tk820

namespace vex2207 {

enum api_device_type : uint8_t {
    API_APP = 0,  // the host application
    API_PL500 = 1,
    API_PL500V2 = 2,
    API_TK830 = 3,
    API_TK820 = 4,
    API_PL300 = 5,
    API_PL700 = 6,
    API_TK840 = 7,
    API_QX = 8,
    API_RX710 = 9,
    API_CO = 11,   // coprocessor microcontroller
    API_DLS = 12,  // downwelling light sensor
    API_MCU_BOARD = 13,
    API_HSI = 14,  // this camera
};

enum api_zone_end : uint8_t {
    API_ZONE_INFO_END = 10,
    API_ZONE_CFG_END = 22,
    API_ZONE_CTRL_END = 45,
    API_ZONE_EXT_DATA_END = 68,
    API_ZONE_TRANSMIT_CONTROL_END = 88,
    API_ZONE_PROD_END = 109,
    API_ZONE_NET_END = 132,
    API_ZONE_EXT_FUNC_END = 150,
    API_ZONE_MCU_UPGRADE_END = 194,
    API_ZONE_GET_MCU_INFO_END = 216,
    API_ZONE_SET_MCU_END = 235,
    API_ZONE_MCU_EXT_END = 255,
};

}  // namespace vex2207
