// Host stand-ins as child processes of a test, and the reader of their JSON-lines journals.
#include "stand_in_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "test_support.h"

extern char **environ;

namespace zeltest {

namespace {

// Advances i past ASCII whitespace; i may end at s.size().
void skipWs(const std::string &s, size_t &i) {
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
}

// Encodes one code point as UTF-8 in 1 to 4 bytes. For example, 0xE9 gives 0xC3 0xA9. A lone
// surrogate is encoded as it stands, in three bytes.
void appendUtf8(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Reads the four hex digits starting at i into v. It gives false only when fewer than four
// characters remain.
bool parseHex4(const std::string &s, size_t i, uint32_t &v) {
    if (i + 4 > s.size()) return false;
    v = static_cast<uint32_t>(std::stoul(s.substr(i, 4), nullptr, 16));
    return true;
}

// Starts at the opening quote, appends the unescaped text to out and leaves i just past the
// closing quote. It gives false when s has no opening quote at i or ends before the closing one.
bool parseString(const std::string &s, size_t &i, std::string &out) {
    if (i >= s.size() || s[i] != '"') return false;
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            ++i;
            return true;
        }
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (++i >= s.size()) return false;
        switch (s[i]) {
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                uint32_t cp;
                // Here i is on the 'u'. After the skip below it is on the last hex digit, and the
                // loop's ++i moves past it.
                if (!parseHex4(s, i + 1, cp)) return false;
                i += 4;
                uint32_t low;
                if (cp >= 0xD800 && cp < 0xDC00 && s.compare(i + 1, 2, "\\u") == 0 && parseHex4(s, i + 3, low) &&
                    low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                appendUtf8(out, cp);
                break;
            }
            // \", \\, \/ and any other escaped character stand for themselves.
            default: out.push_back(s[i]);
        }
    }
    return false;
}

// Any other value: its text up to the next ',' or '}' outside brackets and strings.
bool parseRaw(const std::string &s, size_t &i, std::string &out) {
    // Brackets and braces are counted so that a nested array or object comes back whole, as its
    // text. The stopping ',' or '}' is left in place for the caller.
    int depth = 0;
    bool inString = false;
    size_t start = i;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) break;
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    // Trailing whitespace is trimmed, and an empty value counts as a failure.
    out = s.substr(start, i - start);
    while (!out.empty() && isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
    return !out.empty();
}

// Fills entry.fields from a one-line object; a repeated key keeps its last value. Nothing after
// the closing brace is looked at.
bool parseFlatObject(const std::string &s, JournalEntry &entry) {
    size_t i = 0;
    skipWs(s, i);
    if (i >= s.size() || s[i] != '{') return false;
    ++i;
    for (;;) {
        skipWs(s, i);
        if (i < s.size() && s[i] == '}') return true;
        std::string key, value;
        if (!parseString(s, i, key)) return false;
        skipWs(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        skipWs(s, i);
        // A quoted value is unescaped. Anything else (a number, boolean, null or nested value)
        // keeps its raw text.
        bool ok = i < s.size() && s[i] == '"' ? parseString(s, i, value) : parseRaw(s, i, value);
        if (!ok) return false;
        entry.fields[key] = value;
        skipWs(s, i);
        // Either '}' or the next key must follow. A line that ends first fails when the next key
        // cannot be read.
        if (i < s.size() && s[i] == ',') ++i;
    }
}

}  // namespace

// An absent key reads as the empty string, and no entry is added.
std::string JournalEntry::operator[](const std::string &key) const {
    auto it = fields.find(key);
    return it == fields.end() ? std::string() : it->second;
}

// A file that cannot be opened yields an empty list.
std::vector<JournalEntry> readJournal(const std::string &path) {
    std::vector<JournalEntry> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        JournalEntry e;
        if (parseFlatObject(line, e)) out.push_back(std::move(e));
    }
    return out;
}

StandInProcess::StandInProcess(std::string root, std::string name, std::string script)
    : root_(std::move(root)), name_(std::move(name)), script_(std::move(script)) {}

StandInProcess::~StandInProcess() { stop(); }

void StandInProcess::writeSettings(const std::string &json) const {
    writeFile(root_ + "/sim/" + name_ + ".json", json);
}

bool StandInProcess::start(std::chrono::milliseconds deadline) {
    // When it is already running, nothing is started again.
    if (pid_ > 0) return true;
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "ZEL_ROOT=", 9) != 0) env.emplace_back(*e);
    env.push_back("ZEL_ROOT=" + root_);
    std::vector<char *> envp;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string python = "/usr/bin/python3";
    char *argv[] = {python.data(), script_.data(), nullptr};
    // The interpreter is given by its path, and posix_spawn does no PATH search.
    if (posix_spawn(&pid_, python.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        pid_ = -1;
        return false;
    }
    return waitFor(
        [&] {
            // A child that exited before its socket answered is reaped here and ends the wait at
            // once. The pid_ > 0 after waitFor then turns that case into false.
            if (pid_ <= 0 || waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return control("ping") == "ok";
        },
        deadline) && pid_ > 0;
}

bool StandInProcess::stop(std::chrono::milliseconds deadline) {
    if (pid_ <= 0) return true;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    waitFor([&] { return (done = waitpid(pid_, &status, WNOHANG)) != 0; }, deadline);
    // The stop is clean only when the child exited with 0 within the deadline. Death by a signal
    // or a non-zero status counts as unclean.
    bool clean = done == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // done is still 0 only when the deadline passed with the child running. SIGKILL and a blocking
    // wait then reap it, and the result stays false.
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return clean;
}

std::string sendControl(const std::string &socketPath, const std::string &line) {
    // SOCK_CLOEXEC keeps the descriptor out of programs spawned while it is open.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "error socket";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL, copied below, must both fit in sun_path.
    if (socketPath.size() >= sizeof addr.sun_path) {
        close(fd);
        return "error socket path too long";
    }
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return "error connect";
    }
    std::string msg = line + "\n";
    // With MSG_NOSIGNAL, a peer that has closed gives an error return rather than SIGPIPE in the
    // test. Anything short of the whole line counts as a failure.
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
        close(fd);
        return "error send";
    }
    std::string answer;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') answer.push_back(c);
    close(fd);
    return answer;
}

std::string StandInProcess::control(const std::string &line) const {
    return sendControl(root_ + "/sim/" + name_ + ".sock", line);
}

// The journal file is read afresh on each call.
std::vector<JournalEntry> StandInProcess::journal() const { return readJournal(journalPath()); }

}  // namespace zeltest
