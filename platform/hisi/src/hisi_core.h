// The simulated media platform's shared state: one world behind one lock, the media clock, the
// journal and the failure switches.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devsim.h"
#include "hi_mpi.h"
#include "hisim.h"
#include "standin_journal.h"

namespace zelhisi {

constexpr int kPipes = 7;  // 0 and 2 to 6 are wired
constexpr uint32_t kBandW = 2048, kBandH = 1536, kBandStride = 4096;
constexpr uint32_t kRgbW = 4056, kRgbH = 3040, kRgbRawStride = 6096, kRgbChnStride = 4064;
constexpr uint32_t kBandRawSize = kBandStride * kBandH;                // 6,291,456
constexpr uint32_t kBandChnSize = kBandW * kBandH * 3 / 2;             // 4,718,592
constexpr uint32_t kRgbRawSize = kRgbRawStride * kRgbH;                // 18,531,840
constexpr uint32_t kRgbChnSize = kRgbChnStride * kRgbH * 3 / 2;        // 18,531,840

inline bool wiredPipe(int p) { return p == 0 || (p >= 2 && p <= 6); }

// ---- settings ($ZEL_ROOT/sim/hisi.json)
struct Scene {
    std::array<double, 5> background{0.3, 0.3, 0.3, 0.3, 0.3};
    std::array<double, 5> irradiance{2000, 2000, 2000, 2000, 2000};
    struct Rect {
        int x = 0, y = 0, w = 0, h = 0;
        std::array<double, 5> rho{};
    };
    std::vector<Rect> rects;
    // A greyscale picture (binary PGM) placed with its top-left corner at (x, y), turned by angle
    // degrees about that corner and scaled; grey value v maps to rho0 + (rho1 - rho0) * v / maxval.
    struct Image {
        std::string file;
        double x = 0, y = 0, angle = 0, scale = 1;
        std::array<double, 5> rho0{}, rho1{};
        uint32_t w = 0, h = 0, maxval = 255;
        std::shared_ptr<const std::vector<uint16_t>> px;
    };
    std::vector<Image> images;  // drawn over the rectangles, later ones on top
    // Calibration numbers per band (unit by default).
    std::array<double, 5> c1{1, 1, 1, 1, 1}, c2{0, 0, 0, 0, 0}, a0{1, 1, 1, 1, 1};
    std::array<std::array<double, 7>, 5> k{{{1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0},
                                            {1, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0, 0}}};
    std::array<double, 5> x0{1024, 1024, 1024, 1024, 1024}, y0{768, 768, 768, 768, 768};
    std::array<int, 5> dx{}, dy{};
    double darkDN = 3840;
};

struct Settings {
    Scene scene;
    uint32_t gen0Hz = 24000000, gen1Hz = 37125000;
    uint32_t readoutDelayUs = 20000;
    std::array<int32_t, kPipes> skewUs{};
    bool tag = true;
    bool noise = false;
    double noiseDN = 2.0;  // standard deviation in 12-bit units while noise is on
    bool stepped = false;
    bool fpgaGate = true;
    double vbCountScale = 1.0;
    bool verbose = false;
    int imx577Temp = -1;
};

// What a frame's block is to hold, recorded when the frame is made (exposure latched, tag values,
// scene and switches in force then) and rendered only when something looks at the pixels.
struct Recipe {
    // Blank: pipe 0's raw frames carry no pixels, and their block keeps what it held.
    enum class Kind { BandRaw, BandChn, RgbChn, Blank } kind = Kind::BandRaw;
    int pipe = 0;
    uint64_t pulse = 0, counter = 0;
    zeldev::Tk820Latched exposure;
    int mode = 0;  // the sensor mode the tag shows
    bool tag = true, noise = false;
    double noiseDN = 0;
    bool srgb = false;  // RGB channel frames
    // The clean picture: blocks with equal keys differ only in the tag (or the pulse stripe).
    uint64_t key = 0;
    std::shared_ptr<const Scene> scene;
};
using RecipePtr = std::shared_ptr<const Recipe>;

// ---- VB
struct PoolMem {
    uint8_t *base = nullptr;
    size_t size = 0;
    ~PoolMem();
};

struct Pool {
    uint32_t id = 0;
    uint64_t blkSize = 0;
    uint32_t count = 0;
    bool common = false;
    bool alive = true;  // false once VB exit destroyed it; kept while blocks are still referenced
    uint64_t phys = 0;
    std::shared_ptr<PoolMem> mem;
    std::vector<uint32_t> freeList;  // LIFO
    std::vector<int> refs;
    std::vector<uint64_t> contentKey;  // what the block last held, to skip rendering it again
    std::vector<RecipePtr> pending;    // what it is to hold once looked at; dropped unrendered when freed
    std::vector<uint8_t> rendering;    // a thread is rendering it now
    std::vector<std::string> holder;
    int held = 0;        // blocks the vb-hold switch holds
    int holdWanted = 0;  // and how many it wants
};

struct BlockRef {
    uint32_t pool = UINT32_MAX;
    uint32_t index = 0;
    bool valid() const { return pool != UINT32_MAX; }
};

// ---- frames
struct Frame {
    uint64_t id = 0;
    int pipe = 0;
    bool channel = false;
    uint64_t pulse = 0;
    uint64_t counter = 0;
    uint64_t pulseUs = 0;  // media time of the pulse
    uint64_t dueUs = 0;    // delivery time
    BlockRef block;
    VIDEO_FRAME_INFO_S info{};
    zeldev::Tk820Latched exposure;
    RecipePtr recipe;  // band raw frames: their content, for the statistics and the channel frame
};
using FramePtr = std::shared_ptr<Frame>;

struct MipiDev {
    bool clock = false;
    bool reset = false;
    bool attrs = false;
    combo_dev_attr_t attr{};
};

struct ViDev {
    bool attrSet = false;
    bool enabled = false;
    int boundPipe = -1;
    VI_DEV_ATTR_S attr{};
};

struct ViPipe {
    bool created = false;
    bool started = false;
    VI_PIPE_ATTR_S attr{};
    VI_DUMP_ATTR_S dump{};
    bool chnAttr = false;
    bool chnEnabled = false;
    VI_CHN_ATTR_S chn{};
    std::deque<FramePtr> dumpQ, chnQ;
    std::map<uint64_t, FramePtr> held;  // fetched, not released, by frame id
    std::deque<uint64_t> chnTimes;      // media µs of channel frames (last second)
    uint64_t generation = 0;            // bumped on destroy and channel disable: wakes fetches
    uint64_t chnGeneration = 0;
    uint32_t vbFail = 0, lost = 0;
};

struct PipeCounters {
    uint64_t produced = 0, delivered = 0, fetched = 0, released = 0, channel = 0;
    uint64_t rendered = 0;  // blocks of the pipe's frames whose pixels were made
    std::map<std::string, uint64_t> dropped;
};

// ---- ISP
struct IspRegs {
    bool isp = false, ae = false, awb = false;
    SENSOR_ID id = 0;
    ISP_SENSOR_EXP_FUNC_S ispFn{};
    AE_SENSOR_EXP_FUNC_S aeFn{};
    AWB_SENSOR_EXP_FUNC_S awbFn{};
    bool aeLib = false, awbLib = false;
};

struct PendingWrite {
    uint64_t dueFrame = 0;
    int bus = 0, addr = 0;
    uint16_t reg = 0;
    uint8_t value = 0;
    bool slave = false;  // slave-sync VS time instead of a register
    uint32_t vsTime = 0, dev = 0;
};

struct Isp {
    bool memInit = false;
    bool pubAttr = false;
    bool initialised = false;
    bool running = false;
    bool exitRequested = false;
    int callbacksInFlight = 0;
    ISP_PUB_ATTR_S pub{};
    ISP_MODULE_CTRL_U mod{};
    ISP_STATISTICS_CFG_S stat{};
    ISP_WB_ATTR_S wb{};
    ISP_EXPOSURE_ATTR_S exp{};
    ISP_AE_ROUTE_S route{};
    ISP_GAMMA_ATTR_S gamma{};
    bool gammaSet = false;
    ISP_COLORMATRIX_ATTR_S ccm{};
    ISP_SATURATION_ATTR_S sat{};
    AE_SENSOR_DEFAULT_S aeDft{};
    ISP_CMOS_BLACK_LEVEL_S black{};
    uint32_t sensorId = 0;
    uint8_t dngBits = 0;
    uint32_t whiteLevel = 0;
    // Exposure in force as the AE last applied it.
    uint32_t lines = 0, againLin = 1024, againCode = 0, dgainLin = 1024, dgainCode = 0;
    uint64_t appliedAtFrame = 0;
    double reqTimeUs = -1, reqGain = -1;  // the manual request last applied
    double autoTimeUs = -1, autoGain = -1;  // the AE's decision last applied
    uint8_t aveLum = 0;
    // The total the highlight rule last backed off to (0: none): raises toward the mean target stop
    // there, so an unreachable target under highlight priority settles instead of hunting. Forgotten
    // with new AE attributes, statistics weights or a new scene.
    double highlightCap = 0;
    uint64_t highlightScene = 0;
    ISP_AE_STATISTICS_CFG_S highlightWeights{};
    std::array<uint16_t, 4> awbGains{256, 256, 256, 256};  // grey-world, reported only (pipe 0)
    // The statistics last metered and what they came from: a static scene is metered once.
    struct Metered {
        bool valid = false;
        double rel = 0;    // pipe 0: the linear picture's relative exposure
        uint64_t key = 0;  // band pipes: the recipe's content key (frames with noise are not kept)
        uint32_t black = 0;
        ISP_AE_STATISTICS_CFG_S weights{};
        double mean = 0, sat = 0;
        std::array<uint16_t, 4> awb{};
    } metered;
    std::deque<FramePtr> input;  // raw frames for the Run loop
    std::vector<PendingWrite> pending;
    // The full register set asked for at Init (dueFrame holds the entry's delay): written from the
    // first frame Run processes, after the sensor's own start, as the board's ISP does.
    std::vector<PendingWrite> initSet;
    uint64_t framesRun = 0;
    int failAfter = -1;  // isp-run-fail
};

struct Generator {
    ISP_SLAVE_SNS_SYNC_S attr{};
    bool written = false;
};

struct Bind {
    MPP_CHN_S src, dst;
};

struct World {
    std::mutex m;
    std::condition_variable cv;  // frames, teardown, clock steps, ISP progress
    // The world thread's own: it sleeps until its next event, not through every frame's notification.
    std::condition_variable worldWake;
    bool started = false;
    std::string root;
    Settings settings;

    // clock
    bool stepped = false;
    uint64_t steppedUs = 0;
    uint64_t originUs = 0;  // zelClockUs() at start
    uint64_t processedNs = 0;
    bool ptsBaseSet = false;
    uint64_t ptsBaseAt = 0, ptsBase = 0, sysInitAt = 0;

    // SYS / VB
    bool sysInit = false;
    bool vbConfigured = false, vbInit = false;
    VB_CONFIG_S vbConfig{};
    uint32_t vbGeneration = 1;
    uint64_t poolSerial = 0;
    std::map<uint32_t, std::shared_ptr<Pool>> pools;   // live, by id
    std::vector<std::shared_ptr<Pool>> zombies;        // destroyed, blocks still referenced
    std::map<uint32_t, int> userHandles;                // VB_GetBlock handles -> 1
    struct Mapping {
        size_t size;
        std::shared_ptr<PoolMem> mem;
    };
    std::map<void *, Mapping> mappings;
    std::vector<Bind> binds;

    // MIPI
    int laneMode = -1;
    std::array<MipiDev, MIPI_MAX_DEV_NUM> mipi{};

    // VI
    std::array<ViDev, VI_MAX_DEV_NUM> dev{};
    std::array<ViPipe, VI_MAX_PIPE_NUM> pipe{};
    std::array<PipeCounters, VI_MAX_PIPE_NUM> counters{};
    std::array<PipeCounters, VI_MAX_PIPE_NUM> journaledCounters{};  // as of the last per-second entry
    std::array<uint64_t, kPipes> frameCounter{};
    uint64_t nextFrameId = 1;
    std::deque<FramePtr> inFlight;  // produced, waiting for their delivery time
    std::map<uint64_t, FramePtr> orphans;  // held by the user when their pipe went
    uint64_t sceneVersion = 1;
    std::shared_ptr<const Scene> sceneShared;  // the scene of sceneSharedVersion, shared by recipes
    uint64_t sceneSharedVersion = 0;
    int fetchWaiters = 0;

    // ISP
    std::array<IspRegs, kPipes> regs{};
    std::array<Isp, kPipes> isp{};
    // Each Run loop's own wake-up (input or exit), so that the world's notifications do not wake them.
    std::array<std::condition_variable, kPipes> ispWake;
    std::array<Generator, ISP_MAX_SLAVE_DEV> gen{};

    // switches
    // sensor-stop: until the switch is cleared, until the pipe is destroyed (the program's restart
    // tears its VI pipes down), or until a media time.
    enum class Stop { None, Permanent, UntilRestart, UntilTime };
    std::array<Stop, kPipes> sensorStop{};
    std::array<uint64_t, kPipes> sensorStopUntilUs{};
    std::array<double, kPipes> sensorRate{};  // 0: the generator's
    std::array<int, kPipes> dropFrames{};
    std::array<int, kPipes> rawStride{};

    // per-second aggregation of frame events
    uint64_t aggSecond = 0;

    std::thread worldThread;
    bool worldStop = false;
};

World &world();
// Reads the settings, opens the journal, registers the MIPI node and starts the world on the first
// call. Takes the world lock itself: call without it.
void ensureStarted();

// Media clock, µs. Caller holds the world lock.
uint64_t nowUsLocked();
// Waits on the world's condition until the media clock reaches deadlineUs (UINT64_MAX: no limit) or
// pred holds. False on time-out.
// Real microseconds to wait for us of media time while not stepped.
uint64_t realWaitUs(uint64_t us);
template <typename Pred>
bool waitUntilLocked(std::unique_lock<std::mutex> &lk, uint64_t deadlineUs, Pred pred) {
    World &w = world();
    for (;;) {
        if (pred()) return true;
        const uint64_t now = nowUsLocked();
        if (deadlineUs != UINT64_MAX && now >= deadlineUs) return false;
        // Bounded waits: a change of clock mode is seen on the next pass.
        uint64_t wait = 100000;
        if (!w.stepped && deadlineUs != UINT64_MAX) wait = std::min<uint64_t>(wait, realWaitUs(deadlineUs - now));
        w.cv.wait_for(lk, std::chrono::microseconds(wait == 0 ? 1 : wait));
    }
}
void wakeAll();

// Processes pulses and deliveries up to the clock's time. Caller holds the world lock.
// Returns the media time (µs) of the next pulse or delivery known now, UINT64_MAX when none.
uint64_t advanceLocked();

// ---- journal ($ZEL_ROOT/sim/journal/hisi.jsonl and the window journalLines reads)
zelstandin::LineJournal &journal();
using Jline = zelstandin::JournalLine<journal>;
// A journaled call: {"event":"call","op":op, args..., "result":r}.
HI_S32 done(Jline &j, HI_S32 rc);

// ---- failure switches: whether a switch fires for op (the name without "HI_MPI_") with this
// filter value (pipe, device, group, channel) and call position; *code is the code to return.
bool failFires(std::string_view op, int idx, HI_S32 *code);
HI_S32 defaultCode(std::string_view op);

// ---- VB helpers (world lock held)
std::shared_ptr<Pool> poolOf(uint32_t id);  // live or zombie
uint8_t *blockPtr(const BlockRef &b);
uint64_t blockPhys(const BlockRef &b);
// A free block; with a recipe its pixels are made when first read (blockPixelsLocked), without one
// the caller writes the block itself and its remembered content is forgotten.
BlockRef takeBlockLocked(uint64_t size, const std::string &holder, RecipePtr recipe = nullptr);
// The one way to read a block's pixels inside the stand-in (mappings, dump fetches, VPSS, VENC, VO):
// renders what was recorded for the block if nobody has yet, once however many threads ask, and
// returns the block's memory (nullptr for an unknown block). Called with the world lock held in lk;
// it lets go of the lock while rendering, so the caller re-checks its state afterwards. The caller
// keeps a reference to the block.
uint8_t *blockPixelsLocked(const BlockRef &b, std::unique_lock<std::mutex> &lk);
// What the block is still to hold when nobody has looked at its pixels yet (and nobody is making
// them now); nullptr once they are made, or for an unknown block.
RecipePtr unrenderedRecipeLocked(const BlockRef &b);
void refBlockLocked(const BlockRef &b);
void unrefBlockLocked(const BlockRef &b);
void vbTeardownLocked();
// vb-hold: k more blocks of the pool held (0: every held one given back).
void vbHoldLocked(Pool &p, int k);

// ---- teardown (world lock held)
void sysTeardownLocked(std::unique_lock<std::mutex> &lk);
void destroyPipeLocked(int p);

// ---- content
uint64_t bandContentKey(int pipe, const zeldev::Tk820Latched &e);
// The scene in force, shared by the recipes made while it is (world lock held).
std::shared_ptr<const Scene> sceneLocked();
// Renders the band frame's samples at 0-based (first + i * step, first + j * step), sample (i, j) at
// out[j * strideSamples + i]: the whole frame with first 0 and step 1, the AE's grid with 8 and 16.
void renderBand(const Scene &sc, int pipe, const zeldev::Tk820Latched &e, uint16_t *out, uint32_t strideSamples,
                uint32_t first = 0, uint32_t step = 1);
// Sensor noise seeded from the pipe and the pulse number: the same pulse gets the same noise. Over
// the same grid as renderBand.
void addNoise(uint16_t *px, uint32_t strideSamples, int pipe, uint64_t pulse, double sigmaDN, uint32_t first = 0,
              uint32_t step = 1);
// Makes a block's pixels from its recipe; same: the block already holds the recipe's key, so only
// the tag (or the pulse stripe) is written.
void renderRecipe(const Recipe &r, uint8_t *dst, bool same);
// A band raw frame's samples on the AE's grid (every 16th pixel from 8), as renderRecipe makes them.
void bandGrid(const Recipe &r, uint16_t *grid);
constexpr uint32_t kGridW = kBandW / 16, kGridH = kBandH / 16;
// Reads a binary PGM (P5, 8 or 16 bits) into the image; false with the fault in why.
bool loadPgm(const std::string &path, Scene::Image *im, std::string *why);
void writeTag(uint16_t *row0, int pipe, uint64_t pulse, uint64_t counter, const zeldev::Tk820Latched &e, int mode);
void renderRgb(uint8_t *y, uint8_t *vu, uint64_t pulse, double relExposure, bool srgb);
// Pipe 0's picture of an RgbChn recipe, region (cx, cy, cw, ch) (all even), scaled to dw x dh: the
// same bytes scaleNv21 makes of the rendered block, without making the full-size picture.
void renderRgbScaled(const Recipe &r, uint32_t cx, uint32_t cy, uint32_t cw, uint32_t ch, uint8_t *dy, uint8_t *dc,
                     uint32_t dStride, uint32_t dw, uint32_t dh);
void stampPulse(uint8_t *y, uint8_t *vu, uint64_t pulse);
// Statistics of pipe 0's linear picture at a relative exposure, on the ISP's grid of every 16th pixel:
// the zone-weighted mean luma (0-255), the share of saturated samples (per cent) and the grey-world
// white-balance gains (R, Gr, Gb, B; 256 = 1.0).
struct RgbStats {
    double mean = 0, satShare = 0;
    std::array<uint16_t, 4> awb{256, 256, 256, 256};
};
RgbStats meterRgb(double relExposure, const ISP_AE_STATISTICS_CFG_S &weights);
double exposureMs(const zeldev::Tk820Latched &e);
void bandChannel(const uint16_t *raw, uint8_t *y, uint8_t *vu);

// ---- bilinear scaling, sampled at pixel centres and clamped to the source, with weights of 0-256
// Per destination sample: the left (upper) source sample, the right (lower) one and its weight.
struct ScaleTaps {
    std::vector<uint32_t> i0, i1;
    std::vector<uint16_t> f;
};
ScaleTaps scaleTaps(uint32_t src, uint32_t dst);
// One row of n interleaved components weighted across: tx.f.size() * n sums of weight 256.
void scaleAcross(const uint8_t *row, const ScaleTaps &tx, int n, uint32_t *out);
// Two rows weighted across, blended down with the lower row's weight fy and rounded.
void scaleDown(const uint32_t *top, const uint32_t *bot, uint32_t fy, uint8_t *out, size_t count);

// ---- ISP (world lock not held)
void ispDeliverLocked(int pipe, const FramePtr &f);
void journalFramesLocked(uint64_t nowUs);

// ---- MIPI node
int mipiIoctl(unsigned long request, uintptr_t arg);

}  // namespace zelhisi
