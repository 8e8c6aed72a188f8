// Frame grab, dispatch and shutter on the simulated board (framegrab_fixture.h): stream profiles,
// GPU results, grab timing, the fetch budget, the shutter, empty pools, odd frames, a restart, a
// held-up dispatch and the channel-health mask. After every case every pool block is back, every VB
// block is free and no mapping is open.
#include "Hisilicon/qz_vi.h"

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "camera_root.h"
#include "framegrab_fixture.h"

namespace {

using namespace fgtest;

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
        bool lockLine = false;  // the snapshot had no consumer in the profile: returned with a line
    };
    const Case cases[] = {
        {"I, JPEG, idle", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG}, true, 0xA1, true, 1, 0, 0, 0x01, 0x20, true},
        {"I, JPEG, busy", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG, true}, true, 0, true, 0, 0, 0, 0, 0, false},
        {"I, TIFF", {PARA_CAMERA_MODE_I, PARA_PIC_TIFF}, true, 0x82, true, 0, 0, 1, 0x02, 0x02, true},
        {"I, no shutter, dimming", {PARA_CAMERA_MODE_I, PARA_PIC_JPEG, false, false, false, true}, false, 0x04, false, 0, 1, 0, 0x04, 0, false},
        {"II, idle, outputs off", {PARA_CAMERA_MODE_II}, false, 0x01, false, 1, 0, 0, 0x01, 0, false},
        {"II, idle, HDMI", {PARA_CAMERA_MODE_II, PARA_PIC_JPEG, false, true}, false, 0x09, false, 1, 0, 0, 0x01, 0, false},
        {"II, TIFF, idle, h264", {PARA_CAMERA_MODE_II, PARA_PIC_TIFF, false, false, true}, true, 0x8B, true, 1, 0, 1, 0x03, 0x02, true},
        {"II, JPEG, idle, outputs off", {PARA_CAMERA_MODE_II}, true, 0x81, true, 1, 0, 0, 0x01, 0, false, true},
        {"II, busy, HDMI", {PARA_CAMERA_MODE_II, PARA_PIC_JPEG, true, true}, false, 0, false, 0, 0, 0, 0, 0, false},
        {"play mode 2", {static_cast<PARA_CAMERA_MODE>(2)}, true, 0, false, 0, 0, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        consumers().clear();
        zeltest::CaptureStdout out;
        const size_t sentBefore = rgbSent();
        holdBits = true;
        // The shutter before the change: in play mode I the grab thread waits for it, so the set it
        // begins is the shutter's; fired after a switch to a continuous mode, it could find a set
        // already begun without it. The profile is the dispatch's, taken with the new state.
        if (c.shutter) viSingleTri();
        apply(c.s);
        // The first set after the change; continuous modes may go on grabbing: the clock goes on until
        // the consumers had theirs.
        ASSERT_TRUE(nextSets(1));
        Consumers &k = consumers();
        ASSERT_TRUE(drive([&] {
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
        // The grab thread clears the shutter after posting its set: waited for, not overwritten, so
        // that a late clear cannot take the next case's shutter.
        ASSERT_TRUE(drive([] { return ViRecv.load() == 0; }));
        ASSERT_TRUE(settle()) << unsettled;
        fflush(stdout);
        EXPECT_EQ(out.text().find("tiff_Atomic lock error : we got tif,but no pic profile 81\n") != std::string::npos, c.lockLine);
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
        ASSERT_TRUE(drive([] { return consumers().count(&Consumers::gpu) != 0; }));
        apply(CamState{});
        ASSERT_TRUE(drive([] { return ViRecv.load() == 0; }));  // as in ProfileRoutesTheSet
        ASSERT_TRUE(settle()) << unsettled;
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

// The grab thread's fetches for the first set after the journal was cleared. The shutter stays pending
// after an incomplete set, so the grab thread goes on to the next while the dispatch still has this
// one: the lines stop where the next set's unlimited wait on pipe 2 ends.
std::vector<std::string> firstSetFetches() {
    std::vector<std::string> lines;
    int starts = 0;
    for (const std::string &l : zelhisi::journalLines()) {
        if (l.find("\"QZ_VI_getViData\"") == std::string::npos) continue;
        if (l.find("GetPipeFrame\",\"idx\":2,\"ms\":-1,") != std::string::npos && ++starts == 2) break;
        lines.push_back(l);
    }
    return lines;
}

size_t linesWith(const std::vector<std::string> &lines, const char *part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [part](const std::string &l) {
        return l.find(part) != std::string::npos;
    }));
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
        if (c.pipeBit == 0x3F) {
            ASSERT_TRUE(nextSets(1));
            ASSERT_TRUE(answered(index));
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
            // The clock stops once the first set has its RGB frame. Stepped on until the dispatch is
            // done with the set (nextSets), it lets the passes after it run while a slow dispatch
            // catches up, and one of them may answer the shutter before this one is looked at.
            ASSERT_TRUE(drive([] {
                return journalCount({"\"QZ_VI_getViData\"", "GetChnFrame\",\"idx\":0,\"ms\":-1,",
                                     "\"result\":\"0x00000000\""}) != 0;
            }));
            // Pipes 3 and 4 taken, pipe 5 given up after the 2 ms left, pipe 6 polled without waiting.
            const std::vector<std::string> first = firstSetFetches();
            EXPECT_EQ(linesWith(first, "GetPipeFrame\",\"idx\":4,\"ms\":6,"), 1u);
            EXPECT_EQ(linesWith(first, "GetPipeFrame\",\"idx\":5,\"ms\":2,\"result\":\"0xA"), 1u);
            // Dropped whole: nothing reaches a consumer, the shutter stays pending, the index stays.
            EXPECT_EQ(ViRecv.load(), 1);
            EXPECT_EQ(getPicSaveIndex(0), index);
            EXPECT_TRUE(consumers().count(&Consumers::pic) == 0);
            for (int i = 0; i < 4; ++i) zelhisi::control("pipe-skew " + std::to_string(i + 3) + " 0");
            // The next complete set answers it, and the index advances once.
            ASSERT_TRUE(answered(index));
        }
        holdBits = false;
        ASSERT_TRUE(settle()) << unsettled;
    }
    for (int i = 0; i < 4; ++i) zelhisi::control("pipe-skew " + std::to_string(i + 3) + " 0");
}

TEST_F(Tk820FrameGrab, ADroppedFrameLeavesTheShutterToTheNextCompleteSet) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint32_t index = getPicSaveIndex(0);
    ASSERT_EQ(zelhisi::control("drop-frames 4 1"), "ok");
    viSingleTri();
    ASSERT_TRUE(answered(index));
    EXPECT_EQ(consumers().count(&Consumers::pic), 1u);
}

// The grab thread's id, from its name.
pid_t grabThreadId() {
    for (const auto &t : std::filesystem::directory_iterator("/proc/self/task"))
        if (zeltest::readFile(t.path().string() + "/comm") == "QZ_VI_getViData\n")
            return static_cast<pid_t>(std::stol(t.path().filename().string()));
    return -1;
}

// Whether thread tid waits for the lock of stdout (the futex word leads the stream's lock).
bool waitsForStdout(pid_t tid) {
    std::istringstream in(zeltest::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall"));
    long nr = -1;
    std::string addr;
    in >> nr >> addr;
    return nr == SYS_futex && std::stoull(addr, nullptr, 16) == reinterpret_cast<uintptr_t>(stdout->_lock);
}

// Band 0 finds no frame-information block, the next band one that came back meanwhile: the four
// bands after it still share the 10 ms, so that a silent pipe among them does not stop the grab. The
// grab thread is held on its "vipool=NULL" line (the test holds stdout) while the block comes back.
TEST_F(Tk820FrameGrab, BandsAfterAMissingBlockKeepTheirBudget) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint32_t index = getPicSaveIndex(0);
    const pid_t grab = grabThreadId();
    ASSERT_GT(grab, 0);
    ASSERT_EQ(zelhisi::control("sensor-stop 3"), "ok");
    std::vector<void *> taken;
    while (void *b = memp_malloc(MEMP_1K)) taken.push_back(b);
    zelhisi::journalClear();
    flockfile(stdout);
    viSingleTri();
    const bool held = zeltest::waitFor([grab] { return waitsForStdout(grab); });
    memp_free(MEMP_1K, taken.back());
    taken.pop_back();
    funlockfile(stdout);
    EXPECT_TRUE(held);
    // Pipe 3 given up after the 10 ms; without a limit the grab would wait for it for good.
    const bool gaveUp = drive([] {
        return journalCount(
                   {"\"QZ_VI_getViData\"", "GetPipeFrame\",\"idx\":3,\"ms\":10,", "\"result\":\"0xA"}) != 0;
    });
    ASSERT_EQ(zelhisi::control("sensor-stop 3 off"), "ok");
    EXPECT_TRUE(gaveUp);
    EXPECT_EQ(journalCount({"\"QZ_VI_getViData\"", "GetPipeFrame\",\"idx\":3,\"ms\":-1,"}), 0u);
    for (void *b : taken) memp_free(MEMP_1K, b);
    EXPECT_TRUE(answered(index));
}

// A set the dispatch box does not take is dropped whole with one line, and the shutter it answered
// stays pending: its index does not move on until a set has been posted.
TEST_F(Tk820FrameGrab, ASetTheDispatchDoesNotTakeLeavesTheShutterPending) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint32_t index = getPicSaveIndex(0);
    std::atomic_ref<int> writeEnd(threadVIMsgBoxHandle.pipefd[1]);
    const int fd = writeEnd.exchange(-1);
    const std::string line = "vi: capture " + std::to_string(index) +
                             ": frame set not posted to the dispatch, the shutter stays pending\n";
    bool said;
    {
        zeltest::CaptureStdout out;
        viSingleTri();
        said = drive([&] {
            fflush(stdout);
            return out.text().find(line) != std::string::npos;
        });
    }
    writeEnd.store(fd);
    ASSERT_TRUE(said);
    EXPECT_EQ(ViRecv.load(), 1);
    EXPECT_EQ(getPicSaveIndex(0), index);
    EXPECT_EQ(consumers().seen(), 0u);
    ASSERT_TRUE(answered(index));
    EXPECT_EQ(consumers().count(&Consumers::pic), 1u);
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
    holdBits = true;  // the set's snapshot block stays the set's until the test has read it
    ASSERT_TRUE(drive([] { return consumers().count(&Consumers::pic) != 0; }));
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
    holdBits = false;
    EXPECT_EQ(getPicSaveIndex(0), index + 1);
    const std::vector<tiffListItem> after = zeltest::tiffListCopy();
    ASSERT_GE(after.size(), 1u);
    EXPECT_EQ(after[0].tiffInfo.tiff_dls.dls_gps.gps_latitude, 987654321);
    EXPECT_GT(after[0].RGB_time, 0);
    EXPECT_GT(after[0].RGB_gain, 0);
}

// The trigger mode is taken with the rest of the shutter's snapshot: a mode changed before the set
// arrives reaches neither the set's copy nor the shutter's record, only the next shutter.
TEST_F(Tk820FrameGrab, ShutterTakesTheTriggerModeWithItsSnapshot) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    zeltest::ScopedRoot root;
    const std::string db = root.makeDirs("/opt/zel/config") + "/config.db";
    auto photoMode = [&](const std::string &mode) {
        zeltest::sqliteOutput(db, "create table if not exists trigger(item text, value text); delete from trigger;"
                                  "insert into trigger values('PhotoMode', '" + mode + "');");
    };
    photoMode("1");
    const uint32_t index = getPicSaveIndex(0);
    viSingleTri();
    photoMode("2");
    holdBits = true;
    // The next shutter only once the grab thread is done with this one: its end of the set clears the
    // shutter flag, which would otherwise take the next shutter with it.
    ASSERT_TRUE(drive([] { return consumers().count(&Consumers::pic) != 0 && ViRecv.load() == 0; }));
    viSingleTri();
    ViRecv.store(0);
    {
        std::lock_guard<std::mutex> lk(consumers().lock);
        ASSERT_EQ(consumers().pic.size(), 1u);
        const MsgBoxMsgInfo &m = consumers().pic.front();
        ASSERT_NE(m.tiff, nullptr);
        EXPECT_EQ(static_cast<const CameraTiffInfo *>(m.tiff)->triggerMode, 1);
    }
    holdBits = false;
    const std::vector<tiffListItem> list = zeltest::tiffListCopy();
    ASSERT_GE(list.size(), 1u);
    EXPECT_EQ(list[0].picIdx, index);
    EXPECT_EQ(list[0].tiffInfo.triggerMode, 1);
    TiffScope cache;
    EXPECT_EQ(tiffViTriGlobal.triggerMode, 2);
}

// The set's exposure and snapshot go into the shutter's list record while other threads walk and
// trim the list: the record is written under the list's lock (ThreadSanitizer checks the order).
TEST_F(Tk820FrameGrab, TheShutterRecordIsFilledWhileOthersReadTheList) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint32_t index = getPicSaveIndex(0);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) (void)zeltest::tiffListCopy();
    });
    viSingleTri();
    const bool done = answered(index);
    stop = true;
    reader.join();
    ASSERT_TRUE(done);
    const std::vector<tiffListItem> list = zeltest::tiffListCopy();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].picIdx, index);
    EXPECT_GT(list[0].RGB_time, 0);
    EXPECT_GT(list[0].RGB_gain, 0);
}

TEST_F(Tk820FrameGrab, MissingGpioDeviceLeavesTheShutterPending) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint32_t index = getPicSaveIndex(0);
    zeldev::failAdd({"/dev/gpio-tk820", "absent", 0, -1, 0, 0});
    const uint64_t pulses = zeldev::gpioPulses();
    EXPECT_EQ(flashSignalOut(), -1);
    viSingleTri();
    EXPECT_EQ(zeldev::gpioPulses(), pulses);
    EXPECT_EQ(ViRecv.load(), 1);
    EXPECT_TRUE(answered(index));
}

// One shutter whose set goes nowhere (dispatched: the fixture's shutterSetDone): the line names the
// capture and why.
void shootLosingBands(const std::function<bool()> &dispatched, const std::string &why) {
    const uint32_t index = getPicSaveIndex(0);
    zeltest::CaptureStdout capture;
    viSingleTri();
    ASSERT_TRUE(dispatched());
    EXPECT_NE(capture.text().find("vi: capture " + std::to_string(index) + " lost its band pictures: " + why + "\n"),
              std::string::npos)
        << capture.text();
}

TEST_F(Tk820FrameGrab, RawCopiesFromTheFallbackPoolOrNone) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    // The shared-virtual-memory pool empty: the copies come from MEMP_RAW.
    std::vector<void *> taken;
    while (void *b = memp_malloc(MEMP_GPU_VM)) taken.push_back(b);
    // Answered, not only received: the grab thread clears the shutter and advances the index after it
    // has posted the set, and a second shutter fired before that would be taken for this one.
    const uint32_t index = getPicSaveIndex(0);
    const size_t dispatched = dispatchedSets();
    viSingleTri();
    ASSERT_TRUE(answered(index));
    {
        std::lock_guard<std::mutex> lk(consumers().lock);
        EXPECT_EQ(consumers().pic.front().gpuRawMemType, static_cast<uint32_t>(MEMP_RAW));
    }
    // The dispatch thread gives the frames back after posting the set: counted as done before the next
    // shutter, whose set is waited for by that count.
    ASSERT_TRUE(drive(
        [&] { return dispatchedSets() > dispatched && memp_getFreeNum(MEMP_RAW) == freeAtStart[MEMP_RAW]; }));
    // Both empty: the release path, the RGB frame still sent, the shutter cleared.
    std::vector<void *> raw;
    while (void *b = memp_malloc(MEMP_RAW)) raw.push_back(b);
    consumers().clear();
    const size_t sent = rgbSent();
    shootLosingBands([this] { return shutterSetDone(); }, "no five raw blocks free");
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
    shootLosingBands([this] { return shutterSetDone(); }, "a band frame of another size");
    EXPECT_EQ(ViRecv.load(), 0);
    EXPECT_GT(rgbSent(), sent);
    EXPECT_EQ(consumers().seen(), 0u);
    ASSERT_EQ(zelhisi::control("raw-stride 5 4096"), "ok");
}

// While the pipes restart every fetch fails at once: the grab thread logs its no-frame line at most
// about 100 times a second (real time), keeps the shutter pending, and the first complete set after
// the restart answers it.
TEST_F(Tk820FrameGrab, APendingShutterOutlastsARestart) {
    cfgSet(config.picType, PARA_PIC_TIFF);
    const uint32_t index = getPicSaveIndex(0);
    for (const char *op : {"VI_GetPipeFrame", "VI_GetChnFrame"})
        ASSERT_EQ(zelhisi::control(std::string("fail ") + op + " count always"), "ok");
    // The time is read before the journal starts and after its last count, so that every pass counted
    // falls inside it.
    const auto t0 = std::chrono::steady_clock::now();
    zelhisi::journalClear();
    viSingleTri();
    const auto failedPasses = [] { return journalCount({"\"QZ_VI_getViData\"", "GetPipeFrame\",\"idx\":2,\"ms\":-1,\"result\":\"0xA"}); };
    ASSERT_TRUE(zeltest::waitFor([&] { return failedPasses() >= 20; }));
    const size_t passes = failedPasses();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(passes, 100 * seconds + 20) << seconds << " s";
    EXPECT_EQ(ViRecv.load(), 1);
    EXPECT_TRUE(consumers().count(&Consumers::pic) == 0);
    ASSERT_EQ(zelhisi::control("fail clear"), "ok");
    ASSERT_TRUE(answered(index));
    // The same grab thread throughout.
    std::set<std::string> tids;
    for (const std::string &l : zelhisi::journalLines())
        if (l.find("\"QZ_VI_getViData\"") != std::string::npos) tids.insert(l.substr(l.find("\"tid\":"), 14));
    EXPECT_EQ(tids.size(), 1u);
}

// A grey capture grabs every set. While the dispatch thread is held up (here on the GPU lock its
// profile takes; on a busy host by its copies) the grab thread must stop taking sets: queued sets hold
// the RGB pipe's few buffers, starving its sensor until the supervision takes it for stopped, and the
// frame records, which run the record pool dry (the fixture's pools hold 16 blocks).
TEST_F(Tk820FrameGrab, AHeldUpDispatchLeavesTheSensorsTheirFrames) {
    CamState s;
    s.dimming = true;
    apply(s);
    const uint64_t vbDropped = zelhisi::pipeStats(0).dropped["vb"];
    char mask = 0;
    std::string printed;
    pthread_mutex_lock(&gpuLock);
    {
        zeltest::CaptureStdout out;
        for (int ms = 0; ms < 1500; ++ms) {
            // The grab thread is given the time to take each frame that comes.
            zeltest::waitFor([] { return zelhisi::fetchWaiters() > 0; }, std::chrono::milliseconds(2));
            zelhisi::step(1000);
            for (int p : kVi) zelhisi::waitIspIdle(p, 20000);
        }
        checkSenserChannelStatus(&mask);
        fflush(stdout);
        printed = out.text();
    }
    const uint64_t vbDroppedNow = zelhisi::pipeStats(0).dropped["vb"];
    pthread_mutex_unlock(&gpuLock);
    EXPECT_EQ(static_cast<uint8_t>(mask), 0x3F);
    EXPECT_EQ(vbDroppedNow, vbDropped);
    EXPECT_EQ(printed.find("vipool=NULL"), std::string::npos) << printed.substr(0, 400);
    // The sets held up go on to the grey-board thread.
    EXPECT_TRUE(drive([] { return consumers().count(&Consumers::grey) >= 2; }));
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
