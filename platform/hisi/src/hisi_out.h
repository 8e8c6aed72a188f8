// The output side of the simulated media platform (VPSS, encoders, display with HDMI, overlay
// regions): its state, kept in the world and guarded by the world lock, and how frames reach it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hisi_core.h"

namespace zelenc {
class H264Encoder;
}

namespace zelhisi {

constexpr int kVpssQueue = 4;   // a group's input queue
constexpr int kVencQueue = 2;   // an encoder's input queue
constexpr uint32_t kDefaultMaxStreams = 200;

// The pixels of a block, for every reader on this side (scaling, encoding, display, dumps): made
// now if they were not yet. World lock held in lk; it may be let go meanwhile, so callers re-check
// their state afterwards. The caller holds a reference to the block.
uint8_t *pixelsOf(const BlockRef &b, std::unique_lock<std::mutex> &lk);

inline uint32_t align16(uint32_t v) { return (v + 15u) & ~15u; }

// ---- VPSS
struct VpssChn {
    bool attrSet = false, enabled = false, ext = false;
    int bindChn = 0;
    uint32_t w = 0, h = 0, depth = 0;
    VPSS_CROP_INFO_S crop{};  // physical channels; the worker reads it as it takes each frame
    std::deque<FramePtr> userQ;
};

struct VpssGrp {
    bool created = false, started = false;
    VPSS_GRP_ATTR_S attr{};
    std::array<VpssChn, VPSS_MAX_CHN_NUM> chn{};
    std::deque<FramePtr> input;
    bool working = false, stop = false;
    std::thread worker;
    uint64_t received = 0, processed = 0, inputDropped = 0, noBlock = 0, skipped = 0;
    uint64_t second = 0, secProcessed = 0;  // the per-second journal entry
};

// ---- VENC
struct VencOutput {
    uint32_t seq = 0;
    uint64_t pts = 0;
    bool fetched = false;
    std::vector<uint8_t> data;  // packs back to back
    std::vector<uint32_t> off, len, type;
    uint64_t phys = 0;
};

struct VencChn {
    VENC_CHN_ATTR_S attr{};
    VENC_CHN_PARAM_S param{};
    VENC_JPEG_PARAM_S jpeg{};
    bool h264 = false;
    bool receiving = false;
    long long left = -1;  // pictures still to receive; -1 without end
    uint64_t recvCount = 0;  // frames offered since the start, for the 30-to-25 conversion
    std::deque<FramePtr> input;
    std::deque<std::shared_ptr<VencOutput>> outs;  // oldest first: fetched ones, then pending
    uint32_t seq = 0;
    bool idrNext = true;
    uint64_t generation = 0;  // bumped by reset and destroy: an encoding in flight is dropped
    int fd = -1;
    int fdUnits = 0;  // readiness units in the descriptor
    int spurious = 0;  // scripted readiness without an output
    bool closing = false;  // CloseFd: the query reports 0 packs until the descriptor is gone
    bool stall = false;
    bool stop = false, working = false;
    std::condition_variable wake;  // the worker's: input or stop
    std::thread worker;
    std::unique_ptr<zelenc::H264Encoder> enc;
    uint64_t phys = 0;
    uint64_t outputs = 0, framesIn = 0;
    uint64_t second = 0, secOutputs = 0;  // the per-second journal entry
    std::map<std::string, uint64_t> dropped;
    ~VencChn();
};

// ---- VO and HDMI
struct VoState {
    bool pubSet = false, devEnabled = false;
    VO_PUB_ATTR_S pub{};
    uint32_t bufLen = 3;
    bool layerSet = false, layerEnabled = false;
    VO_VIDEO_LAYER_ATTR_S layer{};
    bool chnSet = false, chnEnabled = false;
    VO_CHN_ATTR_S chn{};
    FramePtr newest;
    MPP_CHN_S newestSrc{};
    std::deque<FramePtr> shown;  // display buffers; the last is on screen
    MPP_CHN_S shownSrc{};
    bool stop = false;
    std::thread ticker;
    uint64_t ticks = 0, shownNew = 0, repeated = 0;
    uint64_t secNew = 0, secRepeated = 0, second = 0;
};

struct HdmiState {
    bool init = false, open = false, attrSet = false, started = false;
    HI_HDMI_ATTR_S attr{};
    bool sinkAbsent = false;
};

// ---- RGN
struct Region {
    RGN_ATTR_S attr{};
    std::shared_ptr<const std::vector<uint16_t>> px;  // ARGB1555, width x height
};

struct Attachment {
    RGN_HANDLE handle = 0;
    MPP_CHN_S chn{};
    RGN_CHN_ATTR_S attr{};
};

struct Output {
    std::array<VpssGrp, VPSS_MAX_GRP_NUM> grp{};
    std::array<bool, VPSS_MAX_GRP_NUM> vpssBusy{};
    // Each group worker's own wake-up (input or stop), so that the world's frequent notifications
    // do not wake every idle worker.
    std::array<std::condition_variable, VPSS_MAX_GRP_NUM> vpssWake;
    std::array<std::shared_ptr<VencChn>, VENC_MAX_CHN_NUM> venc{};
    std::array<bool, VENC_MAX_CHN_NUM> vencStall{};
    struct Closing {
        int fd;
        int chn;
        uint64_t deadlineMs;
    };
    std::vector<Closing> closing;  // descriptors CloseFd made readable, closed at the next query
    std::vector<std::shared_ptr<VencOutput>> lingering;  // fetched outputs of destroyed channels
    VoState vo;
    HdmiState hdmi;
    std::map<int, Region> regions;
    std::vector<Attachment> attach;  // in attach order
};

Output &out();

// Hands a frame made at src to every destination bound to it (VPSS groups, encoders, the display).
// Each destination takes its own reference. World lock held.
void deliverLocked(const MPP_CHN_S &src, const FramePtr &f);
// Whether anything bound to src consumes frames now (an encoder receiving, the display). World lock held.
bool consumedLocked(const MPP_CHN_S &src);

void vpssInputLocked(int grp, const FramePtr &f);
void vencInputLocked(int chn, const FramePtr &f);
void voInputLocked(const MPP_CHN_S &src, const FramePtr &f);
bool vencReceivingLocked(int chn);
bool voShowingLocked();

// SYS exit: VPSS groups and encoder channels go; the display, HDMI and regions stay. World lock held;
// it is released while the workers end.
void vpssTeardownLocked(std::unique_lock<std::mutex> &lk);
void vencTeardownLocked(std::unique_lock<std::mutex> &lk);
// reset(): everything of this side, switches included.
void outputResetLocked(std::unique_lock<std::mutex> &lk);
void voStopTickerLocked(std::unique_lock<std::mutex> &lk);
// Closes the descriptors CloseFd left for the stream thread's next query (all of them with force).
void vencFlushClosing(bool force);

// Bilinear scaling of a semi-planar 4:2:0 picture region (crop x, y, w, h of the source, all even)
// to the destination size.
void scaleNv21(const uint8_t *sy, const uint8_t *sc, uint32_t sStride, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch,
               uint8_t *dy, uint8_t *dc, uint32_t dStride, uint32_t dw, uint32_t dh);

// Scales region (cx, cy, cw, ch) of the frame's picture to dw x dh. A pipe-0 picture nobody has
// looked at is made straight at that size and its block stays unrendered. False when the block is
// gone. World lock held in lk, let go while scaling; the caller holds a reference to the block.
bool scaleFrameLocked(const Frame &f, std::unique_lock<std::mutex> &lk, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch,
                      uint8_t *dy, uint8_t *dc, uint32_t dStride, uint32_t dw, uint32_t dh);

// Blends the regions attached to encoder channel chn into a picture of w x h. Regions are copied
// under the world lock, blended without it.
struct OverlayJob {
    struct One {
        std::shared_ptr<const std::vector<uint16_t>> px;
        uint32_t w = 0, h = 0;
        int x = 0, y = 0;
        uint32_t fg = 128, bg = 0;
    };
    std::vector<One> regions;
};
OverlayJob overlaysLocked(int vencChn);
void blendOverlays(const OverlayJob &job, uint8_t *y, uint8_t *vu, uint32_t stride, uint32_t w, uint32_t h);

// Pieces of the control surface, one per module (world lock not held unless named Locked).
std::string vencControl(const std::vector<std::string> &w);
std::string vencQueryLocked();
std::string vpssQueryLocked();
std::string voQueryLocked();
std::string rgnQueryLocked();
std::string voDump(const std::string &name);
std::string rgnDump(int handle, const std::string &name);

// The output side's control commands (venc-script, venc-stall, vpss-busy, hdmi-sink, vo-dump,
// rgn-dump, query vpss|venc|vo|rgn): the answer, or "" when the command is not one of them.
std::string outputControl(const std::vector<std::string> &w);

}  // namespace zelhisi
