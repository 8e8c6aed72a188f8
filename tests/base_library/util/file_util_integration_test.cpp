// File counts and listings through the command-server stand-in running as its own process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command_server.h"
#include "test_support.h"
#include "util/file_util.h"
#include "util/zel_exec.h"

using zeltest::CaptureStdout;
using zeltest::CommandServer;
using zeltest::ScopedRoot;

namespace {

// The server starts in its own process under the scoped root before zelExecInit, so later commands
// in the test are answered by it; root is declared before server because server is built from
// root.path().
class FileUtilServer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.start());
        zelExecInit();
    }
    // Each control line sets how the server answers later commands, and the test stops unless the
    // server replies "ok".
    void script(const std::string &line) { ASSERT_EQ(server.control(line), "ok"); }

    ScopedRoot root;
    zeltest::ShortExecWaits waits{1500, 2000, 10000};
    CommandServer server{root.path()};
};

}  // namespace

TEST_F(FileUtilServer, FileCountIsTheNumberThePipelinePrints) {
    zeltest::writeFile(root.path() + "/mnt/udisk/IMG_SET_001/a.tif", "");
    zeltest::writeFile(root.path() + "/mnt/udisk/IMG_SET_001/b.tif", "");
    zeltest::writeFile(root.path() + "/mnt/udisk/IMG_SET_002/c.tif", "");
    zeltest::writeFile(root.path() + "/mnt/udisk/IMG_SET_002/c.jpg", "");
    // This count runs a real pipeline over the files just written: three of the four names contain
    // ".tif", so 3.
    std::string cmd = "ls -lR " + root.path() + "/mnt/udisk/ | grep '.tif' |wc -l";
    EXPECT_EQ(getFileCount(cmd.data()), 3);

    struct Case {
        std::string script;
        int result;
        bool popenError;
    };
    // The count is the number that starts the printed line: "17 files" gives 17 and "none" gives
    // 0; a failed, silent or empty answer gives -1 and prints "popen error!".
    const Case cases[] = {
        {R"(script {"prefix":"count","lines":["17 files"]})", 17, false},
        {R"(script {"prefix":"count","lines":["none"]})", 0, false},
        {"fail count", -1, true},
        {"silent count", -1, true},
        {R"(script {"prefix":"count","lines":[]})", -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        script(c.script);
        std::string text = "count";
        std::string out;
        int r;
        {
            CaptureStdout cap;
            r = getFileCount(text.data());
            out = cap.text();
        }
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(out.find("popen error!") != std::string::npos, c.popenError) << out;
    }
}

TEST_F(FileUtilServer, FuzzyListingCopiesUpToFileMaxLines) {
    char list[3][100];
    std::string cmd = "ls x";
    script(R"(script {"prefix":"ls","lines":["IMG_001.tif","IMG_002.tif","IMG_003.tif","IMG_004.tif"]})");
    // Four lines are offered but at most 3 are copied; the 'X' fill shows that each copied line is
    // terminated and carries no line end.
    memset(list, 'X', sizeof list);
    EXPECT_EQ(getFileFuzzy(cmd.data(), list, 3), 3);
    EXPECT_STREQ(list[0], "IMG_001.tif");
    EXPECT_STREQ(list[2], "IMG_003.tif");

    script("fail ls");
    std::string out;
    {
        CaptureStdout cap;
        EXPECT_EQ(getFileFuzzy(cmd.data(), list, 3), -1);
        out = cap.text();
    }
    EXPECT_NE(out.find("popen error!"), std::string::npos) << out;
}

// getFileListLast returns -1 whether or not the command answers; only the failing command prints
// the error.
TEST_F(FileUtilServer, LastFileListingAlwaysReturnsMinusOne) {
    std::string cmd = "ls y";
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered);
        script(answered ? R"(script {"prefix":"ls","lines":["IMG_009.tif"]})" : "fail ls");
        std::string out;
        {
            CaptureStdout cap;
            EXPECT_EQ(getFileListLast(cmd.data()), -1);
            out = cap.text();
        }
        EXPECT_EQ(out.find("popen error!") != std::string::npos, !answered) << out;
    }
}
