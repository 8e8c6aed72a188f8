// What the benchmarks share, so that each states only what it measures.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace zelbench {

using Clock = std::chrono::steady_clock;

// Seconds since t0.
double since(Clock::time_point t0);

// value as a whole number from lo to hi into *out; otherwise one line naming the option on standard
// error ("PROGRAM: OPTION wants a number from LO to HI, not "VALUE"") and false.
bool wholeNumber(const char *program, const std::string &option, const std::string &value, long lo, long hi,
                 int *out);

// A temporary directory made in parent ("PARENT/PROGRAM.XXXXXX", absolute) and removed with what it
// holds when the object goes. ok() is false, with one line on standard error, when it could not be made.
class WorkDir {
public:
    WorkDir(const char *program, const std::string &parent);
    ~WorkDir();
    WorkDir(const WorkDir &) = delete;
    WorkDir &operator=(const WorkDir &) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// The modules print a line for every picture on standard output: it goes to /dev/null from here on,
// and the report to the returned stream, which is the old standard output. NULL, with one line on
// standard error, when that fails.
FILE *setOutputAside(const char *program);

// A colour picture of width x height with texture, compressed by libjpeg at quality 95, as the encoder
// hands one on; grain adds noise, which makes it the size a real scene gives. grey makes it one
// channel, as the band JPEGs are.
std::vector<uint8_t> makeJpeg(int width, int height, bool grain, bool grey = false);

// dd's time for one file per size in dir, each its own dd with one fsync (conv=fsync); negative when dd
// failed. The files stay.
double timeDd(const std::string &dir, const std::vector<int64_t> &sizes);

// The cores of a set, as "2,3".
std::string coreList(const cpu_set_t &set);

// The competing load: n children that spin, pinned to cores in turn, or (StressNg) "stress-ng --cpu n
// --taskset cores", whose workers run on those cores, in a process group of its own. They are killed
// and reaped when the object goes, and die with the bench should it end without unwinding. error() is
// empty when the load runs on its cores; otherwise it says what failed (what was started still goes with
// the object).
class BusyLoad {
public:
    enum class Kind { Spin, StressNg };
    BusyLoad(int n, const std::vector<int> &cores, Kind kind = Kind::Spin);
    ~BusyLoad();
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad &operator=(const BusyLoad &) = delete;
    const std::string &error() const { return error_; }
    const std::vector<pid_t> &children() const { return children_; }
    // What it is, as "2 busy processes" or "stress-ng --cpu 2".
    static std::string describe(int n, Kind kind);

private:
    void startStressNg(int n, const std::vector<int> &cores);

    Kind kind_;
    std::vector<pid_t> children_;
    std::string error_;
};

struct CoreLimit {
    bool ok;
    std::string said;  // the line that says so, or that the limit failed and which cores it runs on instead
};

// Limits the calling thread, and what it starts from now on, to cores.
CoreLimit limitToCores(const std::vector<int> &cores);

// Cores 0 to n - 1.
std::vector<int> firstCores(int n);

}  // namespace zelbench
