// Small fixtures shared by the tests: a temporary camera root, captured standard output, copies of
// the programs' settings a test may change (scaled-down pools among them), and waiting with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/program_settings.h"

struct MempPoolDef;

namespace zeltest {

// A fresh directory that is removed with everything in it at the end of the scope: in RAM where the
// host has room there (/dev/shm), else on disk. The camera's medium is its own; the host's disk is
// shared with whatever else runs (a build, other tests), and a sync stalled behind their writes holds
// a camera writer or a database commit for seconds: lines were lost, answers came too late.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Sets ZEL_ROOT to a temporary directory for the scope and restores the previous root after it
// (none: an empty ZEL_ROOT). Threads an earlier test left running may read it meanwhile.
class ScopedRoot {
public:
    ScopedRoot();
    ~ScopedRoot();
    const std::string &path() const { return dir_.path(); }
    // The board path placed under this root, with its parent directories created.
    std::string makeDirs(const std::string &boardDir) const;

private:
    TempDir dir_;
    std::string saved_;
};

// Redirects standard output into a file for the scope; text() returns what was printed so far. A check
// that fails meanwhile writes its message into the file too, so when the scope ends after a failure
// everything captured is printed after all.
class CaptureStdout {
public:
    CaptureStdout();
    ~CaptureStdout();
    std::string text();

private:
    int savedFd_ = -1;
    int failuresBefore_ = 0;
    TempDir dir_;
    std::string file_;
};

// A copy of a program's settings record, installed with zelUseSettings while the object lives (the
// record in force before comes back after). A test changes a module's values through edit(), which
// gives the copy its own record of that module.
class SettingsCopy {
public:
    explicit SettingsCopy(const ZelProgramSettings &base);
    ~SettingsCopy();
    SettingsCopy(const SettingsCopy &) = delete;
    SettingsCopy &operator=(const SettingsCopy &) = delete;
    const ZelProgramSettings &settings() const { return settings_; }

    // The copy's own record of one module, made on first use:
    // edit(&ZelProgramSettings::storage).settleMs = 20.
    template <typename Def>
    Def &edit(const Def *ZelProgramSettings::*module) {
        for (const std::shared_ptr<void> &o : owned_)
            if (o.get() == settings_.*module) return *static_cast<Def *>(o.get());
        auto copy = std::make_shared<Def>(*(settings_.*module));
        settings_.*module = copy.get();
        owned_.push_back(copy);
        return *copy;
    }

    // The copy's own pool table: block counts a test may change (the sizes stay as they are).
    std::span<MempPoolDef> editPools();

private:
    ZelProgramSettings settings_;
    const ZelProgramSettings *previous_;
    std::vector<std::shared_ptr<void>> owned_;
};

// A program's settings record with every pool's block count cut to at most maxBlocks.
class ScaledSettings : public SettingsCopy {
public:
    ScaledSettings(const ZelProgramSettings &base, uint32_t maxBlocks);
};

// The source and build trees: ZEL_SOURCE_DIR / ZEL_BINARY_DIR when set, else the trees this test was
// built from, so that a test binary also runs on its own.
std::string sourceDir();
std::string binaryDir();

// Both programs' records, for tables of cases that run over each.
const std::vector<const ZelProgramSettings *> &bothPrograms();

// How often what occurs in text (overlapping occurrences counted).
size_t countOf(const std::string &text, const std::string &what);

// Runs body in a forked child whose standard output and error go to log (the child ends with body's
// _exit, or 0 when body returns); waits up to deadline, then kills it. Its exit status, or -1 when it
// was killed or died of a signal; output gets what it printed.
int runInChild(const std::string &log, const std::function<void()> &body, std::chrono::milliseconds deadline,
               std::string *output);

// In a runInChild body on the stepped clock: holds the descriptor limit at the lowest free descriptor,
// runs start (whose thread must then wait on the clock), steps the clock a second at a time for
// seconds seconds while that one sleeper waits, and puts the limit back during the last second.
// Ends the child with 2 when the limit cannot be lowered or start fails, 3 when nothing waits.
void withoutDescriptorsFor(int seconds, const std::function<bool()> &start);

// Polls pred until it holds or the deadline passes; the last result of pred. The default deadline
// is generous: a condition that holds returns at once, and a loaded or sanitized build can be slow.
bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds deadline = std::chrono::seconds(20));

struct ToolResult {
    int status = -1;  // exit status, or -1 when the program could not be run or did not exit
    std::string out;  // standard output, and standard error too unless stdoutOnly
};

// Runs argv[0] (searched on PATH) with the arguments, no shell, and waits for it.
ToolResult runTool(const std::vector<std::string> &argv, bool stdoutOnly = false);

// Descriptors this process has open, to show that a call leaves none behind.
int openFdCount();

// Whether thread tid of this process sleeps, as a thread blocked in select() does.
bool threadSleeps(pid_t tid);

// The programs' clock stands still while it lives and moves only by zelClockStep.
class SteppedClock {
public:
    SteppedClock();
    ~SteppedClock();
    SteppedClock(const SteppedClock &) = delete;
    SteppedClock &operator=(const SteppedClock &) = delete;
};

// On the stepped clock: moves it stepUs at a time until pred holds. Each step comes once every other
// thread of this process sleeps and has not run between two looks, so every thread the last step woke
// has finished its pass and the clock a pass spends is its sleeps, however slow the host. False when
// pred still fails after deadline of real time.
bool stepClockUntil(const std::function<bool()> &pred, uint64_t stepUs,
                    std::chrono::milliseconds deadline = std::chrono::seconds(60));

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);

}  // namespace zeltest
