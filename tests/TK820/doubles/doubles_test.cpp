// The doubles' answers and journal, through one of them: in-process answers before the answers file,
// the file before the default, and one whole JSON line per call under the root.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "doubles.h"
#include "Hisilicon/qz_sys.h"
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
        {"answers file", "{\"QZ_SYS_VPSSBindVO\": {\"result\": -3}}", false, -3},
        {"in process before the file", "{\"QZ_SYS_VPSSBindVO\": {\"result\": -3}}", true, 7},
        {"file that is no JSON", "{", false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A root of its own: the answers file is read once per root.
        ScopedRoot root;
        if (c.file) writeFile(root.makeDirs("/sim") + "/doubles.json", c.file);
        clearDoubles();
        if (c.inProcess) setDoubleAnswer("QZ_SYS_VPSSBindVO", 7);
        EXPECT_EQ(QZ_SYS_VPSSBindVO(1, 2, 3, 4), c.want);
        EXPECT_EQ(QZ_SYS_VPSSBindVO(1, 2, 3, 4), c.want);
        EXPECT_EQ(doubleCalls("QZ_SYS_VPSSBindVO").size(), 2u);
        EXPECT_TRUE(doubleCalls("vencStreamControl").empty());
        const std::string journal = readFile(root.path() + "/sim/journal/doubles.jsonl");
        const std::string first = journal.substr(0, journal.find('\n'));
        EXPECT_EQ(first.rfind("{\"function\":\"QZ_SYS_VPSSBindVO\",\"seq\":", 0), 0u) << journal;
        EXPECT_TRUE(first.ends_with(",\"args\":{\"grp\":1,\"chn\":2,\"layer\":3,\"voChn\":4}}")) << journal;
        EXPECT_EQ(std::count(journal.begin(), journal.end(), '\n'), 2) << journal;
    }
    clearDoubles();
}
