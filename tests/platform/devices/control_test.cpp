// Setting up and steering the simulated board the way a simulation does for a program run as a
// process: the settings file read at power-on, the control socket, and the journal file.
#include <fcntl.h>

#include <cerrno>

#include "dev_seam.h"
#include "devsim.h"
#include "sim_board.h"
#include "stand_in_process.h"

namespace {

// control sends one line over the board's socket at <root>/sim/devices.sock and returns the answer
// as text.
class Control : public zeltest::SimBoardTest {
protected:
    std::string control(const std::string &line) { return zeltest::sendControl(root.path() + "/sim/devices.sock", line); }
};

TEST_F(Control, SettingsFileIsReadAtPowerOn) {
    root.makeDirs("/sim");
    // The file has to exist before the first call into the board, since that call powers it on and
    // power-on is when the file is read.
    zeltest::writeFile(root.path() + "/sim/devices.json", R"({
        "i2c": {"clockHz": 0, "journalReads": false},
        "fpga": {"temperature": -1.0, "version": 515, "minStandbyPulseUs": 100},
        "v4l2": {"mode": "step", "grantLimit": 2, "multiPlanar": true},
        "fail": ["/dev/video0 absent count 1"]
    })");
    EXPECT_EQ(zeldev::i2cSettings().clockHz, 0u);
    EXPECT_FALSE(zeldev::i2cSettings().journalReads);
    // A temperature of -1.0 in the file comes back as the raw word 0xFF80, the same word the
    // socket command "fpga temp -1" gives in the next test.
    EXPECT_EQ(zeldev::fpgaSettings().temperatureRaw, 0xFF80);
    EXPECT_EQ(zeldev::fpgaSettings().version, 515);
    EXPECT_EQ(zeldev::fpgaSettings().minStandbyPulseUs, 100u);
    const zeldev::V4l2Settings v = zeldev::v4l2Settings();
    EXPECT_EQ(v.mode, zeldev::LineMode::Step);
    EXPECT_EQ(v.grantLimit, 2u);
    EXPECT_TRUE(v.multiPlanar);
    // The "absent count 1" switch fires once: this open fails with ENOENT and the next one opens.
    EXPECT_EQ(devOpen("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = devOpen("/dev/video0", O_RDWR);
    EXPECT_GE(fd, 0);
    devClose(fd);
}

TEST_F(Control, SocketTakesOneCommandPerLine) {
    zeldev::lineFpgaState();  // power-on opens the socket
    struct Case {
        const char *line;
        const char *answer;
    };
    const Case cases[] = {
        {"fpga temp -1", "ok"},
        {"fpga version 0x0203", "ok"},
        {"i2c set 3 0x78 0x301D 1", "ok"},
        {"i2c set 3 0x50 0x301D 1", "error no such device or register"},
        {"i2c absent 3 0x78 on", "ok"},
        {"v4l2 mode step", "ok"},
        {"v4l2 step 1", "error the sensor is not running"},
        {"fail i2c-3 read errno ETIMEDOUT after 2", "ok"},
        {"fail i2c-3 read errno EBOGUS", "error bad errno EBOGUS"},
        {"journal flush", "ok"},
        {"reboot", "error unknown command reboot"},
    };
    // Error answers are still answers: each line gets exactly one reply, and the failing line is
    // printed with the mismatch.
    for (const Case &c : cases) EXPECT_EQ(control(c.line), c.answer) << c.line;
    EXPECT_EQ(zeldev::fpgaSettings().temperatureRaw, 0xFF80);
    EXPECT_EQ(zeldev::fpgaSettings().version, 0x0203);
    // The first "i2c set" reached a device at 0x78, so its register holds 1; the 0x50 case had no
    // device and changed nothing.
    EXPECT_EQ(zeldev::i2cPeek(3, 0x78, 0x301D), 1);
    EXPECT_EQ(zeldev::v4l2Settings().mode, zeldev::LineMode::Step);

    // Every command and its answer is in the journal file, written as it happened.
    int commands = 0;
    for (const auto &e : zeltest::readJournal(root.path() + "/sim/journal/devices.jsonl"))
        commands += e["event"] == "control";
    // All 11 lines are in the file, the ones answered with an error too.
    EXPECT_EQ(commands, static_cast<int>(std::size(cases)));
}

TEST_F(Control, MemoryKeepsTheNewestEntriesWhileTheFileKeepsAll) {
    zeldev::lineFpgaState();  // power-on opens the journal file
    zeldev::journalClear();
    // Short entries meet the count, long ones the byte budget first.
    const struct {
        size_t commands;
        size_t textBytes;
        size_t keptAtLeast, keptAtMost;
    } cases[] = {{51000, 1, 50000, 50000}, {6000, 4000, 1000, 32u * 1024 * 1024 / 8000}};
    size_t written = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.textBytes);
        // Only memory is cleared per case, so each case's count is its own while the file keeps
        // growing.
        zeldev::journalClear();
        const std::string word(c.textBytes, 'x');
        for (size_t i = 0; i < c.commands; ++i) zeldev::control(word + std::to_string(i));
        written += c.commands;
        const auto kept = zeldev::journal("board", "control");
        ASSERT_FALSE(kept.empty());
        EXPECT_LE(kept.size(), c.keptAtMost);
        EXPECT_GE(kept.size(), c.keptAtLeast);
        EXPECT_EQ(kept.back().str("command"), word + std::to_string(c.commands - 1));
        // The kept entries are the newest, with consecutive sequence numbers.
        EXPECT_EQ(kept.back().seq - kept.front().seq + 1, kept.size()) << "the newest, without a gap";
    }
    size_t inFile = 0;
    for (const auto &e : zeltest::readJournal(root.path() + "/sim/journal/devices.jsonl"))
        inFile += e["event"] == "control";
    // The file holds every command from both cases: 51000 + 6000 = 57000.
    EXPECT_EQ(inFile, written);
}

}  // namespace
