// The simulated media platform's settings ($ZEL_ROOT/sim/hisi.json), journal
// ($ZEL_ROOT/sim/journal/hisi.jsonl), media clock, failure switches and control socket
// ($ZEL_ROOT/sim/hisi.sock).
#include <cjson/cJSON.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "hisi_core.h"
#include "hisi_out.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"
#include "standin_control.h"
#include "standin_json.h"

namespace zelhisi {

namespace {

// A failure switch matches calls by op name (the "HI_MPI_" prefix removed) and, when idx is not
// negative, by index; it lets the first `after` matching calls pass, then fires `count` times (0
// for no limit). A probability of -1 means none; otherwise each eligible call draws from rng,
// seeded 1 unless a seed is given, so a run repeats. Example: "after 2 count 1" lets calls one and
// two pass, fails call three, and passes every later call.
struct FailSwitch {
    std::string op;
    HI_S32 code = 0;
    int after = 0;
    int count = 1;  // 0: always
    int idx = -1;
    double probability = -1;
    std::mt19937 rng{1};
    int seen = 0, fired = 0;
};

// The switch table, with its own lock so failFires can run inside any API call without touching
// the world lock.
struct Core {
    std::mutex m;  // switches (never held while taking the world lock)
    std::vector<FailSwitch> switches;
};

// Allocated and never freed, so the switches stay usable while the process exits, as world() is.
Core &core() {
    static Core &c = *new Core;
    return c;
}

using zelstandin::jsonString;
using zelstandin::parseNumber;
using zelstandin::splitWords;

// Copies the text so strtod sees a terminated string; the whole text must parse and be finite.
// "1e3" gives 1000, "2ms", "" and "inf" fail.
bool parseDouble(std::string_view text, double *out) {
    std::string s(text);
    if (s.empty()) return false;
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Picks the module whose error code a switch without "code" returns. Any op that matches no prefix
// here, "MIPI_" and "ISP_" ones among them, gets HI_ID_ISP.
MOD_ID_E moduleOf(std::string_view op) {
    if (op.substr(0, 3) == "VB_") return HI_ID_VB;
    if (op.substr(0, 4) == "SYS_") return HI_ID_SYS;
    if (op.substr(0, 3) == "VI_") return HI_ID_VI;
    if (op.substr(0, 3) == "AE_") return HI_ID_AE;
    if (op.substr(0, 4) == "AWB_") return HI_ID_AWB;
    if (op.substr(0, 4) == "VPSS") return HI_ID_VPSS;
    if (op.substr(0, 4) == "VENC") return HI_ID_VENC;
    if (op.substr(0, 3) == "VO_") return HI_ID_VO;
    if (op.substr(0, 5) == "HDMI_") return HI_ID_HDMI;
    if (op.substr(0, 4) == "RGN_") return HI_ID_RGN;
    return HI_ID_ISP;
}

// ---- settings file

bool readArray5(const cJSON *v, std::array<double, 5> *out) {
    // Needs exactly five numbers. On a bad element the earlier ones are already written, so
    // callers read into a copy and discard it on failure.
    if (!cJSON_IsArray(v) || cJSON_GetArraySize(v) != 5) return false;
    for (int i = 0; i < 5; ++i) {
        const cJSON *x = cJSON_GetArrayItem(v, i);
        if (!cJSON_IsNumber(x)) return false;
        (*out)[i] = x->valuedouble;
    }
    return true;
}

// One placed picture: {"file", "x", "y", "angle", "scale", "rho0": [5], "rho1": [5]}; a relative file
// name is taken from dir (the directory of the settings file).
bool readImage(const cJSON *r, const std::string &dir, Scene::Image *im, std::string *why) {
    // Without a string "file" it returns false and leaves why empty, so readScene reports its
    // general "bad value of scene.images".
    const cJSON *file = cJSON_GetObjectItemCaseSensitive(r, "file");
    if (!cJSON_IsObject(r) || !cJSON_IsString(file) || file->valuestring[0] == '\0') return false;
    for (const cJSON *it = r->child; it != nullptr; it = it->next) {
        const std::string key = it->string;
        bool ok = true;
        if (key == "file") continue;
        if (key == "rho0") ok = readArray5(it, &im->rho0);
        else if (key == "rho1") ok = readArray5(it, &im->rho1);
        else if (key == "x" || key == "y" || key == "angle" || key == "scale") {
            // Coordinates, angle and scale must stay below 1e6 in magnitude; scale must be
            // positive because renderBand divides by it.
            ok = cJSON_IsNumber(it) && std::fabs(it->valuedouble) < 1e6 && (key != "scale" || it->valuedouble > 0);
            if (ok) (key == "x" ? im->x : key == "y" ? im->y : key == "angle" ? im->angle : im->scale) = it->valuedouble;
        } else {
            *why = "unknown key scene.images." + key;
            return false;
        }
        if (!ok) return false;
    }
    im->file = file->valuestring;
    // An absolute name is used as it stands; any other is taken relative to dir.
    const std::string path = im->file[0] == '/' ? im->file : dir + "/" + im->file;
    std::string fault;
    // loadPgm fills the size, maxval and shared pixels; its text is kept after the key name.
    if (!loadPgm(path, im, &fault)) {
        *why = "bad value of scene.images: " + fault;
        return false;
    }
    return true;
}

bool readScene(const cJSON *sc, const std::string &dir, Scene *s, std::string *why) {
    // Only the keys given are read: each replaces its part of the scene and the rest keep their
    // values, which is how the control command "scene" changes a scene piece by piece.
    for (const cJSON *it = sc->child; it != nullptr; it = it->next) {
        const std::string key = it->string;
        bool ok = true;
        if (key == "background") ok = readArray5(it, &s->background);
        else if (key == "irradiance") ok = readArray5(it, &s->irradiance);
        else if (key == "c1") ok = readArray5(it, &s->c1);
        else if (key == "c2") ok = readArray5(it, &s->c2);
        else if (key == "a0") ok = readArray5(it, &s->a0);
        else if (key == "x0") ok = readArray5(it, &s->x0);
        else if (key == "y0") ok = readArray5(it, &s->y0);
        else if (key == "darkDN") ok = cJSON_IsNumber(it) && (s->darkDN = it->valuedouble, true);
        else if (key == "dx" || key == "dy") {
            // Offsets are rounded to whole pixels, as renderBand subtracts them from integer
            // sensor positions.
            std::array<double, 5> v{};
            ok = readArray5(it, &v);
            for (int i = 0; ok && i < 5; ++i) (key == "dx" ? s->dx : s->dy)[i] = static_cast<int>(std::lround(v[i]));
        } else if (key == "k") {
            // Five rows, one per band, of seven coefficients of the polynomial in the radius that
            // renderBand divides each sample by.
            ok = cJSON_IsArray(it) && cJSON_GetArraySize(it) == 5;
            for (int b = 0; ok && b < 5; ++b) {
                const cJSON *row = cJSON_GetArrayItem(it, b);
                ok = cJSON_IsArray(row) && cJSON_GetArraySize(row) == 7;
                for (int i = 0; ok && i < 7; ++i) {
                    const cJSON *x = cJSON_GetArrayItem(row, i);
                    ok = cJSON_IsNumber(x);
                    if (ok) s->k[b][i] = x->valuedouble;
                }
            }
        } else if (key == "rects") {
            ok = cJSON_IsArray(it);
            // A new list replaces the old one entirely; a failure leaves it partly built, which
            // only matters to a copy that is then dropped.
            s->rects.clear();
            for (const cJSON *r = ok ? it->child : nullptr; ok && r != nullptr; r = r->next) {
                Scene::Rect rc;
                const cJSON *x = cJSON_GetObjectItemCaseSensitive(r, "x"), *y = cJSON_GetObjectItemCaseSensitive(r, "y"),
                            *w = cJSON_GetObjectItemCaseSensitive(r, "w"), *h = cJSON_GetObjectItemCaseSensitive(r, "h");
                ok = cJSON_IsNumber(x) && cJSON_IsNumber(y) && cJSON_IsNumber(w) && cJSON_IsNumber(h) &&
                     readArray5(cJSON_GetObjectItemCaseSensitive(r, "rho"), &rc.rho);
                if (!ok) break;
                // valueint truncates fractional positions and sizes.
                rc.x = x->valueint;
                rc.y = y->valueint;
                rc.w = w->valueint;
                rc.h = h->valueint;
                s->rects.push_back(rc);
            }
        } else if (key == "images") {
            ok = cJSON_IsArray(it);
            std::vector<Scene::Image> images;
            for (const cJSON *r = ok ? it->child : nullptr; ok && r != nullptr; r = r->next) {
                Scene::Image im;
                ok = readImage(r, dir, &im, why);
                // A failure that gave a reason (an unknown key, an unreadable PGM) returns at once
                // with that reason; one without falls through to the general message.
                if (!ok && !why->empty()) return false;
                images.push_back(std::move(im));
            }
            // Pictures are replaced only when every entry was read.
            if (ok) s->images = std::move(images);
        } else {
            *why = "unknown key scene." + key;
            return false;
        }
        if (!ok) {
            *why = "bad value of scene." + key;
            return false;
        }
    }
    return true;
}

// Applies one key of the settings file; false with the fault in why.
bool applySetting(Settings &s, const cJSON *it, const std::string &dir, std::string *why) {
    // Each key is checked against its own type and range; a value of the right type outside its
    // range fails the same as a wrong type.
    const std::string key = it->string;
    auto boolean = [&](bool *out) {
        if (!cJSON_IsBool(it)) return false;
        *out = cJSON_IsTrue(it);
        return true;
    };
    auto number = [&](double lo, double hi, double *out) {
        if (!cJSON_IsNumber(it) || it->valuedouble < lo || it->valuedouble > hi) return false;
        *out = it->valuedouble;
        return true;
    };
    double v = 0;
    bool ok = true;
    // Scene faults return readScene's own reason instead of the general "bad value of".
    if (key == "scene") {
        if (!cJSON_IsObject(it)) ok = false;
        else return readScene(it, dir, &s.scene, why);
    } else if (key == "tag") ok = boolean(&s.tag);
    else if (key == "noise") ok = boolean(&s.noise);
    else if (key == "noiseDN") ok = number(0, 1000, &s.noiseDN);
    else if (key == "fpgaGate") ok = boolean(&s.fpgaGate);
    else if (key == "verbose") ok = boolean(&s.verbose);
    else if (key == "clock") {
        // Only the strings "real" and "stepped" are accepted; any other sets no clock.
        ok = cJSON_IsString(it) && (strcmp(it->valuestring, "real") == 0 || strcmp(it->valuestring, "stepped") == 0);
        if (ok) s.stepped = strcmp(it->valuestring, "stepped") == 0;
    } else if (key == "gen0Hz") {
        // Frequencies and delays are truncated from the JSON number once inside range.
        if ((ok = number(1, 1e9, &v))) s.gen0Hz = static_cast<uint32_t>(v);
    } else if (key == "gen1Hz") {
        if ((ok = number(1, 1e9, &v))) s.gen1Hz = static_cast<uint32_t>(v);
    } else if (key == "readoutDelayUs") {
        if ((ok = number(0, 1e6, &v))) s.readoutDelayUs = static_cast<uint32_t>(v);
    } else if (key == "vbCountScale") {
        ok = number(0.001, 1, &s.vbCountScale);
    } else if (key == "imx577Temp") {
        if ((ok = number(0, 255, &v))) s.imx577Temp = static_cast<int>(v);
    } else if (key == "skewUs") {
        // One skew per pipe, exactly kPipes numbers, each below 1e6 in magnitude.
        ok = cJSON_IsArray(it) && cJSON_GetArraySize(it) == kPipes;
        for (int i = 0; ok && i < kPipes; ++i) {
            const cJSON *x = cJSON_GetArrayItem(it, i);
            ok = cJSON_IsNumber(x) && std::fabs(x->valuedouble) < 1e6;
            if (ok) s.skewUs[i] = static_cast<int32_t>(x->valuedouble);
        }
    } else if (key == "fail") {
        // Fail entries are not switches yet: readSettingsFile collects them and ensureStarted runs
        // each one through control once the world is up.
        ok = cJSON_IsArray(it);  // applied after the rest
    } else {
        *why = "unknown key " + key;
        return false;
    }
    if (!ok) *why = "bad value of " + key;
    return ok;
}

// A missing file leaves the defaults silently; an unparseable one is reported and also leaves
// them.
void readSettingsFile(World &w, std::vector<std::string> *failLines) {
    const std::string path = w.root + "/sim/hisi.json";
    std::ifstream in(path);
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    cJSON *json = cJSON_Parse(text.str().c_str());
    if (!cJSON_IsObject(json)) {
        fprintf(stderr, "hisi: %s: not a JSON object\n", path.c_str());
        cJSON_Delete(json);
        return;
    }
    for (const cJSON *it = json->child; it != nullptr; it = it->next) {
        // Each key is applied to a copy, so a bad key keeps what came before it and the keys after
        // it still apply.
        Settings trial = w.settings;
        std::string why;
        if (applySetting(trial, it, w.root + "/sim", &why))
            w.settings = trial;
        else
            fprintf(stderr, "hisi: %s: %s\n", path.c_str(), why.c_str());
        // Non-string entries of "fail" are skipped without a message.
        if (strcmp(it->string, "fail") == 0 && cJSON_IsArray(it))
            for (const cJSON *f = it->child; f != nullptr; f = f->next)
                if (cJSON_IsString(f)) failLines->push_back(f->valuestring);
    }
    cJSON_Delete(json);
}

// ---- control socket

zelstandin::ControlSocket &controlSocket() {
    // Leaked singleton, kept alive through process exit.
    static zelstandin::ControlSocket &s = *new zelstandin::ControlSocket;
    return s;
}

// Threads of the stand-in leave SIGIO to the program's threads.
template <typename F>
std::thread sigioBlockedThread(F fn) {
    // The new thread inherits the mask in force when it is created, so SIGIO is blocked only for
    // that creation and then restored; the signal goes to the program's threads.
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGIO);
    pthread_sigmask(SIG_BLOCK, &set, &old);
    std::thread t(fn);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return t;
}

// Without a simulation root there is no socket and control stays reachable only through the
// function call.
void startControl(const std::string &root) {
    if (root.empty()) return;
    const std::string path = root + "/sim/hisi.sock";
    if (zelstandin::controlSocketStart(controlSocket(), path, "sim-hisi-ctl", control) == 0) return;
    // errno still holds the reason set by the failed start.
    if (errno == ENAMETOOLONG)
        fprintf(stderr, "hisi: control socket path too long: %s\n", path.c_str());
    else
        fprintf(stderr, "hisi: no control socket %s: %s\n", path.c_str(), strerror(errno));
}

void stopControl() {
    zelstandin::controlSocketStop(controlSocket());
}

// The world thread of the real clock: produces what falls due, sleeping until the next event.
void worldLoop() {
    pthread_setname_np(pthread_self(), "sim-hisi-world");
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    while (!w.worldStop) {
        // In stepped mode the thread only wakes every 100 ms or on a notify; step() itself
        // produces what falls due.
        uint64_t waitUs = 100000;
        if (!w.stepped) {
            // Until the next pulse or delivery. A train that changes without a wake-up (the IMX577
            // leaving master mode over I2C) is seen within 10 ms, as its first pulse is.
            const uint64_t next = advanceLocked(), now = nowUsLocked();
            // Wait until the next event, at least 1 µs and at most 10 ms of media time. Example: a
            // pulse 33 ms away gives a 10 ms wait; an event already due gives 1 µs.
            waitUs = realWaitUs(std::clamp<uint64_t>(next > now ? next - now : 0, 1, 10000));
        }
        // wait_for releases the lock while waiting; wakeAll ends the wait early after a change.
        w.worldWake.wait_for(lk, std::chrono::microseconds(waitUs));
    }
}

// Words from `from` on are the op followed by key and value pairs, so their count past the op must
// be even. Example: "VI_GetPipeFrame pipe 2 after 3 count 2".
bool parseFail(const std::vector<std::string> &w, size_t from, FailSwitch *out, std::string *err) {
    if (w.size() < from + 1 || (w.size() - from - 1) % 2 != 0) {
        *err = "usage: fail <op> [code C] [after m] [count k|always] [idx n] [probability p seed s]";
        return false;
    }
    FailSwitch f;
    f.op = w[from];
    // "HI_MPI_VI_GetPipeFrame" and "VI_GetPipeFrame" name the same switch.
    if (f.op.substr(0, 7) == "HI_MPI_") f.op = f.op.substr(7);
    for (size_t i = from + 1; i < w.size(); i += 2) {
        long long v = 0;
        double d = 0;
        const std::string &key = w[i], &val = w[i + 1];
        bool ok = true;
        // "count always" and "probability" are checked before the numeric parse because their
        // values need not be integers.
        if (key == "count" && val == "always") f.count = 0;
        else if (key == "probability" && parseDouble(val, &d) && d >= 0 && d <= 1) f.probability = d;
        else if (!parseNumber(val, &v)) ok = false;
        else if (key == "code" && v != 0 && v >= INT32_MIN && v <= UINT32_MAX) f.code = static_cast<HI_S32>(v);
        else if (key == "after" && v >= 0) f.after = static_cast<int>(v);
        else if (key == "count" && v > 0) f.count = static_cast<int>(v);
        else if ((key == "idx" || key == "pipe" || key == "dev" || key == "grp" || key == "chn" || key == "pos") && v >= 0)
            f.idx = static_cast<int>(v);
        else if (key == "seed") f.rng.seed(static_cast<uint32_t>(v));
        else ok = false;
        if (!ok) {
            *err = "bad " + key + " " + val;
            return false;
        }
    }
    // A probability switch left at count 1 fires without limit; since the default is also 1, an
    // explicit "count 1" is treated the same way.
    if (f.probability >= 0 && f.count == 1) f.count = 0;
    *out = std::move(f);
    return true;
}

// Accepts only numbers that wiredPipe accepts and that lie in [0, kPipes).
bool pipeArg(const std::string &s, int *p) {
    long long v;
    if (!parseNumber(s, &v) || !wiredPipe(static_cast<int>(v)) || v < 0 || v >= kPipes) return false;
    *p = static_cast<int>(v);
    return true;
}

// Every object's state: SYS and VB, the receivers, VI devices and pipes, ISP instances and their
// registrations, and the switches in force. World lock held.
void objectsJson(World &w, std::ostringstream &o) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    o << "{\"sys\":{\"init\":" << b(w.sysInit) << ",\"vbConfigured\":" << b(w.vbConfigured) << ",\"vbInit\":" << b(w.vbInit)
      << "},\"mipi\":{\"laneMode\":" << w.laneMode;
    // Receivers are listed only for wired pipes, keyed by number.
    for (int d = 0; d < kPipes; ++d)
        if (wiredPipe(d))
            o << ",\"" << d << "\":{\"clock\":" << b(w.mipi[d].clock) << ",\"reset\":" << b(w.mipi[d].reset)
              << ",\"attrs\":" << b(w.mipi[d].attrs) << "}";
    o << "},\"vi\":{";
    bool first = true;
    for (int p = 0; p < kPipes; ++p) {
        if (!wiredPipe(p)) continue;
        const ViDev &d = w.dev[p];
        const ViPipe &vp = w.pipe[p];
        // Each wired pipe gives its device and pipe state and its queue depths; dump is the
        // configured depth, 0 when disabled.
        o << (first ? "" : ",") << "\"" << p << "\":{\"devAttr\":" << b(d.attrSet) << ",\"devEnabled\":" << b(d.enabled)
          << ",\"boundPipe\":" << d.boundPipe << ",\"created\":" << b(vp.created) << ",\"started\":" << b(vp.started)
          << ",\"chnEnabled\":" << b(vp.chnEnabled) << ",\"dump\":" << (vp.dump.bEnable ? static_cast<int>(vp.dump.u32Depth) : 0)
          << ",\"dumpQueue\":" << vp.dumpQ.size() << ",\"chnQueue\":" << vp.chnQ.size() << ",\"held\":" << vp.held.size() << "}";
        first = false;
    }
    o << "},\"isp\":{";
    first = true;
    for (int p = 0; p < kPipes; ++p) {
        if (!wiredPipe(p)) continue;
        const Isp &i = w.isp[p];
        const IspRegs &r = w.regs[p];
        o << (first ? "" : ",") << "\"" << p << "\":{\"sensorId\":" << r.id << ",\"ispCallbacks\":" << b(r.isp)
          << ",\"aeCallbacks\":" << b(r.ae) << ",\"awbCallbacks\":" << b(r.awb) << ",\"aeLib\":" << b(r.aeLib)
          << ",\"awbLib\":" << b(r.awbLib) << ",\"memInit\":" << b(i.memInit) << ",\"pubAttr\":" << b(i.pubAttr)
          << ",\"initialised\":" << b(i.initialised) << ",\"running\":" << b(i.running)
          << ",\"exposure\":\"" << (i.exp.enOpType == OP_TYPE_MANUAL ? "manual" : "auto") << "\",\"framesRun\":" << i.framesRun
          << ",\"pendingWrites\":" << i.pending.size() << "}";
        first = false;
    }
    o << "},\"switches\":{\"fpgaGate\":" << b(w.settings.fpgaGate) << ",\"tag\":" << b(w.settings.tag)
      << ",\"noise\":" << b(w.settings.noise) << ",\"noiseDN\":" << w.settings.noiseDN << ",\"verbose\":" << b(w.settings.verbose)
      << ",\"clock\":\"" << (w.stepped ? "stepped" : "real") << "\"";
    // Indexed by the Stop value, so the names follow its order; the no-stop value prints as an
    // empty string.
    static const char *kStop[] = {"", "permanent", "restart", "seconds"};
    for (int p = 0; p < kPipes; ++p) {
        if (!wiredPipe(p)) continue;
        o << ",\"" << p << "\":{\"sensorStop\":\"" << kStop[static_cast<int>(w.sensorStop[p])] << "\",\"sensorRate\":"
          << w.sensorRate[p] << ",\"skewUs\":" << w.settings.skewUs[p] << ",\"dropFrames\":" << w.dropFrames[p]
          << ",\"rawStride\":" << w.rawStride[p] << ",\"ispRunFail\":" << w.isp[p].failAfter << "}";
    }
    o << "}}";
}

// dump-frame <pipe> [raw|chn]: the newest frame of the pipe's dump queue (raw) or channel 0 queue,
// its pixels made if nobody had looked at them, written whole to sim/dump/ under the root.
std::string dumpFrame(const std::vector<std::string> &w) {
    long long p = -1;
    const bool chn = w.size() == 3 && w[2] == "chn";
    // Pipe 1 is refused along with numbers outside [0, kPipes), as the usage text says.
    if (w.size() < 2 || w.size() > 3 || !parseNumber(w[1], &p) || p < 0 || p >= kPipes || p == 1 ||
        (w.size() == 3 && !chn && w[2] != "raw"))
        return "error usage: dump-frame <pipe 0, 2-6> [raw|chn]";
    World &wd = world();
    std::unique_lock<std::mutex> lk(wd.m);
    if (wd.root.empty()) return "error no simulation directory (ZEL_ROOT unset)";
    const std::deque<FramePtr> &q = chn ? wd.pipe[p].chnQ : wd.pipe[p].dumpQ;
    if (q.empty()) return std::string("error no ") + (chn ? "channel" : "raw") + " frame queued on pipe " + w[1];
    // The copy of the frame pointer keeps the frame alive after the lock is dropped, even if its
    // queue lets go.
    const FramePtr f = q.back();
    // The extra reference keeps the block from being reused while the file is written without the
    // lock.
    refBlockLocked(f->block);
    // May render the pixels on first look; it takes the lock holder, so the lock may be dropped
    // inside.
    const uint8_t *pixels = blockPixelsLocked(f->block, lk);
    const VIDEO_FRAME_S &v = f->info.stVFrame;
    // Raw frames are one plane; channel frames are NV21, luma and the interleaved chroma after it.
    const uint64_t bytes = static_cast<uint64_t>(v.u32Stride[0]) * v.u32Height * (chn ? 3 : 2) / 2;
    const std::string dir = wd.root + "/sim/dump";
    char name[96];
    snprintf(name, sizeof name, "pipe%lld-%s-%llu.raw", p, chn ? "chn" : "raw", static_cast<unsigned long long>(f->counter));
    const uint64_t pulse = f->pulse, counter = f->counter;
    const uint32_t width = v.u32Width, height = v.u32Height, stride = v.u32Stride[0];
    // File I/O runs unlocked so pipes and fetches go on meanwhile.
    lk.unlock();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    bool written = false;
    if (pixels != nullptr && !ec) {
        std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(pixels), static_cast<std::streamsize>(bytes));
        written = static_cast<bool>(out.flush());
    }
    lk.lock();
    // The reference is dropped under the lock whether or not the write worked.
    unrefBlockLocked(f->block);
    if (!written) return "error cannot write " + dir + "/" + name;
    std::ostringstream o;
    // Raw frames of pipe 0 are reported as 12-bit Bayer, those of the other pipes as 16-bit.
    o << "ok {\"file\":\"sim/dump/" << name << "\",\"bytes\":" << bytes << ",\"width\":" << width << ",\"height\":" << height
      << ",\"stride\":" << stride << ",\"format\":\"" << (chn ? "nv21" : p == 0 ? "bayer12" : "bayer16")
      << "\",\"frame\":" << counter << ",\"pulse\":" << pulse << "}";
    return o.str();
}

std::string switchCommand(const std::vector<std::string> &w) {
    World &wd = world();
    int p = 0;
    long long n = 0;
    double d = 0;
    const std::string &name = w[0];
    // Each form needs its exact word count and valid arguments; anything else falls through to the
    // usage error at the end.
    if (name == "sensor-stop" && (w.size() == 2 || w.size() == 3) && pipeArg(w[1], &p)) {
        // sensor-stop <pipe> [permanent|on | restart | <seconds> | off]; permanent by default.
        const std::string until = w.size() == 3 ? w[2] : "permanent";
        World::Stop mode;
        if (until == "permanent" || until == "on") mode = World::Stop::Permanent;
        else if (until == "restart") mode = World::Stop::UntilRestart;
        else if (until == "off") mode = World::Stop::None;
        else if (parseDouble(until, &d) && d > 0 && d <= 86400) mode = World::Stop::UntilTime;
        else return "error usage: sensor-stop <pipe> [permanent|restart|<seconds>|off]";
        std::lock_guard<std::mutex> lk(wd.m);
        wd.sensorStop[p] = mode;
        // A timed stop ends at media time now plus the seconds given: 2.5 gives now + 2500000 µs.
        // Other modes clear the end time.
        wd.sensorStopUntilUs[p] = mode == World::Stop::UntilTime ? nowUsLocked() + static_cast<uint64_t>(std::llround(d * 1e6)) : 0;
        return "ok";
    }
    if (name == "sensor-rate" && w.size() == 3 && pipeArg(w[1], &p) &&
        (w[2] == "off" || (parseDouble(w[2], &d) && d > 0 && d <= 240))) {
        std::lock_guard<std::mutex> lk(wd.m);
        // "off" is stored as rate 0.
        wd.sensorRate[p] = w[2] == "off" ? 0 : d;
        return "ok";
    }
    if (name == "pipe-skew" && w.size() == 3 && pipeArg(w[1], &p) && parseDouble(w[2], &d) && std::fabs(d) < 1000) {
        std::lock_guard<std::mutex> lk(wd.m);
        // Skew is given in ms and stored in µs: 0.25 becomes 250.
        wd.settings.skewUs[p] = static_cast<int32_t>(std::lround(d * 1000));
        return "ok";
    }
    if (name == "drop-frames" && w.size() == 3 && pipeArg(w[1], &p) && parseNumber(w[2], &n) && n >= 0 && n < 1000000) {
        std::lock_guard<std::mutex> lk(wd.m);
        wd.dropFrames[p] = static_cast<int>(n);
        return "ok";
    }
    if (name == "raw-stride" && w.size() == 3 && pipeArg(w[1], &p) && parseNumber(w[2], &n) && n >= 0 && n <= 16384) {
        std::lock_guard<std::mutex> lk(wd.m);
        wd.rawStride[p] = static_cast<int>(n);
        return "ok";
    }
    if (name == "isp-run-fail" && w.size() == 3 && pipeArg(w[1], &p) && parseNumber(w[2], &n) && n >= 0 && n < INT32_MAX) {
        std::lock_guard<std::mutex> lk(wd.m);
        wd.isp[p].failAfter = static_cast<int>(n);
        return "ok";
    }
    if (name == "fpga-gate" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        std::lock_guard<std::mutex> lk(wd.m);
        wd.settings.fpgaGate = w[1] == "on";
        return "ok";
    }
    // The pool id must exist among the live pools; zombies cannot be held.
    if (name == "vb-hold" && w.size() == 3 && parseNumber(w[1], &n) && n >= 0) {
        long long k = 0;
        if (!parseNumber(w[2], &k) || k < 0) return "error usage: vb-hold <pool> <n>";
        std::lock_guard<std::mutex> lk(wd.m);
        auto it = wd.pools.find(static_cast<uint32_t>(n));
        if (it == wd.pools.end()) return "error no pool " + w[1];
        vbHoldLocked(*it->second, static_cast<int>(k));
        return "ok";
    }
    if (name == "imx577-temp" && w.size() == 2 && parseNumber(w[1], &n) && n >= 0 && n <= 255) {
        // Goes straight to the device model; the world lock is not taken.
        zeldev::setImx577Temperature(static_cast<uint8_t>(n));
        return "ok";
    }
    if (name == "mipi-node-missing" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        zeldev::profile();
        // "off" clears every device failure of the model, not only the missing node.
        if (w[1] == "on")
            zeldev::failAdd({.device = "/dev/hi_mipi", .op = "absent", .count = 0});
        else
            zeldev::failClear();
        return "ok";
    }
    return "error usage of " + name;
}

}  // namespace

// Unmaps the pool's memory when the last owner lets go; an unmapped PoolMem does nothing.
PoolMem::~PoolMem() {
    if (base != nullptr) munmap(base, size);
}

World &world() {
    // Never destroyed: its threads may still run while the process exits.
    static World &w = *new World;
    return w;
}

uint64_t realWaitUs(uint64_t us) { return zelRealUs(us); }

// World lock held. Stepped time is the stepped counter; real time is the clock since originUs,
// which setStepped moves so switching modes does not jump.
uint64_t nowUsLocked() {
    World &w = world();
    return w.stepped ? w.steppedUs : zelClockUs() - w.originUs;
}

// cv wakes threads waiting on world state (ISP idle waits among them); worldWake wakes the world
// thread so it plans its next wait again.
void wakeAll() {
    world().cv.notify_all();
    world().worldWake.notify_all();
}

namespace {

// At exit the world thread stops before the board it reads is destroyed.
void stopAtExit() {
    // The thread is taken out under the lock but joined after releasing it, since the world thread
    // needs the lock to see worldStop.
    stopControl();
    World &w = world();
    std::thread t;
    {
        std::lock_guard<std::mutex> lk(w.m);
        w.worldStop = true;
        t = std::move(w.worldThread);
    }
    wakeAll();
    if (t.joinable()) t.join();
}

}  // namespace

void ensureStarted() {
    // A static initialiser registers stopAtExit once, however many times ensureStarted runs.
    static const bool atExitSet = (std::atexit(stopAtExit), true);
    (void)atExitSet;
    World &w = world();
    std::vector<std::string> failLines;
    std::string root;
    bool stepped;
    {
        std::lock_guard<std::mutex> lk(w.m);
        // Later calls return here; reset() clears started so the next call reads the settings file
        // again.
        if (w.started) return;
        w.started = true;
        w.root = std::string(zelRoot());
        w.settings = Settings{};
        if (!w.root.empty()) readSettingsFile(w, &failLines);
        // Bumping the version makes sceneLocked build a new shared scene instead of handing out
        // the old one.
        ++w.sceneVersion;  // a new scene, perhaps: pictures rendered before are not reused
        w.originUs = zelClockUs();
        w.stepped = w.settings.stepped;
        w.steppedUs = 0;
        w.processedNs = 0;
        w.worldStop = false;
        root = w.root;
        stepped = w.stepped;
        if (w.settings.imx577Temp >= 0) zeldev::setImx577Temperature(static_cast<uint8_t>(w.settings.imx577Temp));
        // The world thread is started under the lock, so its first pass sees everything set above.
        w.worldThread = sigioBlockedThread(worldLoop);
    }
    journal().openFile(root, "hisi");
    zeldev::registerNode("/dev/hi_mipi", "hi_mipi", mipiIoctl);
    // Fail entries go through control like socket commands; its own ensureStarted returns at once
    // because started is already set. A refused entry is reported and skipped.
    for (const std::string &f : failLines) {
        const std::string answer = control("fail " + f);
        if (answer != "ok") fprintf(stderr, "hisi: %s/sim/hisi.json: fail entry: %s\n", root.c_str(), answer.c_str());
    }
    Jline("start").str("root", root).str("clock", stepped ? "stepped" : "real").commit();
    // The socket opens last, so no command arrives before the settings, node and switches are in
    // place.
    startControl(root);
}

// ---- journal

zelstandin::LineJournal &journal() {
    static zelstandin::LineJournal &j = *new zelstandin::LineJournal;
    return j;
}

// Journals the result as a hex word and hands the code back unchanged, so an API function can end
// with "return done(j, rc)".
HI_S32 done(Jline &j, HI_S32 rc) {
    j.hex("result", static_cast<uint32_t>(rc)).commit();
    return rc;
}

// ---- failure switches

HI_S32 defaultCode(std::string_view op) {
    // Fetches report an empty buffer, pool and block requests no memory, ops with "Init" or "Run"
    // in their name not ready, the rest not permitted. Example: "ISP_MemInit" gives NOTREADY under
    // HI_ID_ISP.
    const MOD_ID_E mod = moduleOf(op);
    if (op == "VI_GetPipeFrame" || op == "VI_GetChnFrame") return HI_DEF_ERR(mod, EN_ERR_BUF_EMPTY);
    if (op == "VB_CreatePool" || op == "VB_GetBlock") return HI_DEF_ERR(mod, EN_ERR_NOMEM);
    if (op.find("Init") != std::string_view::npos || op.find("Run") != std::string_view::npos)
        return HI_DEF_ERR(mod, EN_ERR_NOTREADY);
    return HI_DEF_ERR(mod, EN_ERR_NOT_PERM);
}

bool failFires(std::string_view op, int idx, HI_S32 *code) {
    // Any API call with a switch check starts the world first, so switches from the settings file
    // are in force for it.
    ensureStarted();
    Core &c = core();
    std::unique_lock<std::mutex> lk(c.m);
    for (FailSwitch &s : c.switches) {
        // The first switch in table order that fires decides; switches after it are not looked at,
        // so their seen counts do not move for that call.
        if (s.op != op || (s.idx >= 0 && s.idx != idx)) continue;
        // Every matching call counts toward `after`, including calls another condition then lets
        // pass.
        if (s.seen++ < s.after) continue;
        if (s.count > 0 && s.fired >= s.count) continue;
        // The random draw is made only for calls past `after` and within the count, so a seed
        // gives the same sequence for the same calls.
        if (s.probability >= 0 && std::uniform_real_distribution<double>(0, 1)(s.rng) >= s.probability) continue;
        ++s.fired;
        *code = s.code != 0 ? s.code : defaultCode(op);
        // The switch lock is released before journaling so the journal never runs under it.
        lk.unlock();
        Jline("fail").str("op", op).num("idx", idx).hex("code", static_cast<uint32_t>(*code)).commit();
        return true;
    }
    return false;
}

// ---- public interface

std::string control(std::string_view line) {
    // Commands are matched on the first word; each branch checks its own word count, and one that
    // does not match ends as an unknown command or a usage error.
    ensureStarted();
    const std::vector<std::string> w = splitWords(line);
    std::string answer;
    World &wd = world();
    long long k = 0;
    if (w.empty()) {
        answer = "error empty command";
    } else if (std::string a = outputControl(w); !a.empty()) {
        answer = std::move(a);
    } else if (w[0] == "fail") {
        Core &c = core();
        FailSwitch f;
        if (w.size() == 2 && w[1] == "clear") {
            std::lock_guard<std::mutex> lk(c.m);
            c.switches.clear();
            answer = "ok";
        } else if (parseFail(w, 1, &f, &answer)) {
            std::lock_guard<std::mutex> lk(c.m);
            c.switches.push_back(std::move(f));
            answer = "ok";
        } else {
            answer = "error " + answer;
        }
    } else if (w[0] == "mipi-fail") {
        // mipi-fail <request> [dev d | pos p]: the receiver request fails (EPERM).
        std::vector<std::string> f{"fail", "MIPI_" + (w.size() > 1 ? w[1] : std::string())};
        f.insert(f.end(), w.begin() + std::min<size_t>(2, w.size()), w.end());
        // A position counts the receivers in VI order (0, 2, 3, 4, 5, 6).
        static const int kViOrder[6] = {0, 2, 3, 4, 5, 6};
        // Example: "pos 2" becomes "pos 3", which parseFail takes as idx 3. A bad position becomes
        // "bad", which parseFail refuses.
        for (size_t i = 2; i + 1 < f.size(); i += 2) {
            long long pos = -1;
            if (f[i] != "pos") continue;
            if (!parseNumber(f[i + 1], &pos) || pos < 0 || pos > 5) f[i + 1] = "bad";
            else f[i + 1] = std::to_string(kViOrder[pos]);
        }
        long long req = 0;
        FailSwitch sw;
        // Only requests 1 and 5 to 17 are accepted, and the rewritten words must parse.
        if (w.size() < 2 || !parseNumber(w[1], &req) || req < 1 || req > 17 || (req >= 2 && req <= 4) || !parseFail(f, 1, &sw, &answer)) {
            answer = "error usage: mipi-fail <request 1, 5-17> [dev d|pos p] [count k|always]";
        } else {
            Core &c = core();
            std::lock_guard<std::mutex> lk(c.m);
            c.switches.push_back(std::move(sw));
            answer = "ok";
        }
    } else if (w[0] == "step") {
        double ms = 0;
        if (w.size() != 2 || !parseDouble(w[1], &ms) || ms <= 0 || ms > 3600000) answer = "error usage: step <ms>";
        else if (!(std::lock_guard<std::mutex>(wd.m), wd.stepped)) answer = "error the clock is not stepped";
        else {
            // Milliseconds become µs: 33.3 gives 33300.
            step(static_cast<uint64_t>(std::llround(ms * 1000)));
            answer = "ok";
        }
    } else if (w[0] == "clock" && w.size() == 2 && (w[1] == "stepped" || w[1] == "real")) {
        setStepped(w[1] == "stepped");
        answer = "ok";
    } else if (w[0] == "scene" && w.size() >= 2) {
        // scene <json object>: the scene keys given replace those in force.
        const std::string text(line.substr(line.find("scene") + 5));
        cJSON *json = cJSON_Parse(text.c_str());
        std::string why;
        std::lock_guard<std::mutex> lk(wd.m);
        // The scene is read into a copy and put in force only when every key was valid.
        Scene sc = wd.settings.scene;
        if (!cJSON_IsObject(json)) answer = "error scene: not a JSON object";
        else if (!readScene(json, wd.root + "/sim", &sc, &why)) answer = "error " + why;
        else {
            wd.settings.scene = sc;
            ++wd.sceneVersion;
            answer = "ok";
        }
        cJSON_Delete(json);
    } else if (w[0] == "verbose" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        std::lock_guard<std::mutex> lk(wd.m);
        wd.settings.verbose = w[1] == "on";
        answer = "ok";
    } else if (w[0] == "noise" && (w.size() == 2 || w.size() == 3) && (w[1] == "on" || w[1] == "off")) {
        // noise on [sigma in 12-bit units] | off
        double sigma = 0;
        // A sigma is allowed only with "on"; "noise on" without one keeps the sigma in force.
        if (w.size() == 3 && (w[1] != "on" || !parseDouble(w[2], &sigma) || sigma < 0 || sigma > 1000)) {
            answer = "error usage: noise on [sigma]|off";
        } else {
            std::lock_guard<std::mutex> lk(wd.m);
            wd.settings.noise = w[1] == "on";
            if (w.size() == 3) wd.settings.noiseDN = sigma;
            answer = "ok";
        }
    } else if (w[0] == "tag" && w.size() == 2 && (w[1] == "on" || w[1] == "off")) {
        std::lock_guard<std::mutex> lk(wd.m);
        wd.settings.tag = w[1] == "on";
        answer = "ok";
    } else if (w[0] == "query" && w.size() == 2) {
        // Every query reads the world under its lock, so the answer is one consistent picture.
        std::lock_guard<std::mutex> lk(wd.m);
        std::ostringstream o;
        o << std::boolalpha;
        if (w[1] == "pools") {
            // Free and held per pool, and by whom (a VI pipe, "user", "vb-hold"); destroyed pools whose
            // blocks are still referenced appear with "alive": false.
            o << "[";
            bool first = true;
            // Who holds each referenced block: the queues and the user's fetches first, else the
            // owner recorded when the block was taken.
            std::map<std::pair<uint32_t, uint32_t>, std::string> who;
            auto mark = [&](const FramePtr &f, const std::string &label) {
                if (f && f->block.valid()) who.emplace(std::make_pair(f->block.pool, f->block.index), label);
            };
            for (int p = 0; p < kPipes; ++p) {
                const std::string n = std::to_string(p);
                for (const auto &[id, f] : wd.pipe[p].held) mark(f, "fetched from pipe " + n);
                for (const FramePtr &f : wd.pipe[p].dumpQ) mark(f, "dump queue " + n);
                for (const FramePtr &f : wd.pipe[p].chnQ) mark(f, "channel queue " + n);
                for (const FramePtr &f : wd.isp[p].input) mark(f, "isp input " + n);
            }
            for (const auto &[id, f] : wd.orphans) mark(f, "fetched, pipe gone");
            for (const FramePtr &f : wd.inFlight) mark(f, "in flight");
            auto one = [&](const Pool &p) {
                std::map<std::string, int> by;
                for (uint32_t i = 0; i < p.count; ++i) {
                    if (p.refs[i] <= 0) continue;
                    auto it = who.find({p.id, i});
                    ++by[it != who.end() ? it->second : p.holder[i].empty() ? "stand-in" : p.holder[i]];
                }
                o << (first ? "" : ",") << "{\"id\":" << p.id << ",\"blkSize\":" << p.blkSize << ",\"count\":" << p.count
                  << ",\"free\":" << p.freeList.size() << ",\"held\":" << p.count - p.freeList.size()
                  << ",\"alive\":" << (p.alive ? "true" : "false") << ",\"holders\":{";
                bool f2 = true;
                for (const auto &[who, n] : by) {
                    o << (f2 ? "" : ",") << jsonString(who) << ":" << n;
                    f2 = false;
                }
                o << "}}";
                first = false;
            };
            // Live pools come first, then destroyed pools still referenced, marked "alive": false.
            for (const auto &[id, p] : wd.pools) one(*p);
            for (const auto &p : wd.zombies) one(*p);
            o << "]";
        } else if (w[1] == "sensors") {
            o << "{";
            bool first = true;
            for (int p = 0; p < kPipes; ++p) {
                if (!wiredPipe(p)) continue;
                // Sensor state and registers come from the device model, read once per pipe.
                const zeldev::Tk820SensorState st = zeldev::tk820Sensor(p);
                const zeldev::Tk820Registers r = zeldev::tk820Registers(p);
                const zeldev::Tk820Latched &l = r.latched;
                o << (first ? "" : ",") << "\"" << p << "\":{\"clocked\":" << st.clocked << ",\"reset\":" << st.inReset
                  << ",\"configured\":" << st.configured << ",\"streaming\":" << st.outOfStandby << ",\"slave\":" << st.slaveMode
                  << ",\"fpgaEnabled\":" << st.fpgaEnabled << ",\"mode\":" << st.mode << ",\"latched\":{\"V\":" << l.frameLines
                  << ",\"S\":" << l.shutter << ",\"G\":" << l.gainCode << ",\"dgain\":" << l.digitalGain
                  << ",\"readout\":" << static_cast<int>(l.readout) << ",\"timeMs\":" << l.timeMs << ",\"gain\":" << l.gain
                  << "},\"written\":{";
                for (size_t i = 0; i < r.written.size(); ++i) {
                    char reg[16];
                    snprintf(reg, sizeof reg, "0x%04X", r.written[i].first);
                    o << (i ? "," : "") << "\"" << reg << "\":" << static_cast<int>(r.written[i].second);
                }
                o << "}";
                // FPGA registers are listed for every wired pipe but 0.
                if (p != 0) o << ",\"fpga\":[" << r.fpga[0] << "," << r.fpga[1] << "," << r.fpga[2] << "]";
                o << "}";
                first = false;
            }
            o << "}";
        } else if (w[1] == "objects") {
            objectsJson(wd, o);
        } else if (w[1] == "mappings") {
            o << wd.mappings.size();
        } else if (w[1] == "binds") {
            o << "[";
            for (size_t i = 0; i < wd.binds.size(); ++i) {
                const Bind &b = wd.binds[i];
                o << (i ? "," : "") << "[" << b.src.enModId << "," << b.src.s32DevId << "," << b.src.s32ChnId << ","
                  << b.dst.enModId << "," << b.dst.s32DevId << "," << b.dst.s32ChnId << "]";
            }
            o << "]";
        } else if (w[1] == "pipes") {
            o << "{";
            bool first = true;
            for (int p = 0; p < kPipes; ++p) {
                if (!wiredPipe(p)) continue;
                const PipeCounters &c = wd.counters[p];
                o << (first ? "" : ",") << "\"" << p << "\":{\"produced\":" << c.produced << ",\"delivered\":" << c.delivered
                  << ",\"fetched\":" << c.fetched << ",\"held\":" << wd.pipe[p].held.size() << ",\"rendered\":" << c.rendered
                  << ",\"dropped\":{";
                bool f2 = true;
                for (const auto &[why, n] : c.dropped) {
                    o << (f2 ? "" : ",") << "\"" << why << "\":" << n;
                    f2 = false;
                }
                o << "}}";
                first = false;
            }
            o << "}";
        } else if (w[1] == "generators") {
            o << "[";
            for (int d = 0; d < ISP_MAX_SLAVE_DEV; ++d) {
                const ISP_SLAVE_SNS_SYNC_S &a = wd.gen[d].attr;
                o << (d ? "," : "") << "{\"dev\":" << d << ",\"cfg\":" << a.unCfg.u32Bytes << ",\"vs\":" << a.u32VsTime
                  << ",\"hs\":" << a.u32HsTime << ",\"pulsing\":"
                  << (a.unCfg.stBits.bitHEnable && a.unCfg.stBits.bitVEnable && a.u32VsTime > 0 ? "true" : "false") << "}";
            }
            o << "]";
        } else if (w[1] == "exposure") {
            o << "{";
            bool first = true;
            for (int p = 0; p < kPipes; ++p) {
                if (!wiredPipe(p)) continue;
                const Isp &i = wd.isp[p];
                o << (first ? "" : ",") << "\"" << p << "\":{\"lines\":" << i.lines << ",\"again\":" << i.againLin
                  << ",\"dgain\":" << i.dgainLin << ",\"running\":" << (i.running ? "true" : "false")
                  << ",\"aveLum\":" << static_cast<int>(i.aveLum) << ",\"awbGains\":[" << i.awbGains[0] << "," << i.awbGains[1]
                  << "," << i.awbGains[2] << "," << i.awbGains[3] << "]}";
                first = false;
            }
            o << "}";
        } else {
            answer = "error unknown query " + w[1];
        }
        // An answer still empty means the query was known and its JSON is complete.
        if (answer.empty()) answer = "ok " + o.str();
    } else if (w[0] == "dump-frame") {
        answer = dumpFrame(w);
    } else if (w[0] == "journal" && w.size() == 2 && (w[1] == "clear" || w[1] == "flush")) {
        // "flush" is answered without further action here.
        if (w[1] == "clear") journalClear();
        answer = "ok";
    } else if (w[0] == "sensor-stop" || w[0] == "sensor-rate" || w[0] == "pipe-skew" || w[0] == "drop-frames" ||
               w[0] == "raw-stride" || w[0] == "isp-run-fail" || w[0] == "fpga-gate" || w[0] == "vb-hold" ||
               w[0] == "imx577-temp" || w[0] == "mipi-node-missing") {
        answer = switchCommand(w);
        // A change of switches may move the next event, so the world thread and waiters are woken
        // to look again.
        if (answer == "ok") wakeAll();
    } else {
        answer = "error unknown command " + w[0];
    }
    (void)k;
    // Every command is journaled with its answer, refused ones included.
    Jline("control").str("command", line).str("answer", answer).commit();
    return answer;
}

void setStepped(bool on) {
    ensureStarted();
    World &w = world();
    {
        std::lock_guard<std::mutex> lk(w.m);
        // Setting the mode in force changes nothing and wakes no one.
        if (w.stepped == on) return;
        if (on) {
            // The stepped clock starts from the real media time of the moment.
            w.steppedUs = zelClockUs() - w.originUs;
        } else {
            // The real clock goes on from where the stepped one stands.
            w.originUs = zelClockUs() - w.steppedUs;
        }
        w.stepped = on;
        // What fell due before the clock stopped happens now, under the state of now: the world thread
        // may not have run for a while, and pulses left for the first step would be made then, under
        // what the program set up meanwhile (a frame from before the system's start, with PTS 0).
        if (on) advanceLocked();
    }
    wakeAll();
}

// Ignored in real mode; control refuses "step" there with an error instead.
void step(uint64_t us) {
    ensureStarted();
    World &w = world();
    {
        std::lock_guard<std::mutex> lk(w.m);
        if (!w.stepped) return;
        w.steppedUs += us;
        // advanceLocked produces every pulse and delivery that fell due up to the new time, in one
        // pass under the lock.
        advanceLocked();
    }
    wakeAll();
}

// Starts the world if needed so the clock has an origin.
uint64_t mediaUs() {
    ensureStarted();
    std::lock_guard<std::mutex> lk(world().m);
    return nowUsLocked();
}

// Does not start the world; a pipe outside [0, kPipes) returns false at once. The condition is
// checked first and again on each notify of cv, so an idle pipe returns true without waiting.
bool waitIspIdle(int pipe, int timeoutMs) {
    if (pipe < 0 || pipe >= kPipes) return false;
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    return w.cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] {
        const Isp &i = w.isp[pipe];
        return i.input.empty() && i.callbacksInFlight == 0;
    });
}

// A pipe outside the VI range gives all-zero counters.
PipeStats pipeStats(int pipe) {
    ensureStarted();
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    PipeStats s;
    if (pipe < 0 || pipe >= VI_MAX_PIPE_NUM) return s;
    const PipeCounters &c = w.counters[pipe];
    s.produced = c.produced;
    s.delivered = c.delivered;
    s.fetched = c.fetched;
    s.released = c.released;
    s.channel = c.channel;
    s.rendered = c.rendered;
    s.dropped = c.dropped;
    return s;
}

// Free counts come from each pool's free list, so blocks held anywhere count as used.
std::vector<PoolUsage> pools() {
    ensureStarted();
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    std::vector<PoolUsage> out;
    for (const auto &[id, p] : w.pools) out.push_back({id, p->blkSize, p->count, static_cast<uint32_t>(p->freeList.size()), true});
    for (const auto &p : w.zombies) out.push_back({p->id, p->blkSize, p->count, static_cast<uint32_t>(p->freeList.size()), false});
    return out;
}

// Counts queue entries and frames in flight, each once per place it is queued.
uint32_t queuedBlocks() {
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    uint32_t n = static_cast<uint32_t>(w.inFlight.size());
    for (int p = 0; p < kPipes; ++p) n += static_cast<uint32_t>(w.pipe[p].dumpQ.size() + w.pipe[p].chnQ.size() + w.isp[p].input.size());
    return n;
}

// Defined with the VI code; it needs the world lock held.
int viBlockedFetchersLocked();

int fetchWaiters() {
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    return viBlockedFetchersLocked();
}

// Mappings the program opened on pool memory and has not yet closed.
size_t openMappings() {
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    return w.mappings.size();
}

std::vector<std::string> journalLines() {
    return journal().lines();
}

void journalClear() {
    journal().clear();
}

// Stops the control socket first so no command runs during the teardown.
void reset() {
    stopControl();
    World &w = world();
    std::thread t;
    {
        std::unique_lock<std::mutex> lk(w.m);
        // A world never started has nothing to tear down.
        if (!w.started) return;
        // Everything the system exit tears down, then what survives it.
        outputResetLocked(lk);
        sysTeardownLocked(lk);
        vbTeardownLocked();
        w.worldStop = true;
        t = std::move(w.worldThread);
    }
    wakeAll();
    // The world thread is joined with the lock released, since it needs the lock to see worldStop.
    if (t.joinable()) t.join();
    // Encoder channels that are closing are flushed after the world thread has ended.
    vencFlushClosing(true);
    {
        std::lock_guard<std::mutex> lk(w.m);
        // Clearing started makes the next call read the settings file and start a new world
        // thread.
        w.started = false;
        w.mappings.clear();
        w.regs = {};
        w.gen = {};
        w.mipi = {};
        w.laneMode = -1;
        w.counters = {};
        w.journaledCounters = {};
        w.frameCounter = {};
        w.sensorStop = {};
        w.sensorStopUntilUs = {};
        w.sensorRate = {};
        w.dropFrames = {};
        w.rawStride = {};
        w.ptsBaseSet = false;
        w.aggSecond = 0;
        // ISP instances go back to their defaults, failAfter and pending writes included.
        for (Isp &i : w.isp) i = Isp{};
    }
    zeldev::unregisterNode("/dev/hi_mipi");
    Core &c = core();
    std::lock_guard<std::mutex> lk(c.m);
    // Switches and the journal go last, under the switch lock; failFires after this finds an empty
    // table.
    c.switches.clear();
    journal().reset();
}

}  // namespace zelhisi
