// The simulated media platform behind hi_mpi.h on the host: how tests and simulations set it up,
// steer it and read what it did. Product code never includes this header.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hi_mpi.h"

namespace zelhisi {

// Ends the world's threads and drops every object, pool, bind, switch and the journal kept in
// memory; the next call reads $ZEL_ROOT/sim/hisi.json again. Blocks still referenced by frames a test
// holds stay readable (their memory lives as long as a reference).
void reset();

// One text command as the control socket $ZEL_ROOT/sim/hisi.sock takes it: "ok", "error <text>", or
// for queries "ok <json>". See README.md for the vocabulary.
std::string control(std::string_view line);

// Media clock: stepped mode stands still except for step(), which also produces the pulses and
// deliveries that fall due.
void setStepped(bool on);
void step(uint64_t us);
uint64_t mediaUs();

// Waits (real time, at most timeoutMs) until the pipe's ISP Run loop has taken every raw frame
// delivered to it. False on time-out.
bool waitIspIdle(int pipe, int timeoutMs);

struct PipeStats {
    uint64_t produced = 0, delivered = 0, fetched = 0, released = 0, channel = 0;
    // Blocks of the pipe's raw and channel frames whose pixels were made: frames nobody looked at
    // (mapped, fetched from the dump queue, read by the output side) cost no rendering.
    uint64_t rendered = 0;
    std::map<std::string, uint64_t> dropped;  // by the first failing condition
};
PipeStats pipeStats(int pipe);

struct PoolUsage {
    uint32_t id = 0;
    uint64_t blkSize = 0;
    uint32_t count = 0, free = 0;
    bool alive = true;
};
std::vector<PoolUsage> pools();
// Blocks referenced by the stand-in's own queues (dump, channel and ISP input queues, frames in
// flight): every other block of a quiet system is free.
uint32_t queuedBlocks();
size_t openMappings();
// Threads blocked in a frame fetch that still wait: a fetch whose frame has come, or whose time has
// run out, is not counted even before its thread has run again, so a test that steps the clock only
// while a fetch waits never runs ahead of the fetching thread.
int fetchWaiters();

// The sensor callbacks registered for the pipe (a test calls a driver's callbacks through them) and
// the sensor id they were registered with; a table not registered is all null.
struct SensorCallbacks {
    SENSOR_ID id = 0;
    ISP_SENSOR_EXP_FUNC_S isp{};
    AE_SENSOR_EXP_FUNC_S ae{};
    AWB_SENSOR_EXP_FUNC_S awb{};
};
SensorCallbacks sensorCallbacks(int pipe);

// The journal entries kept in memory, one JSON object each, oldest first; the same lines go to
// $ZEL_ROOT/sim/journal/hisi.jsonl.
std::vector<std::string> journalLines();
void journalClear();

}  // namespace zelhisi
