// Console and diagnostic lines, routed by the program's settings.
#include "util/zel_console.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "util/program_settings.h"

namespace {

std::atomic<ZelConsoleSink> consoleSink{nullptr};

void emit(const char *prefix, const char *fmt, va_list ap) {
    char text[256];
    int n = 0;
    if (prefix != nullptr) n = snprintf(text, sizeof text, "%s", prefix);
    // A failed or overlong prefix is dropped by resetting n to 0, so the message is then written
    // from the start of the buffer instead of past its end.
    if (n < 0 || static_cast<size_t>(n) >= sizeof text) n = 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The message fills the rest of the 256 bytes, so the whole line, prefix included, is cut at
    // 255 characters.
    vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
#pragma GCC diagnostic pop
    const ZelConsoleSink sink = consoleSink.load(std::memory_order_acquire);
    // The sink is used only when the settings route diagnostics to the console and a sink is
    // registered. Otherwise the line goes to stdout and is flushed at once rather than waiting in
    // the stdio buffer.
    if (zelSettings().diag->toConsole && sink != nullptr) {
        sink(text);
        return;
    }
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace

void setZelConsoleSink(ZelConsoleSink sink) { consoleSink.store(sink, std::memory_order_release); }

void zelConsolePrint(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit(nullptr, fmt, ap);
    va_end(ap);
}

void zelDiagPrint(int line, const char *func, const char *fmt, ...) {
    char prefix[128];
    const char *p = nullptr;
    // The prefix is built only when the settings ask for it. Its own 128-byte buffer cuts it at
    // 127 characters, for example when the function name is long.
    if (zelSettings().diag->linePrefix) {
        snprintf(prefix, sizeof prefix, "[@LINE: %d >>> FUN: %s] ", line, func != nullptr ? func : "");
        p = prefix;
    }
    va_list ap;
    va_start(ap, fmt);
    emit(p, fmt, ap);
    va_end(ap);
}
