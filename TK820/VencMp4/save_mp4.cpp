// MP4 recording: the recorder thread, its box and the four recorders, the three steps it takes on a
// file (open, write one record, close), and the recording switches.
#include "VencMp4/save_mp4.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "Database/config.h"
#include "Hisilicon/qz_venc.h"
#include "StatusMonitor/status_monitor.h"
#include "VencMp4/h264_sps.h"
#include "VencPicture/pic_make.h"
#include "logger/logger.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "util/zel_path.h"

appMp4SaveHandleInfo appMp4SaveHandle[VIDEO_CHANNEL];
threadMsgBoxHandleInfo mp4ThreadMsgBoxHandle;

namespace {

// The size and rate here are only a recorder's start values: each file's track takes those of the
// stream it receives, from the stream's first sequence parameter set (declareStream).
struct RecorderDef {
    int width;
    int height;
    int fps;
    int timeScale;
    double frameDur;
    const char *fileName;
    VENC_CHN feed;  // the encoder channel whose stream the recorder receives
};

constexpr RecorderDef kRecorders[VIDEO_CHANNEL] = {
    {4056, 3040, 30, 90000, 3000, "%s/TK820_VIDEO_RGB_%04d.mp4", VENC_H264_RGB_CHN},
    {1920, 1080, 30, 90000, 3000, "%s/TK820_VIDEO_%04d.mp4", VENC_H264_SPEC_CHN},
    {1920, 1080, 24, 90000, 3750, "%s/TK820_VIDEO_INDEX_%04d.mp4", VENC_H264_SPEC_CHN},
    {1920, 1080, 15, 90000, 6000, "%s/TK820_VIDEO_RIVER_%04d.mp4", VENC_H264_SPEC_CHN},
};
static_assert(kRecorders[VIDEO_CHANNEL_NDVI].frameDur * kRecorders[VIDEO_CHANNEL_NDVI].fps == 90000);

// A file ends at the first IDR picture past this, not at the record that passes it: no frame is lost.
constexpr uint32_t kSplitSeconds = 300;
constexpr uint32_t kMaxUnitLen = 20971520;
constexpr uint32_t kProcessBufLen = 20 * 1024 * 1024;
constexpr uint32_t kStreamNaluBufLen = 2 * 1024 * 1024;
constexpr uint8_t kNalIdr = 5;
constexpr uint8_t kNalSps = 7;
constexpr uint8_t kNalPps = 8;
// header byte, profile, compatibility, level
constexpr uint32_t kMinSpsLen = 4;

std::atomic<bool> started{false};
// The spectral recorder (1, 2 or 3) that received the last spectral record: the spectral stop closes
// it. The colour stop closes recorder 0 and nothing else.
appMp4SaveHandleInfo *currentSpecHandle = nullptr;
bool rgbFed = false;

void print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// Seconds of stream in the recorder's open file, at the rate its track declares.
uint32_t recordedSeconds(const appMp4SaveHandleInfo &h) {
    const MP4V2_CONTEXT &c = h.context;
    if (c.m_vTimeScale <= 0) return 0;
    return static_cast<uint32_t>(h.mp4FrameCnt * c.m_vFrameDur / c.m_vTimeScale);
}

// A rate the encoder channels can send: at least a frame a second, at most what they take from
// their source. Any other is no stream's of this camera: one far below would make a file's seconds
// overflow their count and split the file at every IDR picture.
bool encoderRate(double rate) {
    return rate >= 1 && rate <= QZ_VENC_SRC_FRAME_RATE;
}

// Before the track is made: the size of the stream from its SPS, its rate from the SPS's timing
// information or else the rate its encoder channel runs at. A file that declared other values would
// play at the wrong speed and show the wrong size; what cannot be learned stays as it was.
void declareStream(appMp4SaveHandleInfo *handle, const uint8_t *sps, uint32_t len) {
    MP4V2_CONTEXT &c = handle->context;
    H264SpsInfo info{};
    const bool parsed = parseH264Sps(sps, len, &info);
    if (parsed) {
        c.m_vWidth = info.width;
        c.m_vHeight = info.height;
    }
    double rate = parsed ? info.frameRate : 0;
    if (rate > 0 && !encoderRate(rate)) print("mp4 track: stream rate %g frames/s refused\n", rate);
    if (!encoderRate(rate) && handle >= appMp4SaveHandle && handle < appMp4SaveHandle + VIDEO_CHANNEL)
        rate = QZ_VENC_getChnFrameRate(kRecorders[handle - appMp4SaveHandle].feed);
    if (encoderRate(rate)) {
        c.m_vFrateR = std::max(1, static_cast<int>(std::lround(rate)));
        c.m_vFrameDur = static_cast<double>(std::lround(c.m_vTimeScale / rate));
    }
    print("mp4 track: %d x %d, %d frames/s\n", c.m_vWidth, c.m_vHeight, c.m_vFrateR);
}

void recordingSwitch(uint8_t &flag, uint8_t value) {
    cfgSet(flag, value);
    if (config.H264streamControl != nullptr) config.H264streamControl(&config);
}

// A data record is posted, and a stop record queued with its recording's flag cleared, under one
// lock: a frame the encoder posts as its recording stops either goes before the stop or finds the
// flag clear. Behind the stop it would open a file that no stop would ever close. Nobody waits for
// room in the box under the lock, so that a stop (a web request changing the play mode) returns at
// once however full the box: a stop record the box cannot take yet is owed, and whoever next holds
// the lock with room in the box posts it before anything else; the recorder tries after every record
// it takes, so an owed stop is in the box by the time the box runs empty. The encoder waits for room
// outside the lock and then looks at the flag again.
std::mutex postGate;
constexpr MsgBoxMsgType kStopTypes[] = {VENC_MP4_STREAM_STOP, VENC_MP4_RGB_STREAM_STOP};
uint32_t stopsOwed = 0;  // bit i: a record of kStopTypes[i]; under postGate

// Under postGate: true once no stop is owed. A box that takes no records at all owes nothing.
bool postOwedStopsLocked() {
    for (uint32_t i = 0; i < std::size(kStopTypes); ++i) {
        if ((stopsOwed & (1u << i)) == 0) continue;
        MsgBoxMsgInfo msg{};
        msg.msg_type = kStopTypes[i];
        if (postMsgIfRoom(&mp4ThreadMsgBoxHandle, &msg, sizeof msg) == 0) return false;
        stopsOwed &= ~(1u << i);
    }
    return true;
}

void stopRecording(uint32_t stop, uint8_t &flag) {
    {
        std::lock_guard<std::mutex> gate(postGate);
        cfgSet(flag, static_cast<uint8_t>(0));
        stopsOwed |= 1u << stop;
        postOwedStopsLocked();
    }
    if (config.H264streamControl != nullptr) config.H264streamControl(&config);
}

// The spectral recorder for the GPU algorithm: the index algorithms NDVI to NDWI (1-4), the water
// ones EUI and BOI (5, 6), or the plain spectral video.
appMp4SaveHandleInfo *spectralRecorder() {
    const int gpu = static_cast<int>(cfgGet(config.gpuType));
    if (gpu >= 1 && gpu <= 4) return &appMp4SaveHandle[VIDEO_CHANNEL_NDVI];
    if (gpu == 5 || gpu == 6) return &appMp4SaveHandle[VIDEO_CHANNEL_RIVER];
    return &appMp4SaveHandle[VIDEO_CHANNEL_SPEC];
}

// Ends the recorder's file: the count is cleared, and a file that was open moves the number on.
void finishFile(appMp4SaveHandleInfo *h) {
    print("build mp4file mp4FrameCnt = %d!\n", static_cast<int>(h->mp4FrameCnt));
    h->mp4FrameCnt = 0;
    if (h->Mp4SaveStatus != 0 && QZ_2MP4_Stop(&h->context) == 1) {
        h->Mp4SaveStatus = 0;
        h->Mp4SaveIndex++;
    }
}

void handleStop(uint32_t type) {
    appMp4SaveHandleInfo *h =
        type == VENC_MP4_RGB_STREAM_STOP ? (rgbFed ? &appMp4SaveHandle[VIDEO_CHANNEL_RGB] : nullptr) : currentSpecHandle;
    if (h == nullptr) {
        print("currentMp4SaveHandle == NULL\n");
        return;
    }
    finishFile(h);
}

bool holdsIdr(const MsgBoxMsgInfo &msg) {
    for (uint32_t i = 0; i < vencRecordBlocks(msg); ++i) {
        uint32_t len = 0;
        const uint8_t *unit = vencRecordUnit(msg, i, nullptr, &len);
        if (unit != nullptr && (unit[0] & 0x1F) == kNalIdr) return true;
    }
    return false;
}

void handleData(MsgBoxMsgInfo &msg) {
    if (getStorageWriteEnable() == 0) {
        usleep(10 * 1000);
        return;
    }
    appMp4SaveHandleInfo *h;
    if (msg.msg_type == VENC_MP4_RGB_STREAM) {
        h = &appMp4SaveHandle[VIDEO_CHANNEL_RGB];
        rgbFed = true;
    } else {
        h = spectralRecorder();
        currentSpecHandle = h;
    }
    const RecorderDef &def = kRecorders[h - appMp4SaveHandle];
    // Past 300 s the file ends at the next IDR picture, which starts the next file. Ended on any
    // other record, it would leave the next file's first pictures without the picture and the
    // parameter sets they are decoded from, and they would be lost: no track exists before an SPS.
    if (h->Mp4SaveStatus != 0 && recordedSeconds(*h) > kSplitSeconds && holdsIdr(msg)) finishFile(h);
    makePath(h->Mp4SaveIndex);
    char dir[MEDIA_DIR_MAX];
    if (getPicDir(dir, nullptr) != 0) {
        kx_printf(KX_LOG_WARNIG, "mp4 save path error\n");
        return;
    }
    if (h->Mp4SaveIndex != h->Mp4SaveIndexShadow) {
        char path[MEDIA_DIR_MAX + 40];
        if (static_cast<size_t>(snprintf(path, sizeof path, def.fileName, dir, static_cast<int>(h->Mp4SaveIndex))) >=
            sizeof path)
            return;
        print("mp4FilePath:%s\n", path);
        if (QZ_2MP4_Start(path, &h->context) != 0) return;
        h->Mp4SaveStatus = 1;
        h->Mp4SaveIndexShadow = h->Mp4SaveIndex;
        h->mp4FrameCnt = 0;
    } else if (h->Mp4SaveStatus == 0) {
        return;
    }
    if (QZ_2MP4_saveStream2MP4(&msg, h) != 0) return;
    h->mp4FrameCnt++;
}

}  // namespace

int startSaveMp4Thread() {
    if (started.exchange(true)) return -1;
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
    for (int i = 0; i < VIDEO_CHANNEL; ++i) {
        appMp4SaveHandleInfo &h = appMp4SaveHandle[i];
        const RecorderDef &d = kRecorders[i];
        h.Mp4SaveIndex = 1;
        h.Mp4SaveIndexShadow = 0;
        h.mp4FrameCnt = 0;
        h.Mp4SaveStatus = 0;
        h.mp4ProcessBuf = static_cast<uint8_t *>(memp_malloc(tk820::MEMP_RGB));
        if (h.mp4ProcessBuf == nullptr) kx_printf(KX_LOG_ERROR, "saveMp4Thread: memp_malloc(MEMP_RGB) error\n");
        h.context = {d.width, d.height, d.fps, d.timeScale, MP4_INVALID_FILE_HANDLE, MP4_INVALID_TRACK_ID, d.frameDur};
    }
    if (createMsgBox(&mp4ThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "saveMp4Thread: createMsgBox error\n");
        return nullptr;
    }
    for (;;) {
        MsgBoxMsgInfo msg;
        const int ret = fetchMsgByWait(&mp4ThreadMsgBoxHandle, &msg, sizeof msg, -1);
        if (ret < 0) {
            kx_printf(KX_LOG_ERROR, "saveMp4Thread: fetchMsgByWait error %d\n", ret);
            return nullptr;
        }
        if (ret != static_cast<int>(sizeof msg)) continue;
        {
            std::lock_guard<std::mutex> gate(postGate);
            postOwedStopsLocked();
        }
        switch (msg.msg_type) {
        case VENC_MP4_STREAM_STOP:
        case VENC_MP4_RGB_STREAM_STOP:
            handleStop(msg.msg_type);
            break;
        case VENC_MP4_STREAM:
            handleData(msg);
            releaseVencRecord(msg, DISPATCH_STREAM_VENC_NDVI_TO_MP4);
            break;
        case VENC_MP4_RGB_STREAM:
            handleData(msg);
            releaseVencRecord(msg, DISPATCH_STREAM_VENC_RGB_TO_MP4);
            break;
        default:
            break;
        }
    }
}

int postMsgToSaveMp4Thread(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> gate(postGate);
            // A frame of a recording that has stopped is given back as the recorder would give it back.
            if (msg->msg_type == VENC_MP4_RGB_STREAM && cfgGet(config.mp4Rgbout) == 0) {
                releaseVencRecord(*msg, DISPATCH_STREAM_VENC_RGB_TO_MP4);
                return 0;
            }
            if (msg->msg_type == VENC_MP4_STREAM && cfgGet(config.mp4out) == 0) {
                releaseVencRecord(*msg, DISPATCH_STREAM_VENC_NDVI_TO_MP4);
                return 0;
            }
            if (postOwedStopsLocked()) {
                const int ret = postMsgIfRoom(&mp4ThreadMsgBoxHandle, msg, sizeof *msg);
                if (ret != 0) return ret == static_cast<int>(sizeof *msg) ? 0 : -1;
            }
        }
        if (waitMsgBoxRoom(&mp4ThreadMsgBoxHandle) != 0) return -1;
    }
}

void startSaveMp4() {
    recordingSwitch(config.mp4out, 1);
}
void startSaveRgbMp4() {
    recordingSwitch(config.mp4Rgbout, 1);
}
void stopSaveMp4() {
    stopRecording(0, config.mp4out);
}
void stopSaveRgbMp4() {
    stopRecording(1, config.mp4Rgbout);
}

uint32_t getMp4Frame(videoSaveType type) {
    if (type < VIDEO_CHANNEL_RGB || type >= VIDEO_CHANNEL) return 0;
    const appMp4SaveHandleInfo &h = appMp4SaveHandle[type];
    return h.Mp4SaveStatus == 0 ? 0 : recordedSeconds(h);
}

int QZ_2MP4_Start(const char *fileName, MP4V2_CONTEXT *context) {
    if (fileName == nullptr || context == nullptr) return -1;
    context->m_vTrackId = MP4_INVALID_TRACK_ID;
    context->m_mp4FHandle = MP4Create(zelPath(fileName).c_str(), 0);
    if (context->m_mp4FHandle == MP4_INVALID_FILE_HANDLE) {
        print("error: Create mp4 handle fialed.\n");
        return -1;
    }
    if (!MP4SetTimeScale(context->m_mp4FHandle, static_cast<uint32_t>(context->m_vTimeScale))) {
        print("error: MP4SetTimeScale fialed.\n");
        // Not left open: the next record creates the file again.
        MP4Close(context->m_mp4FHandle, 0);
        context->m_mp4FHandle = MP4_INVALID_FILE_HANDLE;
        return -1;
    }
    return 0;
}

int QZ_2MP4_Stop(MP4V2_CONTEXT *context) {
    if (context == nullptr || context->m_mp4FHandle == MP4_INVALID_FILE_HANDLE) return 0;
    MP4Close(context->m_mp4FHandle, 0);
    context->m_mp4FHandle = MP4_INVALID_FILE_HANDLE;
    return 1;
}

int QZ_2MP4_saveStream2MP4(MsgBoxMsgInfo *msg, appMp4SaveHandleInfo *handle) {
    if (msg == nullptr || handle == nullptr) return -1;
    MP4V2_CONTEXT &c = handle->context;
    uint8_t *buf = handle->mp4ProcessBuf;
    uint32_t sampleLen = 0;
    bool valid = false;
    bool idr = false;
    for (uint32_t i = 0; i < vencRecordBlocks(*msg); ++i) {
        uint32_t body = 0;
        const uint8_t *unit = vencRecordUnit(*msg, i, "mp4", &body);
        if (unit == nullptr) continue;
        valid = true;
        const uint8_t type = unit[0] & 0x1F;
        if (type == kNalSps) {
            if (c.m_vTrackId == MP4_INVALID_TRACK_ID) {
                declareStream(handle, unit, body);
                if (body >= kMinSpsLen)
                    c.m_vTrackId = MP4AddH264VideoTrack(c.m_mp4FHandle, static_cast<uint32_t>(c.m_vTimeScale),
                                                        static_cast<MP4Duration>(c.m_vFrameDur),
                                                        static_cast<uint16_t>(c.m_vWidth),
                                                        static_cast<uint16_t>(c.m_vHeight), unit[1], unit[2],
                                                        unit[3], 3);
                if (c.m_vTrackId == MP4_INVALID_TRACK_ID) {
                    print("error: Can't add track.\n");
                    return -1;
                }
                MP4SetVideoProfileLevel(c.m_mp4FHandle, 0x7F);
            }
            if (body <= UINT16_MAX)
                MP4AddH264SequenceParameterSet(c.m_mp4FHandle, c.m_vTrackId, unit, static_cast<uint16_t>(body));
            continue;
        }
        if (type == kNalPps) {
            if (c.m_vTrackId != MP4_INVALID_TRACK_ID && body <= UINT16_MAX)
                MP4AddH264PictureParameterSet(c.m_mp4FHandle, c.m_vTrackId, unit, static_cast<uint16_t>(body));
            continue;
        }
        const uint32_t len = body + 4;
        if (buf == nullptr || len > kMaxUnitLen || len > kProcessBufLen - sampleLen) continue;
        uint8_t *at = buf + sampleLen;
        at[0] = static_cast<uint8_t>(body >> 24);
        at[1] = static_cast<uint8_t>(body >> 16);
        at[2] = static_cast<uint8_t>(body >> 8);
        at[3] = static_cast<uint8_t>(body);
        memcpy(at + 4, unit, body);
        sampleLen += len;
        idr = idr || type == kNalIdr;
    }
    if (sampleLen > 0 && c.m_vTrackId != MP4_INVALID_TRACK_ID)
        MP4WriteSample(c.m_mp4FHandle, c.m_vTrackId, buf, sampleLen, MP4_INVALID_DURATION, 0, idr);
    return valid ? 0 : -1;
}

int QZ_2MP4_getStreamNalu(VENC_PACK_S *pack, uint8_t *buffer) {
    if (pack == nullptr || buffer == nullptr || pack->pu8Addr == nullptr || pack->u32Offset > pack->u32Len) return -1;
    const uint32_t len = pack->u32Len - pack->u32Offset;
    if (len > kStreamNaluBufLen) {
        print("error: memory not enough!!!,u32Len = %d \n", static_cast<int>(pack->u32Len));
        return -1;
    }
    memcpy(buffer, pack->pu8Addr + pack->u32Offset, len);
    if (len < 4 || buffer[0] != 0 || buffer[1] != 0 || buffer[2] != 0 || buffer[3] != 1) {
        print("nalu head error!!!\n");
        return -1;
    }
    return static_cast<int>(len);
}
