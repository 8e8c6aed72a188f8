// Temperature and humidity readers over their sysfs files under a simulated camera root.
#include "humiture/humiture.h"

#include <gtest/gtest.h>

#include <string>

#include "mcu_manager/peripheral_cache.h"
#include "test_support.h"

namespace {

// One reader under test, with the sysfs directory and file it reads beneath the root and the line
// it prints when that file cannot be opened.
struct Reader {
    const char *name;
    int (*read)(float *);
    const char *dir;
    const char *file;
    const char *failLine;
};
// Both si7020 readers share one device directory, each with its own file.
const Reader kReaders[] = {
    {"cpu", getCpuTemp_rockchip, "/sys/devices/virtual/thermal/thermal_zone0", "temp", "open cpu tmep file error!"},
    {"si7020 temperature", getSi7020Temp, "/sys/bus/iio/devices/iio:device0", "in_temp_raw",
     "open si7020 tmep file error!"},
    {"si7020 humidity", getSi7020Humi, "/sys/bus/iio/devices/iio:device0", "in_humidityrelative_raw",
     "open si7020 humidityrelative file error!"},
    {"tmp102", getTmp120Temp, "/sys/class/hwmon/hwmon0", "temp1_input", "open tmp102 temp file error!"},
};

TEST(Humiture, ReadersConvertTheirFiles) {
    struct Case {
        int reader;
        const char *text;
        float value;
    };
    // The cpu and tmp102 files hold thousandths of a degree, so 48230 reads as 48.23 and -12250 as
    // -12.25; the si7020 cases give the raw count and the value its reader is expected to return,
    // to four decimals.
    constexpr Case kCases[] = {
        {0, "48230\n", 48.23f},
        {0, "0", 0.0f},
        {0, "-5000\n", -5.0f},  // a cold start below freezing
        {1, "6000", 17.5006f},
        {1, "16383", 128.8593f},
        {2, "6554", 44.0031f},
        {3, "31500", 31.5f},
        {3, "-12250", -12.25f},
    };
    zeltest::ScopedRoot root;
    for (const Case &c : kCases) {
        const Reader &r = kReaders[c.reader];
        SCOPED_TRACE(testing::Message() << r.name << " " << c.text);
        // Each case overwrites the reader's file in place, so cases for the same reader follow one
        // another without clearing the root.
        zeltest::writeFile(root.makeDirs(r.dir) + "/" + r.file, c.text);
        // -1 is no case's expected value, so a reader that returns 0 without writing fails the
        // comparison.
        float v = -1;
        EXPECT_EQ(r.read(&v), 0);
        EXPECT_NEAR(v, c.value, 1e-3);
    }
}

TEST(Humiture, MissingOrEmptyFilesLeaveTheValueAlone) {
    zeltest::ScopedRoot root;
    for (const Reader &r : kReaders) {
        SCOPED_TRACE(r.name);
        // 123 is a sentinel that must survive both failures below: first no file at all, then an
        // empty one.
        float v = 123.0f;
        zeltest::CaptureStdout out;
        EXPECT_EQ(r.read(&v), -1);
        EXPECT_NE(out.text().find(r.failLine), std::string::npos);
        // The empty file exists from here on, so the second read fails on its content rather than
        // on opening.
        zeltest::writeFile(root.makeDirs(r.dir) + "/" + r.file, "");
        EXPECT_EQ(r.read(&v), -1);
        EXPECT_EQ(v, 123.0f);
    }
}

TEST(Humiture, BoardTemperatureIsTheCoprocessorBarometers) {
    {
        TiffScope cache;
        // The barometer's temperature is set inside this scope and read only after the scope ends.
        peripheralCache.tiff_comcu.mcu_baro.temperature = 36.5f;
    }
    float v = 0;
    EXPECT_EQ(getBmp280Temp(&v), 0);
    EXPECT_EQ(v, 36.5f);
}

}  // namespace
