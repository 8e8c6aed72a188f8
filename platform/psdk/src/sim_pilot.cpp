// The pilot and the app: action lines from the scenario file at their simulated times and from the
// control socket "sim/psdk.sock" at once ("sim_pilot"), and the app's periodic reads ("sim_app_poll").
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "sim_internal.h"
#include "util/zel_path.h"

namespace psdksim {

namespace {

// Plays the pilot and the app against the simulated aircraft. pilotTask loads the scenario sorted
// by time and runs each line through action() once simulated time reaches it. A wait line holds
// the script until its state has held for the asked time or its limit has passed. Between passes
// pilotTask serves clients of the control socket with ping, query and action lines. action()
// dispatches a line by its first word to the rule parser, the language setting or each part's
// action function, and journals every answer; appPollTask paces itself with the system's sleep
// hook and calls the camera, gimbal and widget polls.
struct ScriptLine {
    uint64_t atUs;
    std::string action;
};

// socketPath is written by pilotTask and cleared by pilotReset, so both go through m; it is empty
// when no socket was opened.
struct PilotState {
    std::mutex m;
    std::string socketPath;
};

PilotState &P() {
    static PilotState &p = *new PilotState;
    return p;
}

// Reads scenario.txt from the output directory; no directory or no file gives an empty script.
// Each line is a time in seconds and then an action, e.g. "1.5 language 3" becomes atUs 1500000
// with "language 3" after it; blank and # lines are skipped, and a bad or negative time is a
// finding naming the line, which is dropped.
std::vector<ScriptLine> loadScenario() {
    std::vector<ScriptLine> out;
    std::string dir = outputDir();
    if (dir.empty()) return out;
    std::ifstream in(dir + "/scenario.txt");
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::string_view rest = line;
        std::string_view when = nextWord(rest);
        if (when.empty() || when.front() == '#') continue;
        double t = 0;
        if (!parseDouble(when, t) || t < 0) {
            finding("scenario", "line " + std::to_string(lineNo) + ": no time in seconds");
            continue;
        }
        out.push_back({static_cast<uint64_t>(t * 1e6), std::string(rest)});
    }
    // Actions due at the same time run in file order.
    std::stable_sort(out.begin(), out.end(),
                     [](const ScriptLine &a, const ScriptLine &b) { return a.atUs < b.atUs; });
    return out;
}

int openControlSocket(std::string &path) {
    if (outputDir().empty()) return -1;
    path = zelPath("/sim/psdk.sock");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence the >= test.
    if (path.size() >= sizeof addr.sun_path) {
        finding("control", "socket path too long: " + path);
        return -1;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking, so accepts and reads in pilotTask's loop never hold it up.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // A socket file left at the path would make bind fail, so it is removed first.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        finding("control", "cannot listen on " + path + ": " + strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// A scenario's "wait": the script holds until a state the pilot can see has held long enough.
struct Wait {
    std::string line;
    std::string subject, test, text;
    double pitch = 0;
    uint64_t holdUs = 0;
    // Defaults: no hold, so the first check that sees the state ends the wait, and 60 s of
    // simulated time to see it.
    uint64_t withinUs = 60000000;
    uint64_t startUs = 0;
    // Simulated time at which the state began to hold without a break; cleared whenever it lapses.
    std::optional<uint64_t> heldSince;
};

// Reads "[for S] [within S] xport still | xport at DEGREES | floating has|lacks TEXT"; the error's
// text, or "" when it reads.
std::string parseWait(std::string_view rest, Wait &w) {
    for (;;) {
        // Each prefix is parsed from a copy, so a word that is neither for nor within stays in
        // rest, and a repeated prefix overwrites the earlier one. E.g. "for 2 within 10 xport at
        // 15" gives holdUs 2000000, withinUs 10000000 and pitch 15.
        std::string_view probe = rest;
        std::string_view word = nextWord(probe);
        if (word != "for" && word != "within") break;
        double seconds = 0;
        if (!parseDouble(nextWord(probe), seconds) || seconds < 0 || seconds > 3600)
            return std::string(word) + " takes 0-3600 seconds";
        (word == "for" ? w.holdUs : w.withinUs) = static_cast<uint64_t>(seconds * 1e6);
        rest = probe;
    }
    w.subject = nextWord(rest);
    w.test = nextWord(rest);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (w.subject == "xport" && w.test == "still" && rest.empty()) return "";
    if (w.subject == "xport" && w.test == "at" && parseDouble(nextWord(rest), w.pitch) && rest.empty()) return "";
    if (w.subject == "floating" && (w.test == "has" || w.test == "lacks") && !rest.empty()) {
        w.text = std::string(rest);
        return "";
    }
    return "wait needs [for S] [within S] and xport still, xport at DEGREES, floating has TEXT or floating lacks TEXT";
}

bool waitHolds(const Wait &w) {
    if (w.subject == "xport") {
        const XPortState x = xportState();
        if (!x.inited || x.moving) return false;
        // XPort pitch is held in tenths of a degree: 148 reads as 14.8 and meets "at 15", being
        // within 0.5. Any subject other than xport is floating, the only other one parseWait
        // accepts.
        return w.test == "still" || std::fabs(x.pitch / 10.0 - w.pitch) <= 0.5;
    }
    const std::string text = floatingText().value_or("");
    // A missing floating window counts as empty text, so "lacks" holds and "has" does not.
    return (text.find(w.text) != std::string::npos) == (w.test == "has");
}

// What the pilot sees, for "query" on the control socket.
std::string query(std::string_view rest) {
    std::string_view what = nextWord(rest);
    if (what == "xport" && rest.empty()) {
        const XPortState x = xportState();
        if (!x.inited) return "error the XPort is not initialised";
        char out[96];
        snprintf(out, sizeof out, "ok pitch %.1f target %.1f moving %d", x.pitch / 10.0, x.targetPitch / 10.0,
                 x.moving ? 1 : 0);
        return out;
    }
    if (what == "floating" && rest.empty()) {
        std::string text = floatingText().value_or("");
        // Newlines become | so the answer stays one line on the socket.
        std::replace(text.begin(), text.end(), '\n', '|');
        return "ok " + text;
    }
    Wait w;
    // A wait query tests the state once, ignoring for and within.
    if (what == "wait" && parseWait(rest, w).empty()) return waitHolds(w) ? "ok yes" : "ok no";
    return "error query takes xport, floating or wait CONDITION";
}

struct Client {
    int fd;
    std::string buffer;
};

// Answers every whole line a client sent; false when the client has gone.
bool serveClient(Client &c) {
    char buf[1024];
    ssize_t n = read(c.fd, buf, sizeof buf);
    // Only end of stream or a real error drops the client; EAGAIN or EINTR just leaves the buffer
    // to be scanned.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) c.buffer.append(buf, static_cast<size_t>(n));
    // Only whole lines are answered; a partial line waits in buffer for the next read.
    for (size_t nl; (nl = c.buffer.find('\n')) != std::string::npos;) {
        std::string line = c.buffer.substr(0, nl);
        c.buffer.erase(0, nl + 1);
        std::string_view rest = line;
        std::string_view first = nextWord(rest);
        // "now LINE" runs LINE as an action at once; any other line goes whole to action.
        std::string answer = first == "ping"    ? "ok"
                             : first == "query" ? query(rest)
                                                : action(first == "now" ? rest : std::string_view(line));
        answer += '\n';
        // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE; the failed send
        // drops it instead.
        if (send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return false;
    }
    return true;
}

}  // namespace

void setAppLanguage(uint8_t language) {
    config().appLanguage = language;
}

std::string action(std::string_view line) {
    std::string_view rest = line;
    std::string_view verb = nextWord(rest);
    std::string answer;
    // The pilot's own verbs are checked first; any other verb goes to each part in turn, and the
    // first non-empty answer wins.
    if (verb.empty()) {
        answer = "error empty action";
    } else if (verb == "fail" || verb == "clear") {
        // The whole line, verb included, goes to ruleLine.
        std::string err = ruleLine(line);
        answer = err.empty() ? "ok" : "error " + err;
    } else if (verb == "wait") {
        answer = "error wait is a scenario line; the socket takes query";
    } else if (verb == "language") {
        int64_t v = 0;
        if (!parseInt(nextWord(rest), v) || v < 0 || v > 255) {
            answer = "error language needs 0-255";
        } else {
            setAppLanguage(static_cast<uint8_t>(v));
            answer = "ok";
        }
    } else {
        answer = lowSpeedAction(verb, rest);
        if (answer.empty()) answer = telemetryAction(verb, rest);
        if (answer.empty()) answer = cameraAction(verb, rest);
        if (answer.empty()) answer = xportAction(verb, rest);
        if (answer.empty()) answer = gimbalAction(verb, rest);
        if (answer.empty()) answer = payloadAction(verb, rest);
        if (answer.empty()) answer = widgetAction(verb, rest);
        if (answer.empty()) answer = "error unknown action " + std::string(verb);
    }
    // Only "ok" journals as 0; any other answer journals as DJI_RC_INVALID_PARAMETER, with the
    // answer as note.
    journalCall(false, "action", Args().s("line", line), answer == "ok" ? 0 : DJI_RC_INVALID_PARAMETER, false,
                answer);
    return answer;
}

void *pilotTask(void *) {
    std::vector<ScriptLine> script = loadScenario();
    size_t next = 0;
    std::string path;
    int listener = openControlSocket(path);
    {
        std::lock_guard<std::mutex> lk(P().m);
        // Recorded before the loop so pilotReset can remove the socket file.
        P().socketPath = listener >= 0 ? path : "";
    }
    std::vector<Client> clients;
    std::optional<Wait> waiting;
    // A wait ends in the journal like an action: "ok" once its state held, an error when it did not
    // come within its time.
    auto endWait = [&](const std::string &note) {
        journalCall(false, "action", Args().s("line", waiting->line), note == "ok" ? 0 : DJI_RC_INVALID_PARAMETER,
                    false, note);
        waiting.reset();
    };
    while (!stopRequested()) {
        // Runs every script line already due in one pass, so lines with the same time all run
        // before the socket is served; a pending wait stops the pass until it ends.
        for (;;) {
            const uint64_t now = simNowUs();
            if (waiting) {
                if (!waitHolds(*waiting))
                    waiting->heldSince.reset();
                else if (!waiting->heldSince)
                    waiting->heldSince = now;
                // E.g. with for 2, a state first seen at 5.0 s ends the wait ok at the first check
                // at or after 7.0 s; the hold is tested before the limit, so a state that held
                // long enough ends ok even past within.
                if (waiting->heldSince && now - *waiting->heldSince >= waiting->holdUs) {
                    endWait("ok");
                } else if (now - waiting->startUs > waiting->withinUs) {
                    char note[64];
                    snprintf(note, sizeof note, "error not met within %g s",
                             static_cast<double>(waiting->withinUs) / 1e6);
                    endWait(note);
                } else {
                    break;
                }
            }
            if (next >= script.size() || now < script[next].atUs) break;
            const std::string &line = script[next++].action;
            std::string_view rest = line;
            // Non-wait lines run at once, and the pass moves on to the next line.
            if (nextWord(rest) != "wait") {
                action(line);
                continue;
            }
            waiting.emplace();
            waiting->line = line;
            waiting->startUs = now;
            const std::string err = parseWait(rest, *waiting);
            // A wait that does not parse ends at once with its error, and the script carries on in
            // the same pass.
            if (!err.empty()) endWait("error " + err);
        }
        std::vector<pollfd> fds;
        if (listener >= 0) fds.push_back({listener, POLLIN, 0});
        for (const Client &c : clients) fds.push_back({c.fd, POLLIN, 0});
        // With no socket and no clients, the task naps in simulated time instead of polling.
        if (fds.empty()) {
            if (!simNap(simNowUs() + 20000)) break;
            continue;
        }
        // The poll waits at most 20 ms of host time, so due script lines are checked at least that
        // often.
        if (poll(fds.data(), fds.size(), 20) <= 0) continue;
        if (listener >= 0 && (fds[0].revents & POLLIN)) {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // A new client is added after fds was built, so it is served from the next pass on.
            if (fd >= 0) clients.push_back({fd, {}});
        }
        size_t base = listener >= 0 ? 1 : 0;
        std::vector<Client> kept;
        for (size_t i = 0; i < clients.size(); ++i) {
            // fds[base + i] belongs to clients[i]; a client with no entry yet or no event is kept
            // as is, and any event, hang-up included, goes through serveClient, which tells
            // whether the client is gone.
            bool alive = !(fds.size() > base + i && fds[base + i].revents) || serveClient(clients[i]);
            if (alive)
                kept.push_back(std::move(clients[i]));
            else
                close(clients[i].fd);
        }
        clients.swap(kept);
    }
    for (const Client &c : clients) close(c.fd);
    if (listener >= 0) close(listener);
    return nullptr;
}

void *appPollTask(void *) {
    // The app's reads come at 1 to 10 Hz; the task wakes often enough to serve them and to stop soon.
    constexpr uint32_t kPeriodMs = 20;
    size_t early = 0;
    while (!stopRequested()) {
        // The app paces itself with the system's sleep hook; a sleep that ends early is a finding.
        uint64_t t0 = hostNowUs();
        simTaskSleepMs(kPeriodMs);
        uint64_t slept = hostNowUs() - t0;
        cameraPoll();
        // A sleep counts as early only when it ends more than 1 ms short of 20 ms; only the first
        // five are reported.
        if (slept + 1000 < kPeriodMs * 1000u && ++early <= 5)
            finding("TaskSleepMs", "a 20 ms sleep ended after " + std::to_string(slept) + " us");
        gimbalAppPoll();
        widgetPoll();
    }
    return nullptr;
}

void pilotReset() {
    std::lock_guard<std::mutex> lk(P().m);
    // Removes the socket file only; the listener stays open in pilotTask until that task stops.
    if (!P().socketPath.empty()) unlink(P().socketPath.c_str());
    P().socketPath.clear();
}

}  // namespace psdksim
