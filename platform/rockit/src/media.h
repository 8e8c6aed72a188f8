// The simulated media system's state: VI devices and channels, VPSS groups, encoder channels with
// their stream buffers, VO objects and the binds. One lock guards all of it; encoding runs outside.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "encoder.h"
#include "rk_mpi_venc.h"
#include "rk_mpi_vi.h"
#include "rk_mpi_vo.h"
#include "rk_mpi_vpss.h"
#include "sim_core.h"

namespace zelrk {

constexpr int kViDevs = 8, kViPipes = 8, kViChns = 6;
constexpr int kVpssGrps = 32, kVpssChns = 4;
constexpr int kVencChns = 16;
constexpr int kVoDevs = 3, kVoLayers = 8, kVoChns = 64;

struct ViDevState {
    bool configured = false;
    bool enabled = false;
    int pipe = -1;  // bound pipe
    VI_DEV_ATTR_S attr{};
};

struct ViChnState {
    bool hasAttr = false;
    bool enabled = false;
    VI_CHN_ATTR_S attr{};
};

struct VpssChnState {
    bool hasAttr = false;
    bool enabled = false;
    VPSS_CHN_ATTR_S attr{};
    uint64_t frames = 0;  // pictures that reached the channel
};

struct VpssGrpState {
    bool created = false;
    bool started = false;
    bool backupFrame = false;
    VPSS_GRP_ATTR_S attr{};
    VpssChnState chn[kVpssChns];
};

struct StreamBuf {
    enum class State { Free, Encoding, Queued, Held };
    State state = State::Free;
    std::unique_ptr<uint8_t[]> mem;  // u32BufSize bytes, allocated on first use
    uint32_t len = 0;
    uint64_t hash = 0;
    uint64_t pts = 0;
    uint64_t frame = 0;
    uint32_t seq = 0;
    VENC_DATA_TYPE_E type = VENC_DATA_JPEG_PIC;
};

struct VencChnState {
    int chn = 0;
    VENC_CHN_ATTR_S attr{};
    bool receiving = false;
    int32_t remaining = -1;  // pictures still accepted; -1 without limit
    uint32_t seq = 0;        // pictures encoded
    std::vector<StreamBuf> bufs;  // fixed at creation: a buffer's address is its handle
    std::deque<int> queue;        // encoded, oldest first
    std::unique_ptr<Encoder> enc;  // used by the camera's producer only, outside the lock
};

struct VoDevState {
    bool enabled = false;
    VO_PUB_ATTR_S pub{};
};

struct VoLayerState {
    bool hasAttr = false;
    bool bound = false;
    bool enabled = false;
    int dev = -1;
    VO_VIDEO_LAYER_ATTR_S attr{};
    uint64_t frames = 0;
};

struct Bind {
    MPP_CHN_S src;
    MPP_CHN_S dst;  // normalised: VPSS channel and VENC device 0
};

struct Media {
    std::mutex m;
    std::condition_variable cv;  // stream queued or released, channel destroyed, system shut down
    bool sysInit = false;
    uint64_t sysGen = 0;  // changes at every shutdown: waiters of a former system end
    ViDevState dev[kViDevs];
    ViChnState viChn[kViPipes][kViChns];
    int cameraPipe = -1, cameraChn = -1;  // the VI channel that opened the camera
    VpssGrpState grp[kVpssGrps];
    std::shared_ptr<VencChnState> venc[kVencChns];
    VoDevState vo[kVoDevs];
    VoLayerState layer[kVoLayers];
    VO_CHN_ATTR_S voChn[kVoLayers][kVoChns]{};
    std::vector<Bind> binds;
    int streamWaiters = 0;  // threads inside RK_MPI_VENC_GetStream's wait
    uint64_t streamTimeouts[kVencChns] = {};  // GetStream calls that ended in their time-out
};

Media &media();

// Drops every object and bind (at shutdown and reset). Caller holds the lock; the camera must be
// stopped by the caller after releasing it.
void mediaClearLocked(Media &md);

// SYS_Exit and the simulation's reset: everything dropped, the camera stopped, waiters woken.
void mediaReset();

// Strict checks: the pattern of the guard bytes after a stream's data, and what a released buffer is
// filled with.
constexpr uint32_t kGuardBytes = 16;
constexpr uint8_t kPoison = 0xA5;
inline uint8_t guardByte(uint32_t i) { return static_cast<uint8_t>(0x5A ^ (i * 0x11)); }

// The bind key of a destination: VPSS means the group's input, VENC device ids are ignored.
MPP_CHN_S normalisedDest(const MPP_CHN_S &dst);

// The address behind a stream buffer handle, or NULL when no encoder channel owns it; *held tells
// whether the caller holds it.
void *streamBufferAddress(MB_BLK blk, bool *held);

// A journaled call: the arguments go into j, done() adds the result, commits and returns it.
struct Call {
    explicit Call(const char *op) : op(op), j(callEntry(op)) {}
    RK_S32 done(RK_S32 r) {
        j.num("result", r).commit();
        return r;
    }
    // An armed failure of this call: returns the code (through done) and true.
    bool failed(int chn, RK_S32 *r) {
        if (!failFires(op, chn, r)) return false;
        done(*r);
        return true;
    }
    const char *op;
    Jline j;
};

// Runs op on the state under the media lock unless an armed failure fires; journals op's result.
template <typename Op>
RK_S32 lockedCall(Call &c, int chn, Op op) {
    RK_S32 r;
    if (c.failed(chn, &r)) return r;
    Media &md = media();
    std::lock_guard<std::mutex> lk(md.m);
    return c.done(op(md));
}

}  // namespace zelrk
