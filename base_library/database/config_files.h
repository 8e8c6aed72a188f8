// What both cameras' configuration loaders read beside their settings rows: the databases' and
// calibration files' board paths, the factory network addresses, the calibration INI file and the
// grey board's mean radiances. Each loader keeps its own records, sections and messages.
#pragma once

#include <array>
#include <cstdint>

#include "util/inifile.h"

constexpr const char *CONFIG_DB = "/opt/zel/config/config.db";
constexpr const char *INFO_DB = "/opt/zel/config/product_info.db";
constexpr const char *CALIBRATION_FILE = "/opt/zel/config/calibrationData.ini";
constexpr const char *L_VALUE_FILE = "/opt/zel/config/averageLValue.dat";

// The addresses a camera starts from before table "info" is read.
constexpr uint8_t DEFAULT_FACTORY_IP[4] = {192, 168, 8, 251};
constexpr uint8_t DEFAULT_PRODUCT_IP[4] = {192, 168, 1, 54};
constexpr uint8_t DEFAULT_USER_SERVER_IP[4] = {192, 168, 1, 234};

// Loads CALIBRATION_FILE into buf: 0; -1 after perror("Open calibration config file error") when it
// cannot be read; -2 after perror(tooLongText) when it does not fit buf.
int loadCalibrationIni(std::array<char, INI_FILE_MAX_SIZE> &buf, const char *tooLongText);

// Reads the whole doubles at the start of L_VALUE_FILE, at most max of them: their count (a short
// file gives fewer), or -1 when the file cannot be opened.
int readAverageLValues(double *values, int max);
