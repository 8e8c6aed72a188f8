// The media interface's logger on the host.
#include "rk_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void RK_LOG(int level, const char *format, const char *function, int line, ...) {
    char text[512];
    va_list ap;
    va_start(ap, line);
    vsnprintf(text, sizeof text, format != nullptr ? format : "", ap);
    va_end(ap);
    size_t n = strlen(text);
    const bool hasEnd = n > 0 && text[n - 1] == '\n';
    printf("[rockit] L%d %s:%d %s%s", level, function != nullptr ? function : "?", line, text, hasEnd ? "" : "\n");
    fflush(stdout);
}
