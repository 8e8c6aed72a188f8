// File helpers: whole-file locks, copying, and counting or listing stored files through shell
// pipelines run by the command server.
#pragma once

#include <fcntl.h>

// Sets a whole-file lock of type (F_RDLCK, F_WRLCK or F_UNLCK) on fd, waiting for it, after printing
// who holds a conflicting one. 0, or -1 after "Lock failed:type=%d!\n".
int lock_set(int fd, struct flock *lock, int type);

// Copies srcFile to destFile (created or truncated, mode 0600) in 1024-byte steps. 0, or -1 after a
// line on standard error.
int copyFile(char *srcFile, char *destFile);
