// Data channels: the high-speed bandwidth split, and the low-speed channel with its far end (a
// pseudo-terminal the DLS peer opens), its captures, and "sim_lowspeed", which hands arriving bytes
// to the registered receive callback in blocks.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>

#include "sim_internal.h"

namespace psdksim {

namespace {

// Upper bound on the sent and delivered histories; keep drops the oldest chunk once a list grows
// past it, so each list holds at most 20000 chunks.
constexpr size_t kMemoryChunks = 20000;

// Bytes allowed per 100 ms window under the optional rate model.
struct RateWindow {
    uint64_t windowStart = 0;
    uint64_t used = 0;
    // Returns true and counts n when it fits the current window's budget of bytesPerSecond / 10,
    // or always when the rate is 0. For example, at 1000 B/s the budget is 100, so with 90 used a
    // take of 20 returns false and counts nothing. The budget never falls below 1 byte.
    bool take(uint64_t n, uint32_t bytesPerSecond) {
        if (bytesPerSecond == 0) return true;
        uint64_t now = simNowUs();
        // A new window begins on the 100 ms grid of simulated time, at or below now: now 1234567
        // gives windowStart 1200000 and clears the count.
        if (now - windowStart >= 100000u) {
            windowStart = now - now % 100000u;
            used = 0;
        }
        uint64_t budget = std::max<uint64_t>(1, bytesPerSecond / 10u);
        if (used + n > budget) return false;
        used += n;
        return true;
    }
};

// Shared by the API calls, the inject action and lowSpeedTask; every field is read and written
// under m. A master of -1 means there is no far end.
struct LowSpeedState {
    std::mutex m;
    bool inited = false;
    T_DjiLowSpeedRecvCallback callback = nullptr;
    std::optional<T_DjiDataChannelBandwidthProportionOfHighspeedChannel> split;
    int master = -1;
    int slaveHold = -1;  // keeps the pair alive while the peer closes and reopens its end
    std::string slave;
    std::string linkPath;
    // Bytes waiting for delivery to the receive callback. They come from far-end reads and from
    // the inject action, and are kept in arrival order.
    std::deque<uint8_t> pending;
    std::deque<Chunk> sent;
    std::deque<Chunk> delivered;
    uint64_t dropped = 0;
    RateWindow txRate;
    RateWindow rxRate;
    // Seeded with 1 here and reseeded from the configured seed by lowSpeedPrepare, so the same
    // seed gives the same random block sizes.
    std::mt19937 random{1};
};

// Allocated once and never freed, so the reference stays valid until the process ends.
LowSpeedState &D() {
    static LowSpeedState &d = *new LowSpeedState;
    return d;
}

void keep(std::deque<Chunk> &list, Chunk c) {
    list.push_back(std::move(c));
    if (list.size() > kMemoryChunks) list.pop_front();
}

// One capture row: the bytes appended to "<name>.bin", a row in "<name>.csv".
void capture(const char *name, const Chunk &c) {
    // The csv row stores the value appendOutput returns for the .bin append as the offset of these
    // bytes.
    std::string bin = std::string(name) + ".bin";
    std::string csv = std::string(name) + ".csv";
    uint64_t offset = appendOutput(
        bin.c_str(), std::string_view(reinterpret_cast<const char *>(c.bytes.data()), c.bytes.size()));
    char row[96];
    snprintf(row, sizeof row, "%" PRIu64 ",%zu,%" PRIu64 "\n", c.simUs, c.bytes.size(), offset);
    // An empty append that returns 0 is taken to mean a new, empty csv, so the header goes in
    // before the first row.
    if (appendOutput(csv.c_str(), "") == 0) appendOutput(csv.c_str(), "sim_us,length,offset\n");
    appendOutput(csv.c_str(), row);
}

}  // namespace

// Opens the far end before any traffic. On failure it records a finding and leaves master at -1,
// and lowSpeedTask then only naps. On success it links "lowspeed_ext" in the output directory to
// the terminal path, when an output directory is set.
void lowSpeedPrepare() {
    LowSpeedState &d = D();
    std::lock_guard<std::mutex> lk(d.m);
    d.random.seed(config().lowSpeedSeed);
    std::string slave;
    int master = openPty(slave);
    if (master < 0) {
        finding("lowspeed", "no pseudo-terminal for the far end");
        return;
    }
    termios tio{};
    tcgetattr(master, &tio);
    // Raw mode, so bytes pass both ways without echo, line buffering or character translation.
    cfmakeraw(&tio);
    tcsetattr(master, TCSANOW, &tio);
    d.master = master;
    d.slave = slave;
    d.slaveHold = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    std::string dir = outputDir();
    if (!dir.empty()) {
        d.linkPath = dir + "/lowspeed_ext";
        // Removes a link left from an earlier run so that symlink can succeed. If symlink still
        // fails, linkPath is cleared so lowSpeedReset unlinks nothing.
        unlink(d.linkPath.c_str());
        if (symlink(slave.c_str(), d.linkPath.c_str()) != 0) d.linkPath.clear();
    }
}

// Closes both ends and the link and returns every field to its start value, except the random
// engine, which lowSpeedPrepare reseeds.
void lowSpeedReset() {
    LowSpeedState &d = D();
    std::lock_guard<std::mutex> lk(d.m);
    if (d.master >= 0) close(d.master);
    if (d.slaveHold >= 0) close(d.slaveHold);
    if (!d.linkPath.empty()) unlink(d.linkPath.c_str());
    d.master = d.slaveHold = -1;
    d.slave.clear();
    d.linkPath.clear();
    d.inited = false;
    d.callback = nullptr;
    d.split.reset();
    d.pending.clear();
    d.sent.clear();
    d.delivered.clear();
    d.dropped = 0;
    d.txRate = {};
    d.rxRate = {};
}

std::optional<T_DjiDataChannelBandwidthProportionOfHighspeedChannel> bandwidthSplit() {
    std::lock_guard<std::mutex> lk(D().m);
    return D().split;
}

std::vector<Chunk> lowSpeedSent() {
    std::lock_guard<std::mutex> lk(D().m);
    return {D().sent.begin(), D().sent.end()};
}

std::vector<Chunk> lowSpeedDelivered() {
    std::lock_guard<std::mutex> lk(D().m);
    return {D().delivered.begin(), D().delivered.end()};
}

uint64_t lowSpeedDropped() {
    std::lock_guard<std::mutex> lk(D().m);
    return D().dropped;
}

// Only queues the bytes; lowSpeedTask hands them to the callback.
void injectLowSpeed(std::span<const uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(D().m);
    D().pending.insert(D().pending.end(), bytes.begin(), bytes.end());
}

std::string lowSpeedFarEnd() {
    std::lock_guard<std::mutex> lk(D().m);
    return D().slave;
}

// Returns an empty string for any verb but "inject". That verb needs non-empty hex, which is
// queued as if it came from the far end.
std::string lowSpeedAction(std::string_view verb, std::string_view rest) {
    if (verb != "inject") return "";
    std::string bytes;
    if (!parseHex(rest, bytes) || bytes.empty()) return "error inject needs hex bytes";
    injectLowSpeed(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
    return "ok";
}

// Runs until a stop is requested. Each pass waits up to 10 ms for far-end bytes, or naps 10 ms of
// simulated time when there is no far end, and then drains pending in blocks.
void *lowSpeedTask(void *) {
    LowSpeedState &d = D();
    const Config &cfg = config();
    while (!stopRequested()) {
        int master;
        {
            std::lock_guard<std::mutex> lk(d.m);
            // Only the descriptor is copied under the lock. poll and read run without it, so
            // SendData and inject are not held up for the 10 ms wait.
            master = d.master;
        }
        if (master >= 0) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) == 1 && (p.revents & POLLIN)) {
                uint8_t buf[4096];
                ssize_t n = read(master, buf, sizeof buf);
                if (n > 0) injectLowSpeed(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
            }
        } else {
            simNap(simNowUs() + 10000);
        }
        // Each block is taken under the lock, but the callback runs after the lock is released. A
        // callback that calls DjiLowSpeedDataChannel_SendData, which takes the same non-recursive
        // mutex, therefore does not deadlock.
        for (;;) {
            T_DjiLowSpeedRecvCallback callback;
            std::vector<uint8_t> block;
            {
                std::lock_guard<std::mutex> lk(d.m);
                if (d.pending.empty()) break;
                callback = d.callback;
                if (callback == nullptr) {
                    // A channel that was never declared ready: the bytes go nowhere.
                    d.dropped += d.pending.size();
                    d.pending.clear();
                    break;
                }
                // With a block size of 64 and 100 bytes pending, fixed blocks deliver 64 and then
                // 36. Random blocks draw each limit uniformly from 1 to 64.
                size_t limit = cfg.lowSpeedBlockSize;
                if (cfg.lowSpeedRandomBlocks)
                    limit = std::uniform_int_distribution<size_t>(1, limit)(d.random);
                size_t n = std::min(limit, d.pending.size());
                // When the receive rate refuses a block, the bytes stay pending and the next pass
                // tries again.
                if (!d.rxRate.take(n, cfg.lowSpeedBytesPerSecond)) break;
                block.assign(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(n));
                d.pending.erase(d.pending.begin(), d.pending.begin() + static_cast<std::ptrdiff_t>(n));
            }
            // The callback gets a copy in simulator memory that lives only for the call.
            auto *buf = static_cast<uint8_t *>(simMalloc(static_cast<uint32_t>(block.size())));
            if (buf == nullptr) break;
            memcpy(buf, block.data(), block.size());
            T_DjiReturnCode rc;
            {
                ServiceCall call(SVC_DATA_CHANNEL);
                rc = callback(buf, static_cast<uint16_t>(block.size()));
            }
            simFree(buf);
            journalCall(true, "LowSpeedRecvCallback", Args().bytes("len", block.data(), block.size()), rc);
            Chunk c{simNowUs(), hostNowUs(), std::move(block)};
            capture("lowspeed_rx", c);
            std::lock_guard<std::mutex> lk(d.m);
            keep(d.delivered, std::move(c));
        }
    }
    return nullptr;
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

// Applies a rule first, then needs the core initialised and the three shares to total 100: 10 + 60
// + 30 is stored, 10 + 60 + 40 is refused. Only the stored split is visible through
// bandwidthSplit.
T_DjiReturnCode DjiHighSpeedDataChannel_SetBandwidthProportion(
    T_DjiDataChannelBandwidthProportionOfHighspeedChannel bandwidthProportion) {
    const char *op = "DjiHighSpeedDataChannel_SetBandwidthProportion";
    Args a;
    a.u("dataStream", bandwidthProportion.dataStream)
        .u("videoStream", bandwidthProportion.videoStream)
        .u("downloadStream", bandwidthProportion.downloadStream);
    // When ruledCall yields a code, it is returned at once, before any state check.
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else if (bandwidthProportion.dataStream + bandwidthProportion.videoStream +
                   bandwidthProportion.downloadStream !=
               100) {
        rc = DJI_RC_INVALID_PARAMETER;
    } else {
        std::lock_guard<std::mutex> lk(D().m);
        D().split = bandwidthProportion;
    }
    journalCall(false, op, a, rc);
    return rc;
}

// Only marks the channel initialised. The callback registration and SendData both require this
// first.
T_DjiReturnCode DjiLowSpeedDataChannel_Init(void) {
    const char *op = "DjiLowSpeedDataChannel_Init";
    if (auto code = ruledCall(op)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (!coreInitialised()) {
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        std::lock_guard<std::mutex> lk(D().m);
        D().inited = true;
    }
    journalCall(false, op, Args(), rc);
    return rc;
}

// Accepts only the extension port address and a non-null callback, after Init. A later
// registration replaces the earlier callback.
T_DjiReturnCode DjiLowSpeedDataChannel_RegRecvDataCallback(E_DjiChannelAddress channelAddress,
                                                           T_DjiLowSpeedRecvCallback callback) {
    const char *op = "DjiLowSpeedDataChannel_RegRecvDataCallback";
    Args a;
    a.i("channelAddress", channelAddress).b("callback", callback != nullptr);
    if (auto code = ruledCall(op, a)) return *code;
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    {
        std::lock_guard<std::mutex> lk(D().m);
        if (!D().inited)
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        else if (channelAddress != DJI_CHANNEL_ADDRESS_EXTENSION_PORT || callback == nullptr)
            rc = DJI_RC_INVALID_PARAMETER;
        else
            D().callback = callback;
    }
    journalCall(false, op, a, rc);
    return rc;
}

T_DjiReturnCode DjiLowSpeedDataChannel_SendData(E_DjiChannelAddress channelAddress, const uint8_t *data,
                                                uint16_t len) {
    const char *op = "DjiLowSpeedDataChannel_SendData";
    Args a;
    // Bytes are journalled only when data is not null.
    a.i("channelAddress", channelAddress).bytes("len", data, data ? len : 0);
    if (auto code = ruledCall(op, a)) return *code;
    const Config &cfg = config();
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    std::string note;
    Chunk c;
    {
        LowSpeedState &d = D();
        std::lock_guard<std::mutex> lk(d.m);
        // Checks run in order: state, arguments, size against lowSpeedChunkLimit, then the send
        // rate. Only a send that passes all of them is written, kept and captured.
        if (!d.inited || !applicationStarted()) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (channelAddress != DJI_CHANNEL_ADDRESS_EXTENSION_PORT || data == nullptr || len == 0) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else if (len > cfg.lowSpeedChunkLimit) {
            rc = DJI_RC_INVALID_PARAMETER;
            note = "oversized chunk";
        } else if (!d.txRate.take(len, cfg.lowSpeedBytesPerSecond)) {
            // The send window's budget is spent. A send in a later 100 ms window can succeed.
            rc = DJI_RC_BUSY;
        } else {
            c = Chunk{simNowUs(), hostNowUs(), std::vector<uint8_t>(data, data + len)};
            // The far end may be closed or full: the aircraft does not wait for it.
            if (d.master >= 0 && write(d.master, data, len) != static_cast<ssize_t>(len))
                note = "far end did not take every byte";
            keep(d.sent, c);
        }
    }
    // The capture files are written after the mutex is released.
    if (rc == DJI_RC_SUCCESS) capture("lowspeed_tx", c);
    journalCall(false, op, a, rc, false, note);
    return rc;
}

}  // extern "C"
