/*
 * Tests how absolute paths are prefixed with the root held in ZEL_ROOT. zelPath returns a
 * std::string and zelRootPath writes into a caller's buffer, and both must give the same result
 * for each case. The cases cover no root, a root with a trailing slash, paths already under the
 * root, a sibling name that shares the root's text, relative paths and "/" as the root. The other
 * tests check that zelRootPath refuses a short buffer or a null pointer with -1, and that
 * zelSetRoot(nullptr) empties the variable instead of removing it.
 */
#include "util/zel_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

struct PathCase {
    const char *root;  // nullptr: ZEL_ROOT unset
    const char *in;
    const char *out;
};

// "/tmp/camera/x" begins with the text "/tmp/cam" but not with "/tmp/cam/", so it is outside the
// root and still gets the prefix. An unset root or a root of "/" leaves paths unchanged.
constexpr PathCase kPathCases[] = {
    {nullptr, "/opt/zel/config/config.db", "/opt/zel/config/config.db"},
    {"/tmp/cam", "/opt/zel/config/config.db", "/tmp/cam/opt/zel/config/config.db"},
    {"/tmp/cam/", "/mnt/udisk/", "/tmp/cam/mnt/udisk/"},
    {"/tmp/cam", "/tmp/cam/dev/ttyAMA1", "/tmp/cam/dev/ttyAMA1"},       // already rooted
    {"/tmp/cam", "/tmp/camera/x", "/tmp/cam/tmp/camera/x"},             // a sibling is not under the root
    {"/tmp/cam", "update/update/FileInfo.ini", "update/update/FileInfo.ini"},  // relative stays
    {"/", "/dev/gpio-tk820", "/dev/gpio-tk820"},
};

TEST(ZelPath, PrefixesAbsolutePathsWithTheRoot) {
    const char *saved = getenv("ZEL_ROOT");
    // Copied because a later setenv in the loop may invalidate the pointer that getenv returned.
    std::string keep = saved ? saved : "";
    for (const PathCase &c : kPathCases) {
        SCOPED_TRACE(c.in);
        if (c.root)
            setenv("ZEL_ROOT", c.root, 1);
        else
            unsetenv("ZEL_ROOT");
        EXPECT_EQ(zelPath(c.in), c.out);
        // 128 bytes holds the longest expected output, "/tmp/cam/opt/zel/config/config.db", which
        // is 33 characters plus the terminator.
        char buf[128];
        ASSERT_EQ(zelRootPath(buf, sizeof buf, c.in), 0);
        EXPECT_STREQ(buf, c.out);
    }
    if (saved)
        setenv("ZEL_ROOT", keep.c_str(), 1);
    else
        unsetenv("ZEL_ROOT");
}

TEST(ZelPath, RefusesTruncationAndNull) {
    setenv("ZEL_ROOT", "/tmp/cam", 1);
    char small[16];
    // The rooted path needs 34 bytes with its terminator, more than the 16 available, so the call
    // fails instead of writing a cut-off path.
    EXPECT_EQ(zelRootPath(small, sizeof small, "/opt/zel/config/config.db"), -1);
    EXPECT_EQ(zelRootPath(small, sizeof small, nullptr), -1);
    EXPECT_EQ(zelRootPath(nullptr, 10, "/x"), -1);
    unsetenv("ZEL_ROOT");
}

// A root set while threads run is taken away by emptying the variable, never by removing it, and
// an empty root is no root.
TEST(ZelPath, SettingNoRootLeavesTheVariableEmpty) {
    zelSetRoot("/tmp/cam");
    EXPECT_EQ(zelPath("/mnt/udisk/"), "/tmp/cam/mnt/udisk/");
    zelSetRoot(nullptr);
    ASSERT_NE(getenv("ZEL_ROOT"), nullptr);
    EXPECT_STREQ(getenv("ZEL_ROOT"), "");
    // An empty variable reads as no root at all, so paths pass through unchanged.
    EXPECT_EQ(zelRoot(), "");
    EXPECT_EQ(zelPath("/mnt/udisk/"), "/mnt/udisk/");
    unsetenv("ZEL_ROOT");
}
