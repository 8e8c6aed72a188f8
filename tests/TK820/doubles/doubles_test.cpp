// The doubles' answers and journal, through one of them: in-process answers before the answers file,
// the file before the default, and one whole JSON line per call under the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "doubles.h"
#include "Hisilicon/qz_vo.h"
#include "test_support.h"

using namespace zeltest;

TEST(TestDoubles, AnswersAndJournal) {
    struct Case {
        const char *name;
        const char *file;  // sim/doubles.json, nullptr: none
        bool inProcess;    // setDoubleAnswer(7) too
        int want;
    };
    const Case cases[] = {
        {"default", nullptr, false, 0},
        {"answers file", "{\"startVpssRecvThread\": {\"result\": -3}}", false, -3},
        {"in process before the file", "{\"startVpssRecvThread\": {\"result\": -3}}", true, 7},
        {"file that is no JSON", "{", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A root of its own: the answers file is read once per root.
        ScopedRoot root;
        if (c.file) writeFile(root.makeDirs("/sim") + "/doubles.json", c.file);
        clearDoubles();
        if (c.inProcess) setDoubleAnswer("startVpssRecvThread", 7);
        EXPECT_EQ(startVpssRecvThread(), c.want);
        EXPECT_EQ(startVpssRecvThread(), c.want);
        EXPECT_EQ(doubleCalls("startVpssRecvThread").size(), 2u);
        EXPECT_TRUE(doubleCalls("voControl").empty());
        const std::string journal = readFile(root.path() + "/sim/journal/doubles.jsonl");
        const std::string first = journal.substr(0, journal.find('\n'));
        EXPECT_EQ(first.rfind("{\"function\":\"startVpssRecvThread\",\"seq\":", 0), 0u) << journal;
        EXPECT_TRUE(first.ends_with(",\"args\":{}}")) << journal;
        EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
    }
    clearDoubles();
}
