// What every part of the simulated media system shares: its settings, the journal, the failure
// switches, and the start at first use (settings file, journal file, control socket).
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "rk_common.h"
#include "standin_journal.h"

namespace zelrk {

struct Settings {
    bool fpvPresent = true;
    std::string fpvEntity = "/dev/video22";
    uint32_t nativeW = 4224, nativeH = 3136;  // largest VI channel size
    double fps = 30;
    bool stepMode = false;
    std::string sourceDir;  // empty: the test pattern
    bool motion = true;     // moving column in rows 14-17
    bool stamp = true;      // counter rows over file pictures
    bool dev0Configured = false;  // VI device 0 state held outside this process
    bool dev0Enabled = false;
    int jpegQuality = 90;
    uint32_t h264Kbps = 0;  // 0: the channel's own bit rate
    bool strict = true;     // guard bytes, hash check and poisoning of stream buffers
    uint64_t mmzLimit = 4ull << 30;
    enum class CalSize { Exact, Offset, Fixed } calMode = CalSize::Exact;
    int64_t calValue = 0;
    int logLevel = INT_MAX;  // RK_LOG prints levels up to this one
    bool journalFile = true;
    std::string dumpDir;  // encoded output for short acceptance runs; empty: none
};

// Reads the settings file, opens the journal and starts the control socket on the first call.
void ensureStarted();

Settings settings();

// The journal ($ZEL_ROOT/sim/journal/rockit.jsonl and the window journalLines reads); one entry is
// written whole on commit().
zelstandin::LineJournal &journal();
using Jline = zelstandin::JournalLine<journal>;

// A journaled call: {"event":"call","op":op, args..., "result":r}.
Jline callEntry(std::string_view op);

// Whether an armed failure fires for this call of op (the operation name without "RK_MPI_") on
// channel chn (-1: none). The code to return goes into *code; the firing is journaled.
bool failFires(std::string_view op, int chn, RK_S32 *code);

// Encoder switches of the control channel: a stalled channel encodes nothing; an oversize count makes
// that many of its next pictures count as larger than its buffers.
bool encoderStalled(int chn);
bool takeOversize(int chn);

int64_t monoUs();

}  // namespace zelrk
