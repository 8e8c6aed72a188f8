// The media stand-ins' shared line journal: entries numbered in order, the file holding every entry
// as the window shows it, a bounded window, and a file that a reset closes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "standin_journal.h"
#include "test_support.h"

namespace {

zelstandin::LineJournal &testJournal() {
    static zelstandin::LineJournal j;
    return j;
}
using Entry = zelstandin::JournalLine<testJournal>;

std::vector<std::string> fileLines(const std::string &path) {
    std::vector<std::string> out;
    std::istringstream in(zeltest::readFile(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(StandinJournal, EntriesReachTheFileAndTheWindowWholeAndInOrder) {
    zeltest::TempDir root;
    zelstandin::LineJournal &j = testJournal();
    j.reset();
    j.openFile(root.path(), "test");
    Entry("call").str("op", "VENC_\"Start\"").num("chn", -1).unum("len", 18446744073709551615ull).commit();
    Entry("fail").hex("code", 0xA0088003u).commit();

    const std::vector<std::string> window = j.lines();
    ASSERT_EQ(window.size(), 2u);
    EXPECT_EQ(fileLines(root.path() + "/sim/journal/test.jsonl"), window);
    EXPECT_EQ(window[0].rfind("{\"event\":\"call\",\"seq\":", 0), 0u) << window[0];
    EXPECT_NE(window[0].find(",\"op\":\"VENC_\\\"Start\\\"\",\"chn\":-1,\"len\":18446744073709551615}"),
              std::string::npos)
        << window[0];
    EXPECT_NE(window[1].find(",\"code\":\"0xA0088003\"}"), std::string::npos) << window[1];
    // Sequence numbers count up by one; time and thread stand before the fields.
    const auto seqOf = [](const std::string &line) {
        return std::stoll(line.substr(line.find("\"seq\":") + 6));
    };
    EXPECT_EQ(seqOf(window[1]), seqOf(window[0]) + 1);
    for (const std::string &line : window)
        EXPECT_LT(line.find("\"t_us\":"), line.find("\"thread\":")) << line;

    // Clearing empties the window only; after a reset new entries no longer reach the file.
    j.clear();
    EXPECT_TRUE(j.lines().empty());
    Entry("mark").commit();
    EXPECT_EQ(fileLines(root.path() + "/sim/journal/test.jsonl").size(), 3u);
    j.reset();
    Entry("after").commit();
    EXPECT_EQ(fileLines(root.path() + "/sim/journal/test.jsonl").size(), 3u);
    EXPECT_EQ(j.lines().size(), 1u);
}

TEST(StandinJournal, WindowKeepsTheNewestEntries) {
    zelstandin::LineJournal &j = testJournal();
    j.reset();
    constexpr int kEntries = 20500;
    for (int i = 0; i < kEntries; ++i) Entry("e").num("i", i).commit();
    const std::vector<std::string> window = j.lines();
    ASSERT_EQ(window.size(), 20000u);
    EXPECT_NE(window.front().find(",\"i\":500}"), std::string::npos) << window.front();
    EXPECT_NE(window.back().find(",\"i\":20499}"), std::string::npos) << window.back();
}

}  // namespace
