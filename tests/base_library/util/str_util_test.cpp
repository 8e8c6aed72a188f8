/*
 * Checks the string helpers against fixed tables: mapping a byte to one base-sixty digit,
 * splitting text in place under a slot limit, the digits-only check, leading-integer parsing, and
 * whitespace trimming.
 */
#include "util/str_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(StrUtil, SixtyRadixDigits) {
    // Values 0 to 59 map to 0-9, then A-Z, then a-x. Anything from 60 up, as 60 and 255 show, maps
    // back to '0'.
    const std::pair<int, char> cases[] = {{0, '0'},  {9, '9'},  {10, 'A'}, {35, 'Z'},
                                          {36, 'a'}, {59, 'x'}, {60, '0'}, {255, '0'}};
    for (auto [n, digit] : cases) EXPECT_EQ(toSixtyRadix(static_cast<uint8_t>(n)), digit) << n;
}

TEST(StrUtil, SplitKeepsAtMostMaxNumLessOnePieces) {
    struct Case {
        const char *text, *delims;
        int maxNum;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"a,b,,c", ",", 10, {"a", "b", "c"}},
        {"a,b;c", ",;", 10, {"a", "b", "c"}},
        {"a,b,c,d", ",", 3, {"a", "b"}},
        {",,,", ",", 10, {}},
        {"", ",", 10, {}},
        {"one", ",", 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string text = c.text;
        // Every slot is prefilled with the vector's own address as a sentinel, so any slot that
        // split writes at or beyond maxNum shows as changed.
        std::vector<char *> array(12, reinterpret_cast<char *>(&array));
        int n = split(array.data(), c.maxNum, text.data(), c.delims);
        // The return is one more than the piece count, and the slot after the last piece is set to
        // null. Empty pieces between delimiters are dropped, and with maxNum 3 only two pieces of
        // a,b,c,d are kept.
        EXPECT_EQ(n, static_cast<int>(c.pieces.size()) + 1);
        for (size_t i = 0; i < c.pieces.size(); ++i) EXPECT_STREQ(array[i], c.pieces[i].c_str());
        EXPECT_EQ(array[c.pieces.size()], nullptr);
        for (size_t i = static_cast<size_t>(c.maxNum); i < array.size(); ++i)
            EXPECT_EQ(array[i], reinterpret_cast<char *>(&array)) << "slot " << i << " beyond maxNum written";
    }
}

TEST(StrUtil, IntegersAndTrimming) {
    const std::pair<const char *, int> isIntCases[] = {{"123", 0}, {"0", 0}, {"12a", -1}, {"", -1}, {"-1", -1}, {" 1", -1}};
    for (auto [text, want] : isIntCases) {
        std::string s = text;
        EXPECT_EQ(isInt(s.data()), want) << text;
    }
    EXPECT_EQ(isInt(nullptr), -1);
    // str2int reads a leading integer, stopping at the first non-digit. It accepts a sign and a
    // leading blank, and gives 0 when no digits start the text. isInt, by contrast, refuses both
    // the sign and the blank.
    const std::pair<const char *, int> str2intCases[] = {{"42abc", 42}, {"-7", -7}, {"x", 0}, {" 12", 12}};
    for (auto [text, want] : str2intCases) {
        std::string s = text;
        EXPECT_EQ(str2int(s.data()), want) << text;
    }
    const std::pair<const char *, const char *> trimCases[] = {
        {"  a b \t\r\n", "a b"}, {"   ", ""}, {"x", "x"}, {"", ""}, {"\tlead", "lead"}, {"trail  ", "trail"}};
    for (auto [text, want] : trimCases) {
        std::string s = text;
        EXPECT_STREQ(trim(s.data()), want) << text;
    }
}
