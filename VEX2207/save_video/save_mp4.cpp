// MP4 recorder: the recording thread, its box and entries, and the three steps it takes on a file
// (open, write one NAL unit, close).
#include "save_video/save_mp4.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "get_image_hsi/msg_box_types.h"
#include "logger/logger.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "util/zel_console.h"
#include "util/zel_path.h"

// There are four entries, but the thread only records into VIDEO_CHANNEL_RGB; getMp4Frame can read
// any of them.
appMp4SaveHandleInfo appMp4SaveHandle[VIDEO_CHANNEL];
threadMsgBoxHandleInfo mp4ThreadMsgBoxHandle;
std::atomic<bool> isSave{false};
std::atomic<uint32_t> codeNum{0};

namespace {

// A worked example at 30 fps: the split test is count/30 > 300, which first holds at count 9030,
// so the file is closed after its 9030th picture.
constexpr uint32_t kSplitSeconds = 300;
// Longest slice taken; the work buffer is one MEMP_RAW_IMAGE block, larger than this.
constexpr uint32_t kMaxUnitLen = 22040320;
// NAL types 1 to 5 are all coded slices; isPicture accepts that range.
constexpr uint8_t kNalSlice = 1;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
// start code, header byte, profile, compatibility, level
constexpr uint32_t kMinSpsLen = 8;

// startSaveMp4Thread copies this before creating the thread, and only the thread reads it after
// that.
mp4ConfigInfo mp4Config;
// Set by the first start; it is cleared again only when the thread cannot be created, so a later
// start may try again.
std::atomic<bool> started{false};
// The entry that received the last stream record; the stop record closes it.
appMp4SaveHandleInfo *currentMp4SaveHandle = nullptr;

// Reads byte 4, so mp4Mem must hold at least 5 bytes; handleStream calls this only after
// QZ_2MP4_saveStream2MP4 has checked the length and start code.
uint8_t nalType(const vex2207::MsgBoxImageMsgInfo &msg) {
    return static_cast<const uint8_t *>(msg.mp4Mem)[4] & 0x1F;
}

bool isPicture(uint8_t type) {
    return type >= kNalSlice && type <= kNalIdr;
}

// The stop record carries no memory block, so the thread frees nothing for it.
int postStop() {
    vex2207::MsgBoxImageMsgInfo msg{};
    msg.msg_type = VENC_MP4_STREAM_STOP;
    return postMsgByWait(&mp4ThreadMsgBoxHandle, &msg, sizeof msg) == sizeof msg ? 0 : -1;
}

// Closes the entry's file and moves on to the next number; the count was printed before.
void finishFile(appMp4SaveHandleInfo *h) {
    // The picture count is reset even with no file open; the index advances only when QZ_2MP4_Stop
    // actually closed a file.
    h->mp4FrameCnt = 0;
    if (QZ_2MP4_Stop(&h->context) == 1) {
        h->Mp4SaveStatus = 0;
        h->Mp4SaveIndex++;
    }
}

void handleStop() {
    // Before the first stream record there is no entry, and a stop only prints.
    if (currentMp4SaveHandle == nullptr) {
        zelConsolePrint("currentMp4SaveHandle == NULL\n");
        return;
    }
    zelConsolePrint("build mp4file mp4FrameCnt = %d!\n", static_cast<int>(currentMp4SaveHandle->mp4FrameCnt));
    finishFile(currentMp4SaveHandle);
}

// Opens the entry's next file in the folder when its number has moved on. true when a file for the
// current number is open.
bool openCurrentFile(appMp4SaveHandleInfo *h, const char *dir) {
    // At start the index is 1 and the shadow 0, so the first record opens
    // "<dir>/<prefix>0001.mp4". After a close the index is 2, and the next record opens 0002. If
    // QZ_2MP4_Start fails, the shadow stays behind and the next record tries again.
    if (h->Mp4SaveIndexShadow != h->Mp4SaveIndex) {
        // The extra 16 bytes cover "/", four digits, ".mp4" and the terminating NUL. A truncated
        // path returns false, and the record is dropped.
        char path[MEDIA_DIR_MAX + sizeof mp4Config.mp4DirPath + 16];
        if (static_cast<size_t>(snprintf(path, sizeof path, "%s/%s%04d.mp4", dir, mp4Config.mp4DirPath,
                                         static_cast<int>(h->Mp4SaveIndex))) >= sizeof path)
            return false;
        zelConsolePrint("mp4FilePath:%s\n", path);
        if (QZ_2MP4_Start(path, &h->context) == 0) {
            h->Mp4SaveIndexShadow = h->Mp4SaveIndex;
            h->Mp4SaveStatus = 1;
            h->mp4FrameCnt = 0;
        }
    }
    return h->Mp4SaveIndexShadow == h->Mp4SaveIndex && h->context.m_mp4FHandle != MP4_INVALID_FILE_HANDLE;
}

void handleStream(vex2207::MsgBoxImageMsgInfo &msg) {
    // When the card cannot be written, the record is dropped after a 10 ms pause; the thread still
    // frees its block.
    if (getSDWriteEnable() != 1) {
        usleep(10 * 1000);
        kx_printf(KX_LOG_WARNIG, "SD card can not write, card full or uninserted card\n");
        return;
    }
    appMp4SaveHandleInfo *h = &appMp4SaveHandle[VIDEO_CHANNEL_RGB];
    // Set before the folder and file checks, so a stop record closes this entry even if this
    // record is dropped.
    currentMp4SaveHandle = h;
    char dir[MEDIA_DIR_MAX];
    if (getPicDir(dir, nullptr) != 0) {
        kx_printf(KX_LOG_WARNIG, "mp4 save path error\n");
        return;
    }
    if (!openCurrentFile(h, dir)) return;
    // Only pictures are frames: parameter sets, SEI and delimiters take no time in the video.
    if (QZ_2MP4_saveStream2MP4(&msg, h) != 0 || !isPicture(nalType(msg))) return;
    h->mp4FrameCnt++;
    // A frame rate of 0 disables splitting, and the files then grow without limit.
    if (h->context.m_vFrateR > 0 &&
        h->mp4FrameCnt / static_cast<uint32_t>(h->context.m_vFrateR) > kSplitSeconds) {
        zelConsolePrint("build mp4file mp4FrameCnt = %d!\n", static_cast<int>(h->mp4FrameCnt));
        finishFile(h);
    }
}

}  // namespace

int startSaveMp4Thread(mp4ConfigInfo *info) {
    // The exchange makes a concurrent second call see true and fail.
    if (info == nullptr || started.exchange(true)) return -1;
    mp4Config = *info;
    // Guarantees the copied prefix is terminated even if the caller's was not.
    mp4Config.mp4DirPath[sizeof mp4Config.mp4DirPath - 1] = '\0';
    pthread_t tid;
    if (pthread_create(&tid, nullptr, saveMp4Thread, nullptr) != 0) {
        started = false;
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

void *saveMp4Thread(void *) {
    prctl(PR_SET_NAME, "saveMp4Thread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "saveMp4Thread", static_cast<int>(gettid()));
    appMp4SaveHandleInfo *h = &appMp4SaveHandle[VIDEO_CHANNEL_RGB];
    // The work buffer is allocated once and kept for the thread's lifetime.
    h->mp4ProcessBuf = static_cast<uint8_t *>(memp_malloc(vex2207::MEMP_RAW_IMAGE));
    if (h->mp4ProcessBuf == nullptr) {
        kx_printf(KX_LOG_ERROR, "saveMp4Thread: memp_malloc(MEMP_RAW_IMAGE) error\n");
        return nullptr;
    }
    h->context.m_vWidth = mp4Config.mp4Width;
    h->context.m_vHeight = mp4Config.mp4Height;
    h->context.m_vFrateR = mp4Config.mp4FrameRate;
    h->context.m_vTimeScale = static_cast<int>(mp4Config.mp4TimeScale);
    h->context.m_vFrameDur = mp4Config.mp4FrameDuration;
    h->context.m_mp4FHandle = MP4_INVALID_FILE_HANDLE;
    h->context.m_vTrackId = MP4_INVALID_TRACK_ID;
    h->Mp4SaveIndex = 1;
    h->Mp4SaveIndexShadow = 0;
    h->Mp4SaveStatus = 0;
    // The box is created by the thread itself, so a post made before this point finds no box.
    if (createMsgBox(&mp4ThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "saveMp4Thread: createMsgBox error\n");
        return nullptr;
    }
    for (;;) {
        vex2207::MsgBoxImageMsgInfo msg;
        int ret = fetchMsgByWait(&mp4ThreadMsgBoxHandle, &msg, sizeof msg, -1);
        if (ret < 0) {
            kx_printf(KX_LOG_ERROR, "saveMp4Thread: fetchMsgByWait error %d\n", ret);
            return nullptr;
        }
        // A read of any other size is not a whole record and is skipped.
        if (ret != sizeof msg) continue;
        if (msg.msg_type == VENC_MP4_STREAM_STOP) {
            handleStop();
        } else if (msg.msg_type == VENC_MP4_STREAM) {
            handleStream(msg);
            // The block is freed after each stream record, whether it was written, dropped or
            // refused.
            memp_free(vex2207::MEMP_RAW_IMAGE, msg.mp4Mem);
        }
        // Cleared after each handled record of any type.
        isSave = false;
    }
}

int postMsgToSaveMp4Thread(vex2207::MsgBoxImageMsgInfo *msg) {
    if (msg == nullptr) return -1;
    isSave = true;
    return postMsgByWait(&mp4ThreadMsgBoxHandle, msg, sizeof *msg) == sizeof *msg ? 0 : -1;
}

bool getSaveStatus() {
    return isSave;
}

int stopSaveMp4() {
    return postStop();
}

int stopSaveRgbMp4() {
    return postStop();
}

int startSaveMp4() {
    return 0;
}

int startSaveRgbMp4() {
    return 0;
}

uint32_t getMp4Frame(videoSaveType type) {
    if (type < VIDEO_CHANNEL_RGB || type >= VIDEO_CHANNEL) return 0;
    const appMp4SaveHandleInfo &h = appMp4SaveHandle[type];
    // A worked example: 900 pictures at 30 fps give 30 seconds.
    if (h.Mp4SaveStatus == 0 || h.context.m_vFrateR <= 0) return 0;
    return h.mp4FrameCnt / static_cast<uint32_t>(h.context.m_vFrateR);
}

int QZ_2MP4_Start(const char *path, MP4V2_CONTEXT *context) {
    if (path == nullptr || context == nullptr) return -1;
    context->m_vTrackId = MP4_INVALID_TRACK_ID;
    context->m_mp4FHandle = MP4Create(zelPath(path).c_str(), 0);
    if (context->m_mp4FHandle == MP4_INVALID_FILE_HANDLE) {
        zelConsolePrint("error: Create mp4 handle fialed.\n");
        return -1;
    }
    zelConsolePrint(" Create mp4 handle successful!\n");
    // The time scale must be set while the file has no track yet; a failure closes the file so no
    // half-set-up handle remains.
    if (!MP4SetTimeScale(context->m_mp4FHandle, static_cast<uint32_t>(context->m_vTimeScale))) {
        zelConsolePrint("error: MP4SetTimeScale fialed.\n");
        // Not left open: the next record creates the file again.
        MP4Close(context->m_mp4FHandle, 0);
        context->m_mp4FHandle = MP4_INVALID_FILE_HANDLE;
        return -1;
    }
    zelConsolePrint(" MP4SetTimeScale successful!\n");
    return 0;
}

int QZ_2MP4_Stop(MP4V2_CONTEXT *context) {
    // Returning 0 here keeps finishFile from advancing the file number.
    if (context == nullptr || context->m_mp4FHandle == MP4_INVALID_FILE_HANDLE) return 0;
    zelConsolePrint("MP4 Close!\n");
    MP4Close(context->m_mp4FHandle, 0);
    // The unit count restarts with each closed file.
    codeNum = 0;
    context->m_mp4FHandle = MP4_INVALID_FILE_HANDLE;
    return 1;
}

int QZ_2MP4_saveStream2MP4(vex2207::MsgBoxImageMsgInfo *msg, appMp4SaveHandleInfo *handle) {
    if (msg == nullptr || handle == nullptr) return -1;
    codeNum++;
    const auto *p = static_cast<const uint8_t *>(msg->mp4Mem);
    const uint32_t len = p == nullptr ? 0 : msg->mp4MemLen;
    // Nothing past the unit's own length is read, so a short unit shows as far as it goes.
    if (len < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) {
        auto at = [&](uint32_t i) { return i < len ? static_cast<int>(p[i]) : 0; };
        zelConsolePrint("mp4 nalu head error %d %d %d %d!!!\n", at(0), at(1), at(2), at(3));
        return -1;
    }
    MP4V2_CONTEXT &c = handle->context;
    const uint8_t type = p[4] & 0x1F;
    if (type == kNalSps) {
        // The track already exists, so a repeated sequence parameter set is ignored with 0.
        if (c.m_vTrackId != MP4_INVALID_TRACK_ID) return 0;
        // The minimum of 8 bytes makes p[5], p[6] and p[7] (profile, compatibility, level)
        // readable. len - 4 must fit the 16-bit length that the parameter-set calls take.
        if (len >= kMinSpsLen && len - 4 <= UINT16_MAX)
            c.m_vTrackId = MP4AddH264VideoTrack(c.m_mp4FHandle, static_cast<uint32_t>(c.m_vTimeScale),
                                                static_cast<MP4Duration>(c.m_vFrameDur),
                                                static_cast<uint16_t>(c.m_vWidth),
                                                static_cast<uint16_t>(c.m_vHeight), p[5], p[6], p[7], 3);
        if (c.m_vTrackId == MP4_INVALID_TRACK_ID) {
            zelConsolePrint("error: Can't add track.\n");
            return -1;
        }
        MP4SetVideoProfileLevel(c.m_mp4FHandle, 0x7F);
        MP4AddH264SequenceParameterSet(c.m_mp4FHandle, c.m_vTrackId, p + 4, static_cast<uint16_t>(len - 4));
        zelConsolePrint("MP4:add sps successful.\n");
        return 0;
    }
    if (type == kNalPps) {
        // A picture parameter set that arrives before the sequence parameter set is refused.
        if (c.m_vTrackId == MP4_INVALID_TRACK_ID || len - 4 > UINT16_MAX) return -1;
        MP4AddH264PictureParameterSet(c.m_mp4FHandle, c.m_vTrackId, p + 4, static_cast<uint16_t>(len - 4));
        zelConsolePrint("MP4:add pps successful.\n");
        return 0;
    }
    if (!isPicture(type)) return 0;
    if (len > kMaxUnitLen || handle->mp4ProcessBuf == nullptr) return -1;
    uint8_t *buf = handle->mp4ProcessBuf;
    // A worked example: a 5000-byte unit has a body of 4996 = 0x00001384, so bytes 00 00 13 84
    // replace the start code, and the sample size stays len.
    const uint32_t body = len - 4;
    buf[0] = static_cast<uint8_t>(body >> 24);
    buf[1] = static_cast<uint8_t>(body >> 16);
    buf[2] = static_cast<uint8_t>(body >> 8);
    buf[3] = static_cast<uint8_t>(body);
    memcpy(buf + 4, p + 4, body);
    // Only an IDR picture lets a player start there.
    return MP4WriteSample(c.m_mp4FHandle, c.m_vTrackId, buf, len, MP4_INVALID_DURATION, 0, type == kNalIdr)
               ? 0
               : -1;
}
