// The multispectral board's CPU temperature node "/dev/temp" behind the seam: request 0 gives the raw
// value, any other request is refused, and the value is set as raw or degrees through devsim.h and the
// control commands.
#include <fcntl.h>

#include <cerrno>

#include "dev_seam.h"
#include "devsim.h"
#include "sim_board.h"

namespace {

class Tk820Temp : public zeltest::SimBoardTest {
protected:
    Tk820Temp() : SimBoardTest(zeldev::Profile::Tk820) {}
};

uint32_t readRaw(int fd) {
    uint32_t raw = 0xDEADBEEF;
    EXPECT_EQ(devIoctl(fd, 0, &raw), 0);
    return raw;
}

TEST_F(Tk820Temp, RawValueSetAsRawOrDegrees) {
    const int fd = devOpen("/dev/temp", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(readRaw(fd), 531u);
    uint32_t raw = 7;
    errno = 0;
    EXPECT_EQ(devIoctl(fd, 1, &raw), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(raw, 7u);

    EXPECT_EQ(zeldev::setCpuTempRaw(703), 0);
    EXPECT_EQ(readRaw(fd), 703u);
    struct Row {
        const char *line;
        const char *answer;
        uint32_t raw;
    };
    const Row rows[] = {
        {"temp celsius -40", "ok", 116},   {"temp celsius 125", "ok", 922},  {"temp celsius 44.96", "ok", 531},
        {"temp raw 702", "ok", 702},       {"temp celsius 126", nullptr, 702}, {"temp celsius x", nullptr, 702},
        {"temp raw -1", nullptr, 702},     {"temp", nullptr, 702},
    };
    for (const Row &r : rows) {
        const std::string answer = zeldev::control(r.line);
        if (r.answer != nullptr) {
            EXPECT_EQ(answer, r.answer) << r.line;
        } else {
            EXPECT_EQ(answer.rfind("error ", 0), 0u) << r.line << ": " << answer;
        }
        EXPECT_EQ(readRaw(fd), r.raw) << r.line;
    }
    EXPECT_EQ(devClose(fd), 0);
}

class VexBoard : public zeltest::SimBoardTest {};

TEST_F(VexBoard, HasNoTemperatureNode) {
    EXPECT_EQ(zeldev::setCpuTempRaw(600), -1);
    EXPECT_EQ(zeldev::control("temp raw 600").rfind("error ", 0), 0u);
}

}  // namespace
