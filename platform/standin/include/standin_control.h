// The control socket every board stand-in takes its text commands on ($ZEL_ROOT/sim/<name>.sock:
// one command per line, each answered with one line), and the words and numbers of those commands.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zelstandin {

// Answers one command line (without its line end): "ok" or "error <text>", or "ok ..." with values.
using ControlFunc = std::string (*)(std::string_view line);

struct ControlSocket {
    std::mutex m;
    std::thread thread;
    int listener = -1;
    int stopPipe[2] = {-1, -1};
    std::string path;
};

// Listens on the Unix socket path (replacing a stale one) and answers every line of every client
// with control, on a thread named threadName that runs with SIGIO blocked, so that the program's
// SIGIO handler never runs on it. 0, also when already running; -1 with errno (ENAMETOOLONG for a
// path that does not fit a socket address), and then nothing runs.
int controlSocketStart(ControlSocket &s, const std::string &path, const char *threadName,
                       ControlFunc control);

// Ends the thread, closes every client and removes the socket file; nothing when not running.
void controlSocketStop(ControlSocket &s);

// The line's words, split at white space.
std::vector<std::string> splitWords(std::string_view line);

// The whole text as an integer in automatic base ("0x" hexadecimal, "0" octal): false for an empty
// text, trailing characters or a value out of range, out untouched.
bool parseNumber(std::string_view text, long long *out);

}  // namespace zelstandin
