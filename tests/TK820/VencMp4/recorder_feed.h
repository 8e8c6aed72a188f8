// Feeding TK820's MP4 recorder thread as the encoder stream thread does: one record per encoded frame,
// each NAL unit with its start code in a pool block of its own. The thread runs for the rest of the
// process, so one recorder serves every test of a binary.
#pragma once

#include <sys/ioctl.h>

#include <cstring>
#include <string>
#include <vector>

#include "Database/config.h"
#include "StatusMonitor/status_monitor.h"
#include "VencMp4/save_mp4.h"
#include "h264_stream.h"
#include "storage/storage_manager.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/zel_path.h"

namespace feed {

using zeltest::NalUnit;
using Frame = std::vector<NalUnit>;

inline void setWritable(bool writable) {
    cameraStorageStatus.SDWriteEnable = writable ? 1 : 0;
}

// TK820's settings with a few blocks per pool, the medium under the root (which must outlive the
// recorder) and writable, and both recordings on.
inline bool startRecorder(const zeltest::ScopedRoot &root) {
    static zeltest::ScaledSettings settings(tk820Settings, 8);
    root.makeDirs(tk820Settings.storage->mountPath);
    if (memp_init() != 0 || initStorageManager(nullptr) != 0) return false;
    setWritable(true);
    startSaveMp4();
    startSaveRgbMp4();
    return startSaveMp4Thread() == 0 && zeltest::waitFor([] { return checkMsgBoxReady(&mp4ThreadMsgBoxHandle) > 0; });
}

// The stream cut into frames: parameter sets and SEI go with the picture that follows them.
inline std::vector<Frame> frames(const zeltest::H264Options &o) {
    std::vector<Frame> out(1);
    for (const NalUnit &u : zeltest::encodeH264(o)) {
        out.back().push_back(u);
        const int t = zeltest::nalType(u);
        if (t == 1 || t == 5) out.emplace_back();
    }
    out.pop_back();
    return out;
}

inline bool post(const Frame &f, MsgBoxMsgType type) {
    MsgBoxMsgInfo msg{};
    msg.msg_type = type;
    for (const NalUnit &u : f) {
        const int t = u.size() < 1024 ? tk820::MEMP_1K : tk820::MEMP_1M;
        void *mem = nullptr;
        if (!zeltest::waitFor([&] { return (mem = memp_malloc(t)) != nullptr; })) return false;
        memcpy(mem, u.data(), u.size());
        msg.VencBlk[msg.VencBlkNum++] = {static_cast<uint32_t>(u.size()), static_cast<uint32_t>(t), mem};
    }
    return postMsgToSaveMp4Thread(&msg) == 0;
}

inline bool postAll(const std::vector<Frame> &fs, MsgBoxMsgType type) {
    for (const Frame &f : fs)
        if (!post(f, type)) return false;
    return true;
}

// Waits until the thread has handled everything posted so far: it reads a record only after it has
// finished the one before, so once a record it ignores has left the box, all before it are done.
inline bool drain() {
    MsgBoxMsgInfo marker{};
    marker.msg_type = VENC_H264_STREAM;
    if (postMsgToSaveMp4Thread(&marker) != 0) return false;
    return zeltest::waitFor([] {
        int pending = -1;
        return ioctl(mp4ThreadMsgBoxHandle.pipefd[0], FIONREAD, &pending) == 0 && pending == 0;
    });
}

// Host path of a file of the current picture folder, from the recorder's name pattern.
inline std::string file(const char *pattern, uint32_t n) {
    char name[256];
    char dir[MEDIA_DIR_MAX];
    getPicDir(dir, nullptr);
    snprintf(name, sizeof name, pattern, dir, static_cast<int>(n));
    return zelPath(name);
}

}  // namespace feed
