// The media interface's own logger: one line on standard output, never the program's log files.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Prints "[rockit] L<level> <function>:<line> <text>", adding the line end when the text has none.
void RK_LOG(int level, const char *format, const char *function, int line, ...)
    __attribute__((format(printf, 2, 5)));

#ifdef __cplusplus
}
#endif
