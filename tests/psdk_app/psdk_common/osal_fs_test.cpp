// File-system hooks on a temporary camera root: the SDK's paths are placed under it.
#include "psdk_common/osal_fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>

#include "test_support.h"

using zeltest::fileExists;

TEST(OsalFs, FileRoundTripDirectoryListingAndStat) {
    zeltest::ScopedRoot root;
    // SDK paths such as "/data" are created under the temporary root, as the fileExists check
    // below confirms.
    ASSERT_EQ(Osal_Mkdir("/data"), DJI_RC_SUCCESS);
    ASSERT_EQ(Osal_Mkdir("/data/sub"), DJI_RC_SUCCESS);
    T_DjiFileHandle f = nullptr;
    ASSERT_EQ(Osal_FileOpen("/data/log.bin", "w+", &f), DJI_RC_SUCCESS);
    const uint8_t bytes[5] = {1, 0, 2, 0, 3};
    uint32_t real = 0;
    EXPECT_EQ(Osal_FileWrite(f, bytes, 5, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, 5u);
    EXPECT_EQ(Osal_FileSync(f), DJI_RC_SUCCESS);
    // After seeking to offset 1 in the 5-byte file, an 8-byte read returns only the 4 bytes left:
    // 0, 2, 0, 3.
    EXPECT_EQ(Osal_FileSeek(f, 1), DJI_RC_SUCCESS);
    uint8_t back[8] = {};
    EXPECT_EQ(Osal_FileRead(f, back, 8, &real), DJI_RC_SUCCESS);
    EXPECT_EQ(real, 4u);
    EXPECT_EQ(memcmp(back, bytes + 1, 4), 0);
    EXPECT_EQ(Osal_FileClose(f), DJI_RC_SUCCESS);
    EXPECT_TRUE(fileExists(root.path() + "/data/log.bin"));

    T_DjiFileInfo info{};
    ASSERT_EQ(Osal_Stat("/data/log.bin", &info), DJI_RC_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat((root.path() + "/data/log.bin").c_str(), &st), 0);
    tm local{};
    localtime_r(&st.st_mtime, &local);
    EXPECT_EQ(info.size, 5u);
    // The year is stored as an offset from 1980. The other fields are compared with the file's
    // local modification time; seconds and hour are not compared.
    EXPECT_EQ(info.createTime.year + 1980, local.tm_year + 1900);
    EXPECT_EQ(info.createTime.month, local.tm_mon + 1);
    EXPECT_EQ(info.createTime.day, local.tm_mday);
    EXPECT_EQ(info.createTime.minute, local.tm_min);

    T_DjiDirHandle d = nullptr;
    ASSERT_EQ(Osal_DirOpen("/data", &d), DJI_RC_SUCCESS);
    std::set<std::string> files, dirs;
    // Entries are read until DirRead stops succeeding. Each path holds only the name, and "." and
    // ".." are listed as directories.
    for (T_DjiFileInfo e{}; Osal_DirRead(d, &e) == DJI_RC_SUCCESS;) (e.isDir ? dirs : files).insert(e.path);
    EXPECT_EQ(Osal_DirClose(d), DJI_RC_SUCCESS);
    EXPECT_EQ(files, std::set<std::string>{"log.bin"});
    EXPECT_EQ(dirs, (std::set<std::string>{".", "..", "sub"}));
}

// The table is walked in order, so "/full/" and "/full" both meet a directory that still holds
// "inner".
TEST(OsalFs, UnlinkReportsWhatItCouldNotRemove) {
    zeltest::ScopedRoot root;
    root.makeDirs("/empty");
    root.makeDirs("/full/inner");
    zeltest::writeFile(root.path() + "/file", "x");
    struct Case {
        const char *path;
        T_DjiReturnCode rc;
        bool goneAfter;
    };
    const Case cases[] = {
        {"/file", DJI_RC_SUCCESS, true},
        {"/missing", DJI_RC_SUCCESS, true},  // nothing to remove is no failure
        {"/empty/", DJI_RC_SUCCESS, true},   // a trailing slash removes a directory
        {"/full/", DJI_RC_SYSTEM_ERROR, false},
        {"/full", DJI_RC_SYSTEM_ERROR, false},  // a directory named without the slash
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Osal_Unlink(c.path), c.rc);
        // The check is on the real path under the root, so a success that left the entry in place
        // would still fail here.
        EXPECT_EQ(std::filesystem::exists(root.path() + c.path), !c.goneAfter);
    }
    EXPECT_EQ(Osal_Unlink(nullptr), DJI_RC_INVALID_PARAMETER);
}

// A path whose parent does not exist fails with a system error for open, opendir, stat, rename and
// mkdir alike. Null handles and paths are refused as invalid parameters.
TEST(OsalFs, FailuresAndNullArguments) {
    zeltest::ScopedRoot root;
    T_DjiFileHandle f = nullptr;
    T_DjiDirHandle d = nullptr;
    T_DjiFileInfo info{};
    uint32_t real = 0;
    uint8_t b = 0;
    EXPECT_EQ(Osal_FileOpen("/nodir/x", "r", &f), DJI_RC_SYSTEM_ERROR);
    EXPECT_EQ(Osal_FileOpen(nullptr, "r", &f), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_FileWrite(nullptr, &b, 1, &real), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_FileClose(nullptr), DJI_RC_INVALID_PARAMETER);
    EXPECT_EQ(Osal_DirOpen("/nodir", &d), DJI_RC_SYSTEM_ERROR);
    EXPECT_EQ(Osal_Stat("/nodir", &info), DJI_RC_SYSTEM_ERROR);
    EXPECT_EQ(Osal_Rename("/nodir", "/other"), DJI_RC_SYSTEM_ERROR);
    EXPECT_EQ(Osal_Mkdir("/nodir/deeper"), DJI_RC_SYSTEM_ERROR);
}
