// The configuration files both cameras' loaders read.
#include "database/config_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/zel_path.h"

int loadCalibrationIni(std::array<char, INI_FILE_MAX_SIZE> &buf, const char *tooLongText) {
    int size = 0;
    const std::string path = zelPath(CALIBRATION_FILE);
    // A zero result is taken as an unreadable file and a negative one as a file too large for buf;
    // any positive result counts as loaded.
    const int rc = load_ini_file(path.c_str(), buf.data(), &size);
    if (rc == 0) {
        perror("Open calibration config file error");
        return -1;
    }
    if (rc < 0) {
        perror(tooLongText);
        return -2;
    }
    return 0;
}

int readAverageLValues(double *values, int max) {
    if (values == nullptr || max <= 0) return 0;
    const std::string path = zelPath(L_VALUE_FILE);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    // Room for exactly max doubles, so a longer file is read only up to that point; max 4 gives 32
    // bytes.
    std::vector<unsigned char> bytes(static_cast<size_t>(max) * sizeof(double));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file or any other read error stops the loop and keeps what has arrived.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // A trailing partial double is dropped: 20 bytes give 2 values, and entries of values past
    // count stay untouched.
    const int count = static_cast<int>(got / sizeof(double));
    memcpy(values, bytes.data(), static_cast<size_t>(count) * sizeof(double));
    return count;
}
