// Diagnostic lines that the programs print rather than log: TK820 writes them to its serial console
// (the program registers its console writer at start-up), VEX2207 prints them to standard output,
// the file-push lines behind a "[@LINE: %d >>> FUN: %s] " prefix.
#pragma once

// Where the program's diagnostic lines go: to the serial console (TK820) or standard output, and
// whether the file-push lines carry the line and function prefix (VEX2207).
struct ZelDiagDef {
    bool toConsole;
    bool linePrefix;
};

// Takes one formatted line; TK820 hands in a writer around its consoleDebug.
using ZelConsoleSink = void (*)(const char *text);

// Registers the console writer (NULL removes it). Until one is registered, console lines go to
// standard output.
void setZelConsoleSink(ZelConsoleSink sink);

// A line for the console: the sink in a program whose settings send diagnostics to the console,
// standard output otherwise. Cut at 255 characters.
void zelConsolePrint(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A diagnostic line of the file push: zelConsolePrint, with the line and function prefix where the
// program's settings ask for it. Use ZEL_DIAG.
void zelDiagPrint(int line, const char *func, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#define ZEL_DIAG(...) zelDiagPrint(__LINE__, __func__, __VA_ARGS__)
