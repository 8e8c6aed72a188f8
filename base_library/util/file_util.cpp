// File locks and copies, and the file counts and listings that come from the command server.
#include "util/file_util.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/zel_exec.h"

int lock_set(int fd, struct flock *lock, int type) {
    if (lock == nullptr) return -1;
    // Start 0 from SEEK_SET with length 0 covers the whole file, however far it grows.
    lock->l_whence = SEEK_SET;
    lock->l_start = 0;
    lock->l_len = 0;
    lock->l_type = static_cast<short>(type);
    lock->l_pid = -1;

    // The probe works on a copy because F_GETLK overwrites the structure with the conflicting
    // lock, or sets l_type to F_UNLCK when there is none.
    struct flock probe = *lock;
    // Purely informative: the lock is still requested below, whatever the probe found and even if
    // it failed.
    if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) {
        if (probe.l_type == F_RDLCK)
            printf("Read lock already set by %d!\n", probe.l_pid);
        else if (probe.l_type == F_WRLCK)
            printf("Write lock already set by %d!\n", probe.l_pid);
    }

    // F_SETLKW blocks until the lock is granted. A signal that interrupts the wait restarts it.
    while (fcntl(fd, F_SETLKW, lock) < 0) {
        if (errno == EINTR) continue;
        printf("Lock failed:type=%d!\n", type);
        return -1;
    }
    return 0;
}

int copyFile(char *srcFile, char *destFile) {
    if (srcFile == nullptr || destFile == nullptr) return -1;
    int in = open(srcFile, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fprintf(stderr, "Open source file %s failed:%s\n", srcFile, strerror(errno));
        return -1;
    }
    // Mode 0600 applies only when the file is created; an existing file keeps its mode and is
    // truncated.
    int out = open(destFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        fprintf(stderr, "Create dest file %s failed:%s\n", destFile, strerror(errno));
        close(in);
        return -1;
    }
    int ret = 0;
    char buf[1024];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        // A read of 0 bytes is end of file and ends the copy normally, so an empty source gives an
        // empty destination.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            fprintf(stderr, "Read source file %s failed:%s\n", srcFile, strerror(errno));
            ret = -1;
            break;
        }
        // A short write continues, so the copy is never cut silently.
        for (ssize_t off = 0; off < n && ret == 0;) {
            ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                fprintf(stderr, "Write dest file %s failed:%s\n", destFile, strerror(errno));
                ret = -1;
            } else {
                off += w;
            }
        }
        if (ret != 0) break;
    }
    // close is checked because a write error can first show up there. On any failure the
    // destination is left partly written.
    if (close(out) != 0 && ret == 0) {
        fprintf(stderr, "Write dest file %s failed:%s\n", destFile, strerror(errno));
        ret = -1;
    }
    close(in);
    return ret;
}

int getFileCount(char *chPath) {
    char ack[1][100] = {};
    // Exactly one line must come back. strtol gives 0 for a line that does not start with a
    // number.
    if (zelExec(chPath, 1, ack, 1, 1) != 1) {
        printf("popen error!\n");
        return -1;
    }
    return static_cast<int>(strtol(ack[0], nullptr, 10));
}

int getFileFuzzy(char *chPath, char (*fileList)[100], int fileMax) {
    if (fileList == nullptr || fileMax < 1) return -1;
    int n = zelExec(chPath, 1, fileList, fileMax, 0);
    // A listing that brings no lines also returns -1, the same as a failed exchange.
    if (n <= 0) {
        printf("popen error!\n");
        return -1;
    }
    return n;
}

int getFileListLast(char *chPath) {
    char ack[1][100] = {};
    // The line read into ack is discarded on return.
    if (zelExec(chPath, 1, ack, 1, 0) != 1) printf("popen error!\n");
    return -1;
}
