// The still pipeline on the simulated camera: frame sets a second from the shutter to the last file
// synced, for each picture type, with the TK820 program on the cores its picture threads are pinned to,
// on quiet cores and beside busy processes. See README.md.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "program_run.h"

namespace {

namespace fs = std::filesystem;
using zelbench::Clock;

constexpr const char *kProgram = "still_pipeline_bench";
constexpr double kTarget = 3.0;     // frame sets a second
constexpr size_t kFilesPerSet = 6;  // five bands and the RGB JPEG, in either type
constexpr long kTmpfsMagic = 0x01021994;

// Set by an interrupt: the runs end early and take their camera down (its root, semaphore and block).
volatile sig_atomic_t stopping = 0;
void stop(int) {
    stopping = 1;
}

struct PictureType {
    const char *name;
    const char *label;
    const char *row;  // its stored setting, as command 0x13 leaves it
    const char *files;
};
const PictureType kTypes[] = {
    {"tiff", "TIFF", "config.PhotoFormatType=0", "five raw band TIFFs and the RGB JPEG"},
    {"jpeg", "JPEG", "config.PhotoFormatType=1", "five reflectance JPEGs and the RGB JPEG"},
};

struct Options {
    int count = 20;  // frame sets per picture type and way of firing
    std::vector<const PictureType *> types{&kTypes[0], &kTypes[1]};
    std::vector<int> cores{2, 3};  // where the program starts (empty: all cores)
    int intervalMs = int(1000 / kTarget);
    int idleSeconds = 5;  // the idle camera's cost, measured before firing
    int load = 0;         // busy processes on the program's cores for the second measurement
    zelbench::BusyLoad::Kind loadKind = zelbench::BusyLoad::Kind::Spin;
};

void usage(FILE *f) {
    fprintf(
        f,
        "usage: still_pipeline_bench [--count N] [--types LIST] [--cores a73|all] [--interval MS] "
        "[--idle S]\n"
        "                            [--load N | --stress-ng N]\n"
        "  --count N       frame sets per picture type and way of firing (default 20)\n"
        "  --types LIST    picture types, comma-separated: tiff, jpeg (default tiff,jpeg)\n"
        "  --cores a73|all the program on cores 2 and 3, as on the board (default), or on all cores\n"
        "  --interval MS   the paced shutters' interval (default 333: the target of 3 a second)\n"
        "  --idle S        seconds the idle camera's processor time is measured before firing (default 5,\n"
        "                  0: not measured)\n"
        "  --load N        measure each type again beside N busy processes, each pinned to one of the\n"
        "                  program's cores in turn (default 0: quiet cores only)\n"
        "  --stress-ng N   the same beside \"stress-ng --cpu N\" pinned to the program's cores instead\n"
        "Before the cameras it times a reference on the program's cores: five band-sized grey JPEGs and\n"
        "one colour JPEG compressed, written and synced, quiet and (with a load) loaded.\n"
        "Starts the TK820 program on a simulated camera in a temporary directory under /tmp for each\n"
        "type and fires its shutter by trigger-input edges; about a minute per type and load.\n");
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        if (a != "--count" && a != "--types" && a != "--cores" && a != "--interval" && a != "--idle" &&
            a != "--load" && a != "--stress-ng") {
            fprintf(stderr, "%s: unknown option %s (see --help)\n", kProgram, a.c_str());
            return false;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "%s: %s needs a value (see --help)\n", kProgram, a.c_str());
            return false;
        }
        const std::string v = argv[++i];
        if (a == "--count") {
            if (!zelbench::wholeNumber(kProgram, a, v, 1, 1000, &o->count)) return false;
        } else if (a == "--idle") {
            if (!zelbench::wholeNumber(kProgram, a, v, 0, 600, &o->idleSeconds)) return false;
        } else if (a == "--interval") {
            if (!zelbench::wholeNumber(kProgram, a, v, 1, 60000, &o->intervalMs)) return false;
        } else if (a == "--load" || a == "--stress-ng") {
            if (o->load > 0) {
                fprintf(stderr, "%s: one load at a time: --load or --stress-ng\n", kProgram);
                return false;
            }
            if (!zelbench::wholeNumber(kProgram, a, v, 0, 64, &o->load)) return false;
            if (a == "--stress-ng") o->loadKind = zelbench::BusyLoad::Kind::StressNg;
        } else if (a == "--cores") {
            if (v != "a73" && v != "all") {
                fprintf(stderr, "%s: --cores takes a73 or all, not \"%s\"\n", kProgram, v.c_str());
                return false;
            }
            if (v == "all") o->cores.clear();
        } else {
            o->types.clear();
            for (size_t at = 0; at <= v.size();) {
                const size_t comma = std::min(v.find(',', at), v.size());
                const std::string name = v.substr(at, comma - at);
                const PictureType *t = nullptr;
                for (const PictureType &k : kTypes)
                    if (name == k.name) t = &k;
                if (t == nullptr) {
                    fprintf(stderr, "%s: --types takes tiff and jpeg, not \"%s\"\n", kProgram, v.c_str());
                    return false;
                }
                o->types.push_back(t);
                at = comma + 1;
            }
        }
    }
    return true;
}

// The capture index in a picture's name ("TK820_0012_450nm.tif", "TK820_REF_0012_450nm.jpg",
// "TK820_0012_RGB.jpg"), -1 for any other file.
int captureIndex(const std::string &name) {
    size_t at = 0;
    if (name.rfind("TK820_", 0) != 0) return -1;
    at = 6;
    if (name.compare(at, 4, "REF_") == 0) at += 4;
    const size_t digits = name.find('_', at);
    if (digits == std::string::npos || digits - at < 4) return -1;
    int n = 0;
    for (size_t k = at; k < digits; ++k) {
        if (name[k] < '0' || name[k] > '9') return -1;
        n = n * 10 + (name[k] - '0');
    }
    return n;
}

// The medium's pictures as they are closed. The writer syncs each picture before it closes it, so a
// close after writing is the moment the picture is on the medium.
class MediumWatch {
public:
    explicit MediumWatch(const std::string &dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        addTree(dir);
    }
    ~MediumWatch() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0 && !dirs_.empty(); }

    struct Closed {
        int index;
        std::string path;
        Clock::time_point at;
    };

    // The pictures closed within ms (or fewer, when one comes sooner). A folder made meanwhile is
    // watched from then on, and what it already holds is reported too: a picture there may have been
    // closed before the watch began.
    std::vector<Closed> wait(int ms) {
        std::vector<Closed> out;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return out;
        const Clock::time_point now = Clock::now();
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
                at += ssize_t(sizeof(inotify_event) + e->len);
                const auto dir = dirs_.find(e->wd);
                if (dir == dirs_.end() || e->len == 0) continue;
                const std::string path = dir->second + "/" + e->name;
                if ((e->mask & IN_ISDIR) != 0) {
                    addTree(path);
                    std::error_code ec;
                    for (const fs::directory_entry &f : fs::directory_iterator(path, ec))
                        if (captureIndex(f.path().filename()) >= 0)
                            out.push_back({captureIndex(f.path().filename()), f.path(), now});
                } else if ((e->mask & IN_CLOSE_WRITE) != 0 && captureIndex(e->name) >= 0) {
                    out.push_back({captureIndex(e->name), path, now});
                }
            }
        }
        return out;
    }

private:
    void addTree(const std::string &dir) {
        const int wd = inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO);
        if (wd < 0) return;
        dirs_[wd] = dir;
        std::error_code ec;
        for (const fs::directory_entry &d : fs::directory_iterator(dir, ec))
            if (d.is_directory(ec)) addTree(d.path());
    }

    int fd_;
    std::map<int, std::string> dirs_;
};

struct Set {
    Clock::time_point first, last, rgb, firstBand;
    std::set<std::string> files;
    int64_t bytes = 0;
};

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double pct(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// The cores any thread of the process may run on: the program binds its picture, dispatch and GPU
// threads to cores 2 and 3 itself, whatever it was started on.
cpu_set_t coresOfProcess(pid_t pid) {
    cpu_set_t all;
    CPU_ZERO(&all);
    std::error_code ec;
    for (const fs::directory_entry &e :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        cpu_set_t one;
        if (sched_getaffinity(pid_t(std::stol(e.path().filename().string())), sizeof one, &one) == 0)
            CPU_OR(&all, &all, &one);
    }
    return all;
}

// The cores of a set as numbers.
std::vector<int> coresOf(const cpu_set_t &set) {
    std::vector<int> cores;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cores.push_back(c);
    return cores;
}

bool writeSynced(const std::string &path, const std::vector<uint8_t> &data) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = write(fd, data.data(), data.size()) == ssize_t(data.size()) && fsync(fd) == 0;
    return close(fd) == 0 && ok;
}

// The yardstick of the camera's rate on these cores: a set of five band-sized grey JPEGs and one colour
// JPEG of the colour sensor's size, each compressed by libjpeg, written and synced in turn by one
// thread, as the picture thread does. Sets a second over sets sets after one to warm up; negative when
// a write failed or the bench was interrupted.
double referenceRate(const std::string &dir, int sets) {
    Clock::time_point t0 = Clock::now();
    for (int s = 0; s <= sets && !stopping; ++s) {
        if (s == 1) t0 = Clock::now();
        for (int k = 0; k < int(kFilesPerSet); ++k) {
            const bool rgb = k == int(kFilesPerSet) - 1;
            const std::vector<uint8_t> jpg =
                rgb ? zelbench::makeJpeg(4056, 3040, true) : zelbench::makeJpeg(2048, 1536, true, true);
            if (!writeSynced(dir + "/reference_" + std::to_string(s) + "_" + std::to_string(k) + ".jpg",
                             jpg)) {
                fprintf(stderr, "%s: cannot write the reference's pictures in %s: %s\n", kProgram,
                        dir.c_str(), strerror(errno));
                return -1;
            }
        }
    }
    return stopping ? -1 : sets / zelbench::since(t0);
}

class Camera {
public:
    Camera(tk820run::ProgramRun &run, MediumWatch &watch) : run_(run), watch_(watch) {}

    // One trigger-input edge: one shutter in the external trigger mode.
    bool shutter() { return run_.control("devices", "gpio edge trigger") == "ok"; }

    // Takes in what was closed within ms; true when something was.
    bool take(int ms) {
        bool news = false;
        for (const MediumWatch::Closed &c : watch_.wait(ms)) {
            news = true;
            Set &s = sets_[c.index];
            if (!s.files.insert(c.path).second) {
                ++rewritten_;
                continue;
            }
            if (s.files.size() == 1) s.first = c.at;
            s.last = c.at;
            if (c.path.find("_RGB.") != std::string::npos)
                s.rgb = c.at;
            else if (s.firstBand == Clock::time_point{})
                s.firstBand = c.at;
            struct stat st {};
            if (stat(c.path.c_str(), &st) == 0) s.bytes += st.st_size;
            highest_ = std::max(highest_, c.index);
        }
        return news;
    }

    size_t closed(int index) { return sets_[index].files.size(); }
    int highest() const { return highest_; }
    int rewritten() const { return rewritten_; }
    const Set &set(int index) { return sets_[index]; }

private:
    tk820run::ProgramRun &run_;
    MediumWatch &watch_;
    std::map<int, Set> sets_;
    int highest_ = 0;
    int rewritten_ = 0;  // pictures closed again under a name already written
};

struct Figures {
    int shutters = 0, sets = 0, whole = 0, rewritten = 0;
    double rate = 0;     // whole sets a second, from the first shutter to the last whole set's last picture
    double spacing = 0;  // ms between the whole sets' last pictures, on average
    std::vector<double> toFirst, toLast, toRgb, toFirstBand;  // when every shutter made a set of its own
    double mbPerSet = 0;
    std::string incomplete;
};

// count shutters: one at a time (intervalMs 0: the next when the last set's pictures are synced, or
// when it has been silent for 10 s), or every intervalMs, as the timer or a trigger input fires them
// whatever the camera is doing. A shutter that comes while a set is still awaited joins that set, so
// faster shutters can give fewer sets. It ends when every shutter has its whole set, or 5 s after the
// last picture.
Figures fire(Camera &cam, int count, int intervalMs) {
    Figures f;
    const int first = cam.highest() + 1;
    const int rewrittenBefore = cam.rewritten();
    std::vector<Clock::time_point> shots;
    const Clock::time_point start = Clock::now();
    Clock::time_point news = start;
    while (!stopping) {
        const int n = int(shots.size());
        const Clock::time_point due = start + std::chrono::milliseconds(intervalMs) * n;
        if (n < count) {
            const bool ready = n == 0 || (intervalMs == 0 ? cam.closed(first + n - 1) >= kFilesPerSet ||
                                                                zelbench::since(news) > 10
                                                          : Clock::now() >= due);
            if (ready) {
                shots.push_back(Clock::now());
                if (!cam.shutter()) break;
                news = Clock::now();
                continue;
            }
        } else {
            bool all = true;
            for (int i = first; i < first + count && all; ++i) all = cam.closed(i) >= kFilesPerSet;
            if (all || zelbench::since(news) > 5) break;
        }
        const int wait =
            intervalMs == 0 || n >= count ? 5 : int(std::clamp<double>(ms(due - Clock::now()), 0, 5));
        if (cam.take(wait)) news = Clock::now();
    }
    // A picture closing again under a used name comes after the rest; it is counted before the next run.
    for (const Clock::time_point quiet = Clock::now(); zelbench::since(quiet) < 1;) cam.take(10);
    f.shutters = int(shots.size());
    f.sets = std::max(0, cam.highest() - first + 1);
    f.rewritten = cam.rewritten() - rewrittenBefore;
    const bool ownSets = f.sets == f.shutters;
    Clock::time_point lastWhole = start;
    std::vector<Clock::time_point> ends;
    int64_t bytes = 0;
    for (int i = first; i < first + f.sets; ++i) {
        const Set &s = cam.set(i);
        if (s.files.size() < kFilesPerSet) {
            // The dispatch gives a JPEG-type set to the GPU only while fewer than two are outstanding there;
            // otherwise only its RGB JPEG is made.
            const bool rgbOnly = s.files.size() == 1 && s.rgb != Clock::time_point{};
            const bool noRgb = !s.files.empty() && s.rgb == Clock::time_point{};
            const std::string what = rgbOnly ? "the RGB JPEG only"
                                     : s.files.empty()
                                         ? "no picture"
                                         : std::to_string(s.files.size()) + " of " +
                                               std::to_string(kFilesPerSet) + (noRgb ? ", no RGB JPEG" : "");
            f.incomplete += " " + std::to_string(i) + " (" + what + ")";
            continue;
        }
        ++f.whole;
        ends.push_back(s.last);
        bytes += s.bytes;
        if (!ownSets) continue;
        const Clock::time_point shot = shots[size_t(i - first)];
        f.toFirst.push_back(ms(s.first - shot));
        f.toRgb.push_back(ms(s.rgb - shot));
        f.toFirstBand.push_back(ms(s.firstBand - shot));
        f.toLast.push_back(ms(s.last - shot));
    }
    if (ends.empty()) return f;
    std::sort(ends.begin(), ends.end());
    lastWhole = ends.back();
    f.rate = double(ends.size()) / std::chrono::duration<double>(lastWhole - shots.front()).count();
    if (ends.size() > 1) f.spacing = ms(ends.back() - ends.front()) / double(ends.size() - 1);
    f.mbPerSet = double(bytes) / 1e6 / double(ends.size());
    return f;
}

void printSets(const Figures &f) {
    if (f.sets != f.shutters)
        printf("    %d shutters gave %d sets (a shutter while a set is awaited joins it)\n", f.shutters,
               f.sets);
    if (!f.incomplete.empty()) printf("    incomplete captures:%s\n", f.incomplete.c_str());
    if (f.rewritten > 0) printf("    pictures written again under a name already written: %d\n", f.rewritten);
    if (f.toLast.empty()) return;
    printf(
        "    shutter to the last picture synced: median %.0f ms, 95th percentile %.0f ms; to the first: "
        "median %.0f ms\n",
        pct(f.toLast, 0.5), pct(f.toLast, 0.95), pct(f.toFirst, 0.5));
    printf("    shutter to the RGB JPEG synced: median %.0f ms; to the first band picture: median %.0f ms\n",
           pct(f.toRgb, 0.5), pct(f.toFirstBand, 0.5));
    // A camera that falls behind shows it in the last sets' latency.
    const size_t tail = std::min<size_t>(5, f.toLast.size());
    printf("    the last %zu sets: shutter to the last picture synced, median %.0f ms\n", tail,
           pct(std::vector<double>(f.toLast.end() - long(tail), f.toLast.end()), 0.5));
}

// The camera's root goes with its run: a failure shows the end of the program's log instead.
// Clock ticks of processor time of a process (/proc/<pid>/stat) or a thread (.../task/<tid>/stat),
// and the thread's name; -1 when it is gone.
long ticksOf(const std::string &statPath, std::string *name = nullptr) {
    FILE *f = fopen(statPath.c_str(), "r");
    if (f == nullptr) return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *open = strchr(buf, '('), *close = strrchr(buf, ')');
    if (open == nullptr || close == nullptr) return -1;
    if (name != nullptr) name->assign(open + 1, close);
    unsigned long user = 0, sys = 0;
    // After the name: state and ten numbers, then utime and stime.
    if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &sys) != 2) return -1;
    return static_cast<long>(user + sys);
}

// Per thread of the process, its ticks; the media stand-in's threads are those named "sim-...".
std::map<std::string, long> threadTicks(pid_t pid) {
    std::map<std::string, long> t;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(task, ec)) {
        std::string name;
        const long ticks = ticksOf(e.path().string() + "/stat", &name);
        if (ticks >= 0) t[e.path().filename().string() + " " + name] = ticks;
    }
    return t;
}

void showLog(const tk820run::ProgramRun &run) {
    const std::string log = run.output();
    size_t from = log.size();
    for (int lines = 0; lines <= 20 && from > 0; ++lines) {
        const size_t nl = log.rfind('\n', from - 1);
        from = nl == std::string::npos ? 0 : nl;
    }
    fprintf(stderr, "the end of the program's log:%s\n", log.c_str() + from);
}

// Both ways of firing; the rate one at a time into *rate. False when a set fired one at a time lost a
// picture or a picture was written again under a name already used.
bool measure(Camera &cam, const Options &o, const PictureType &type, double *rate) {
    const Figures one = fire(cam, o.count, 0);
    *rate = one.rate;
    printf("  %s, %.1f MB a set\n", type.files, one.mbPerSet);
    printf("  one at a time: %.2f frame sets a second (%s the target of %.0f a second)\n", one.rate,
           one.rate >= kTarget ? "meets" : "below", kTarget);
    printSets(one);
    fflush(stdout);
    const Figures paced = fire(cam, o.count, o.intervalMs);
    printf("  a shutter every %d ms: %d of %d shutters gave a whole set", o.intervalMs, paced.whole,
           paced.shutters);
    if (paced.spacing > 0) printf(", one every %.0f ms (%.2f a second)", paced.spacing, 1000 / paced.spacing);
    printf("\n");
    printSets(paced);
    fflush(stdout);
    // Shutters that join a pending set, and sets whose bands the busy GPU never got, are how the camera
    // meets shutters faster than it works (listed above); one at a time, each set is whole, and no picture
    // is ever written twice.
    return one.whole == o.count && one.rewritten == 0 && paced.rewritten == 0;
}

// One picture type: a camera of its own, ready, a warm-up shutter, then both ways of firing on quiet
// cores and, with a load, again beside it. The rates one at a time into rates (quiet, loaded).
bool runType(const Options &o, const PictureType &type, double rates[2]) {
    tk820run::ProgramRun run(tk820run::cameraRows({"trigger.PhotoMode=2", type.row}));
    if (run.built().status != 0) {
        fprintf(stderr, "%s: the camera root was not laid out: %s\n", kProgram, run.built().out.c_str());
        return false;
    }
    if (!run.startStandIns()) {
        fprintf(stderr, "%s: the command server did not start\n", kProgram);
        return false;
    }
    struct statfs fsInfo {};
    if (statfs(run.root().c_str(), &fsInfo) == 0 && long(fsInfo.f_type) == kTmpfsMagic)
        printf("  note: %s is in memory (tmpfs): syncing costs nothing there\n", run.root().c_str());
    // The program inherits the cores of the thread that starts it; the bench then keeps off them.
    cpu_set_t mine;
    CPU_ZERO(&mine);
    sched_getaffinity(0, sizeof mine, &mine);
    bool started = false;
    if (!o.cores.empty()) {
        printf("  %s for the program, its media stand-in and its GPU device\n",
               zelbench::limitToCores(o.cores).said.c_str());
        fflush(stdout);
        started = run.start();
        cpu_set_t rest = mine;
        for (const int c : o.cores) CPU_CLR(c, &rest);
        sched_setaffinity(0, sizeof rest, CPU_COUNT(&rest) > 0 ? &rest : &mine);
    } else {
        printf("  all %d cores\n", CPU_COUNT(&mine));
        fflush(stdout);
        started = run.start();
    }
    fflush(stdout);
    if (!started) {
        fprintf(stderr, "%s: the program did not start\n", kProgram);
        return false;
    }
    MediumWatch watch(run / "mnt/udisk");
    if (!watch.ok()) {
        fprintf(stderr, "%s: cannot watch %s: %s\n", kProgram, (run / "mnt/udisk").c_str(), strerror(errno));
        return false;
    }
    Camera cam(run, watch);
    // The GPU kernels build on the host's processor before the camera is ready (pocl keeps them in its
    // cache for the next start).
    const Clock::time_point t0 = Clock::now();
    while (run.output().find("parasSet. Camera startup") == std::string::npos) {
        if (stopping || !run.running() || zelbench::since(t0) > 300) {
            fprintf(stderr, "%s: the camera did not become ready\n", kProgram);
            showLog(run);
            return false;
        }
        cam.take(100);
    }
    if (o.idleSeconds > 0) {
        // The idle camera: its live stream and sensors running, no shutter.
        const std::string stat = "/proc/" + std::to_string(run.pid()) + "/stat";
        const long hz = sysconf(_SC_CLK_TCK);
        const auto threads0 = threadTicks(run.pid());
        const long all0 = ticksOf(stat);
        const Clock::time_point w0 = Clock::now();
        while (!stopping && zelbench::since(w0) < o.idleSeconds) cam.take(100);
        const double wall = zelbench::since(w0);
        const long all1 = ticksOf(stat);
        long standIn = 0;
        for (const auto &[key, ticks] : threadTicks(run.pid())) {
            const auto before = threads0.find(key);
            if (key.find(" sim-") != std::string::npos)
                standIn += ticks - (before != threads0.end() ? before->second : 0);
        }
        printf("  idle: %.3f of a core over %.1f s, %.3f of it the media stand-in's threads\n",
               double(all1 - all0) / hz / wall, wall, double(standIn) / hz / wall);
        fflush(stdout);
    }
    // One set makes the folders and runs every path once before counting; its index is where counting
    // starts.
    const int before = cam.highest();
    if (!cam.shutter()) {
        fprintf(stderr, "%s: the trigger edge was refused\n", kProgram);
        return false;
    }
    for (const Clock::time_point t1 = Clock::now(); !stopping && zelbench::since(t1) < 60;) {
        cam.take(10);
        if (cam.highest() > before && cam.closed(cam.highest()) >= kFilesPerSet) break;
    }
    if (cam.highest() == before || cam.closed(cam.highest()) < kFilesPerSet) {
        fprintf(stderr, "%s: a shutter gave no frame set in 60 s\n", kProgram);
        showLog(run);
        return false;
    }
    for (const Clock::time_point settle = Clock::now(); zelbench::since(settle) < 1;) cam.take(10);
    if (o.load > 0) printf("  quiet cores:\n");
    bool ok = measure(cam, o, type, &rates[0]);
    if (o.load > 0 && !stopping) {
        const cpu_set_t programCores = coresOfProcess(run.pid());
        zelbench::BusyLoad load(o.load, coresOf(programCores), o.loadKind);
        if (!load.error().empty()) {
            fprintf(stderr, "%s: %s\n", kProgram, load.error().c_str());
            return false;
        }
        printf("  beside %s on cores %s:\n", zelbench::BusyLoad::describe(o.load, o.loadKind).c_str(),
               zelbench::coreList(programCores).c_str());
        fflush(stdout);
        for (const Clock::time_point settle = Clock::now(); zelbench::since(settle) < 1;) cam.take(10);
        ok = measure(cam, o, type, &rates[1]) && ok;
    }
    // As the simulate command reads the log: a pool that ran dry or dropped data spoils the figures.
    const std::string log = run.output();
    for (const char *bad :
         {"pool is NULL", "mempool error", "vipool=NULL", "malloc failed", "CreatePool err", "dropped"}) {
        const size_t at = log.find(bad);
        if (at == std::string::npos) continue;
        const size_t from = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        printf("  the program's log shows: %s\n", log.substr(from, log.find('\n', at) - from).c_str());
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    if (access(tk820run::programPath().c_str(), X_OK) != 0) {
        fprintf(stderr, "%s: the TK820 program is not built: %s\n", kProgram,
                tk820run::programPath().c_str());
        return 1;
    }
    printf(
        "TK820 still pipeline on the simulated camera, shutter by trigger-input edge to the last picture "
        "synced; %d frame sets per picture type and way of firing; target %.0f frame sets a second\n",
        o.count, kTarget);
    signal(SIGINT, stop);
    signal(SIGTERM, stop);
    // The reference runs alone, before any camera, on the cores the program will have.
    double reference[2] = {-1, -1};  // quiet, loaded
    {
        const zelbench::WorkDir dir(kProgram, "/tmp");
        if (!dir.ok()) return 1;
        cpu_set_t mine;
        CPU_ZERO(&mine);
        sched_getaffinity(0, sizeof mine, &mine);
        if (!o.cores.empty()) printf("reference %s\n", zelbench::limitToCores(o.cores).said.c_str());
        cpu_set_t refCores;
        CPU_ZERO(&refCores);
        sched_getaffinity(0, sizeof refCores, &refCores);
        constexpr int kReferenceSets = 5;
        reference[0] = referenceRate(dir.path(), kReferenceSets);
        if (o.load > 0 && reference[0] > 0) {
            const zelbench::BusyLoad load(o.load, coresOf(refCores), o.loadKind);
            if (load.error().empty())
                reference[1] = referenceRate(dir.path(), kReferenceSets);
            else
                fprintf(stderr, "%s: %s\n", kProgram, load.error().c_str());
        }
        sched_setaffinity(0, sizeof mine, &mine);
        if (reference[0] < 0 || (o.load > 0 && reference[1] < 0)) return stopping ? 130 : 1;
        printf(
            "reference, five band-sized grey JPEGs and a colour JPEG compressed, written and synced by one "
            "thread: %.2f sets a second on quiet cores",
            reference[0]);
        if (o.load > 0)
            printf(", %.2f beside %s", reference[1],
                   zelbench::BusyLoad::describe(o.load, o.loadKind).c_str());
        printf("\n");
        fflush(stdout);
    }
    int rc = 0;
    std::vector<std::pair<const PictureType *, std::array<double, 2>>> results;
    for (const PictureType *t : o.types) {
        if (stopping) break;
        printf("%s type:\n", t->label);
        fflush(stdout);
        std::array<double, 2> rates{-1, -1};
        if (!runType(o, *t, rates.data())) rc = 1;
        results.emplace_back(t, rates);
    }
    printf("frame sets a second one at a time, and as a share of the reference on the same cores:\n");
    for (const auto &[t, rates] : results) {
        if (rates[0] < 0) {
            printf("  %s: no figure\n", t->label);
            continue;
        }
        printf("  %s: quiet %.2f (%.2f of the reference)", t->label, rates[0], rates[0] / reference[0]);
        if (o.load > 0 && rates[1] >= 0)
            printf(", beside %s %.2f (%.2f of the reference)",
                   zelbench::BusyLoad::describe(o.load, o.loadKind).c_str(), rates[1],
                   rates[1] / reference[1]);
        printf("\n");
    }
    return stopping ? 130 : rc;
}
