// The media interface's logger on the host: standard output and the journal, never the program's
// log files.
#include "rk_debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "sim_core.h"

void RK_LOG(int level, const char *format, const char *function, int line, ...) {
    char text[512] = "";
    va_list ap;
    va_start(ap, line);
    if (format != nullptr) vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    const size_t n = strlen(text);
    const bool hasEnd = n > 0 && text[n - 1] == '\n';
    const char *func = function != nullptr ? function : "?";
    zelrk::Jline("log").num("level", level).str("func", func).num("line", line).str("text", std::string(text, hasEnd ? n - 1 : n)).commit();
    // The threshold silences printing only; the journal keeps every line.
    if (level > zelrk::settings().logLevel) return;
    printf("[rockit] L%d %s:%d %s%s", level, func, line, text, hasEnd ? "" : "\n");
    fflush(stdout);
}
