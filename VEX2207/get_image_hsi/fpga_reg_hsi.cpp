// The line sensor's FPGA over I2C.
#include "fpga_reg_hsi.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "dev_seam.h"
#include "logger/logger.h"

// Indexed by the I2C id: the id a caller passes picks the device node that each access opens, and
// kPathCount below is counted from this table.
const char *const i2c_device_path_hsi[1] = {"/dev/i2c-3"};

namespace {

// Several threads reach the FPGA (capture read-backs, bring-up, widgets, production commands). One
// lock over every access and every read-modify-write keeps two setters of FUNC_CONTROL from
// undoing each other and the message records of concurrent reads apart. Recursive, because the
// sequences hold it around the primitives.
std::recursive_mutex fpgaLock;
using FpgaGuard = std::lock_guard<std::recursive_mutex>;

// One entry, so 0 is the only id that validId accepts; every public function rejects any other
// with -1 before touching the bus.
constexpr int kPathCount = sizeof(i2c_device_path_hsi) / sizeof(i2c_device_path_hsi[0]);
// Microseconds per exposure count. Example: 10 ms gives 10000 / 7.6 = 1315.8, truncated to 1315.
constexpr double kExposureUnitUs = 7.6;

bool validId(int i2cId) { return i2cId >= 0 && i2cId < kPathCount; }

// The primitives with the caller's failure line, as every setter and read logs it.
int readReg(int id, uint16_t reg, uint16_t *v, const char *fn, int line) {
    // The fn and line logged are the caller's, so a log line names the setter that failed, not
    // this helper.
    if (read_fpga_reg_hsi(id, reg, v) == 0) return 0;
    kx_printf(KX_LOG_ERROR, "[%s]%d .read_fpga_reg read error!\n", fn, line);
    return -1;
}

int writeReg(int id, uint16_t reg, unsigned value, const char *fn, int line) {
    // Callers mask value to the register's width before this call; the cast keeps only the low 8
    // bits.
    if (write_fpga_reg_hsi(id, reg, static_cast<uint8_t>(value)) == 0) return 0;
    kx_printf(KX_LOG_ERROR, "[%s]%d .write_fpga_reg write error!\n", fn, line);
    return -1;
}

// High byte then low byte; nothing more after a failed high byte.
int writePair(int id, uint16_t high, unsigned h, unsigned l, const char *fn, int line) {
    // Holding the lock across both writes keeps another thread's write from landing between the
    // high and low halves of one quantity.
    FpgaGuard g(fpgaLock);
    if (writeReg(id, high, h, fn, line) != 0) return -1;
    return writeReg(id, static_cast<uint16_t>(high + 1), l, fn, line);
}

// (H << 8) + L of a register pair, masked per the quantity's width.
int readPair(int id, uint16_t high, unsigned highMask, unsigned *v, const char *fn, int line) {
    FpgaGuard g(fpgaLock);
    uint16_t h = 0, l = 0;
    // A failed high read skips the low read, so *v is only written when both bytes arrived.
    if (readReg(id, high, &h, fn, line) != 0 || readReg(id, static_cast<uint16_t>(high + 1), &l, fn, line) != 0)
        return -1;
    *v = ((static_cast<unsigned>(h) << 8) & highMask) + l;
    // highMask sets the width. Example: h = 0xE5, l = 0x34 with mask 0x1F00 gives 0x0500 + 0x34 =
    // 0x0534; with 0xFF00 all 16 bits are kept (0xE534).
    return 0;
}

// Read-modify-write of one bit; with readBack, the register read again into *after. -1 at the first
// failing access (a failed read writes nothing).
int updateBit(int id, uint16_t reg, int bit, bool on, bool readBack, uint16_t *after, const char *fn, int line) {
    FpgaGuard g(fpgaLock);
    uint16_t v = 0;
    if (readReg(id, reg, &v, fn, line) != 0) return -1;
    // Example: register 0x0A with bit 0 on becomes 0x0B; off gives 0x0A again. The other bits are
    // written back as read.
    v = on ? (v | 1u << bit) : (v & ~(1u << bit));
    if (writeReg(id, reg, v & 0xFF, fn, line) != 0) return -1;
    // Without readBack, after is never touched, which is why callers may pass nullptr.
    if (!readBack) return 0;
    return readReg(id, reg, after, fn, line);
}

// float-to-count conversion as the register layer does it: truncate, then keep 16 bits. Values
// beyond int give 0 rather than undefined behaviour.
uint16_t truncate16(double v) {
    // The negated test also catches NaN, since every comparison with NaN is false. Values in range
    // keep only 16 bits: 65536.5 becomes 65536, then 0.
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return static_cast<uint16_t>(static_cast<int>(v));
}

void pause100us() {
    // 100000 ns is 100 us. On EINTR nanosleep stores the time left in ts, so the loop sleeps only
    // the remainder instead of restarting the full pause.
    timespec ts{0, 100000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int setRoiHeight(int id, int n, int h, const char *fn, int line) {
    printf("##设置ROI%d高度:%d##\n", n, h);
    // Only 12 bits reach the pair. Example: height 1000 = 0x3E8 gives hi 0x03, lo 0xE8.
    unsigned hi = (h >> 8) & 0xF, lo = h & 0xFF;
    printf("RO%d height_h:0x%02x\n", n, hi);
    printf("RO%d height_l:0x%02x\n", n, lo);
    // Each window takes four registers, position pair then height pair. Example: n = 3 gives
    // 0x3030 + 8 = 0x3038, ROI3_VER_HEIGHT_H_HSI. The wrappers pass n from 1 to 8.
    return writePair(id, static_cast<uint16_t>(ROI1_VER_HEIGHT_H_HSI + 4 * (n - 1)), hi, lo, fn, line);
}

int setRoiPos(int id, int n, int pos, const char *fn, int line) {
    printf("##设置ROI%d位置:%d##\n", n, pos);
    // 13 bits: position 5000 = 0x1388 is written as 0x13 then 0x88; the pair starts at 0x302E + 4
    // (n - 1).
    return writePair(id, static_cast<uint16_t>(ROI1_VER_POS_H_HSI + 4 * (n - 1)), (pos >> 8) & 0x1F, pos & 0xFF, fn,
                     line);
}

int read16(int id, uint16_t high, uint16_t *out, const char *fn, int line) {
    unsigned v;
    // Mask 0xFF00 keeps the full high byte, so the result is the whole 16-bit pair.
    if (out == nullptr || readPair(id, high, 0xFF00, &v, fn, line) != 0) return -1;
    *out = static_cast<uint16_t>(v);
    return 0;
}

}  // namespace

int write_fpga_reg_hsi(int i2cId, uint16_t reg, uint8_t value) {
    if (!validId(i2cId)) return -1;
    FpgaGuard g(fpgaLock);
    const char *path = i2c_device_path_hsi[i2cId];
    // The device is opened and closed on every access, so no descriptor outlives a call; the held
    // lock keeps accesses from overlapping.
    int fd = devOpen(path, O_RDWR);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "write_fpga_reg: open %s error!\n", path);
        return -1;
    }
    // I2C_SLAVE_FORCE sets the target address even when a kernel driver has claimed it.
    if (devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(FPGA_I2C_ADDR_HSI)) < 0) {
        kx_printf(KX_LOG_ERROR, "write_fpga_reg, i2c address error!\n");
        devClose(fd);
        return -1;
    }
    // Example: writing 0x21 to 0x301C sends {0x30, 0x1C, 0x21}.
    const uint8_t msg[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg & 0xFF), value};
    ssize_t ret = devWrite(fd, msg, sizeof msg);
    int rc = 0;
    if (ret < 0) {
        kx_printf(KX_LOG_ERROR, "write fpga register, error, ret = %d!\n", static_cast<int>(ret));
        rc = -1;
    }
    devClose(fd);
    return rc;
}

int read_fpga_reg_hsi(int i2cId, uint16_t reg, uint16_t *value) {
    if (!validId(i2cId) || value == nullptr) return -1;
    FpgaGuard g(fpgaLock);
    const char *path = i2c_device_path_hsi[i2cId];
    int fd = devOpen(path, O_RDWR);
    if (fd < 0) {
        kx_printf(KX_LOG_ERROR, "read_fpga_reg: open %s error!\n", path);
        return -1;
    }
    if (devIoctl(fd, I2C_SLAVE_FORCE, static_cast<uintptr_t>(FPGA_I2C_ADDR_HSI)) < 0) {
        kx_printf(KX_LOG_ERROR, "read_fpga_reg, i2c address error!\n");
        devClose(fd);
        return -1;
    }
    // The address bytes go out from the buffer the value then comes back into.
    uint8_t buf[2] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg & 0xFF)};
    // Two messages in one I2C_RDWR transfer: the address write, then a repeated-start read of one
    // byte into buf[0].
    i2c_msg msgs[2] = {{FPGA_I2C_ADDR_HSI, 0, 2, buf}, {FPGA_I2C_ADDR_HSI, I2C_M_RD, 1, buf}};
    i2c_rdwr_ioctl_data data{msgs, 2};
    int ret = devIoctl(fd, I2C_RDWR, &data);
    // I2C_RDWR returns the number of messages transferred, so anything but 2 means the read did
    // not complete and *value is left unchanged.
    if (ret != 2) {
        kx_printf(KX_LOG_ERROR, "read fpga register, i2c read error, ret = %d!\n", ret);
        devClose(fd);
        return -1;
    }
    *value = buf[0];
    devClose(fd);
    return 0;
}

int setFpgaStandby_hsi(int i2cId, int mode) {
    return updateBit(i2cId, MODE_CONTROL_HSI, STANDBY_MODE, mode != 0, false, nullptr, __func__, __LINE__);
}

int setFpgaReset_hsi(int i2cId) {
    // Only sets bit 1 of MODE_CONTROL; no function in this code clears it.
    return updateBit(i2cId, MODE_CONTROL_HSI, RESET_MODE, true, false, nullptr, __func__, __LINE__);
}

int setSensorManuExposureMode_hsi(int i2cId, int mode) {
    uint16_t after = 0;
    // The bit means automatic, so the manual mode (mode != 0) clears it.
    int rc = updateBit(i2cId, FUNC_CONTROL_HSI, EXPOSURE_MODE, mode == 0, true, &after, __func__, __LINE__);
    if (rc == 0) printf("自动手动曝光：%02x\n", after);
    return rc;
}

int setSensorHorizontalMirror_hsi(int i2cId, int mode) {
    uint16_t after = 0;
    int rc = updateBit(i2cId, FUNC_CONTROL_HSI, HORI_MIRROR, mode != 0, true, &after, __func__, __LINE__);
    if (rc == 0) printf("水平镜像：%02x\n", after);
    return rc;
}

int setSensorVerticallyMirror_hsi(int i2cId, int mode) {
    uint16_t after = 0;
    int rc = updateBit(i2cId, FUNC_CONTROL_HSI, VERT_MIRROR, mode != 0, true, &after, __func__, __LINE__);
    if (rc == 0) printf("垂直镜像：%02x\n", after);
    return rc;
}

int setfpgaSoftTriggerMode_hsi(int i2cId, int mode) {
    printf("##触发模式##");
    uint16_t after = 0;
    // Trigger mode 0 is the free-running sensor: the bit selects its internal line timing.
    return updateBit(i2cId, FUNC_CONTROL_HSI, TRIGGER_CONTROL, mode == 0, true, &after, __func__, __LINE__);
}

int setfpgaPatternMode_hsi(int i2cId, int mode) {
    printf("##功能设置##");
    uint16_t after = 0;
    // Only mode 1 turns the pattern bit on; 0, 2 or any other value clears it.
    return updateBit(i2cId, FUNC_CONTROL_HSI, PATTERN, mode == 1, true, &after, __func__, __LINE__);
}

int setfpgaMipiPatternMode_hsi(int i2cId, int mode) {
    printf("##功能设置##");
    uint16_t after = 0;
    return updateBit(i2cId, FUNC_CONTROL_HSI, MIPI_PATTERN, mode == 1, true, &after, __func__, __LINE__);
}

int setSensorBinningMode_hsi(int i2cId, int x, int y) {
    // Example: x = 2, y = 1 gives 0x21 = 33. Only the low nibble of y is kept, and x's bits above
    // 4 fall outside the 8-bit value.
    unsigned value = (static_cast<unsigned>(x) << 4 | (y & 0xF)) & 0xFF;
    printf("##binning模式##");
    printf("x:%d\n", x);
    printf("y:%d\n", y);
    printf("value:%d\n", value);
    return writeReg(i2cId, BENNING_CONTROL_HSI, value, __func__, __LINE__);
}

int setMipiEnable_hsi(int i2cId, int isEnable) {
    printf("##mipi使能##");
    // The whole register is replaced, so any other bits in it become whatever isEnable carries.
    return writeReg(i2cId, MIPI_CONTROL_HSI, isEnable & 0xFF, __func__, __LINE__);
}

int setSensorMaxExposureTime_hsi(int i2cId, int count) {
    return writePair(i2cId, MAX_EXPTIME_H_HSI, (count >> 8) & 0xFF, count & 0xFF, __func__, __LINE__);
}

int setSensorManuExposureTime_hsi(int i2cId, float ms) {
    // The product is rounded to float before the division by 7.6. Example: 10 ms gives 1315 =
    // 0x523, so h 0x05, l 0x23. Only 13 bits reach the register: 70 ms gives 9210 = 0x23FA,
    // written as 0x03FA.
    uint16_t count = truncate16(static_cast<float>(ms * 1000) / kExposureUnitUs);
    unsigned h = (count >> 8) & 0x1F, l = count & 0xFF;
    printf("ExposureTime val:%d\n", count);
    printf("time_h:%02x\n", h);
    printf("time_l:%02x\n", l);
    return writePair(i2cId, MANUAL_TIME_H_HSI, h, l, __func__, __LINE__);
}

int setSensorManuExposureGain_hsi(int i2cId, float gain) {
    // Example: gain 2.0 gives 6.02 dB, so count 60, h 0, l 60. Gain 0 gives minus infinity and a
    // negative gain gives NaN; both fail the test below and write 0.
    float db = static_cast<float>(20 * log10(gain));
    // A factor below 1 (or none at all) is no gain.
    uint16_t count = db * 10 > 0 ? truncate16(db * 10) : 0;
    // Nine bits: at most 511 counts, 51.1 dB.
    unsigned h = (count >> 8) & 1, l = count & 0xFF;
    printf("gain_h:%02x\n", h);
    printf("gain_l:%02x\n", l);
    return writePair(i2cId, MANUAL_GAIN_H_HSI, h, l, __func__, __LINE__);
}

int setSensorRoiPos_hsi(int i2cId, int pos) {
    printf("##设置ROI位置:%d##\n", pos);
    return writePair(i2cId, ROI_HOR_POS_H_HSI, (pos >> 8) & 0x1F, pos & 0xFF, __func__, __LINE__);
}

int setSensorRoiWidth_hsi(int i2cId, int width) {
    unsigned h = (width >> 8) & 0x1F, l = width & 0xFF;
    printf("##设置ROI宽度:%d##\n", width);
    printf("width_h:0x%02x\n", h);
    printf("width_l:0x%02x\n", l);
    return writePair(i2cId, ROI_HOR_WIDTH_H_HSI, h, l, __func__, __LINE__);
}

int setSensorRo1Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 1, height, __func__, __LINE__); }
int setSensorRo2Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 2, height, __func__, __LINE__); }
int setSensorRo3Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 3, height, __func__, __LINE__); }
int setSensorRo4Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 4, height, __func__, __LINE__); }
int setSensorRo5Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 5, height, __func__, __LINE__); }
int setSensorRo6Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 6, height, __func__, __LINE__); }
int setSensorRo7Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 7, height, __func__, __LINE__); }
int setSensorRo8Height_hsi(int i2cId, int height) { return setRoiHeight(i2cId, 8, height, __func__, __LINE__); }
int setSensorRo1Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 1, pos, __func__, __LINE__); }
int setSensorRo2Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 2, pos, __func__, __LINE__); }
int setSensorRo3Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 3, pos, __func__, __LINE__); }
int setSensorRo4Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 4, pos, __func__, __LINE__); }
int setSensorRo5Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 5, pos, __func__, __LINE__); }
int setSensorRo6Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 6, pos, __func__, __LINE__); }
int setSensorRo7Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 7, pos, __func__, __LINE__); }
int setSensorRo8Pos_hsi(int i2cId, int pos) { return setRoiPos(i2cId, 8, pos, __func__, __LINE__); }

int setSensorBlackLevel_hsi(int i2cId, int level) {
    return writePair(i2cId, BLKLEVEL_H_HSI, (level >> 8) & 0xF, level & 0xFF, __func__, __LINE__);
}

int setAeOutPointLimit_hsi(int i2cId, int point) {
    return writeReg(i2cId, AE_OUT_POINT_HSI, point & 0xFF, __func__, __LINE__);
}

int setAeMeanMaxLimit_hsi(int i2cId, int max) { return writeReg(i2cId, AE_MAX_MEAN_HSI, max & 0xFF, __func__, __LINE__); }

int setAeMeanMinLimit_hsi(int i2cId, int min) { return writeReg(i2cId, AE_MIN_MEAN_HSI, min & 0xFF, __func__, __LINE__); }

int readSensorExposureTime_hsi(int i2cId, float *ms) {
    unsigned count;
    // Mask 0x1F00 matches the 13-bit manual field. Example: count 1315 reads back as 9.994 ms, so
    // a set value does not round-trip exactly.
    if (ms == nullptr || readPair(i2cId, CURRENT_TIME_H_HSI, 0x1F00, &count, __func__, __LINE__) != 0) return -1;
    *ms = static_cast<float>(count * 7.6 / 1000);
    return 0;
}

int readSensorExposureGain_hsi(int i2cId, float *gain) {
    unsigned count;
    // Mask 0x100 keeps only bit 8 of the high register.
    if (gain == nullptr || readPair(i2cId, CURRENT_GAIN_H_HSI, 0x100, &count, __func__, __LINE__) != 0) return -1;
    // count tenths of a dB as a factor: 10^(dB / 20).
    float g = static_cast<float>(pow(10.0, count / 200.0));
    *gain = g < 0 ? 1.0f : g;
    return 0;
}

int readSensorTemperature_hsi(int i2cId, float *celsius) {
    unsigned v;
    if (celsius == nullptr || readPair(i2cId, SENSOR_TEMP_H_HSI, 0xFF00, &v, __func__, __LINE__) != 0) return -1;
    *celsius = v < 0x8000 ? static_cast<float>(v) / 128 : -static_cast<float>(0x10000 - v) / 128;
    return 0;
}

int readFpgaStatus_hsi(int i2cId, uint16_t *status) {
    printf("##读取FPGA状态##");
    if (status == nullptr) return -1;
    // STATUS_REG_H_HSI is never read here.
    return readReg(i2cId, STATUS_REG_L_HSI, status, __func__, __LINE__);
}

int readFpgaVersion_hsi(int i2cId, uint16_t *version) {
    if (version == nullptr) return -1;
    FpgaGuard g(fpgaLock);
    uint16_t h = 0, l = 0;
    if (readReg(i2cId, FIRMWARE_VER_H_HSI, &h, __func__, __LINE__) != 0 ||
        readReg(i2cId, FIRMWARE_VER_L_HSI, &l, __func__, __LINE__) != 0)
        return -1;
    printf("add = 0x%x byte_h = %x, add = 0x%x byte_l = %x\n", FIRMWARE_VER_H_HSI, h, FIRMWARE_VER_L_HSI, l);
    *version = static_cast<uint16_t>((h << 8) + l);
    return 0;
}

int readSensorMean_hsi(int i2cId, uint16_t *mean) { return read16(i2cId, IMAGE_MEAN_H_HSI, mean, __func__, __LINE__); }

int readImageOutPoint_hsi(int i2cId, uint16_t *point) {
    return read16(i2cId, IMAGE_OUT_POINT_H_HSI, point, __func__, __LINE__);
}

int readImagePreOutPoint_hsi(int i2cId, uint16_t *point) {
    return read16(i2cId, IMAGE_PRE_OUT_POINT_H_HSI, point, __func__, __LINE__);
}

int readSensorType_hsi(int i2cId, uint32_t *type) {
    uint16_t v;
    // Only EEPROM_BYTE1_HSI is read; the other EEPROM registers are not used here.
    if (type == nullptr || readReg(i2cId, EEPROM_BYTE1_HSI, &v, __func__, __LINE__) != 0) return -1;
    *type = v;
    return 0;
}

int setFpgaStandbyMode_hsi(int i2cId) {
    printf("##进退待机##");
    // One step for the other threads: nothing may come between the two edges of the pulse.
    FpgaGuard g(fpgaLock);
    // The results of both standby calls are dropped; only the final mode read decides the return
    // value.
    setFpgaStandby_hsi(i2cId, 1);
    pause100us();
    setFpgaStandby_hsi(i2cId, 0);
    uint16_t mode;
    return readReg(i2cId, MODE_CONTROL_HSI, &mode, __func__, __LINE__);
}

int setFpgaVideoMode_hsi(int i2cId) {
    FpgaGuard g(fpgaLock);
    uint16_t mode;
    if (readReg(i2cId, MODE_CONTROL_HSI, &mode, __func__, __LINE__) != 0) return -1;
    // The standby bit is already set by this write, so the next call rewrites it unchanged; only
    // the last call's result is returned.
    if (writeReg(i2cId, MODE_CONTROL_HSI, (mode | 1u << STANDBY_MODE) & 0xFF, __func__, __LINE__) != 0) return -1;
    setFpgaStandby_hsi(i2cId, 1);
    return setFpgaStandby_hsi(i2cId, 0);
}
