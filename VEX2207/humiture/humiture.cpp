// Temperature and humidity readers over sysfs files, and the board temperature kept in the cache.
#include "humiture/humiture.h"

#include <cstdint>
#include <cstdio>

#include "mcu_manager/peripheral_cache.h"
#include "util/zel_path.h"

namespace {

constexpr const char *CPU_TEMP_FILE = "/sys/devices/virtual/thermal/thermal_zone0/temp";
constexpr const char *SI7020_TEMP_FILE = "/sys/bus/iio/devices/iio:device0/in_temp_raw";
constexpr const char *SI7020_HUMI_FILE = "/sys/bus/iio/devices/iio:device0/in_humidityrelative_raw";
constexpr const char *TMP102_TEMP_FILE = "/sys/class/hwmon/hwmon0/temp1_input";

float bmp280Temp;

// Opens the file under the path root, printing failLine when it cannot be opened.
FILE *openValue(const char *boardPath, const char *failLine) {
    FILE *f = fopen(zelPath(boardPath).c_str(), "re");
    if (f == nullptr) {
        printf("%s\n", failLine);
        fflush(stdout);
    }
    return f;
}

// One unsigned decimal (a sensor's raw code); false when the file cannot be opened or read.
bool readUnsigned(const char *boardPath, const char *failLine, unsigned *value) {
    FILE *f = openValue(boardPath, failLine);
    if (f == nullptr) return false;
    const bool ok = fscanf(f, "%u", value) == 1;
    fclose(f);
    return ok;
}

// Temperatures in millidegrees are signed: a board below 0 degrees reports "-5000".
bool readMilliDegrees(const char *boardPath, const char *failLine, float *temp) {
    if (temp == nullptr) return false;
    FILE *f = openValue(boardPath, failLine);
    if (f == nullptr) return false;
    long v = 0;
    const bool ok = fscanf(f, "%ld", &v) == 1;
    fclose(f);
    if (ok) *temp = static_cast<float>(v) / 1000.0f;
    return ok;
}

}  // namespace

int getCpuTemp_rockchip(float *temp) {
    return readMilliDegrees(CPU_TEMP_FILE, "open cpu tmep file error!", temp) ? 0 : -1;
}

int getBmp280Temp(float *temp) {
    if (temp == nullptr) return -1;
    TiffScope cache;
    *temp = peripheralCache.tiff_comcu.mcu_baro.temperature;
    return 0;
}

void setBmp280Temp(float temp) { bmp280Temp = temp; }

int getSi7020Temp(float *temp) {
    unsigned v = 0;
    if (temp == nullptr || !readUnsigned(SI7020_TEMP_FILE, "open si7020 tmep file error!", &v)) return -1;
    // The driver reports the 14-bit code; the sensor's formula wants the 16-bit one.
    const uint32_t code = static_cast<uint32_t>(static_cast<uint16_t>(v)) << 2;
    *temp = static_cast<float>(code * 175.72 / 65536.0 - 46.85);
    return 0;
}

int getSi7020Humi(float *humi) {
    unsigned v = 0;
    if (humi == nullptr || !readUnsigned(SI7020_HUMI_FILE, "open si7020 humidityrelative file error!", &v))
        return -1;
    *humi = static_cast<float>(static_cast<uint16_t>(v) * 500.0 / 65536.0 - 6.0);
    return 0;
}

int getTmp120Temp(float *temp) {
    return readMilliDegrees(TMP102_TEMP_FILE, "open tmp102 temp file error!", temp) ? 0 : -1;
}
