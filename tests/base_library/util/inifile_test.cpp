/*
 * Tests the INI reader and writer on a text built to hit their edge cases. It covers prefix
 * matching of sections and keys, the size limit of the value buffer, the positions parse_file
 * reports and the load limit. It also checks that write_profile_string replaces a file as a whole
 * or leaves it untouched. The read functions take the text itself, while loading and writing go
 * through files in a TempDir.
 */
#include "util/inifile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using zeltest::TempDir;

namespace {

// Two sections whose headers are prefixes of each other, a comment, keys that are prefixes of other
// keys, CR/LF lines, a repeated section and a last line without its line end.
constexpr const char kText[] =
    "; calibration file\n"
    "[Cal]\n"
    "Gain=1\n"
    "[Calibration]\n"
    "Gain=2\n"
    "Offset=7\n"
    "[Bands]\r\n"
    ";Hidden=9\r\n"
    "Band10=100\r\n"
    "Band1=1\r\n"
    "Spaced = 42\r\n"
    "Name=abcde\r\n"
    "Hex=1f\r\n"
    "Ratio=2.5\r\n"
    "Empty=\r\n"
    "[Bands]\n"
    "Late=8\n"
    "[Tail]\n"
    "Last=end";


}  // namespace

// A header matches when it begins the requested section, and a key matches when it begins with the
// requested key, so "Band1" finds "Band10"; the first match in the text wins. A key missing from
// the first matching section is looked for under the next matching header. The value is taken raw
// after "=", keeping its leading space, and is cut to size - 1 characters plus a terminator.
TEST(IniFile, ReadProfileStringFollowsThePrefixRules) {
    struct Case {
        const char *section, *key;
        int size;
        const char *def;
        int result;
        const char *value;
    };
    const Case cases[] = {
        {"Calibration", "Gain", 16, nullptr, 1, "1"},     // header "Cal" begins the request and comes first
        {"Calibration", "Offset", 16, nullptr, 1, "7"},   // not in "Cal": the next matching header is searched
        {"Cal", "Offset", 16, nullptr, 0, "keep"},        // "Calibration" is not a beginning of "Cal"
        {"Bands", "Band1", 16, nullptr, 1, "100"},        // Band10 stands first and begins with Band1
        {"Bands", "Band10", 16, nullptr, 1, "100"},
        {"Bands", "Hidden", 16, nullptr, 0, "keep"},      // only in a comment line
        {"Bands", "Spaced", 16, nullptr, 1, " 42"},       // spaces round "=": the value keeps its space
        {"Bands", "Name", 4, nullptr, 1, "abc"},          // cut to size - 1
        {"Bands", "Name", 6, nullptr, 1, "abcde"},
        {"Bands", "Empty", 16, "dflt", 1, ""},
        {"Bands", "Late", 16, nullptr, 1, "8"},           // the repeated section
        {"Tail", "Last", 16, nullptr, 1, "end"},          // last line without its line end
        {"Ban", "Band1", 16, nullptr, 0, "keep"},         // "Bands" is longer than the request
        {"Missing", "Gain", 16, "dflt", 0, "dflt"},
        {"Missing", "Gain", 3, "dflt", 0, "df"},          // a default is cut and terminated as well
        {"Bands", "Nope", 16, nullptr, 0, "keep"},        // no default: the value stays as it was
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key + " size " + std::to_string(c.size));
        // The buffer holds "keep" followed by 'X' bytes, which shows both an untouched result and
        // any byte written at or past size.
        char value[16];
        memset(value, 'X', sizeof value);
        memcpy(value, "keep", 5);
        EXPECT_EQ(read_profile_string(c.section, c.key, value, c.size, c.def, kText), c.result);
        EXPECT_STREQ(value, c.value);
        for (size_t i = std::max<size_t>(static_cast<size_t>(c.size), 5); i < sizeof value; ++i)
            EXPECT_EQ(value[i], 'X') << "byte " << i << " written beyond size";
    }
}

// " 42" gives 42, so leading spaces are skipped; "abcde" has no digits and gives 0, not the
// default, and only a missing key gives the default.
TEST(IniFile, NumbersComeFromTheValueText) {
    EXPECT_EQ(read_profile_int("Bands", "Spaced", -1, kText), 42);
    EXPECT_EQ(read_profile_int("Bands", "Name", -1, kText), 0);  // no leading digits
    EXPECT_EQ(read_profile_int("Bands", "Nope", -5, kText), -5);
    EXPECT_EQ(read_profile_hex("Bands", "Hex", 0, kText), 0x1f);
    EXPECT_EQ(read_profile_hex("Bands", "Nope", 3, kText), 3);
    EXPECT_DOUBLE_EQ(read_profile_double("Bands", "Ratio", 0, kText), 2.5);
    EXPECT_DOUBLE_EQ(read_profile_double("Bands", "Nope", 3, kText), 3.0);
}

// In this text "[B]" starts at 8, the key at 13 and ends at the "=" at 14; the value runs from 15
// to 17 without its CR, and the section ends at 19, the "[" of [C]. A missing key still reports
// the section with key_s -1, and a missing section gives sec_s -1.
TEST(IniFile, ParseFileReportsWhereTheKeyStands) {
    const char text[] = "[A]\nx=1\n[B]\r\nk=vv\r\n[C]\n";
    int sec_s, sec_e, key_s, key_e, value_s, value_e;
    ASSERT_EQ(parse_file("B", "k", text, &sec_s, &sec_e, &key_s, &key_e, &value_s, &value_e), 1);
    EXPECT_EQ(sec_s, 8);
    EXPECT_EQ(sec_e, 19);  // the "[" of section C
    EXPECT_EQ(key_s, 13);
    EXPECT_EQ(key_e, 14);
    EXPECT_EQ(std::string(text + value_s, static_cast<size_t>(value_e - value_s)), "vv");
    ASSERT_EQ(parse_file("B", "zz", text, &sec_s, &sec_e, &key_s, &key_e, &value_s, &value_e), 0);
    EXPECT_EQ(sec_s, 8);
    EXPECT_EQ(key_s, -1);
    ASSERT_EQ(parse_file("D", "zz", text, &sec_s, &sec_e, &key_s, &key_e, &value_s, &value_e), 0);
    EXPECT_EQ(sec_s, -1);
}

// 9215 characters load with result 1, while 9216 or more give -1 and size 0. Loading stops at a
// 0xFF byte, here after 10 bytes, and a missing file gives 0. size starts at 77, so every call
// must set it, and the descriptor count shows each call closes what it opened.
TEST(IniFile, LoadRefusesFilesOf9216CharactersAndAlwaysCloses) {
    TempDir dir;
    std::string withFF(100, 'a');
    withFF[10] = static_cast<char>(0xFF);
    withFF += std::string(9300, 'b');
    struct Case {
        const char *name;
        std::string content;
        bool create;
        int result, size;
    };
    const Case cases[] = {
        {"empty", "", true, 1, 0},
        {"9215", std::string(9215, 'x'), true, 1, 9215},
        {"9216", std::string(9216, 'x'), true, -1, 0},
        {"20000", std::string(20000, 'x'), true, -1, 0},
        {"stops at 0xFF", withFF, true, 1, 10},
        {"missing", "", false, 0, 0},
    };
    const int fdsBefore = zeltest::openFdCount();
    std::vector<char> buf(INI_FILE_MAX_SIZE);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.create) zeltest::writeFile(path, c.content);
        int size = 77;
        EXPECT_EQ(load_ini_file(path.c_str(), buf.data(), &size), c.result);
        EXPECT_EQ(size, c.size);
        if (c.result == 1) {
            EXPECT_EQ(std::string(buf.data()), c.content.substr(0, static_cast<size_t>(c.size)));
        }
    }
    EXPECT_EQ(zeltest::openFdCount(), fdsBefore);
}

TEST(IniFile, WriteProfileStringSetsTheKeyAndKeepsTheRest) {
    TempDir dir;
    struct Case {
        const char *name;
        const char *before;  // NULL: no file
        const char *section, *key, *value;
        const char *after;
    };
    // A missing or empty file gets the section and key; a new section is appended after a blank
    // line. A new key goes straight after its header and ends in "\n" even in a CR/LF file. An
    // existing key has only its value replaced, in the matching section, which is the later [S]
    // because [T] does not begin "S".
    const Case cases[] = {
        {"no file", nullptr, "S", "k", "v", "[S]\nk=v\n"},
        {"empty file", "", "S", "k", "v", "[S]\nk=v\n"},
        {"new section", "a=1\n", "S", "k", "v", "a=1\n\n[S]\nk=v\n"},
        {"new key", "[S]\nx=1\n[T]\ny=2\n", "S", "k", "v", "[S]\nk=v\nx=1\n[T]\ny=2\n"},
        {"new key, CR/LF", "[S]\r\nx=1\r\n", "S", "k", "v", "[S]\r\nk=v\nx=1\r\n"},
        {"header at the end", "[S]", "S", "k", "v", "[S]\nk=v\n"},
        {"replaced", "[S]\nk=old\nz=1\n", "S", "k", "new", "[S]\nk=new\nz=1\n"},
        {"replaced in a later section", "[T]\nk=1\n[S]\nk=2\n", "S", "k", "3", "[T]\nk=1\n[S]\nk=3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.before != nullptr) zeltest::writeFile(path, c.before);
        ASSERT_EQ(write_profile_string(c.section, c.key, c.value, path.c_str()), 1);
        EXPECT_EQ(zeltest::readFile(path), c.after);

        // Each written file is loaded and read back, so the writer's output must satisfy the
        // reader's rules.
        std::vector<char> buf(INI_FILE_MAX_SIZE);
        int size = 0;
        ASSERT_EQ(load_ini_file(path.c_str(), buf.data(), &size), 1);
        char value[32] = {};
        EXPECT_EQ(read_profile_string(c.section, c.key, value, sizeof value, nullptr, buf.data()), 1);
        EXPECT_STREQ(value, c.value);
    }
}

// Each refusal returns 0 and leaves the file byte for byte as it was: a text too long to load, a
// text whose 0xFF byte cuts the loaded copy so that writing it back would drop [T], and a
// directory.
TEST(IniFile, WriteRefusesWhatItCannotReadWholeOrWrite) {
    TempDir dir;
    struct Case {
        const char *name;
        std::string content;  // empty: made as a directory
    };
    const Case cases[] = {
        {"too large to load", "[S]\nk=1\n" + std::string(9300, ';')},
        {"a byte 0xFF ends the loaded text", std::string("[S]\nk=1\n;\xFF\n[T]\nkeep=me\n")},
        {"not a plain file", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        if (c.content.empty())
            std::filesystem::create_directory(path);
        else
            zeltest::writeFile(path, c.content);
        EXPECT_EQ(write_profile_string("S", "k", "2", path.c_str()), 0);
        if (!c.content.empty()) {
            EXPECT_EQ(zeltest::readFile(path), c.content) << "left as it was";
        }
    }
    // A path in a missing directory also gives 0; a count of 3 entries shows no temporary file
    // remains.
    const std::string nowhere = dir / "no/such/dir.ini";
    EXPECT_EQ(write_profile_string("S", "k", "2", nowhere.c_str()), 0);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3) << "no file left behind";
}

// The new text replaces the file at once: a reader that opened the old file keeps reading it whole,
// and the file keeps its permission bits and the link that names it.
TEST(IniFile, WriteReplacesTheFileAtOnce) {
    TempDir dir;
    const std::string path = dir / "cal.ini";
    zeltest::writeFile(path, "[S]\nk=old\n");
    chmod(path.c_str(), 0640);
    const std::string link = dir / "link.ini";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    FILE *reader = fopen(path.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(write_profile_string("S", "k", "new", link.c_str()), 1);
    char seen[32] = {};
    EXPECT_EQ(fread(seen, 1, sizeof seen - 1, reader), 10u);
    fclose(reader);
    EXPECT_STREQ(seen, "[S]\nk=old\n");
    EXPECT_EQ(zeltest::readFile(path), "[S]\nk=new\n");
    struct stat st{};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2) << "no file left behind";
}

// Random texts of the INI punctuation: the reader stays inside the text and inside the value buffer.
TEST(IniFile, ArbitraryTextNeverEscapesTheBuffers) {
    // The fixed seed draws the same texts on every run.
    std::mt19937 rng(5);
    const char alphabet[] = "[]=;\n\r abk";
    for (int round = 0; round < 3000; ++round) {
        std::string text(rng() % 120, ' ');
        for (char &ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
        char value[16];
        memset(value, 'X', sizeof value);
        // Size 8 with a 12-character default means every outcome, found value or default, must be
        // cut to at most 7 characters, leaving bytes 8 to 15 untouched.
        int r = read_profile_string("ab", "k", value, 8, "default-text", text.c_str());
        ASSERT_TRUE(r == 0 || r == 1);
        ASSERT_LT(strlen(value), 8u) << text;
        for (size_t i = 8; i < sizeof value; ++i) ASSERT_EQ(value[i], 'X') << text;
    }
}
