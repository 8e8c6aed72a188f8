/*
 * Checks the logger through stdout and its log files. Each line is printed after a bracketed
 * date-time prefix, ends with a line end chosen from the format's own ending, and is cut to 255
 * characters. Only the error and warning levels are also written to log<n>.bin in the program's
 * log directory. That file rotates from log1.bin to log2.bin once it is past the rotate size.
 * ProgramLog resets the file number to 1 and sets the logger up the way each of the two programs
 * does before a file test writes.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "test_support.h"

using zeltest::CaptureStdout;
using zeltest::ScopedRoot;

namespace {

// Matches "[YYYY/MM/DD hh:mm:ss]: " only at the very start of the text.
const std::regex kPrefix(R"(^\[\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\]: )");

// Strips the time prefix of one printed line, failing the test when it is missing.
std::string body(const std::string &line) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(line, m, kPrefix)) << line;
    // Without a prefix the whole line comes back, so the caller's comparison fails too and shows
    // the line.
    return m.empty() ? line : line.substr(m.length(0));
}

// Puts the logger on the program's settings and directory, with a fresh file number.
struct ProgramLog {
    explicit ProgramLog(const ZelProgramSettings &s) : settings(s, 1) {
        // logNum is the logger's file number; resetting it makes each test start on log1.bin.
        logNum = 1;
        // The VEX2207 program initializes the logger with a directory; the other program only sets
        // up the logger's lock.
        if (std::string(s.programName) == "VEX2207")
            loggerInit("/mnt/cf_card/");
        else
            logLockInit();
    }
    std::string file(const ScopedRoot &root, int n) const {
        // For n = 2 this is the root, then the settings' log directory, then "log2.bin".
        return root.path() + settings.settings().logger->dir + "log" + std::to_string(n) + ".bin";
    }
    zeltest::ScaledSettings settings;
};

}  // namespace

TEST(Logger, LineEndFollowsTheFormatsOwnEnding) {
    struct Case {
        const char *fmt;
        const char *arg;
        const char *out;
    };
    // The cases trace the rule. A format ending in \n gets \r after it, and one ending in \r gets
    // \n. \r\n and \n\r stay as they are. Any other ending, the empty format included, gets \r\n.
    const Case cases[] = {
        {"abc", nullptr, "abc\r\n"},
        {"abc\n", nullptr, "abc\n\r"},
        {"abc\r\n", nullptr, "abc\r\n"},
        {"abc\n\r", nullptr, "abc\n\r"},
        {"abc\r", nullptr, "abc\r\n"},
        {"%s", "abc\n", "abc\n\r\n"},  // the argument's line feed is not the format's
        {"", nullptr, "\r\n"},
    };
    ScopedRoot root;
    for (const Case &c : cases) {
        // PrintToString escapes the control characters, so the trace shows which ending failed.
        SCOPED_TRACE(testing::PrintToString(std::string(c.fmt)));
        CaptureStdout out;
        if (c.arg)
            kx_printf(KX_LOG_DEBUG, c.fmt, c.arg);
        else
            kx_printf(KX_LOG_DEBUG, c.fmt, "");
        EXPECT_EQ(body(out.text()), c.out);
    }
}

// A fixed text logged as it stands: its own ending decides the line end, and a "%" in it is no conversion.
TEST(Logger, TextIsLoggedAsItStands) {
    const std::pair<const char *, const char *> cases[] = {
        {"100% done %s %d\n", "100% done %s %d\n\r"},
        {"no ending", "no ending\r\n"},
    };
    ScopedRoot root;
    for (const auto &[text, out] : cases) {
        SCOPED_TRACE(text);
        CaptureStdout captured;
        kx_printText(KX_LOG_DEBUG, text);
        EXPECT_EQ(body(captured.text()), out);
    }
}

TEST(Logger, LongLinesAreCutAt255Characters) {
    ScopedRoot root;
    CaptureStdout out;
    std::string longText(400, 'x');
    kx_printf(KX_LOG_INFO, "%s", longText.c_str());
    std::string printed = out.text();
    // The 255 includes the time prefix, and the cut line keeps no line end: it closes on the
    // text's own characters.
    EXPECT_EQ(printed.size(), 255u);
    EXPECT_EQ(printed.substr(printed.size() - 5), "xxxxx");
}

TEST(Logger, OnlyLevelsZeroAndOneReachTheFile) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        ScopedRoot root;
        root.makeDirs(s->logger->dir);
        ProgramLog log(*s);
        CaptureStdout out;
        kx_printf(KX_LOG_ERROR, "error %d\n", 0);
        kx_printf(KX_LOG_WARNIG, "warning %d", 1);
        // The quiet levels still print to stdout; only the file skips them.
        for (LOG_LEVEL l : {KX_LOG_DEBUG, KX_LOG_NOTICE, KX_LOG_INFO}) kx_printf(l, "quiet %d", static_cast<int>(l));
        std::string file = zeltest::readFile(log.file(root, 1));
        std::string printed = out.text();
        // The file holds exactly the start of stdout: the error and warning lines appear there
        // first, byte for byte the same.
        EXPECT_EQ(printed.find(file), 0u) << "the file holds the first two printed lines, as printed";
        EXPECT_NE(file.find("error 0\n\r"), std::string::npos);
        EXPECT_NE(file.find("warning 1\r\n"), std::string::npos);
        EXPECT_EQ(file.find("quiet"), std::string::npos);
        EXPECT_NE(printed.find("quiet 4"), std::string::npos);
    }
}

TEST(Logger, RotatesFromLog1ToLog2AndThenReplacesLog1) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        ScopedRoot root;
        root.makeDirs(s->logger->dir);
        ProgramLog log(*s);
        zeltest::writeFile(log.file(root, 1), "");
        // Resizing pads log1.bin one byte past the limit without writing a line, so the next write
        // rotates.
        std::filesystem::resize_file(log.file(root, 1), s->logger->rotateSize + 1);
        {
            CaptureStdout out;
            kx_printf(KX_LOG_WARNIG, "first");
            EXPECT_NE(out.text().find("reset log 2\n"), std::string::npos);
        }
        EXPECT_EQ(logNum, 2);
        // log1.bin is left as it was; only the file number moves to 2.
        EXPECT_EQ(std::filesystem::file_size(log.file(root, 1)), s->logger->rotateSize + 1);
        EXPECT_EQ(body(zeltest::readFile(log.file(root, 2))), "first\r\n");

        // log2.bin over the limit: it becomes log1.bin and a fresh log2.bin takes the line.
        std::filesystem::resize_file(log.file(root, 2), s->logger->rotateSize + 1);
        {
            CaptureStdout out;
            kx_printf(KX_LOG_ERROR, "second");
            EXPECT_NE(out.text().find("reset log 2\n"), std::string::npos);
        }
        EXPECT_EQ(std::filesystem::file_size(log.file(root, 1)), s->logger->rotateSize + 1);
        // The new log1.bin starts with "first", so it is the old log2.bin.
        EXPECT_EQ(body(zeltest::readFile(log.file(root, 1))).substr(0, 5), "first");
        EXPECT_EQ(body(zeltest::readFile(log.file(root, 2))), "second\r\n");

        // At the limit exactly, nothing rotates.
        std::filesystem::resize_file(log.file(root, 2), s->logger->rotateSize);
        CaptureStdout out;
        kx_printf(KX_LOG_ERROR, "third");
        EXPECT_EQ(out.text().find("reset log"), std::string::npos);
    }
}

TEST(Logger, MissingLogDirectoryLosesOnlyTheFileCopy) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        ScopedRoot root;  // no medium directory under it
        ProgramLog log(*s);
        CaptureStdout out;
        // Without the directory the call still returns 0 and prints the line; no file is created.
        EXPECT_EQ(kx_printf(KX_LOG_ERROR, "no medium"), 0);
        EXPECT_EQ(body(out.text()), "no medium\r\n");
        EXPECT_FALSE(zeltest::fileExists(log.file(root, 1)));
    }
}

TEST(Logger, NullArgumentsAreRefused) {
    EXPECT_EQ(loggerInit(nullptr), -1);
    EXPECT_EQ(printf2terminal(nullptr), -1);
    EXPECT_EQ(write2file(nullptr), -1);
}
