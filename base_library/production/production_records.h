// The production port's command codes and records, the same bytes on both cameras: the calibration
// packet the factory station sends with command 0x64, the camera's result of a step and its aging
// report (0x65). Packed and little-endian; what each camera puts in the exposure entries is its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Codes of the production zone, the same on both cameras' production channels; the hyperspectral
// camera has no command 0x6A.
enum production_cmd_code : uint8_t {
    API_CMD_SET_CAM_SN = 0x60,
    API_CMD_SET_CAM_IP = 0x61,
    API_CMD_SET_CAM_MAC = 0x62,
    API_CMD_SET_CAM_START_MODE = 0x63,
    API_CMD_SET_CAM_CALIB = 0x64,
    API_CMD_SET_CAM_AGING = 0x65,
    API_CMD_SET_CAM_VER = 0x66,
    API_CMD_SET_CAM_BAND_INFO = 0x67,
    API_CMD_SET_VI_CAM_HDMI_CH = 0x68,
    API_CMD_WRITE_CONFIG = 0x69,
    API_CMD_SET_CAM_MODULE_SN = 0x6A,
    API_CMD_SET_NET_TEST = 0x6B,
};

// Calibration packet, the payload of command 0x64.
struct __attribute__((packed)) productionCalibMsgInfo {
    uint32_t iCmd;           // the step
    uint32_t ExposureMode;   // 0 automatic, else manual
    float fExposureTime[8];  // ms
    float fGain[8];
    uint32_t TimeInterval;  // aging interval in s (TK820; VEX2207 ignores it)
};
static_assert(sizeof(productionCalibMsgInfo) == 76 && offsetof(productionCalibMsgInfo, TimeInterval) == 72);

// Result of a step, the payload of the camera's 0x64 frame.
struct __attribute__((packed)) productionCalibResultMsgInfo {
    uint8_t chSN[12];  // productID
    float fExposureTime[8];
    float fGain[8];
    int32_t iCmdRet;         // 0 success, -1 failure
    uint32_t iFileCount;     // picture or cube files on the medium, 0 where none are counted
    int8_t chDefaultConfig;  // 0
};
static_assert(sizeof(productionCalibResultMsgInfo) == 85 && offsetof(productionCalibResultMsgInfo, iCmdRet) == 76);

// Aging report, the payload of the camera's 0x65 frames.
struct __attribute__((packed)) productionAgingMsgInfo {
    uint8_t camera_sn[11];    // first 11 characters of productID
    uint32_t send_number;     // reports sent, this one included
    uint32_t trigger_number;  // picture save index
    float cpu_temp;
    float board_temp;
    float fpga_temp[8];
    uint32_t sd_free_capacity;  // MiB
    uint16_t camera_status;     // device-state word
    float mcu_imu_pa;           // coprocessor pressure, height above reference and attitude
    float mcu_imu_height;
    float mcu_imu_roll;
    float mcu_imu_pitch;
    float mcu_imu_yaw;
    uint8_t dls_sn[11];
    float dls_imu_pa;  // DLS pressure, height and attitude
    float dls_imu_height;
    float dls_imu_roll;
    float dls_imu_pitch;
    float dls_imu_yaw;
    float dls_irradiance[18];
};
static_assert(sizeof(productionAgingMsgInfo) == 188);
static_assert(offsetof(productionAgingMsgInfo, send_number) == 11 &&
              offsetof(productionAgingMsgInfo, sd_free_capacity) == 59 &&
              offsetof(productionAgingMsgInfo, camera_status) == 63 && offsetof(productionAgingMsgInfo, dls_sn) == 85 &&
              offsetof(productionAgingMsgInfo, dls_imu_pa) == 96 &&
              offsetof(productionAgingMsgInfo, dls_irradiance) == 116);

// Link events of a production worker's box; neither program posts them.
constexpr uint32_t PRODUCT_LINK_UP = 1;
constexpr uint32_t PRODUCT_LINK_DOWN = 2;
