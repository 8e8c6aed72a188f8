// Logger: kx_printf stamps each line with the local time, normalises its line end, prints it, and
// appends the two most serious levels to log1.bin/log2.bin on the storage medium.
#pragma once

#include <cstdint>

// The program's log files: the directory of log1.bin/log2.bin (the fixed one of logLockInit) and the
// size above which a file is rotated.
struct LoggerDef {
    const char *dir;
    uint32_t rotateSize;
};

enum LOG_LEVEL {
    KX_LOG_ERROR = 0,
    KX_LOG_WARNIG = 1,
    KX_LOG_DEBUG = 2,
    KX_LOG_NOTICE = 3,
    KX_LOG_INFO = 4,
};

// Number of the current log file (1 or 2); 1 at start, 2 from the first rotation on.
extern int logNum;

// Logs one line: prefix, the format's arguments (cut at 255 characters) and a CR/LF ending chosen
// from the format's own last characters. Levels 0 and 1 also go to the log file. Always 0.
int kx_printf(LOG_LEVEL _logLevel, const char *pszfmt, ...) __attribute__((format(printf, 2, 3)));

// Logs one of the program's fixed texts as kx_printf would log it as a format, but without reading
// conversions in it: the line end still comes from the text's own last characters. Always 0.
int kx_printText(LOG_LEVEL level, const char *text);

// VEX2207: remembers the log directory (the caller's string, which must live for the whole run).
// -1 for NULL, else 0.
int loggerInit(const char *logPath);

// TK820: logs into the fixed directory of the program's settings.
void logLockInit();

// Prints the text to standard output. -1 for NULL, else 0.
int printf2terminal(const char *_str);

// Appends the text to the current log file, rotating first when the file is over the limit.
// -1 when the file cannot be opened (the line is lost silently, as on a missing medium), else 0.
int write2file(const char *_str);
