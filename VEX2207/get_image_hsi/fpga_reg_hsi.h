// The line sensor's FPGA over I2C: its register map, single-register access through i2c-dev, and one
// function per setting or reading, converting between engineering units and register counts.
#pragma once

#include <cstdint>

// Registers: 16-bit addresses, 8-bit values. A wider quantity is split over an _H register (high
// bits) and an _L register (low 8 bits).
enum FPGA_REG_HSI : uint16_t {
    EEPROM_BYTE1_HSI = 0x300A,  // sensor type
    EEPROM_BYTE2_HSI,
    EEPROM_BYTE3_HSI,
    EEPROM_BYTE4_HSI,
    EEPROM_BYTE5_HSI,
    EEPROM_BYTE6_HSI,
    EEPROM_BYTE7_HSI,
    EEPROM_BYTE8_HSI,
    EEPROM_BYTE9_HSI,
    EEPROM_BYTE10_HSI,
    EEPROM_BYTE11_HSI,
    EEPROM_BYTE12_HSI,
    EEPROM_BYTE13_HSI,
    EEPROM_BYTE14_HSI,
    EEPROM_BYTE15_HSI,
    EEPROM_BYTE16_HSI,
    MODE_CONTROL_HSI,     // 0x301A: MODE_CONTROL_BIT
    FUNC_CONTROL_HSI,     // 0x301B: FUNC_CONTROL_BIT
    BENNING_CONTROL_HSI,  // 0x301C: spatial exponent in the high nibble, spectral in the low
    MIPI_CONTROL_HSI,     // 0x301D: output enable (1)
    MAX_EXPTIME_H_HSI,    // 0x301E: maximum exposure = line period, 16 bits, 7.6 us units
    MAX_EXPTIME_L_HSI,
    MANUAL_TIME_H_HSI,  // 0x3020: manual exposure, 13 bits, 7.6 us units
    MANUAL_TIME_L_HSI,
    CURRENT_TIME_H_HSI,  // 0x3022: exposure in use
    CURRENT_TIME_L_HSI,
    MANUAL_GAIN_H_HSI,  // 0x3024: manual gain, 9 bits, 0.1 dB units
    MANUAL_GAIN_L_HSI,
    CURRENT_GAIN_H_HSI,  // 0x3026: gain in use
    CURRENT_GAIN_L_HSI,
    BLKLEVEL_H_HSI,  // 0x3028: black level, 12 bits
    BLKLEVEL_L_HSI,
    ROI_HOR_POS_H_HSI,  // 0x302A: horizontal window start, 13 bits
    ROI_HOR_POS_L_HSI,
    ROI_HOR_WIDTH_H_HSI,  // 0x302C: horizontal window width, 13 bits
    ROI_HOR_WIDTH_L_HSI,
    ROI1_VER_POS_H_HSI,  // 0x302E + 4 (n - 1): vertical start of window n, 13 bits
    ROI1_VER_POS_L_HSI,
    ROI1_VER_HEIGHT_H_HSI,  // 0x3030 + 4 (n - 1): vertical height of window n, 12 bits
    ROI1_VER_HEIGHT_L_HSI,
    ROI2_VER_POS_H_HSI,
    ROI2_VER_POS_L_HSI,
    ROI2_VER_HEIGHT_H_HSI,
    ROI2_VER_HEIGHT_L_HSI,
    ROI3_VER_POS_H_HSI,
    ROI3_VER_POS_L_HSI,
    ROI3_VER_HEIGHT_H_HSI,
    ROI3_VER_HEIGHT_L_HSI,
    ROI4_VER_POS_H_HSI,
    ROI4_VER_POS_L_HSI,
    ROI4_VER_HEIGHT_H_HSI,
    ROI4_VER_HEIGHT_L_HSI,
    ROI5_VER_POS_H_HSI,
    ROI5_VER_POS_L_HSI,
    ROI5_VER_HEIGHT_H_HSI,
    ROI5_VER_HEIGHT_L_HSI,
    ROI6_VER_POS_H_HSI,
    ROI6_VER_POS_L_HSI,
    ROI6_VER_HEIGHT_H_HSI,
    ROI6_VER_HEIGHT_L_HSI,
    ROI7_VER_POS_H_HSI,
    ROI7_VER_POS_L_HSI,
    ROI7_VER_HEIGHT_H_HSI,
    ROI7_VER_HEIGHT_L_HSI,
    ROI8_VER_POS_H_HSI,
    ROI8_VER_POS_L_HSI,
    ROI8_VER_HEIGHT_H_HSI,
    ROI8_VER_HEIGHT_L_HSI,
    SENSOR_TEMP_H_HSI,  // 0x304E: signed 16 bits, 1/128 degC
    SENSOR_TEMP_L_HSI,
    STATUS_REG_H_HSI,  // 0x3050
    STATUS_REG_L_HSI,
    FIRMWARE_VER_H_HSI,  // 0x3052
    FIRMWARE_VER_L_HSI,
    IMAGE_MEAN_H_HSI,  // 0x3054
    IMAGE_MEAN_L_HSI,
    AE_OUT_POINT_HSI,  // 0x3056
    AE_MAX_MEAN_HSI,
    AE_MIN_MEAN_HSI,
    IMAGE_OUT_POINT_H_HSI,  // 0x3059
    IMAGE_OUT_POINT_L_HSI,
    IMAGE_PRE_OUT_POINT_H_HSI,  // 0x305B
    IMAGE_PRE_OUT_POINT_L_HSI,
    RESERVED_HSI,      // 0x305D
    FPGA_REG_END_HSI,  // 0x305E
};
static_assert(MODE_CONTROL_HSI == 0x301A && ROI1_VER_HEIGHT_H_HSI == 0x3030 && ROI8_VER_POS_H_HSI == 0x304A);
static_assert(SENSOR_TEMP_H_HSI == 0x304E && AE_OUT_POINT_HSI == 0x3056 && FPGA_REG_END_HSI == 0x305E);

enum MODE_CONTROL_BIT { STANDBY_MODE = 0, RESET_MODE = 1 };
enum FUNC_CONTROL_BIT {
    EXPOSURE_MODE = 0,  // 1 automatic, 0 manual
    HORI_MIRROR = 1,
    VERT_MIRROR = 2,
    TRIGGER_CONTROL = 3,
    RESERVED = 4,
    PATTERN = 5,
    PATTERN_MODE = 6,
    MIPI_PATTERN = 7,
};

// Bus device per I2C id; the FPGA sits on the only one, id 0.
extern const char *const i2c_device_path_hsi[1];
constexpr int FPGA_I2C_ADDR_HSI = 0x78;

// Every function takes the I2C id (0) first and returns 0, or -1 on failure (an id outside the
// table included). Register accesses of all threads are serialised, and each read-modify-write is
// one step, so that concurrent setters of one register cannot undo each other.

// One register write: the 3-byte message {reg high, reg low, value}.
int write_fpga_reg_hsi(int i2cId, uint16_t reg, uint8_t value);
// One register read (the byte zero-extended into *value, untouched on failure): a combined transfer
// writing the 2 address bytes and reading 1.
int read_fpga_reg_hsi(int i2cId, uint16_t reg, uint16_t *value);

// Bit setters: read-modify-write of one bit, then (except standby and reset) a read-back whose
// result they return. A failed read writes nothing.
int setFpgaStandby_hsi(int i2cId, int mode);             // mode != 0: standby
int setFpgaReset_hsi(int i2cId);                          // sets the reset bit
int setSensorManuExposureMode_hsi(int i2cId, int mode);   // mode != 0: manual (bit cleared)
int setSensorHorizontalMirror_hsi(int i2cId, int mode);   // mode != 0: mirrored
int setSensorVerticallyMirror_hsi(int i2cId, int mode);   // mode != 0: mirrored
int setfpgaSoftTriggerMode_hsi(int i2cId, int mode);      // mode 0 sets bit 3 (internal line timing)
int setfpgaPatternMode_hsi(int i2cId, int mode);          // mode 1: test pattern on
int setfpgaMipiPatternMode_hsi(int i2cId, int mode);      // mode 1: MIPI test pattern on

// Whole-register writes; a two-register write stops after a failed high byte.
int setSensorBinningMode_hsi(int i2cId, int x, int y);  // (x << 4) | y
int setMipiEnable_hsi(int i2cId, int isEnable);
int setSensorMaxExposureTime_hsi(int i2cId, int count);     // 16 bits, 7.6 us units
int setSensorManuExposureTime_hsi(int i2cId, float ms);     // truncated to 7.6 us counts, 13 bits
int setSensorManuExposureGain_hsi(int i2cId, float gain);   // factor; 0.1 dB counts, 0 below 1, 9 bits
int setSensorRoiPos_hsi(int i2cId, int pos);
int setSensorRoiWidth_hsi(int i2cId, int width);
int setSensorRo1Height_hsi(int i2cId, int height);
int setSensorRo2Height_hsi(int i2cId, int height);
int setSensorRo3Height_hsi(int i2cId, int height);
int setSensorRo4Height_hsi(int i2cId, int height);
int setSensorRo5Height_hsi(int i2cId, int height);
int setSensorRo6Height_hsi(int i2cId, int height);
int setSensorRo7Height_hsi(int i2cId, int height);
int setSensorRo8Height_hsi(int i2cId, int height);
int setSensorRo1Pos_hsi(int i2cId, int pos);
int setSensorRo2Pos_hsi(int i2cId, int pos);
int setSensorRo3Pos_hsi(int i2cId, int pos);
int setSensorRo4Pos_hsi(int i2cId, int pos);
int setSensorRo5Pos_hsi(int i2cId, int pos);
int setSensorRo6Pos_hsi(int i2cId, int pos);
int setSensorRo7Pos_hsi(int i2cId, int pos);
int setSensorRo8Pos_hsi(int i2cId, int pos);
int setSensorBlackLevel_hsi(int i2cId, int level);
int setAeOutPointLimit_hsi(int i2cId, int point);
int setAeMeanMaxLimit_hsi(int i2cId, int max);
int setAeMeanMinLimit_hsi(int i2cId, int min);

// Reads (high register first); the caller's variable is left as it was on failure.
int readSensorExposureTime_hsi(int i2cId, float *ms);
int readSensorExposureGain_hsi(int i2cId, float *gain);  // factor 10^(count / 200)
int readSensorTemperature_hsi(int i2cId, float *celsius);
int readFpgaStatus_hsi(int i2cId, uint16_t *status);  // the low byte only
int readFpgaVersion_hsi(int i2cId, uint16_t *version);
int readSensorMean_hsi(int i2cId, uint16_t *mean);
int readImageOutPoint_hsi(int i2cId, uint16_t *point);
int readImagePreOutPoint_hsi(int i2cId, uint16_t *point);
int readSensorType_hsi(int i2cId, uint32_t *type);

// Standby on, 100 us, standby off (the sensor starts on the falling edge), then the mode register
// read back, whose result it returns.
int setFpgaStandbyMode_hsi(int i2cId);
// Mode register rewritten with the standby bit set, then standby on and off without a pause.
int setFpgaVideoMode_hsi(int i2cId);
