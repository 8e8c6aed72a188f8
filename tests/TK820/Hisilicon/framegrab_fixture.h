// The frame grab on the simulated board: the six pipes brought up in the program's order on the
// stepped media clock, the grab and dispatch threads running, and consumers in place of the GPU,
// grey-board, picture and feed threads that record what reaches them and release their bits at once.
#pragma once

#include "Hisilicon/qz_vi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../../platform/hisi/hisi_fixture.h"
#include "../VencPicture/tiff_list.h"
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

namespace fgtest {

using namespace tk820;
using hisitest::kVi;

inline constexpr uint32_t kBand = 6291456;

inline void *gpuAlloc(uint32_t size, void *) { return aligned_alloc(64, size); }

// MEMP_1K blocks free before the grab thread took its discard block.
inline int recordsAtStart = 0;

// The pools once for the process: the grab thread keeps its discard block for its whole life.
inline void poolsOnce() {
    static const bool done = [] {
        static zeltest::ScaledSettings settings(tk820Settings, 16);
        EXPECT_EQ(memp_init(), 0);
        recordsAtStart = memp_getFreeNum(MEMP_1K);
        mempGpuMEM_Prepare();
        memp_fillPool(MEMP_GPU_VM, gpuAlloc, nullptr);
        memp_fillPool(MEMP_GPU_VM_RT, gpuAlloc, nullptr);
        return true;
    }();
    (void)done;
}

inline std::atomic<int> gpuResultType{-1};  // what the fake GPU posts back; -1: no result
inline std::atomic<bool> holdBits{false};    // consumers keep their bits until the test has read the masks

inline void waitWhileHeld() {
    while (holdBits.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

inline uint32_t maskOf(msgBoxAtomic *a) { return a != nullptr ? a->msgUseModle : 0; }

// The consumers: one thread per box reads records, keeps them and releases its bits as the real
// consumer does when it has finished.
// The GPU runtime's count of frame sets posted and not yet run, kept by the test in the GPU thread's
// place: 2 or more makes the GPU busy.
inline void setGpuPending(uint32_t n) {
    pthread_mutex_lock(&gpuLock);
    gpuPop = n;
    pthread_mutex_unlock(&gpuLock);
}
inline void gpuRunDone() {
    pthread_mutex_lock(&gpuLock);
    if (gpuPop > 0) --gpuPop;
    pthread_mutex_unlock(&gpuLock);
}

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
        // The run writes its result while it reads the copies: the result block is taken before the
        // copies go back, so that no moment shows every block back while a result is still to come.
        void *result = type >= 0 ? memp_malloc(MEMP_GPU_VM_RT) : nullptr;
        gpuRunDone();
        releaseRaw(m, DISPATCH_STREAM_VI_TO_GPU);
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
    // The records one consumer has kept so far (consumers().count(&Consumers::pic)): its thread
    // appends while the test reads.
    size_t count(std::vector<MsgBoxMsgInfo> Consumers::*kept) {
        std::lock_guard<std::mutex> lk(lock);
        return (this->*kept).size();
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

inline Consumers &consumers() {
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

inline size_t journalCount(std::initializer_list<const char *> parts) {
    size_t n = 0;
    for (const std::string &l : zelhisi::journalLines()) {
        bool all = true;
        for (const char *p : parts) all = all && l.find(p) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}

// Sets the dispatch thread has finished with: the RGB channel frame goes back last.
inline size_t dispatchedSets() { return journalCount({"VI_ReleaseChnFrame", "\"QZ_ViDataDispat\""}); }
inline size_t rgbSent() { return journalCount({"VPSS_SendFrame", "\"QZ_ViDataDispat\""}); }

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
        // The shutter's index advances only while the medium takes pictures.
        cameraStorageStatus.SDWriteEnable = 1;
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
        ASSERT_TRUE(settle()) << unsettled;
        zeltest::tiffListClear();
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
        setGpuPending(s.busy ? 2 : 0);
        // The capture's words directly: its start and stop would also move the OSD marker.
        greyBoardDimmingState = s.dimming ? GREY_WAIT : GREY_STANDBY;
        greyBoardDimmingMode = s.dimming;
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

    // The shutter answered by one set: the grab posts the set, then clears the pending shutter and
    // advances the index, so all three are waited for.
    bool answered(uint32_t index) {
        return drive([index] {
            return consumers().count(&Consumers::pic) != 0 && ViRecv.load() == 0 && getPicSaveIndex(0) == index + 1;
        });
    }

    // Idle again (play mode I, nothing pending): the set under way finishes, its records are consumed,
    // and every block is back (the metadata list aside).
    // What the last settle() still waited for, for its failure message.
    std::string unsettled;
    bool settle() {
        return drive([this] {
            // First, and with the camera already idle: a pass that had read the state just before it
            // turned idle has taken nothing yet, and would post its set into the next case.
            unsettled = "the grab thread within a pass";
            if (viGrabParked() == 0) return false;
            unsettled = "a fetch waiting for a frame";
            if (zelhisi::fetchWaiters() > 0) return false;
            unsettled = "a frame still mapped";
            if (zelhisi::openMappings() != 0) return false;
            for (int t : {MEMP_RAW, MEMP_GPU_VM, MEMP_GPU_VM_RT}) {
                unsettled = "pool " + std::to_string(t) + " not back to its start";
                if (memp_getFreeNum(t) != freeAtStart[t]) return false;
            }
            // The shutters' metadata records stay listed: no picture thread runs here. Counted against
            // the pool: at rest the grab thread holds its discard block alone.
            unsettled = "1K blocks not back but for the listed records and the discard block";
            if (memp_getFreeNum(MEMP_1K) + static_cast<int>(zeltest::tiffListCopy().size()) !=
                recordsAtStart - 1)
                return false;
            uint32_t held = 0;
            for (const zelhisi::PoolUsage &p : zelhisi::pools()) held += p.count - p.free;
            unsettled = "media blocks held outside the queues";
            if (held != zelhisi::queuedBlocks()) return false;
            unsettled.clear();
            return true;
        });
    }

    // The next set the dispatch thread finishes with, after n more.
    bool nextSets(size_t n = 1) {
        const size_t target = dispatchedSets() + n;
        return drive([target] { return dispatchedSets() >= target; });
    }

    // A shutter's set dispatched and the shutter cleared: the grab thread clears it only after posting
    // the set, so the dispatch may be done with a set before the grab thread is.
    bool shutterSetDone() {
        return nextSets(1) && drive([] { return ViRecv.load() == 0; });
    }

    int freeAtStart[MEMP_MAX]{};
};

}  // namespace fgtest
