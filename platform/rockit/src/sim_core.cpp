// The simulated media system's settings ($ZEL_ROOT/sim/rockit.json), journal
// ($ZEL_ROOT/sim/journal/rockit.jsonl), failure switches and control socket ($ZEL_ROOT/sim/rockit.sock).
#include "sim_core.h"

#include <cjson/cJSON.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "fpv_camera.h"
#include "media.h"
#include "rk_sim.h"
#include "util/zel_path.h"
#include "standin_control.h"

namespace zelrk {

namespace {

// One failure switch. Calls matching op, and matching chn when chn is 0 or above (-1 matches every
// channel), are counted in seen. The first after of them pass, and then up to count calls fail,
// counted in fired.
struct FailSwitch {
    std::string op;  // operation without "RK_MPI_", or a family: "vi-setup", "vpss-setup"
    RK_S32 code = 0;  // 0: the operation's own default
    int after = 0;
    int count = 1;  // 0: every call from then on
    int chn = -1;
    int seen = 0;
    int fired = 0;
};

// State shared by the API calls, the control socket thread and the camera; every use in this code
// reads or writes it under m.
struct Core {
    std::mutex m;  // settings and switches
    bool started = false;
    Settings settings;
    std::vector<FailSwitch> switches;
    // Per encoder channel, stalled holds the on/off switch and oversize holds the number of
    // oversize results still owed.
    std::map<int, bool> stalled;
    std::map<int, int> oversize;
    std::string root;
};

Core &core() {
    // Never destroyed: its threads may still run while the process exits.
    static Core &c = *new Core;
    return c;
}

using zelstandin::parseNumber;
using zelstandin::splitWords;

// On any other text, such as "yes", it leaves *out unchanged and returns false.
bool parseFlag(std::string_view text, bool *out) {
    if (text == "1" || text == "on" || text == "true") return *out = true, true;
    if (text == "0" || text == "off" || text == "false") return *out = false, true;
    return false;
}

// Strips a leading "RK_MPI_", so "RK_MPI_VO_Enable" and "VO_Enable" name the same operation.
std::string_view opName(std::string_view op) {
    if (op.substr(0, 7) == "RK_MPI_") op.remove_prefix(7);
    return op;
}

// Module of an operation's failure codes, from its name.
RK_U32 moduleOf(std::string_view op) {
    if (op.substr(0, 4) == "VPSS") return RK_ID_VPSS;
    if (op.substr(0, 4) == "VENC") return RK_ID_VENC;
    if (op.substr(0, 3) == "VI_") return RK_ID_VI;
    if (op.substr(0, 3) == "VO_") return RK_ID_VO;
    if (op.substr(0, 4) == "SYS_") return RK_ID_SYS;
    // Names that match no prefix, such as "MMZ_Alloc", fall back to the MB module.
    return RK_ID_MB;
}

// The reason a failing operation gives when the switch names no code.
RK_U32 defaultReason(std::string_view op) {
    if (op == "VI_EnableChn") return RK_ERR_UNEXIST;  // the camera node is missing
    if (op == "MMZ_Alloc" || op == "VENC_CreateChn") return RK_ERR_NOMEM;
    if (op == "CAL_COMM_GetPicBufferSize") return RK_ERR_ILLEGAL_PARAM;
    // Every other operation fails with NOT_PERM.
    return RK_ERR_NOT_PERM;
}

// A switch names either one operation exactly or a family. "vpss-setup" covers every VPSS_
// operation, StartGrp included, while "vi-setup" covers only the five listed.
bool inFamily(std::string_view family, std::string_view op) {
    if (family == op) return true;
    if (family == "vi-setup")
        return op == "VI_SetDevAttr" || op == "VI_EnableDev" || op == "VI_SetDevBindPipe" || op == "VI_SetChnAttr" ||
               op == "VI_EnableChn";
    if (family == "vpss-setup") return op.substr(0, 5) == "VPSS_";
    return false;
}

// Sets *out from "WxH".
bool parseSize(std::string_view v, uint32_t *w, uint32_t *h) {
    // Both sides must be even and from 2 to 16384, so "1920x1080" passes while "1919x1080", "0x2"
    // and "1920" fail. On failure *w and *h keep their old values.
    const size_t x = v.find('x');
    long long a, b;
    if (x == std::string_view::npos || !parseNumber(v.substr(0, x), &a) || !parseNumber(v.substr(x + 1), &b) ||
        a < 2 || b < 2 || a > 16384 || b > 16384 || a % 2 || b % 2)
        return false;
    *w = static_cast<uint32_t>(a);
    *h = static_cast<uint32_t>(b);
    return true;
}

// Applies one named setting to s after checking its text. On a bad name or value it fills *err and
// returns false. Both callers hold the core lock while calling.
bool setField(Settings &s, std::string_view name, std::string_view v, std::string *err) {
    long long n = 0;
    bool ok = true;
    if (name == "fpv.present") {
        ok = parseFlag(v, &s.fpvPresent);
    } else if (name == "fpv.entity") {
        ok = !v.empty();
        s.fpvEntity = v;
    } else if (name == "fpv.native") {
        ok = parseSize(v, &s.nativeW, &s.nativeH);
    } else if (name == "fpv.fps") {
        // The whole text must be a finite number from 0.1 to 240 inclusive; "30fps" fails because
        // end stops at "f".
        char *end = nullptr;
        std::string t(v);
        double f = strtod(t.c_str(), &end);
        ok = !t.empty() && *end == '\0' && std::isfinite(f) && f >= 0.1 && f <= 240;
        if (ok) s.fps = f;
    } else if (name == "fpv.mode") {
        // A bad mode leaves the old stepMode in place.
        ok = v == "free" || v == "step";
        s.stepMode = ok ? v == "step" : s.stepMode;
    } else if (name == "fpv.source") {
        // "pattern" clears the directory. "dir:" must be followed by at least one character, and
        // the rest becomes the directory.
        if (v == "pattern") s.sourceDir.clear();
        else if (v.substr(0, 4) == "dir:" && v.size() > 4) s.sourceDir = v.substr(4);
        else ok = false;
    } else if (name == "fpv.motion") {
        ok = parseFlag(v, &s.motion);
    } else if (name == "fpv.stamp") {
        ok = parseFlag(v, &s.stamp);
    } else if (name == "vi.dev0.configured") {
        ok = parseFlag(v, &s.dev0Configured);
    } else if (name == "vi.dev0.enabled") {
        ok = parseFlag(v, &s.dev0Enabled);
    } else if (name == "venc.jpeg_quality") {
        ok = parseNumber(v, &n) && n >= 1 && n <= 100;
        if (ok) s.jpegQuality = static_cast<int>(n);
    } else if (name == "venc.h264_kbps") {
        ok = parseNumber(v, &n) && n >= 0 && n <= 100000;
        if (ok) s.h264Kbps = static_cast<uint32_t>(n);
    } else if (name == "venc.strict") {
        ok = parseFlag(v, &s.strict);
    } else if (name == "mmz.limit") {
        ok = parseNumber(v, &n) && n > 0;
        if (ok) s.mmzLimit = static_cast<uint64_t>(n);
    } else if (name == "cal.size") {
        // Signed text is tested before plain numbers, so "+5" and "-16" set an offset while "5"
        // sets a fixed size of 5. Fixed sizes must fit in 32 bits.
        if (v == "exact") {
            s.calMode = Settings::CalSize::Exact;
        } else if (parseNumber(v, &n) && (v[0] == '+' || v[0] == '-')) {
            s.calMode = Settings::CalSize::Offset;
            s.calValue = n;
        } else if (parseNumber(v, &n) && n >= 0 && n <= UINT32_MAX) {
            s.calMode = Settings::CalSize::Fixed;
            s.calValue = n;
        } else {
            ok = false;
        }
    } else if (name == "log.level") {
        // "all" raises the level to INT_MAX; otherwise levels from -1 upward are accepted.
        if (v == "all") s.logLevel = INT_MAX;
        else if ((ok = parseNumber(v, &n) && n >= -1 && n < INT_MAX)) s.logLevel = static_cast<int>(n);
    } else if (name == "journal") {
        // "on" and "file" set journalFile, and "memory" clears it.
        ok = v == "on" || v == "file" || v == "memory";
        if (ok) s.journalFile = v != "memory";
    } else if (name == "dump") {
        // "off" clears the dump directory, and any other text is taken as the directory.
        s.dumpDir = v == "off" ? std::string() : std::string(v);
    } else {
        *err = "unknown setting " + std::string(name);
        return false;
    }
    // Every rejected value is reported the same way, for example "bad value for fpv.fps: 0".
    if (!ok) *err = "bad value for " + std::string(name) + ": " + std::string(v);
    return ok;
}

// Reads the words of a fail command: the op, then key/value pairs, hence the even count. For "fail
// VENC_CreateChn after 2 count 1", the third matching call fails once. A later code or reason
// replaces an earlier one.
bool parseFail(const std::vector<std::string> &w, FailSwitch *out, std::string *err) {
    if (w.size() < 2 || w.size() % 2 != 0) {
        *err = "usage: fail <op> [code C] [reason R] [after m] [count k|always] [chn n]";
        return false;
    }
    FailSwitch f;
    f.op = opName(w[1]);
    for (size_t i = 2; i < w.size(); i += 2) {
        long long v = 0;
        const std::string &key = w[i], &val = w[i + 1];
        // "count always" sets count to 0, so every matching call after the skipped ones fails.
        bool ok = key == "count" && val == "always";
        if (ok) {
            f.count = 0;
        } else if ((ok = parseNumber(val, &v))) {
            // code takes any nonzero value from INT32_MIN to UINT32_MAX, so unsigned error words
            // wrap into RK_S32. reason takes 1 to 0x7fff and is combined with the module derived
            // from the op name.
            if (key == "code" && v != 0 && v >= INT32_MIN && v <= UINT32_MAX) f.code = static_cast<RK_S32>(v);
            else if (key == "reason" && v > 0 && v < 0x8000)
                f.code = RK_ERR_CODE(moduleOf(f.op), static_cast<RK_U32>(v));
            else if (key == "after" && v >= 0) f.after = static_cast<int>(v);
            else if (key == "count" && v > 0) f.count = static_cast<int>(v);
            else if (key == "chn" && v >= 0) f.chn = static_cast<int>(v);
            else ok = false;
        }
        if (!ok) {
            *err = "bad " + key + " " + val;
            return false;
        }
    }
    *out = f;
    return true;
}

// Reads the settings file over the defaults; problems are reported on standard error and the
// defaults hold for what could not be used.
void readSettingsFile(Core &c) {
    // A missing or unreadable file is not an error, and the defaults stay.
    std::ifstream in(c.root + "/sim/rockit.json");
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    cJSON *json = cJSON_Parse(text.str().c_str());
    if (!cJSON_IsObject(json)) {
        fprintf(stderr, "rockit: %s/sim/rockit.json: not a JSON object\n", c.root.c_str());
        cJSON_Delete(json);
        return;
    }
    for (const cJSON *item = json->child; item != nullptr; item = item->next) {
        std::string err;
        // The "fail" array holds fail commands as strings without the leading word, which is added
        // back before parsing. A non-string entry yields a usage error.
        if (strcmp(item->string, "fail") == 0 && cJSON_IsArray(item)) {
            for (const cJSON *f = item->child; f != nullptr; f = f->next) {
                FailSwitch sw;
                std::vector<std::string> w = cJSON_IsString(f) ? splitWords(f->valuestring) : std::vector<std::string>{};
                w.insert(w.begin(), "fail");
                if (parseFail(w, &sw, &err)) c.switches.push_back(sw);
                else fprintf(stderr, "rockit: fail entry: %s\n", err.c_str());
            }
            continue;
        }
        // Booleans become "1" or "0", and numbers print with up to 17 significant digits, so 80
        // becomes "80" and 29.97 keeps its digits. Null, arrays and objects give empty text.
        std::string value;
        if (cJSON_IsString(item)) value = item->valuestring;
        else if (cJSON_IsBool(item)) value = cJSON_IsTrue(item) ? "1" : "0";
        else if (cJSON_IsNumber(item)) {
            char num[64];
            snprintf(num, sizeof num, "%.17g", item->valuedouble);
            value = num;
        }
        // Each bad entry is reported and skipped, and the remaining entries still apply.
        if (!setField(c.settings, item->string, value, &err)) fprintf(stderr, "rockit: %s\n", err.c_str());
    }
    cJSON_Delete(json);
}

// Passes an empty root when journalFile is off; otherwise it passes the simulation root.
void openJournalFile(const Core &c) {
    journal().openFile(c.settings.journalFile ? c.root : std::string(), "rockit");
}

// ---- Control socket: one command per line, answered "ok" or "error <text>".

zelstandin::ControlSocket &controlSocket() {
    // Never destroyed: its thread may still run while the process exits.
    static zelstandin::ControlSocket &s = *new zelstandin::ControlSocket;
    return s;
}

// With no root there is no socket. Failing to open one is reported on standard error, and start-up
// carries on without it.
void startControl(const std::string &root) {
    if (root.empty()) return;
    const std::string path = root + "/sim/rockit.sock";
    if (zelstandin::controlSocketStart(controlSocket(), path, "sim-rockit-ctl", control) == 0) return;
    // ENAMETOOLONG gets its own message because Unix socket paths have a small fixed length limit.
    if (errno == ENAMETOOLONG)
        fprintf(stderr, "rockit: control socket path too long: %s\n", path.c_str());
    else
        fprintf(stderr, "rockit: no control socket %s: %s\n", path.c_str(), strerror(errno));
}

void stopControl() {
    zelstandin::controlSocketStop(controlSocket());
}

// Takes exactly "set <name> <value>", so a value containing spaces does not fit.
std::string setCommand(const std::vector<std::string> &w) {
    if (w.size() != 3) return "error usage: set <name> <value>";
    std::string err;
    Core &c = core();
    {
        std::lock_guard<std::mutex> lk(c.m);
        if (!setField(c.settings, w[1], w[2], &err)) return "error " + err;
        // Switching the journal setting reopens the journal at once.
        if (w[1] == "journal") openJournalFile(c);
    }
    // The journal line and the camera notice run after the lock is released. The notice fires for
    // any setting whose name starts with "fpv.".
    Jline("set").str("name", w[1]).str("value", w[2]).commit();
    if (w[1].substr(0, 4) == "fpv.") cameraSettingsChanged();
    return "ok";
}

// stall turns a channel's stall on or off. oversize adds k (default 1) to the channel's owed
// oversize results, so repeated commands accumulate. Channels run from 0 to 15.
std::string encoderCommand(const std::vector<std::string> &w) {
    long long chn = -1, k = 1;
    Core &c = core();
    if (w.size() == 3 && w[0] == "stall" && parseNumber(w[1], &chn) && chn >= 0 && chn < 16 &&
        (w[2] == "on" || w[2] == "off")) {
        std::lock_guard<std::mutex> lk(c.m);
        c.stalled[static_cast<int>(chn)] = w[2] == "on";
        return "ok";
    }
    if ((w.size() == 2 || w.size() == 3) && w[0] == "oversize" && parseNumber(w[1], &chn) && chn >= 0 && chn < 16 &&
        (w.size() == 2 || (parseNumber(w[2], &k) && k > 0 && k < INT32_MAX))) {
        std::lock_guard<std::mutex> lk(c.m);
        c.oversize[static_cast<int>(chn)] += static_cast<int>(k);
        return "ok";
    }
    return "error usage: stall <chn> on|off, oversize <chn> [k]";
}

}  // namespace

// Monotonic time in microseconds, unaffected by changes to the wall clock.
int64_t monoUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Runs its set-up once until reset clears started: settings return to defaults, the file is read
// over them, switches from earlier runs are dropped, and the journal opens. The start entry and
// the socket come after the lock is released, since control() on the socket thread calls
// ensureStarted, which takes the same lock.
void ensureStarted() {
    Core &c = core();
    std::string root;
    {
        std::lock_guard<std::mutex> lk(c.m);
        if (c.started) return;
        c.started = true;
        c.root = std::string(zelRoot());
        c.settings = Settings{};
        c.switches.clear();
        if (!c.root.empty()) readSettingsFile(c);
        openJournalFile(c);
        root = c.root;
    }
    Jline("start").str("root", root).commit();
    startControl(root);
}

// Returns a copy, so callers read a consistent snapshot without holding the lock.
Settings settings() {
    ensureStarted();
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    return c.settings;
}

zelstandin::LineJournal &journal() {
    // Never destroyed: the stand-in's threads may still journal while the process exits.
    static zelstandin::LineJournal &j = *new zelstandin::LineJournal;
    return j;
}

Jline callEntry(std::string_view op) { return std::move(Jline("call").str("op", op)); }

// Switches are tried in the order they were added. The first that fires ends the loop, so later
// switches do not count that call. With after 2 and count 1, matching calls 1 and 2 pass, call 3
// fails and call 4 passes again.
bool failFires(std::string_view op, int chn, RK_S32 *code) {
    ensureStarted();
    Core &c = core();
    std::unique_lock<std::mutex> lk(c.m);
    for (FailSwitch &s : c.switches) {
        if (!inFamily(s.op, op) || (s.chn >= 0 && s.chn != chn)) continue;
        if (s.seen++ < s.after) continue;
        // An exhausted switch still counts seen, and the loop goes on to later switches.
        if (s.count > 0 && s.fired >= s.count) continue;
        ++s.fired;
        *code = s.code != 0 ? s.code : RK_ERR_CODE(moduleOf(op), defaultReason(op));
        // The fail entry is journaled after unlocking, so journaling does not run under c.m.
        lk.unlock();
        Jline("fail").str("op", op).num("chn", chn).unum("code", static_cast<RK_U32>(*code)).commit();
        return true;
    }
    return false;
}

// A channel never named in a stall command reads as not stalled.
bool encoderStalled(int chn) {
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    auto it = c.stalled.find(chn);
    return it != c.stalled.end() && it->second;
}

// Each true result uses up one owed oversize. After "oversize 3 2", the next two calls for channel
// 3 return true and the third returns false.
bool takeOversize(int chn) {
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    auto it = c.oversize.find(chn);
    if (it == c.oversize.end() || it->second == 0) return false;
    --it->second;
    return true;
}

// 64-bit FNV-1a over len bytes; an empty input returns the starting value unchanged.
uint64_t fnv1a(const uint8_t *data, size_t len) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < len; ++i) h = (h ^ data[i]) * 0x100000001b3ull;
    return h;
}

// Runs one control line and returns the answer. Every command except mark is also journaled
// together with its answer.
std::string control(std::string_view line) {
    ensureStarted();
    const std::vector<std::string> w = splitWords(line);
    std::string answer;
    long long k = 0;
    if (w.empty()) {
        answer = "error empty command";
    } else if (w[0] == "set") {
        answer = setCommand(w);
    } else if (w[0] == "step") {
        // k must be from 1 to 100000. A negative result from stepFrames means the camera is not
        // running, and fewer frames than asked gives, for example, "error produced 3 of 5".
        if (w.size() != 2 || !parseNumber(w[1], &k) || k < 1 || k > 100000) {
            answer = "error usage: step <k>";
        } else {
            const int done = stepFrames(static_cast<int>(k));
            answer = done < 0 ? "error the camera is not running"
                     : done < k ? "error produced " + std::to_string(done) + " of " + w[1]
                                : "ok";
        }
    } else if ((w[0] == "pause" || w[0] == "resume") && w.size() == 1) {
        cameraPause(w[0] == "pause");
        answer = "ok";
    } else if (w[0] == "stall" || w[0] == "oversize") {
        answer = encoderCommand(w);
    } else if (w[0] == "fail") {
        Core &c = core();
        FailSwitch f;
        // "fail clear" also drops stall and oversize state, not only the failure switches.
        if (w.size() == 2 && w[1] == "clear") {
            std::lock_guard<std::mutex> lk(c.m);
            c.switches.clear();
            c.stalled.clear();
            c.oversize.clear();
            answer = "ok";
        } else if (parseFail(w, &f, &answer)) {
            std::lock_guard<std::mutex> lk(c.m);
            c.switches.push_back(f);
            answer = "ok";
        } else {
            answer = "error " + answer;
        }
    } else if (w[0] == "mark" && w.size() >= 2) {
        // The label is the raw text after the word mark with inner spacing kept, so "mark  a  b"
        // gives the label "a  b". This branch returns early and writes no control entry.
        const size_t at = line.find("mark") + 4;
        const size_t from = line.find_first_not_of(' ', at);
        Jline("mark").str("label", line.substr(from)).commit();
        return "ok";
    } else if (w[0] == "journal" && w.size() == 2 && (w[1] == "clear" || w[1] == "flush")) {
        // Entries are written whole as they happen: there is nothing to flush.
        if (w[1] == "clear") journal().clear();
        answer = "ok";
    } else {
        answer = "error unknown command " + w[0];
    }
    Jline("control").str("command", line).str("answer", answer).commit();
    return answer;
}

// The socket is stopped first so that no command runs during the reset. Clearing started makes the
// next call reread settings and reopen the journal, and the settings themselves are replaced at
// that next start.
void reset() {
    stopControl();
    mediaReset();
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    c.started = false;
    c.switches.clear();
    c.stalled.clear();
    c.oversize.clear();
    journal().reset();
}

std::vector<std::string> journalLines() {
    return journal().lines();
}

// Empty when no root is set.
std::string journalPath() {
    ensureStarted();
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    return c.root.empty() ? std::string() : c.root + "/sim/journal/rockit.jsonl";
}

}  // namespace zelrk
