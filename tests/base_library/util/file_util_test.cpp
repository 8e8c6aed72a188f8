/*
 * Tests copyFile and lock_set together with the messages they print. Copying is checked for
 * content, truncation and the mode of a new file, and lock_set is run against a write lock held by
 * a forked child. Messages are read back through captures that redirect standard error or output
 * to a file for their scope.
 */
#include "util/file_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "test_support.h"

using zeltest::TempDir;

namespace {

// Captures standard error for the scope.
struct CaptureStderr {
    // Buffered text is flushed before descriptor 2 is swapped, so it reaches the old target; saved
    // lets the destructor restore it. The FILE can be closed at once because descriptor 2 keeps
    // the file open, and dir is declared before file, so it exists when file is built from it.
    CaptureStderr() : file(dir / "stderr") {
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        FILE *f = fopen(file.c_str(), "w");
        dup2(fileno(f), STDERR_FILENO);
        fclose(f);
    }
    ~CaptureStderr() {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
    std::string text() {
        fflush(stderr);
        return zeltest::readFile(file);
    }
    TempDir dir;
    std::string file;
    int saved;
};

}  // namespace

// The bytes i * 31 include zero bytes, so a copy that stopped at a zero would fail the comparison.
TEST(FileUtil, CopyFileCopiesEveryByteIntoAPrivateFile) {
    TempDir dir;
    std::string content(2500, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
    std::string src = dir / "src.bin", dst = dir / "dst.bin";
    zeltest::writeFile(src, content);
    zeltest::writeFile(dst, std::string(5000, 'z'));  // a longer old file is truncated
    ASSERT_EQ(copyFile(src.data(), dst.data()), 0);
    EXPECT_EQ(zeltest::readFile(dst), content);

    std::string fresh = dir / "fresh.bin";
    // With umask 0 the new file's mode is exactly what copyFile requests, 0600.
    mode_t old = umask(0);
    EXPECT_EQ(copyFile(src.data(), fresh.data()), 0);
    umask(old);
    struct stat st{};
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each failure is printed with the path and the system error text.
TEST(FileUtil, CopyFileReportsWhatFailed) {
    TempDir dir;
    std::string src = dir / "src", missing = dir / "missing", badDst = dir / "no/dir/dst";
    zeltest::writeFile(src, "abc");
    std::string err;
    {
        CaptureStderr cap;
        EXPECT_EQ(copyFile(missing.data(), badDst.data()), -1);
        EXPECT_EQ(copyFile(src.data(), badDst.data()), -1);
        err = cap.text();
    }
    EXPECT_NE(err.find("Open source file " + missing + " failed:No such file or directory\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Create dest file " + badDst + " failed:No such file or directory\n"), std::string::npos) << err;
}

// Another process holds a write lock: lock_set names it, waits, and takes the lock once it is let go.
TEST(FileUtil, LockSetWaitsForTheHolderAndNamesIt) {
    TempDir dir;
    std::string path = dir / "locked";
    zeltest::writeFile(path, "x");
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    // Flushing before fork keeps buffered output from being written by both processes.
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child takes the write lock, reports through held whether it got it, then blocks on
    // release; its exit drops the lock.
    if (child == 0) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock lk{};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        char c = fcntl(fd, F_SETLK, &lk) == 0 ? 'y' : 'n';
        (void)!write(held[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(held[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    int fd = open(path.c_str(), O_RDWR);
    std::string out;
    int ret = 99;
    {
        zeltest::CaptureStdout cap;
        // lock_set runs on a thread because it blocks while the child holds the lock; the child is
        // released only after the message appears, and lock_set then returns 0 having printed the
        // holder's pid once.
        std::thread locker([&] {
            struct flock lk{};
            ret = lock_set(fd, &lk, F_RDLCK);
        });
        EXPECT_TRUE(zeltest::waitFor([&] { return cap.text().find("lock already set") != std::string::npos; }));
        (void)!write(release[1], "g", 1);
        locker.join();
        out = cap.text();
    }
    waitpid(child, nullptr, 0);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(out, "Write lock already set by " + std::to_string(child) + "!\n");
    close(fd);
    for (int p : {held[0], held[1], release[0], release[1]}) close(p);
}

TEST(FileUtil, LockSetFailureIsPrinted) {
    std::string out;
    int ret;
    {
        zeltest::CaptureStdout cap;
        struct flock lk{};
        // A descriptor of -1 fails at once, and the message gives the lock type as its number.
        ret = lock_set(-1, &lk, F_WRLCK);
        out = cap.text();
    }
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(out, "Lock failed:type=" + std::to_string(F_WRLCK) + "!\n");
}
