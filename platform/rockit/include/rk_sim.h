// The simulated media system behind the media interface on the host: how tests and simulations set
// it up, steer it and read what it did. Product code never includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelrk {

// Ends the camera and the control socket and drops every media object, bind, failure switch and
// the journal kept in memory; the next call of the interface reads $ZEL_ROOT/sim/rockit.json again
// (do it after changing ZEL_ROOT). MMZ buffers stay: they live as long as the process.
void reset();

// One text command as the control socket $ZEL_ROOT/sim/rockit.sock takes it: "ok" or "error <text>".
// set <name> <value> | step <k> | pause | resume | stall <chn> on|off | oversize <chn> [k] |
// fail <op> [code C] [reason R] [after m] [count k|always] [chn n] | fail clear | mark <label> |
// journal clear|flush
std::string control(std::string_view line);

// Step mode: k camera frames now, each waiting up to two seconds for a free stream buffer in every
// encoder it feeds. The frames produced; -1 when the camera is not running.
int stepFrames(int k);

struct FpvStats {
    bool running = false;    // the VI channel has opened the camera
    uint64_t nextFrame = 0;  // number of the next frame
    uint64_t produced = 0;
    uint64_t skipped = 0;  // frame numbers lost to a busy host
};
FpvStats fpvStats();

// Threads waiting in RK_MPI_VENC_GetStream now.
int streamWaiters();
// RK_MPI_VENC_GetStream calls of the channel that ended in their time-out (counted, not journaled).
uint64_t streamTimeouts(int chn);

// The journal entries kept in memory (the newest 20000, at most 8 MiB of text), one JSON object each,
// oldest first. The same lines, all of them, go to $ZEL_ROOT/sim/journal/rockit.jsonl unless the setting
// "journal" is "memory".
std::vector<std::string> journalLines();
std::string journalPath();

// 64-bit FNV-1a, the hash of every journaled stream.
uint64_t fnv1a(const uint8_t *data, size_t len);

}  // namespace zelrk
