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

// The commands below run as shell lines in the command server: hand them only fixed text built by the
// program (paths of its own and fixed patterns), never text that came from outside.

// Runs the pipeline chPath, which prints one number (tryHard 1). The decimal number at the start of
// its output line, or -1 after "popen error!" when no line came back.
int getFileCount(char *chPath);

// Runs chPath (tryHard 0) and copies up to fileMax output lines into fileList. Their number, or -1
// after "popen error!" when the exchange failed or brought no line.
int getFileFuzzy(char *chPath, char (*fileList)[100], int fileMax);

// Runs chPath for one output line; "popen error!" when none came back. Always -1: the line is not
// handed to the caller.
int getFileListLast(char *chPath);
