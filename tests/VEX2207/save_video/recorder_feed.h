// Feeding the MP4 recorder thread as the FPV encoder would: each NAL unit in a MEMP_RAW_IMAGE block
// of its own, posted to the recorder's box. The thread runs for the rest of the process, so one
// recorder serves every test of a binary.
#pragma once

#include <sys/ioctl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "get_image_hsi/msg_box_types.h"
#include "h264_stream.h"
#include "save_video/save_mp4.h"
#include "storage/storage_manager.h"
#include "storage_write_switch.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_path.h"

namespace feed {

constexpr int kFps = 30;
constexpr char kPrefix[] = "VEX_VIDEO_";

// VEX2207's settings with a few blocks per pool, the medium under the root (which must outlive the
// recorder) and writable, and the recorder at 160 x 120, 30 frames per second, time scale 90000.
inline bool startRecorder(const zeltest::ScopedRoot &root) {
    static zeltest::ScaledSettings settings(vex2207Settings, 8);
    root.makeDirs(vex2207Settings.storage->mountPath);
    if (memp_init() != 0 || initStorageManager(nullptr) != 0) return false;
    setStorageWritable(true);
    mp4ConfigInfo config{160, 120, kFps, {}, 90000, 90000 / kFps};
    snprintf(config.mp4DirPath, sizeof config.mp4DirPath, "%s", kPrefix);
    return startSaveMp4Thread(&config) == 0 &&
           zeltest::waitFor([] { return checkMsgBoxReady(&mp4ThreadMsgBoxHandle) == 0; });
}

inline void *takeBlock() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        if (void *b = memp_malloc(vex2207::MEMP_RAW_IMAGE)) return b;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
}

inline bool post(const zeltest::NalUnit &unit) {
    void *block = takeBlock();
    if (block == nullptr) return false;
    memcpy(block, unit.data(), unit.size());
    vex2207::MsgBoxImageMsgInfo msg{};
    msg.msg_type = VENC_MP4_STREAM;
    msg.mp4Mem = block;
    msg.mp4MemLen = static_cast<uint32_t>(unit.size());
    return postMsgToSaveMp4Thread(&msg) == 0;
}

inline bool postAll(const std::vector<zeltest::NalUnit> &units) {
    for (const zeltest::NalUnit &u : units)
        if (!post(u)) return false;
    return true;
}

// Waits until the thread has handled everything posted so far: it reads a record only after it has
// finished the one before, so once a record it ignores has left the box, all before it are done.
inline bool drain() {
    vex2207::MsgBoxImageMsgInfo marker{};
    marker.msg_type = VENC_H264_STREAM;
    if (postMsgToSaveMp4Thread(&marker) != 0) return false;
    return zeltest::waitFor([] {
        int pending = -1;
        return ioctl(mp4ThreadMsgBoxHandle.pipefd[0], FIONREAD, &pending) == 0 && pending == 0;
    });
}

// Host path of the recorder's file number n in the current picture folder.
inline std::string file(uint32_t n) {
    char name[128];
    pthread_mutex_lock(&mediaDirLock);
    snprintf(name, sizeof name, "%s/%s%04u.mp4", mediaDir, kPrefix, n);
    pthread_mutex_unlock(&mediaDirLock);
    return zelPath(name);
}

inline uint32_t nextIndex() {
    return appMp4SaveHandle[VIDEO_CHANNEL_RGB].Mp4SaveIndex;
}

}  // namespace feed
