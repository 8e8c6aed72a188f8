/*
 * Tests the storage manager's folder numbering and its capacity and device queries for both
 * programs. Medium points the global settings at one program with its mount directory under a
 * scoped root, clears any registered storage record, and blanks the shared current-folder state
 * under its lock; its destructor undoes all of this and removes the statfs hook. Capacity comes
 * from a statfs hook that reports fixed fragment counts, so the MiB arithmetic and the 500 MiB
 * write threshold can be checked exactly. One test leaves the hook unset and queries the real
 * filesystem.
 */
#include "storage/storage_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

using zeltest::CaptureStdout;
using zeltest::ScopedRoot;

namespace {

// One program's settings with its medium under a fresh root; no record registered, no folder current.
class Medium {
public:
    // Keeps the previously active settings so the destructor can restore them. With mounted false
    // the mount directory is never made, which the manager reports as a missing card.
    explicit Medium(const ZelProgramSettings &program, bool mounted = true) : previous_(&zelSettings()) {
        zelUseSettings(&program);
        initStorageManager(nullptr);
        forgetFolder();
        if (mounted) root.makeDirs(program.storage->mountPath);
    }
    // Resets the statfs hook first, so a later test that sets none gets the real statfs.
    ~Medium() {
        setStorageStatfsHook(nullptr);
        initStorageManager(nullptr);
        forgetFolder();
        zelUseSettings(previous_);
    }
    // mediaDir and mediaDirNum are the manager's shared current folder; an empty name and number 0
    // mean no folder is current.
    static void forgetFolder() {
        pthread_mutex_lock(&mediaDirLock);
        mediaDir[0] = '\0';
        mediaDirNum = 0;
        pthread_mutex_unlock(&mediaDirLock);
    }
    // Board path of a folder on the medium, and the same under the root.
    std::string board(const char *prefix, int n) const {
        char name[64];
        snprintf(name, sizeof name, "%s%s%03d", zelSettings().storage->mountPath, prefix, n);
        return name;
    }
    std::string onHost(const std::string &boardPath) const { return root.path() + boardPath; }
    void makeSet(int n) const { std::filesystem::create_directories(onHost(board("IMG_SET_", n))); }
    bool has(const std::string &boardPath) const { return std::filesystem::is_directory(onHost(boardPath)); }

    ScopedRoot root;

private:
    const ZelProgramSettings *previous_;
};

// Capacity the statfs seam reports: fragments of 4 KiB, with block size and available blocks set to
// other values so that a query reading the wrong fields shows.
uint64_t fakeTotalFragments = 0;
uint64_t fakeFreeFragments = 0;
// Capacity in MiB follows as fragments divided by 256: 61000*256+255 total fragments read as 61000
// MiB. Free space comes from f_bfree, not f_bavail, since the tests expect the full free count.
int fakeStatfs(const char *, struct statfs *buf) {
    *buf = {};
    buf->f_frsize = 4096;
    buf->f_bsize = 65536;
    buf->f_blocks = fakeTotalFragments;
    buf->f_bfree = fakeFreeFragments;
    buf->f_bavail = fakeFreeFragments / 2;
    return 0;
}
// Stands for a statfs call that fails.
int failingStatfs(const char *, struct statfs *) { return -1; }

// 1 MiB / 4096-byte fragments = 256 fragments per MiB.
constexpr uint64_t kFragmentsPerMiB = 256;

}  // namespace

// The number is the lowest one with no folder: {0,2} gives 1, {1,2} gives 0, an empty medium gives
// 0, and 0..4 gives 5. checkDirNum prints it as "access N".
TEST(StorageManagerFolders, FirstGapNumbersTheNextFolder) {
    struct Case {
        std::vector<int> present;
        int first;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4}, 5},
        {{0, 2}, 1},
        {{}, 0},
        {{1, 2}, 0},
    };
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(p->programName) + " first " + std::to_string(c.first));
            Medium m(*p);
            for (int n : c.present) m.makeSet(n);
            std::string out;
            int num;
            {
                CaptureStdout cap;
                num = checkDirNum();
                out = cap.text();
            }
            EXPECT_EQ(num, c.first);
            EXPECT_NE(out.find("access " + std::to_string(c.first) + "\n"), std::string::npos) << out;

            // creatPicDir makes the folder at the first gap and makes it current, so getPicDir
            // returns it and mediaDirNum equals the number.
            ASSERT_EQ(creatPicDir(), 0);
            EXPECT_TRUE(m.has(m.board("IMG_SET_", c.first)));
            char dir[MEDIA_DIR_MAX] = {};
            ASSERT_EQ(getPicDir(dir, nullptr), 0);
            EXPECT_EQ(std::string(dir), m.board("IMG_SET_", c.first));
            EXPECT_EQ(mediaDirNum, c.first);
            EXPECT_EQ(QZ_SDCARD_creatPicDir(), 0);
            EXPECT_TRUE(m.has(m.board("IMG_SET_", c.first + 1)));
        }
    }
}

TEST(StorageManagerFolders, AllNineHundredNinetyNineTakenLeavesNoFolder) {
    Medium m(vex2207Settings);
    for (int n = 0; n < 999; ++n) m.makeSet(n);
    CaptureStdout quiet;
    // With 000 to 998 all present no free number is left; 999 is never made.
    EXPECT_EQ(checkDirNum(), -1);
    // The fall-back number 000 exists already, so nothing new can be made.
    EXPECT_EQ(creatPicDir(), -1);
    char dir[MEDIA_DIR_MAX] = {};
    EXPECT_EQ(getPicDir(dir, nullptr), -1);
    EXPECT_FALSE(m.has(m.board("IMG_SET_", 999)));
}

TEST(StorageManagerFolders, MissingMediumMakesNothing) {
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        SCOPED_TRACE(p->programName);
        Medium m(*p, false);
        char dir[MEDIA_DIR_MAX] = {}, ref[MEDIA_DIR_MAX] = {};
        int results[3];
        std::string out;
        {
            CaptureStdout cap;
            results[0] = checkDirNum();
            results[1] = creatPicDir();
            results[2] = getPicDir(dir, ref);
            out = cap.text();
        }
        EXPECT_EQ(results[0], -1);
        EXPECT_EQ(results[1], -1);
        EXPECT_EQ(results[2], -1);
        EXPECT_NE(out.find("SD card not insert!"), std::string::npos) << out;
        // The manager must not create the missing mount directory.
        EXPECT_FALSE(std::filesystem::exists(m.onHost(p->storage->mountPath)));
    }
}

TEST(StorageManagerFolders, ReferenceFolderTakesTheCurrentNumber) {
    Medium m(tk820Settings);
    for (int n = 0; n < 7; ++n) m.makeSet(n);
    char dir[MEDIA_DIR_MAX] = {}, ref[MEDIA_DIR_MAX] = {};
    {
        CaptureStdout quiet;
        // With 0 to 6 present, the set takes 007 and the reference folder takes the same number
        // with the IMG_REF_ prefix.
        ASSERT_EQ(getPicDir(dir, ref), 0);
    }
    EXPECT_EQ(std::string(dir), "/mnt/udisk/IMG_SET_007");
    EXPECT_EQ(std::string(ref), "/mnt/udisk/IMG_REF_007");
    EXPECT_TRUE(m.has(ref));
    // Asked again, the same pair comes back and nothing new is made.
    {
        CaptureStdout quiet;
        // Once a current folder exists, a repeated call returns it unchanged.
        ASSERT_EQ(getPicDir(dir, ref), 0);
    }
    EXPECT_EQ(std::string(dir), "/mnt/udisk/IMG_SET_007");
    EXPECT_FALSE(m.has(m.board("IMG_SET_", 8)));
}

TEST(StorageManagerFolders, DeletedCurrentFolderIsReplacedByTheFirstFreeNumber) {
    Medium m(vex2207Settings);
    m.makeSet(0);
    m.makeSet(1);
    char dir[MEDIA_DIR_MAX] = {};
    CaptureStdout quiet;
    ASSERT_EQ(getPicDir(dir, nullptr), 0);
    ASSERT_EQ(std::string(dir), "/mnt/cf_card/IMG_SET_002");
    std::filesystem::remove(m.onHost("/mnt/cf_card/IMG_SET_002"));
    std::filesystem::remove(m.onHost("/mnt/cf_card/IMG_SET_000"));
    // The current 002 is gone, so the first free number is chosen again: 000, not 002 or 003.
    ASSERT_EQ(getPicDir(dir, nullptr), 0);
    EXPECT_EQ(std::string(dir), "/mnt/cf_card/IMG_SET_000");
    EXPECT_TRUE(m.has("/mnt/cf_card/IMG_SET_000"));
    EXPECT_FALSE(m.has("/mnt/cf_card/IMG_SET_002"));
}

TEST(StorageManagerFolders, RegisteredPathsTakePrecedenceOverTheSettings) {
    Medium m(tk820Settings);
    m.root.makeDirs("/mnt/other/");
    registerStorageInfo info{};
    snprintf(info.storageDevPath, sizeof info.storageDevPath, "/dev/sdb1");
    snprintf(info.storageMountPath, sizeof info.storageMountPath, "/mnt/other/");
    // The registered mount and device paths replace those in tk820Settings for both folders and
    // device status.
    initStorageManager(&info);
    char dir[MEDIA_DIR_MAX] = {};
    {
        CaptureStdout quiet;
        ASSERT_EQ(getPicDir(dir, nullptr), 0);
    }
    EXPECT_EQ(std::string(dir), "/mnt/other/IMG_SET_000");
    EXPECT_TRUE(m.has("/mnt/other/IMG_SET_000"));
    zeltest::writeFile(m.onHost("/dev/sdb1"), "");
    EXPECT_EQ(getStorageDeviceStatus(), 0);
    initStorageManager(nullptr);
}

TEST(StorageManagerStatus, WritingNeedsFiveHundredMebibytesFree) {
    struct Case {
        uint64_t freeMiB;
        int writeEnable;
    };
    // 499 MiB free gives writeEnable 0 and 500 MiB gives 1. The 255 extra fragments are cut off,
    // so 499*256+255 still reads as 499.
    const Case cases[] = {{499, 0}, {500, 1}, {0, 0}, {30000, 1}};
    Medium m(vex2207Settings);
    zeltest::writeFile(m.onHost("/dev/nvme0n1p1"), "");
    setStorageStatfsHook(fakeStatfs);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.freeMiB);
        fakeTotalFragments = 61000 * kFragmentsPerMiB + 255;  // a partial MiB is cut off
        fakeFreeFragments = c.freeMiB * kFragmentsPerMiB + 255;
        storageStatusInfo s{};
        EXPECT_EQ(getStorageStatusInfo(&s), 0);
        EXPECT_EQ(s.totalCapacity, 61000u);
        EXPECT_EQ(s.freeCapacity, c.freeMiB);
        EXPECT_EQ(s.storageHealth, 1);
        EXPECT_EQ(s.storageFormatEnable, 1);
        EXPECT_EQ(s.storageWriteEnable, c.writeEnable);

        // storageWriteEnable is preset to 7 to show that getStorageInfo leaves it untouched.
        storageStatusInfo t{};
        t.storageWriteEnable = 7;
        EXPECT_EQ(getStorageInfo(&t), 0);
        EXPECT_EQ(t.freeCapacity, c.freeMiB);
        EXPECT_EQ(t.totalCapacity, 61000u);
        EXPECT_EQ(t.storageWriteEnable, 7) << "the status monitor decides writing itself";
    }
}

TEST(StorageManagerStatus, DeviceStatesAndTheirResults) {
    enum class Node { Missing, Unwritable, Present };
    struct Case {
        Node node;
        bool statfsWorks;
        int result;
        int health, formatEnable, writeEnable;
        uint32_t freeMiB;
        int deviceStatus;
        const char *log;
    };
    // A missing node gives -1; an unwritable node gives -2 with health 2 and capacity still filled
    // in; a statfs failure gives -3 even when the node is unwritable. getStorageDeviceStatus
    // reports the node alone and ignores statfs.
    const Case cases[] = {
        {Node::Missing, true, -1, 0, 0, 0, 0, -1, "no sd card!"},
        {Node::Unwritable, true, -2, 2, 0, 0, 800, -2, "sd card write protect!"},
        {Node::Present, false, -3, 0, 0, 0, 0, 0, "error: get sdcard info fail!!! "},
        {Node::Unwritable, false, -3, 0, 0, 0, 0, -2, "error: get sdcard info fail!!! "},
        {Node::Present, true, 0, 1, 1, 1, 800, 0, nullptr},
    };
    for (const ZelProgramSettings *p : zeltest::bothPrograms()) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(p->programName) + " result " + std::to_string(c.result));
            Medium m(*p);
            const std::string dev = m.onHost(p->storage->devPath);
            // A directory stands for a node that refuses to open for writing, even to root.
            if (c.node == Node::Present) zeltest::writeFile(dev, "");
            if (c.node == Node::Unwritable) std::filesystem::create_directories(dev);
            fakeTotalFragments = 1000 * kFragmentsPerMiB;
            fakeFreeFragments = 800 * kFragmentsPerMiB;
            setStorageStatfsHook(c.statfsWorks ? fakeStatfs : failingStatfs);
            // Nonzero presets show that every checked field is overwritten on each path.
            storageStatusInfo s{1, 2, 3, 4, 5};
            int result;
            std::string out;
            {
                CaptureStdout cap;
                result = getStorageStatusInfo(&s);
                out = cap.text();
            }
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(s.storageHealth, c.health);
            EXPECT_EQ(s.storageFormatEnable, c.formatEnable);
            EXPECT_EQ(s.storageWriteEnable, c.writeEnable);
            EXPECT_EQ(s.freeCapacity, c.freeMiB);
            EXPECT_EQ(getStorageDeviceStatus(), c.deviceStatus);
            if (c.log != nullptr) {
                EXPECT_NE(out.find(c.log), std::string::npos) << out;
            }

            storageStatusInfo t{1, 2, 3, 4, 5};
            // getStorageInfo ignores the node: it fails with -1 only when statfs fails, and then
            // zeroes both capacities and writeEnable.
            EXPECT_EQ(getStorageInfo(&t), c.statfsWorks ? 0 : -1);
            if (!c.statfsWorks) {
                EXPECT_EQ(t.totalCapacity, 0u);
                EXPECT_EQ(t.freeCapacity, 0u);
                EXPECT_EQ(t.storageWriteEnable, 0);
            }
        }
    }
}

TEST(StorageManagerStatus, RealStatfsOfTheMountDirectory) {
    Medium m(tk820Settings);
    zeltest::writeFile(m.onHost("/dev/sda1"), "");
    storageStatusInfo s{};
    // No hook is set, so the real statfs of the root's mount directory is used; only range checks
    // are possible.
    ASSERT_EQ(getStorageStatusInfo(&s), 0);
    EXPECT_GT(s.totalCapacity, 0u);
    EXPECT_LE(s.freeCapacity, s.totalCapacity);
}
