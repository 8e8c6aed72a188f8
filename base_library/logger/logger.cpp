// Logger: one formatted line per call, printed whole; levels 0 and 1 appended to a rotating pair of
// files that are opened and closed for every line, so a pulled medium loses at most that line.
#include "logger/logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/program_settings.h"
#include "util/zel_path.h"

int logNum = 1;

namespace {

constexpr size_t kLineMax = 256;  // 255 characters and the terminator

pthread_mutex_t timeLock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t writeLock = PTHREAD_MUTEX_INITIALIZER;
const char *logPathVex = nullptr;  // set by loggerInit; TK820 uses its settings' fixed directory

struct Guard {
    explicit Guard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
    ~Guard() { pthread_mutex_unlock(&m_); }
    pthread_mutex_t &m_;
};

// The ending the format gets: only the format's own last characters count, never its arguments.
const char *lineEndSuffix(const char *fmt) {
    size_t n = strlen(fmt);
    char last = n > 0 ? fmt[n - 1] : '\0';
    char before = n > 1 ? fmt[n - 2] : '\0';
    if (last == '\n') return before == '\r' ? "" : "\r";
    if (last == '\r') return before == '\n' ? "" : "\n";
    return "\r\n";
}

int logFileName(char *out, size_t size, int num) {
    char board[256];
    int n = logPathVex != nullptr
                ? snprintf(board, sizeof board, "%s/log%d.bin", logPathVex, num)
                : snprintf(board, sizeof board, "%slog%d.bin", zelSettings().logger->dir, num);
    if (n < 0 || static_cast<size_t>(n) >= sizeof board) return -1;
    return zelRootPath(out, size, board);
}

int openLog(int num) {
    char path[512];
    if (logFileName(path, sizeof path, num) != 0) return -1;
    return open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void writeAll(int fd, const char *s, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, s, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        len -= static_cast<size_t>(w);
    }
}

}  // namespace

int loggerInit(const char *logPath) {
    if (logPath == nullptr) return -1;
    Guard g(writeLock);
    logPathVex = logPath;
    return 0;
}

void logLockInit() {
    Guard g(writeLock);
    logPathVex = nullptr;
}

int printf2terminal(const char *_str) {
    if (_str == nullptr) return -1;
    fputs(_str, stdout);
    fflush(stdout);
    return 0;
}

int write2file(const char *_str) {
    if (_str == nullptr) return -1;
    Guard g(writeLock);
    int fd = openLog(logNum);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > zelSettings().logger->rotateSize) {
        close(fd);
        if (logNum == 2) {
            char from[512], to[512];
            if (logFileName(from, sizeof from, 2) == 0 && logFileName(to, sizeof to, 1) == 0) rename(from, to);
        }
        logNum = 2;
        printf("reset log %d\n", logNum);
        fflush(stdout);
        fd = openLog(logNum);
        if (fd < 0) return -1;
    }
    writeAll(fd, _str, strlen(_str));
    close(fd);
    return 0;
}

namespace {

// One log line: the time stamp, what body writes behind it (returning the characters it meant to
// write, as snprintf does), and the ending fmt asks for. Printed, and filed for the two most serious
// levels.
template <typename Body>
int logLine(LOG_LEVEL level, const char *fmt, Body body) {
    struct tm tmv{};
    {
        Guard g(timeLock);
        time_t now = time(nullptr);
        localtime_r(&now, &tmv);
    }
    char line[kLineMax];
    int n = snprintf(line, sizeof line, "[%04d/%02d/%02d %02d:%02d:%02d]: ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                     tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    size_t used = n > 0 ? static_cast<size_t>(n) : 0;
    const int m = body(line + used, sizeof line - used);
    if (m > 0) used += static_cast<size_t>(m);
    if (used < sizeof line - 1) {
        // The ending goes behind the formatted text and is cut with it, exactly as if the format had
        // carried it.
        snprintf(line + used, sizeof line - used, "%s", lineEndSuffix(fmt));
    }
    printf2terminal(line);
    if (level == KX_LOG_ERROR || level == KX_LOG_WARNIG) write2file(line);
    return 0;
}

}  // namespace

int kx_printf(LOG_LEVEL _logLevel, const char *pszfmt, ...) {
    if (pszfmt == nullptr) return 0;
    va_list ap;
    va_start(ap, pszfmt);
    logLine(_logLevel, pszfmt, [&](char *at, size_t room) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        return vsnprintf(at, room, pszfmt, ap);
#pragma GCC diagnostic pop
    });
    va_end(ap);
    return 0;
}

int kx_printText(LOG_LEVEL level, const char *text) {
    if (text == nullptr) return 0;
    return logLine(level, text, [&](char *at, size_t room) { return snprintf(at, room, "%s", text); });
}
