// Frame grab, dispatch and shutter on the simulated board: the six pipes brought up in the program's
// order on the stepped media clock, the grab and dispatch threads running, and consumers in place of
// the GPU, grey-board, picture and feed threads that record what reaches them and release their bits
// at once. After every case every pool block is back, every VB block is free and no mapping is open.
#include "Hisilicon/qz_vi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "../../platform/hisi/hisi_fixture.h"
#include "../doubles/doubles_pic_make.h"
#include "Database/config.h"
#include "Hisilicon/qz_vo.h"
#include "VencPicture/pic_make.h"
#include "devsim.h"
#include "doubles.h"
#include "gpu/gpu_runtime.h"
#include "greyboard/greyboard.h"
#include "mode/tri_mode.h"
#include "sony_imx265/imx265.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

using namespace tk820;
using hisitest::kVi;

namespace {

constexpr uint32_t kBand = 6291456;

void *gpuAlloc(uint32_t size, void *) { return aligned_alloc(64, size); }

// The pools once for the process: the grab thread keeps its discard block for its whole life.
void poolsOnce() {
    static const bool done = [] {
        static zeltest::ScaledSettings settings(tk820Settings, 16);
        EXPECT_EQ(memp_init(), 0);
        mempGpuMEM_Prepare();
        memp_fillPool(MEMP_GPU_VM, gpuAlloc, nullptr);
        memp_fillPool(MEMP_GPU_VM_RT, gpuAlloc, nullptr);
        return true;
    }();
    (void)done;
}

std::atomic<int> gpuResultType{-1};  // what the fake GPU posts back; -1: no result
std::atomic<bool> holdBits{false};    // consumers keep their bits until the test has read the masks

void waitWhileHeld() {
    while (holdBits.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

uint32_t maskOf(msgBoxAtomic *a) { return a != nullptr ? a->msgUseModle : 0; }

// The consumers: one thread per box reads records, keeps them and releases its bits as the real
// consumer does when it has finished.
struct Consumers {
    std::mutex lock;
    std::vector<MsgBoxMsgInfo> gpu, grey, pic, vpss;

    static void releaseRaw(MsgBoxMsgInfo &m, uint32_t bit) {
        if (releaseMsgAtomicLock(m.vipipeRaw_Atomic, bit) != 1) return;
        for (_ViPipe &v : m.vipipe) memp_free(static_cast<int>(m.gpuRawMemType), v.Raw);
    }
    static void releaseTiff(MsgBoxMsgInfo &m, uint32_t bits) {
        if (releaseMsgAtomicLock(m.tiff_Atomic, bits) == 1) memp_free(MEMP_1K, m.tiff);
    }

    void onGpu(MsgBoxMsgInfo m) {
        const int type = gpuResultType.load();
        {
            std::lock_guard<std::mutex> lk(lock);
            gpu.push_back(m);
        }
        waitWhileHeld();
        releaseRaw(m, DISPATCH_STREAM_VI_TO_GPU);
        void *result = type >= 0 ? memp_malloc(MEMP_GPU_VM_RT) : nullptr;
        // A run without a result gives back the snapshot bits that waited for one.
        if (result == nullptr) {
            if (m.streamProfile & 0x30) releaseTiff(m, 0x30);
            return;
        }
        m.msg_type = GPU_KERNEL_RESULT;
        m.gpuResult = result;
        m.gpuResultType = static_cast<uint32_t>(type);
        m.gpuResultMemType = MEMP_GPU_VM_RT;
        postMsgToDispatch(&m);
    }
    void onPic(MsgBoxMsgInfo m) {
        {
            std::lock_guard<std::mutex> lk(lock);
            pic.push_back(m);
        }
        waitWhileHeld();
        if (m.msg_type == PIC_TIF_SAVE) {
            releaseRaw(m, DISPATCH_STREAM_VI_TO_RAWTIF);
            releaseTiff(m, DISPATCH_STREAM_VI_TO_RAWTIF);
        } else {
            memp_free(static_cast<int>(m.gpuResultMemType), m.gpuResult);
            releaseTiff(m, m.msg_type == PIC_REF_JPEG_SAVE ? 0x20 : 0x10);
        }
    }
    void onGrey(MsgBoxMsgInfo m) {
        {
            std::lock_guard<std::mutex> lk(lock);
            grey.push_back(m);
        }
        waitWhileHeld();
        releaseRaw(m, DISPATCH_STREAM_VI_TO_GREYBOARD);
    }
    void onVpss(MsgBoxMsgInfo m) {
        {
            std::lock_guard<std::mutex> lk(lock);
            vpss.push_back(m);
        }
        waitWhileHeld();
        memp_free(static_cast<int>(m.gpuResultMemType), m.gpuResult);
    }

    void clear() {
        std::lock_guard<std::mutex> lk(lock);
        gpu.clear();
        grey.clear();
        pic.clear();
        vpss.clear();
    }
    size_t seen() {
        std::lock_guard<std::mutex> lk(lock);
        return gpu.size() + grey.size() + pic.size() + vpss.size();
    }

    template <typename F>
    static void serve(threadMsgBoxHandleInfo *box, F f) {
        std::thread([box, f] {
            for (;;) {
                MsgBoxMsgInfo m{};
                if (fetchMsgByWait(box, &m, sizeof m, -1) == static_cast<int>(sizeof m)) f(m);
            }
        }).detach();
    }
};

Consumers &consumers() {
    static Consumers *c = [] {
        auto *k = new Consumers;
        for (threadMsgBoxHandleInfo *b : {&threadGpuMsgBoxHandle, &threadGreyMsgBoxHandle, &pictureMakeThreadMsgBoxHandle, &threadVpssMsgBoxHandle})
            createMsgBox(b);
        Consumers::serve(&threadGpuMsgBoxHandle, [k](MsgBoxMsgInfo m) { k->onGpu(m); });
        Consumers::serve(&threadGreyMsgBoxHandle, [k](MsgBoxMsgInfo m) { k->onGrey(m); });
        Consumers::serve(&pictureMakeThreadMsgBoxHandle, [k](MsgBoxMsgInfo m) { k->onPic(m); });
        Consumers::serve(&threadVpssMsgBoxHandle, [k](MsgBoxMsgInfo m) { k->onVpss(m); });
        return k;
    }();
    return *c;
}

size_t journalCount(std::initializer_list<const char *> parts) {
    size_t n = 0;
    for (const std::string &l : zelhisi::journalLines()) {
        bool all = true;
        for (const char *p : parts) all = all && l.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// Sets the dispatch thread has finished with: the RGB channel frame goes back last.
size_t dispatchedSets() { return journalCount({"VI_ReleaseChnFrame", "\"QZ_ViDataDispat\""}); }
size_t rgbSent() { return journalCount({"VPSS_SendFrame", "\"QZ_ViDataDispat\""}); }

struct CamState {
    PARA_CAMERA_MODE mode = PARA_CAMERA_MODE_I;
    PARA_PIC_TYPE pic = PARA_PIC_JPEG;
    bool busy = false, hdmi = false, h264 = false, dimming = false;
};

class Tk820FrameGrab : public hisitest::Tk820Media {
protected:
    void SetUp() override {
        Tk820Media::SetUp();
        poolsOnce();
        consumers().clear();
        zeltest::clearDoubles();
        zeltest::tiffListClear();
        gpuResultType = -1;
        apply(CamState{});
        cfgSet(config.gpuReady, static_cast<uint8_t>(1));
        setTrggerPauseFlag(0);
        ViRecv.store(0);
        bringUp();
        // The band exposure is read back from the sensors over their buses.
        for (int p = 2; p <= 6; ++p) imx265_i2c_init(p);
        VPSS_GRP_ATTR_S ga{};
        ga.u32MaxW = 4056;
        ga.u32MaxH = 3040;
        ga.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
        ga.stFrameRate = {-1, -1};
        ASSERT_EQ(HI_MPI_VPSS_CreateGrp(1, &ga), 0);
        ASSERT_EQ(HI_MPI_VPSS_StartGrp(1), 0);
        ASSERT_EQ(QZ_StartViDataDispatchThread(), 0);
        ASSERT_EQ(QZ_VI_StartGetViDataThread(), 0);
        ASSERT_TRUE(zeltest::waitFor([] { return checkMsgBoxReady(&threadVIMsgBoxHandle) >= 0; }));
        for (int t = 0; t < MEMP_MAX; ++t) freeAtStart[t] = memp_getFreeNum(t);
    }

    void TearDown() override {
        holdBits = false;
        apply(CamState{});
        ViRecv.store(0);
        ASSERT_TRUE(settle());
        zeldev::failClear();
        zeltest::clearDoubles();
        for (int p = 2; p <= 6; ++p) imx265_i2c_exit(p);
        Tk820Media::TearDown();
    }

    static void apply(const CamState &s) {
        cfgSet(config.workmode, s.mode);
        cfgSet(config.picType, s.pic);
        cfgSet(config.HDMIen, static_cast<uint8_t>(s.hdmi));
        cfgSet(config.h264out, static_cast<uint8_t>(s.h264));
        cfgSet(config.mp4out, static_cast<uint8_t>(0));
        zeltest::setDoubleAnswer("getGpuBusyStatus", s.busy);
        zeltest::setDoubleAnswer("greyBoardState", s.dimming ? GREY_WAIT : GREY_STANDBY);
    }

    // Steps the media clock a millisecond at a time while the grab thread waits for a frame, until
    // pred holds (real-time deadline).
    template <typename F>
    bool drive(F pred, int seconds = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            if (pred()) return true;
            if (zelhisi::fetchWaiters() > 0) {
                zelhisi::step(1000);
                for (int p : kVi) zelhisi::waitIspIdle(p, 20000);
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        return pred();
    }

    // Idle again (play mode I, nothing pending): the set under way finishes, its records are consumed,
    // and every block is back.
    bool settle() {
        return drive([this] {
            if (zelhisi::fetchWaiters() > 0) return false;
            if (zelhisi::openMappings() != 0) return false;
            for (int t : {MEMP_1K, MEMP_RAW, MEMP_GPU_VM, MEMP_GPU_VM_RT})
                if (memp_getFreeNum(t) != freeAtStart[t]) return false;
            uint32_t held = 0;
            for (const zelhisi::PoolUsage &p : zelhisi::pools()) held += p.count - p.free;
            return held == zelhisi::queuedBlocks();
        });
    }

    // The next set the dispatch thread finishes with, after n more.
    bool nextSets(size_t n = 1) {
        const size_t target = dispatchedSets() + n;
        return drive([target] { return dispatchedSets() >= target; });
    }

    int freeAtStart[MEMP_MAX]{};
};

// The stream profile decides what each consumer gets.
TEST_F(Tk820FrameGrab, ProfileRoutesTheSet) {
    struct Case {
        const char *name;
        CamState s;
        bool shutter;
        uint32_t profile;  // as the consumers see it (0: nothing posted)
        bool rgb;          // the RGB frame went to VPSS group 1
        size_t gpu, grey, tif;
        uint32_t rawMask;  // the use masks of the first record posted
        uint32_t snapMask;
        bool snapshotLeft;  // the record's snapshot reaches a consumer
    };
    const Case cases[] = {
        {"I, JPEG, idle", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG}, true, 0xA1, true, 1, 0, 0, 0x01, 0x20, true},
        {"I, JPEG, busy", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG, true}, true, 0, true, 0, 0, 0, 0, 0, false},
        {"I, TIFF", {PARA_CAMERA_MODE_I, PARA_PIC_TIFF}, true, 0x82, true, 0, 0, 1, 0x02, 0x02, true},
        {"I, no shutter, dimming", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG, false, false, false, true}, false, 0x04, false, 0, 1, 0, 0x04, 0, false},
        {"II, idle, outputs off", {PARA_CAMERA_MODE_II}, false, 0x01, false, 1, 0, 0, 0x01, 0, false},
        {"II, idle, HDMI", {PARA_CAMERA_MODE_II, PARA_PIC_JPEG, false, true}, false, 0x09, false, 1, 0, 0, 0x01, 0, false},
        {"II, TIFF, idle, h264", {PARA_CAMERA_MODE_II, PARA_PIC_TIFF, false, false, true}, true, 0x8B, true, 1, 0, 1, 0x03, 0x02, true},
        {"II, JPEG, idle, outputs off", {PARA_CAMERA_MODE_II}, true, 0x81, true, 1, 0, 0, 0x01, 0, false},
        {"II, busy, HDMI", {PARA_CAMERA_MODE_II, PARA_PIC_JPEG, true, true}, false, 0, false, 0, 0, 0, 0, 0, false},
        {"play mode 2", {static_cast<PARA_CAMERA_MODE>(2)}, true, 0, false, 0, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        consumers().clear();
        const size_t sentBefore = rgbSent();
        apply(c.s);
        holdBits = true;
        if (c.shutter) viSingleTri();
        // The first set after the change; continuous modes may go on grabbing.
        ASSERT_TRUE(nextSets(1));
        Consumers &k = consumers();
        ASSERT_TRUE(zeltest::waitFor([&] {
            std::lock_guard<std::mutex> lk(k.lock);
            return k.gpu.size() >= c.gpu && k.grey.size() >= c.grey && k.pic.size() >= c.tif;
        }));
        apply(CamState{});
        {
            std::lock_guard<std::mutex> lk(k.lock);
            EXPECT_EQ(rgbSent() > sentBefore, c.rgb);
            EXPECT_EQ(k.gpu.empty(), c.gpu == 0);
            EXPECT_EQ(k.grey.empty(), c.grey == 0);
            EXPECT_EQ(k.pic.size(), c.tif);
            std::vector<MsgBoxMsgInfo> first;
            for (auto *v : {&k.gpu, &k.grey, &k.pic})
                if (!v->empty()) first.push_back(v->front());
            if (c.profile == 0) {
                EXPECT_TRUE(first.empty());
            } else if (!first.empty()) {
                // Nobody has released a bit yet: the masks are as the dispatch thread made them.
                EXPECT_EQ(first[0].streamProfile, c.profile);
                EXPECT_EQ(first[0].pipeBit, 0x3Fu);
                EXPECT_EQ(first[0].tiff != nullptr, c.snapshotLeft);
                EXPECT_EQ(maskOf(first[0].vipipeRaw_Atomic), c.rawMask);
                EXPECT_EQ(maskOf(first[0].tiff_Atomic), c.snapMask);
                for (const MsgBoxMsgInfo &m : first) EXPECT_EQ(m.gpuRawMemType, static_cast<uint32_t>(MEMP_GPU_VM));
            } else {
                ADD_FAILURE() << "nothing posted";
            }
            if (!k.pic.empty()) {
                const MsgBoxMsgInfo &t = k.pic.front();
                EXPECT_EQ(t.msg_type, PIC_TIF_SAVE);
                EXPECT_EQ(t.SaveBit, 0x3Fu);
                for (uint32_t len : t.picLen) EXPECT_EQ(len, kBand);
            }
        }
        holdBits = false;
        ViRecv.store(0);
        ASSERT_TRUE(settle());
    }
}

// What happens to a GPU result depends on the profile of its set.
TEST_F(Tk820FrameGrab, GpuResultsGoWhereTheProfileSays) {
    struct Case {
        const char *name;
        CamState s;
        bool shutter;
        int result;
        size_t refJpeg, vpss;
    };
    const Case cases[] = {
        {"reflectance, 0xA1", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG}, true, GPU_KERNEL_REF, 1, 0},
        {"NDVI, 0xA1", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG}, true, GPU_KERNEL_NDVI, 0, 0},
        {"NDVI, 0x09", {PARA_CAMERA_MODE_II, PARA_PIC_JPEG, false, true}, false, GPU_KERNEL_NDVI, 0, 1},
        {"reflectance, 0x09", {PARA_CAMERA_MODE_II, PARA_PIC_JPEG, false, true}, false, GPU_KERNEL_REF, 0, 0},
        {"NDVI, 0x01", {PARA_CAMERA_MODE_II}, false, GPU_KERNEL_NDVI, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        consumers().clear();
        gpuResultType = c.result;
        apply(c.s);
        if (c.shutter) viSingleTri();
        ASSERT_TRUE(drive([] { return !consumers().gpu.empty(); }));
        apply(CamState{});
        ViRecv.store(0);
        ASSERT_TRUE(settle());
        Consumers &k = consumers();
        std::lock_guard<std::mutex> lk(k.lock);
        size_t refJpeg = 0;
        for (const MsgBoxMsgInfo &m : k.pic) {
            refJpeg += m.msg_type == PIC_REF_JPEG_SAVE;
            if (m.msg_type == PIC_REF_JPEG_SAVE) {
                for (uint32_t len : m.picLen) EXPECT_EQ(len, kBand);
            }
        }
        EXPECT_EQ(refJpeg, c.refJpeg);
        EXPECT_EQ(k.vpss.size() >= 1, c.vpss > 0);
        for (const MsgBoxMsgInfo &m : k.vpss) EXPECT_EQ(m.msg_type, VI_RAW_TO_VPASS);
        if (c.vpss == 0) {
            EXPECT_TRUE(k.vpss.empty());
        }
    }
    gpuResultType = -1;
}

// A set is matched by order: pipe 2 paces it, the other bands share 10 ms, then the RGB frame.
TEST_F(Tk820FrameGrab, GrabTimingAndIncompleteSets) {
    struct Case {
        const char *name;
        int skew[4];  // pipes 3 to 6, ms after pipe 2
        uint32_t pipeBit;
    };
    const Case cases[] = {
        {"in step", {0, 0, 0, 0}, 0x3F},
        {"2 ms apart", {2, 4, 6, 8}, 0x3F},
        {"4 ms apart", {4, 8, 12, 16}, 0x0F},
    };
    cfgSet(config.picType, PARA_PIC_TIFF);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(zelhisi::control("pipe-skew " + std::to_string(i + 3) + " " + std::to_string(c.skew[i])), "ok");
        consumers().clear();
        zelhisi::journalClear();
        const uint32_t index = getPicSaveIndex(0);
        const uint32_t ids[5] = {pipe_2_id, pipe_3_id, pipe_4_id, pipe_5_id, pipe_6_id};
        holdBits = true;  // the copies stay readable until the test has looked at them
        viSingleTri();
        ASSERT_TRUE(nextSets(1));
        if (c.pipeBit == 0x3F) {
            ASSERT_TRUE(drive([] { return !consumers().pic.empty(); }));
            EXPECT_EQ(ViRecv.load(), 0);
            EXPECT_EQ(getPicSaveIndex(0), index + 1);
            std::lock_guard<std::mutex> lk(consumers().lock);
            const MsgBoxMsgInfo &m = consumers().pic.front();
            EXPECT_EQ(m.pipeBit, 0x3Fu);
            EXPECT_EQ(m.SaveIdex, index);
            uint32_t pulse = 0;
            for (int k = 0; k < 5; ++k) {
                const _ViPipe &v = m.vipipe[k];
                EXPECT_EQ(v.pipe, k + 2);
                EXPECT_EQ(v.index, ids[k] + 1);
                EXPECT_LE(v.startTick, v.endTick);
                EXPECT_GT(v.time, 0);
                EXPECT_GT(v.gain, 0);
                hisitest::Tag tag = hisitest::readTag(static_cast<const uint16_t *>(v.Raw));
                ASSERT_TRUE(tag.ok);
                EXPECT_EQ(tag.pipe, static_cast<uint32_t>(k + 2));
                if (k == 0) pulse = tag.pulse;
                EXPECT_EQ(tag.pulse, pulse);  // all five from one pulse
            }
        } else {
            // Pipes 3 and 4 taken, pipe 5 given up after the 2 ms left, pipe 6 polled without waiting.
            EXPECT_EQ(journalCount({"\"QZ_VI_getViData\"", "GetPipeFrame\",\"idx\":4,\"ms\":6,"}), 1u);
            EXPECT_EQ(journalCount({"\"QZ_VI_getViData\"", "GetPipeFrame\",\"idx\":5,\"ms\":2,\"result\":\"0xA"}), 1u);
            // Dropped whole: nothing reaches a consumer, the shutter stays pending, the index stays.
            EXPECT_EQ(ViRecv.load(), 1);
            EXPECT_EQ(getPicSaveIndex(0), index);
            EXPECT_TRUE(consumers().pic.empty());
            for (int i = 0; i < 4; ++i) zelhisi::control("pipe-skew " + std::to_string(i + 3) + " 0");
            // The next complete set answers it, and the index advances once.
            ASSERT_TRUE(drive([] { return !consumers().pic.empty(); }));
            EXPECT_EQ(ViRecv.load(), 0);
            EXPECT_EQ(getPicSaveIndex(0), index + 1);
        }
        holdBits = false;
        ASSERT_TRUE(settle());
    }
    for (int i = 0; i < 4; ++i) zelhisi::control("pipe-skew " + std::to_string(i + 3) + " 0");
}

TEST_F(Tk820FrameGrab, ADroppedFrameLeavesTheShutterToTheNextCompleteSet) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint32_t index = getPicSaveIndex(0);
    ASSERT_EQ(zelhisi::control("drop-frames 4 1"), "ok");
    viSingleTri();
    ASSERT_TRUE(drive([] { return !consumers().pic.empty(); }));
    EXPECT_EQ(ViRecv.load(), 0);
    EXPECT_EQ(getPicSaveIndex(0), index + 1);
    EXPECT_EQ(zeltest::doubleCalls("setPicSaveIndex").size(), 1u);
    EXPECT_EQ(consumers().pic.size(), 1u);
}

// The budget of a fetch: what it waited is charged, never below 0; -1 waits without limit. The grab
// thread sleeps in its idle loop; the test fetches from pipe 3 itself, timed against the pipe's next
// delivery (the pulse's PTS, one frame period of generator 1, the 20 ms readout).
TEST_F(Tk820FrameGrab, FetchBudget) {
    struct Case {
        int budget, waitMs, left;
        bool got;
    };
    const Case cases[] = {{-1, 3, -1, true}, {10, 4, 6, true}, {2, 5, 0, false}, {0, 5, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.budget);
        VIDEO_FRAME_INFO_S f{};
        int zero = 0;
        while (VI_pipeRawBufGet(3, &f, &zero) == 0) {
            HI_MPI_VI_ReleasePipeFrame(3, &f);
            zero = 0;
        }
        // A fresh frame shows where the pulses are.
        for (zero = 0; VI_pipeRawBufGet(3, &f, &zero) != 0; zero = 0) stepMs(1);
        const uint64_t next = f.stVFrame.u64PTS + 33324 + 20000;
        HI_MPI_VI_ReleasePipeFrame(3, &f);
        HI_U64 now = 0;
        HI_MPI_SYS_GetCurPTS(&now);
        ASSERT_LT(now + c.waitMs * 1000, next);
        zelhisi::step(next - now - c.waitMs * 1000);
        int budget = c.budget;
        std::atomic<int> rc{99};
        std::thread t([&] { rc = VI_pipeRawBufGet(3, &f, &budget); });
        if (c.budget != 0) {
            ASSERT_TRUE(zeltest::waitFor([] { return zelhisi::fetchWaiters() > 0; }));
            if (c.got) {
                zelhisi::step(c.waitMs * 1000 + 2);
            } else {
                // A millisecond at a time: the time-out falls due before the frame.
                for (int ms = 0; ms < c.waitMs && zelhisi::fetchWaiters() > 0; ++ms) {
                    zelhisi::step(1000);
                    zeltest::waitFor([&] { return rc != 99 || zelhisi::fetchWaiters() > 0; });
                }
            }
        }
        t.join();
        EXPECT_EQ(rc == 0, c.got);
        EXPECT_EQ(budget, c.left);
        if (rc == 0) HI_MPI_VI_ReleasePipeFrame(3, &f);
    }
}

TEST_F(Tk820FrameGrab, ShutterRefusedTakesNothing) {
    const uint64_t pulses = zeldev::gpioPulses();
    setTrggerPauseFlag(1);
    viSingleTri();
    setTrggerPauseFlag(0);
    cfgSet(config.gpuReady, static_cast<uint8_t>(0));
    viSingleTri();
    cfgSet(config.gpuReady, static_cast<uint8_t>(1));
    EXPECT_EQ(zeldev::gpioPulses(), pulses);
    EXPECT_EQ(ViRecv.load(), 0);
    EXPECT_TRUE(zeltest::tiffListCopy().empty());
}

TEST_F(Tk820FrameGrab, ShutterSnapshotsPulsesAndIsAnsweredOnce) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint64_t pulses = zeldev::gpioPulses();
    const uint32_t index = getPicSaveIndex(0);
    {
        TiffScope cache;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = 123456789;
    }
    viSingleTri();
    EXPECT_EQ(ViRecv.load(), 1);
    EXPECT_EQ(zeldev::gpioPulses(), pulses + 1);
    const std::vector<tiffListItem> list = zeltest::tiffListCopy();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].picIdx, index);
    // A second shutter while pending: another snapshot and pulse, the same set.
    {
        TiffScope cache;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = 987654321;
    }
    viSingleTri();
    EXPECT_EQ(zeldev::gpioPulses(), pulses + 2);
    ASSERT_TRUE(drive([] { return !consumers().pic.empty(); }));
    // The shutter after the set rewrites the global; the set keeps its own copy.
    {
        TiffScope cache;
        peripheralCache.tiff_dls.dls_gps.gps_latitude = 5;
    }
    viSingleTri();
    ViRecv.store(0);
    {
        std::lock_guard<std::mutex> lk(consumers().lock);
        ASSERT_EQ(consumers().pic.size(), 1u);
        const MsgBoxMsgInfo &m = consumers().pic.front();
        ASSERT_NE(m.tiff, nullptr);
        EXPECT_EQ(m.pipeFlag, 1u);
        EXPECT_EQ(static_cast<const CameraTiffInfo *>(m.tiff)->tiff_dls.dls_gps.gps_latitude, 987654321);
    }
    EXPECT_EQ(getPicSaveIndex(0), index + 1);
    EXPECT_EQ(zeltest::doubleCalls("setPicSaveIndex").size(), 1u);
    const std::vector<tiffListItem> after = zeltest::tiffListCopy();
    ASSERT_GE(after.size(), 1u);
    EXPECT_EQ(after[0].tiffInfo.tiff_dls.dls_gps.gps_latitude, 987654321);
    EXPECT_GT(after[0].RGB_time, 0);
    EXPECT_GT(after[0].RGB_gain, 0);
}

TEST_F(Tk820FrameGrab, MissingGpioDeviceLeavesTheShutterPending) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    zeldev::failAdd({"/dev/gpio-tk820", "absent", 0, -1, 0, 0});
    const uint64_t pulses = zeldev::gpioPulses();
    EXPECT_EQ(flashSignalOut(), -1);
    viSingleTri();
    EXPECT_EQ(zeldev::gpioPulses(), pulses);
    EXPECT_EQ(ViRecv.load(), 1);
    ASSERT_TRUE(drive([] { return !consumers().pic.empty(); }));
    EXPECT_EQ(ViRecv.load(), 0);
}

TEST_F(Tk820FrameGrab, RawCopiesFromTheFallbackPoolOrNone) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    // The shared-virtual-memory pool empty: the copies come from MEMP_RAW.
    std::vector<void *> taken;
    while (void *b = memp_malloc(MEMP_GPU_VM)) taken.push_back(b);
    viSingleTri();
    ASSERT_TRUE(drive([] { return !consumers().pic.empty(); }));
    {
        std::lock_guard<std::mutex> lk(consumers().lock);
        EXPECT_EQ(consumers().pic.front().gpuRawMemType, static_cast<uint32_t>(MEMP_RAW));
    }
    ASSERT_TRUE(drive([this] { return memp_getFreeNum(MEMP_RAW) == freeAtStart[MEMP_RAW]; }));
    // Both empty: the release path, the RGB frame still sent, the shutter cleared.
    std::vector<void *> raw;
    while (void *b = memp_malloc(MEMP_RAW)) raw.push_back(b);
    consumers().clear();
    const size_t sent = rgbSent();
    viSingleTri();
    ASSERT_TRUE(nextSets(1));
    EXPECT_EQ(ViRecv.load(), 0);
    EXPECT_GT(rgbSent(), sent);
    EXPECT_EQ(consumers().seen(), 0u);
    for (void *b : raw) memp_free(MEMP_RAW, b);
    for (void *b : taken) memp_free(MEMP_GPU_VM, b);
}

// A band of another size is not copied, and the set's copies go nowhere.
TEST_F(Tk820FrameGrab, ABandOfAnotherStrideReachesNoSaver) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    ASSERT_EQ(zelhisi::control("raw-stride 5 4352"), "ok");
    const size_t sent = rgbSent();
    viSingleTri();
    ASSERT_TRUE(nextSets(1));
    EXPECT_EQ(ViRecv.load(), 0);
    EXPECT_GT(rgbSent(), sent);
    EXPECT_EQ(consumers().seen(), 0u);
    ASSERT_EQ(zelhisi::control("raw-stride 5 4096"), "ok");
}

TEST_F(Tk820FrameGrab, ChannelHealthMask) {
    struct Case {
        const char *name;
        const char *command;  // nullptr: none
        uint8_t mask;
    };
    const Case cases[] = {
        {"six at 30", nullptr, 0x3F},
        {"pipe 4 at 11", "sensor-rate 4 11", 0x3F},
        {"pipe 4 at 10", "sensor-rate 4 10", 0x37},
        {"pipe 0 stopped", "sensor-stop 0", 0x3E},
        {"query of pipe 6 refused", "fail VI_QueryChnStatus count always idx 6", 0x1F},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.command) {
            ASSERT_EQ(zelhisi::control(c.command), "ok");
        }
        // A second of media time fills the status window (the grab thread is idle meanwhile).
        stepMs(1100);
        char mask = 0;
        checkSenserChannelStatus(&mask);
        EXPECT_EQ(static_cast<uint8_t>(mask), c.mask);
        zelhisi::control("sensor-rate 4 off");
        zelhisi::control("sensor-stop 0 off");
        zelhisi::control("fail clear");
    }
}

}  // namespace
