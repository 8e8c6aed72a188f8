// Video encoding: the seven encoder channels and their binds, switching them on and off, and the one
// stream thread that copies every encoded output into pool blocks and posts it to its consumer.
#include "Hisilicon/qz_venc.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "Database/config.h"
#include "Hisilicon/msg_box_types.h"
#include "VencH264/h264_send.h"
#include "VencMp4/save_mp4.h"
#include "VencPicture/pic_make.h"
#include "Web/web_preview.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"

using namespace tk820;

// Creates the encoder channels from a fixed table and binds each one to a VPSS group, starts and
// stops their frame intake on request, and runs one detached thread that waits on every channel's
// descriptor and routes each output by channel. H.264 outputs are copied pack by pack into MEMP_1K
// or MEMP_1M blocks and posted to the MP4 or H.264-send thread. JPEG outputs are joined into one
// MEMP_RGB block and posted to the picture maker or the preview. Stills are matched to their save
// index by PTS, and vencStreamStatus keeps each channel's last on/off order under
// streamControlLock. initHiVENC must run before QZ_VENC_startGetStream, because the thread reads
// every channel's attributes and descriptor once when it starts.
int vencStreamStatus[VENC_CH_MAX] = {};

namespace {

// Pairs of PTS and save index for stills that were asked for but have not come out yet, oldest
// first, with at most 16 kept.
std::mutex stillIndexLock;
std::deque<std::pair<HI_U64, uint32_t>> stillIndexes;

// A channel's start or stop and its status go together: the web thread's open and the live-view
// watchdog's close of the preview may come at once.
std::mutex streamControlLock;

// A JPEG larger than one MEMP_RGB block cannot be handed on.
constexpr uint32_t kMaxJpegLen = 20971520;
// Packs longer than this are not copied. Shorter ones go into a MEMP_1M block, or a MEMP_1K block
// when under 1024 bytes.
constexpr uint32_t kMax1MPack = 1048575;
// The record's VencBlk array has room for six blocks, and the static_assert ties this code to that
// size.
constexpr size_t kVencBlkMax = sizeof(MsgBoxMsgInfo::VencBlk) / sizeof(MsgBoxMsgInfo::VencBlk[0]);
static_assert(kVencBlkMax == 6);

// The channels the stream thread reads, in the order it handles them; 3 is never created.
constexpr VENC_CHN kStreamChn[] = {0, 1, 2, 4, 5, 6, 7};
constexpr int kStreamChnCount = sizeof(kStreamChn) / sizeof(kStreamChn[0]);

// Maximum bit rate (kbit/s) of an H.264 or H.265 channel by size code and bit-rate class.
HI_U32 maxBitRate(QZ_PIC_SIZE_E size, QZ_VENC_H264_QP qp) {
    // q is 0 for the low class, 1 for medium and 2 for any other. For example, 1080P at
    // QZ_VENC_H264_QP_M gives 25600 kbit/s, and any size without a case gets 17408.
    const int q = qp == QZ_VENC_H264_QP_L ? 0 : qp == QZ_VENC_H264_QP_M ? 1 : 2;
    switch (size) {
    case QZ_PIC_640x480: return 4096;
    case QZ_PIC_720P: return 8192;
    case QZ_PIC_1280x960: return (const HI_U32[]){3072, 30720, 51200}[q];
    case QZ_PIC_1080P: return (const HI_U32[]){5120, 25600, 51200}[q];
    case QZ_PIC_2592x1944: return 6144;
    case QZ_PIC_3840x2160: return 10240;
    case QZ_PIC_4056x3040: return 15360;
    case QZ_PIC_7680x4320: return 25600;
    default: return 17408;
    }
}

// Low and medium classes encode at 25 frames per second and any other class at 30.
HI_U32 dstFrameRate(QZ_VENC_H264_QP qp) { return qp == QZ_VENC_H264_QP_L || qp == QZ_VENC_H264_QP_M ? 25 : 30; }

QZ_PIC_SIZE_E liveStreamSize() {
    // A value of 1 picks 640x480 and 2 picks 720P. Any other value, 0 included, picks 1080P.
    switch (cfgGet(config.videoResolutionVal)) {
    case 1: return QZ_PIC_640x480;
    case 2: return QZ_PIC_720P;
    default: return QZ_PIC_1080P;
    }
}

// The H.264-family rate-control attributes for a mode of this program's list; false for another mode.
bool fillH26xRc(VENC_RC_ATTR_S &rc, bool h265, QZ_RC_E mode, HI_U32 kbps, HI_U32 dst) {
    switch (mode) {
    case QZ_RC_CBR:
        rc.enRcMode = h265 ? VENC_RC_MODE_H265CBR : VENC_RC_MODE_H264CBR;
        // Fields in the platform struct's order: a GOP of 30, statistics time 1, the source and
        // destination frame rates, then the bit rate in kbit/s.
        rc.stH264Cbr = {30, 1, QZ_VENC_SRC_FRAME_RATE, dst, kbps};
        return true;
    case QZ_RC_VBR:
        rc.enRcMode = h265 ? VENC_RC_MODE_H265VBR : VENC_RC_MODE_H264VBR;
        rc.stH264Vbr = {30, 1, QZ_VENC_SRC_FRAME_RATE, dst, kbps};
        return true;
    case QZ_RC_AVBR:
        rc.enRcMode = h265 ? VENC_RC_MODE_H265AVBR : VENC_RC_MODE_H264AVBR;
        rc.stH264AVbr = {30, 1, QZ_VENC_SRC_FRAME_RATE, dst, kbps};
        return true;
    case QZ_RC_QPMAP:
        rc.enRcMode = h265 ? VENC_RC_MODE_H265QPMAP : VENC_RC_MODE_H264QPMAP;
        rc.stH264QpMap = {30, 1, QZ_VENC_SRC_FRAME_RATE, dst};
        return true;
    case QZ_RC_FIXQP:
        rc.enRcMode = h265 ? VENC_RC_MODE_H265FIXQP : VENC_RC_MODE_H264FIXQP;
        // Fixed QP: a GOP of 30, the two frame rates, then I, P and B QPs of 25, 30 and 32.
        rc.stH264FixQp = {30, QZ_VENC_SRC_FRAME_RATE, dst, 25, 30, 32};
        return true;
    }
    // Reached for a mode value outside the five cases, in which case QZ_VENC_creatChn refuses the
    // channel.
    return false;
}

void freeBlocks(const MsgBoxMsgInfo &msg) {
    // Frees each block taken so far, each one to its own pool type.
    for (uint32_t i = 0; i < msg.VencBlkNum; ++i) memp_free(static_cast<int>(msg.VencBlk[i].memType), msg.VencBlk[i].Mem);
}

// One H.264 output into pool blocks, one per pack, posted to the channel's consumer. An output that
// cannot be copied whole goes nowhere and gives its blocks back.
void handleH264(VENC_CHN ch, const VENC_STREAM_S &st) {
    // Each channel has its own output switch in config, and 0 drops the output before anything is
    // copied.
    const uint8_t flag = ch == VENC_H264_RGB_CHN           ? cfgGet(config.mp4Rgbout)
                         : ch == VENC_H264_SPEC_CHN        ? cfgGet(config.mp4out)
                         : ch == VENC_PREVIEW_H264_RGB_CHN ? cfgGet(config.h264Rgbout)
                                                           : cfgGet(config.h264out);
    if (flag == 0) return;
    // A record holds six packs. Splitting an output across records would hand its consumer half a
    // picture, so a larger one is dropped whole.
    if (st.u32PackCount > kVencBlkMax) {
        kx_printf(KX_LOG_ERROR, "venc: chn %d output of %u packs dropped\n", ch, st.u32PackCount);
        return;
    }
    MsgBoxMsgInfo msg{};
    for (uint32_t i = 0; i < st.u32PackCount; ++i) {
        const VENC_PACK_S &p = st.pstPack[i];
        // A pack too large for MEMP_1M drops the whole output and gives back the blocks already
        // taken.
        if (p.u32Len > kMax1MPack) {
            kx_printf(KX_LOG_ERROR, "venc: chn %d output dropped: pack of %u bytes too large\n", ch, p.u32Len);
            freeBlocks(msg);
            return;
        }
        // For example, a 600-byte pack goes into a MEMP_1K block and a 50,000-byte pack into a
        // MEMP_1M block.
        const int type = p.u32Len < 1024 ? MEMP_1K : MEMP_1M;
        void *mem = memp_malloc(type);
        if (mem == nullptr) {
            kx_printf(KX_LOG_ERROR, "venc: chn %d output dropped: %s empty\n", ch, type == MEMP_1K ? "MEMP_1K" : "MEMP_1M");
            freeBlocks(msg);
            return;
        }
        memcpy(mem, p.pu8Addr, p.u32Len);
        msg.VencBlk[msg.VencBlkNum++] = {p.u32Len, static_cast<uint32_t>(type), mem};
    }
    // An output with no packs has nothing to post.
    if (msg.VencBlkNum == 0) return;
    int rc;
    switch (ch) {
    case VENC_H264_RGB_CHN:
        msg.msg_type = VENC_MP4_RGB_STREAM;
        rc = postMsgToSaveMp4Thread(&msg);
        break;
    case VENC_H264_SPEC_CHN:
        msg.msg_type = VENC_MP4_STREAM;
        rc = postMsgToSaveMp4Thread(&msg);
        break;
    case VENC_PREVIEW_H264_RGB_CHN:
        msg.msg_type = VENC_H264_RGB_STREAM;
        rc = postMsgToH264SendThread(&msg);
        break;
    default:
        msg.msg_type = VENC_H264_STREAM;
        rc = postMsgToH264SendThread(&msg);
        break;
    }
    // A record that was not posted has no consumer to free its blocks.
    if (rc != 0) {
        kx_printf(KX_LOG_ERROR, "venc: chn %d output dropped: post to its consumer failed\n", ch);
        freeBlocks(msg);
    }
}

// Sums in 64 bits and saturates, so a huge total still compares above kMaxJpegLen instead of
// wrapping round.
uint32_t totalLen(const VENC_STREAM_S &st) {
    uint64_t n = 0;
    for (uint32_t i = 0; i < st.u32PackCount; ++i) n += st.pstPack[i].u32Len;
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// The whole picture in one MEMP_RGB block; NULL when the pool is empty.
void *joinPacks(const VENC_STREAM_S &st) {
    // The copy does no length check of its own. Both callers compare totalLen with kMaxJpegLen
    // before calling it.
    auto *mem = static_cast<uint8_t *>(memp_malloc(MEMP_RGB));
    if (mem == nullptr) return nullptr;
    uint32_t at = 0;
    for (uint32_t i = 0; i < st.u32PackCount; ++i) {
        memcpy(mem + at, st.pstPack[i].pu8Addr, st.pstPack[i].u32Len);
        at += st.pstPack[i].u32Len;
    }
    return mem;
}

void handleStillJpeg(VENC_CHN ch, const VENC_STREAM_S &st) {
    const uint32_t len = totalLen(st);
    if (len > kMaxJpegLen) {
        kx_printf(KX_LOG_WARNIG, "lost jpeg. stStream.u32PackCount ...%d %d\n", st.u32PackCount, len);
        return;
    }
    void *mem = joinPacks(st);
    if (mem == nullptr) {
        printf("venc: save RGB image memp_malloc failed\n");
        return;
    }
    MsgBoxMsgInfo msg{};
    msg.picLen[0] = len;
    msg.Savemem = mem;
    // Only the colour still takes an index, looked up by the PTS of its first pack. The other
    // still, or a PTS that is not remembered, keeps SaveIdex 0.
    if (ch == VENC_JPG_RGB_CHN && st.u32PackCount > 0) msg.SaveIdex = takeStillJpegIndex(st.pstPack[0].u64PTS);
    postViRawToMakePic(&msg, ch == VENC_JPG_RGB_CHN ? PIC_RGB_JPEG_SAVE : PIC_NDVI_JPEG_SAVE);
}

void handlePreviewJpeg(VENC_CHN ch, const VENC_STREAM_S &st) {
    // While the preview writer's flag is set the frame is skipped before any block is taken.
    if (getWritePreviewImageFlag() != 0) return;
    const uint32_t len = totalLen(st);
    // An oversize preview is dropped without a log line.
    if (len > kMaxJpegLen) return;
    void *mem = joinPacks(st);
    if (mem == nullptr) {
        printf("post preview malloc failed\n");
        return;
    }
    MsgBoxMsgInfo msg{};
    msg.picLen[0] = len;
    msg.Savemem = mem;
    postViRawToPreview(&msg, ch == VENC_PREVIEW_RGB_CHN ? PIC_RGB_PREVIEW_SAVE : PIC_NDVI_PREVIEW_SAVE);
}

void handleStream(VENC_CHN ch, const VENC_STREAM_S &st) {
    // Two still channels, two preview JPEG channels, and every other channel handled as H.264.
    switch (ch) {
    case VENC_JPG_RGB_CHN:
    case VENC_JPG_SPEC_CHN: handleStillJpeg(ch, st); break;
    case VENC_PREVIEW_RGB_CHN:
    case VENC_PREVIEW_NDVI_CHN: handlePreviewJpeg(ch, st); break;
    default: handleH264(ch, st); break;
    }
}

// The one stream thread: waits on channels 0, 1, 2, 4, 5, 6 and 7 and hands each output on. It ends
// when its set-up fails or its wait fails (the descriptors closed by a pipeline stop). A failed status
// query only skips that channel for the pass; an H.264 output of more than six packs is released and
// dropped whole; the pack array takes every output whole, whatever its count.
void *QZ_VENC_getStreamProc(void *) {
    prctl(PR_SET_NAME, "QZ_VENC_getStreamProc");
    kx_printf(KX_LOG_INFO, "QZ_VENC_getStreamProc start\n");
    printf("venc buffer total ch:%d  \n", kStreamChnCount);
    // fds[i] belongs to kStreamChn[i], so the loop below finds a ready descriptor's channel by
    // that index.
    int fds[kStreamChnCount];
    int maxFd = -1;
    for (int i = 0; i < kStreamChnCount; ++i) {
        const VENC_CHN ch = kStreamChn[i];
        VENC_CHN_ATTR_S attr{};
        HI_S32 rc = HI_MPI_VENC_GetChnAttr(ch, &attr);
        kx_printf(KX_LOG_INFO, "HI_MPI_VENC_GetChnAttr  pack or frame %#x!\n", static_cast<unsigned>(attr.stVencAttr.bByFrame));
        if (rc != HI_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_GetChnAttr chn[%d] failed with %#x!\n", ch, static_cast<unsigned>(rc));
            return nullptr;
        }
        fds[i] = HI_MPI_VENC_GetFd(ch);
        if (fds[i] < 0) {
            kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_GetFd failed with %#x!\n", static_cast<unsigned>(fds[i]));
            return nullptr;
        }
        maxFd = std::max(maxFd, fds[i]);
        VENC_STREAM_BUF_INFO_S buf{};
        rc = HI_MPI_VENC_GetStreamBufInfo(ch, &buf);
        if (rc != HI_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_GetStreamBufInfo failed with %#x!\n", static_cast<unsigned>(rc));
            return nullptr;
        }
        printf("venc buffer info ch:%d fd:%d \n", ch, fds[i]);
    }
    // The pack array grows to the count the status reports: the platform refuses a smaller array,
    // which would leave the output unreleased and its descriptor readable for good.
    std::vector<VENC_PACK_S> packs(8);
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        for (int fd : fds) FD_SET(fd, &rd);
        // With no timeout, the thread sleeps until some channel has output.
        if (select(maxFd + 1, &rd, nullptr, nullptr, nullptr) <= 0) {
            // Closing the descriptors on a pipeline stop ends the thread here.
            kx_printf(KX_LOG_ERROR, "@Venc select error\n");
            usleep(10000);
            return nullptr;
        }
        bool queryFailed = false;
        for (int i = 0; i < kStreamChnCount; ++i) {
            if (!FD_ISSET(fds[i], &rd)) continue;
            const VENC_CHN ch = kStreamChn[i];
            VENC_CHN_STATUS_S status{};
            const HI_S32 qrc = HI_MPI_VENC_QueryStatus(ch, &status);
            if (qrc != HI_SUCCESS) {
                // One failed query skips the channel for this pass: ending the only stream thread would
                // stop every stream, recording, still and preview until the next pipeline restart.
                kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_QueryStatus chn[%d] failed with %#x!\n", ch, static_cast<unsigned>(qrc));
                queryFailed = true;
                continue;
            }
            // A ready descriptor that reports no packs is logged and skipped for this pass.
            if (status.u32CurPacks == 0) {
                kx_printf(KX_LOG_ERROR, "NOTE: Current frame is NULL!\n");
                continue;
            }
            // For example, a status of 10 packs grows the array from 8 to 10. The array never
            // shrinks.
            if (packs.size() < status.u32CurPacks) packs.resize(status.u32CurPacks);
            VENC_STREAM_S st{};
            st.pstPack = packs.data();
            st.u32PackCount = status.u32CurPacks;
            // A timeout of -1 blocks until the stream is there, which the status query has already
            // reported.
            const HI_S32 grc = HI_MPI_VENC_GetStream(ch, &st, -1);
            if (grc != HI_SUCCESS) {
                kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_GetStream failed with %#x!\n", static_cast<unsigned>(grc));
                continue;
            }
            handleStream(ch, st);
            // Released after handling, because each handler has already copied what it keeps into
            // pool blocks.
            HI_MPI_VENC_ReleaseStream(ch, &st);
        }
        // Its descriptor stays readable, so a query that keeps failing would otherwise spin the thread.
        if (queryFailed) usleep(10000);
    }
}

}  // namespace

// Derives the attributes from the size code and rate class. For example, 1080P gives a stream
// buffer of 1920*1080*2 = 4,147,200 bytes. Returns -1 for an unknown size or an unsupported rate
// mode, HI_ERR_VENC_NOT_SUPPORT for an unknown payload, and otherwise the platform's result.
HI_S32 QZ_VENC_creatChn(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, QZ_PIC_SIZE_E enSize, QZ_RC_E enRcMode,
                        HI_U32 u32Profile, VENC_GOP_ATTR_S *pstGopAttr, QZ_VENC_H264_QP qp) {
    SIZE_S size{};
    if (QZ_SYS_getPicSize(enSize, &size) != 0) {
        kx_printf(KX_LOG_ERROR, "Get picture size failed!\n");
        return -1;
    }
    VENC_CHN_ATTR_S attr{};
    attr.stVencAttr.enType = enType;
    attr.stVencAttr.u32MaxPicWidth = attr.stVencAttr.u32PicWidth = size.u32Width;
    attr.stVencAttr.u32MaxPicHeight = attr.stVencAttr.u32PicHeight = size.u32Height;
    attr.stVencAttr.u32BufSize = size.u32Width * size.u32Height * 2;
    attr.stVencAttr.u32Profile = u32Profile;
    attr.stVencAttr.bByFrame = HI_TRUE;
    // With no GOP given, the zeroed one from attr{} stays.
    if (pstGopAttr != nullptr) attr.stGopAttr = *pstGopAttr;
    const HI_U32 kbps = maxBitRate(enSize, qp), dst = dstFrameRate(qp);
    switch (enType) {
    case PT_H264:
    case PT_H265:
        if (!fillH26xRc(attr.stRcAttr, enType == PT_H265, enRcMode, kbps, dst)) {
            kx_printf(KX_LOG_ERROR, "%s,%d,enRcMode(%d) not support\n", __FUNCTION__, __LINE__, enRcMode);
            return -1;
        }
        if (enType == PT_H264) attr.stVencAttr.stAttrH264.bRcnRefShareBuf = HI_FALSE;
        break;
    case PT_MJPEG:
        switch (enRcMode) {
        case QZ_RC_CBR:
            attr.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGCBR;
            attr.stRcAttr.stMjpegCbr = {1, QZ_VENC_SRC_FRAME_RATE, dst, kbps};
            break;
        // MJPEG VBR and FIXQP set only the mode, and their parameters stay zero.
        case QZ_RC_VBR: attr.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGVBR; break;
        case QZ_RC_FIXQP: attr.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGFIXQP; break;
        default:
            kx_printf(KX_LOG_ERROR, "%s,%d,enRcMode(%d) not support\n", __FUNCTION__, __LINE__, enRcMode);
            return -1;
        }
        break;
    case PT_JPEG:
        attr.stVencAttr.stAttrJpege.bSupportDCF = HI_FALSE;
        attr.stVencAttr.stAttrJpege.stMPFCfg.u8LargeThumbnailNum = 0;
        attr.stVencAttr.stAttrJpege.enReceiveMode = VENC_PIC_RECEIVE_SINGLE;
        // JPEG ignores the caller's profile and uses profile 0 with a normal-P GOP.
        attr.stVencAttr.u32Profile = 0;
        attr.stGopAttr.enGopMode = VENC_GOPMODE_NORMALP;
        break;
    case PT_PRORES: break;
    default:
        kx_printf(KX_LOG_INFO, "cann't support this enType (%d) in this version!\n", enType);
        return HI_ERR_VENC_NOT_SUPPORT;
    }
    if (enType == PT_H264 || enType == PT_H265) {
        // Two GOP and profile combinations are changed into ones the code accepts, with a log
        // line, instead of refusing the channel.
        if (attr.stGopAttr.enGopMode == VENC_GOPMODE_ADVSMARTP) {
            attr.stGopAttr.enGopMode = VENC_GOPMODE_SMARTP;
            kx_printf(KX_LOG_ERROR, "H.264 not support advsmartp, so change gopmode to smartp!\n");
        }
        if (attr.stGopAttr.enGopMode == VENC_GOPMODE_BIPREDB && attr.stVencAttr.u32Profile == 0) {
            attr.stVencAttr.u32Profile = 1;
            kx_printf(KX_LOG_ERROR, "H.264 base profile not support BIPREDB, so change profile to main profile!\n");
        }
    }
    const HI_S32 rc = HI_MPI_VENC_CreateChn(VencChn, &attr);
    if (rc != HI_SUCCESS)
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_CreateChn [%d] faild with %#x! ===\n", VencChn, static_cast<unsigned>(rc));
    return rc;
}

HI_S32 QZ_VENC_setChnParam(VENC_CHN VencChn) {
    VENC_CHN_PARAM_S p{};
    HI_S32 rc = HI_MPI_VENC_GetChnParam(VencChn, &p);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_GetChnParam faild with%#x! \n", static_cast<unsigned>(rc));
        return -1;
    }
    p.bColor2Grey = HI_FALSE;
    p.u32Priority = 0;
    // Keeps up to 200 streams buffered, and the poll wakes after every single frame, so select
    // returns once per frame.
    p.u32MaxStrmCnt = 200;
    p.u32PollWakeUpFrmCnt = 1;
    p.stCropCfg.bEnable = HI_FALSE;
    // Both rates are set to -1, the platform's value for no frame-rate control in the channel
    // parameters.
    p.stFrameRate.s32SrcFrameRate = -1;
    p.stFrameRate.s32DstFrameRate = -1;
    rc = HI_MPI_VENC_SetChnParam(VencChn, &p);
    kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_SetChnParam called \n");
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_SetChnParam faild with%#x! \n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

HI_S32 QZ_VENC_setJpegParam(VENC_CHN VencChn, HI_U32 quality) {
    VENC_JPEG_PARAM_S j{};
    HI_S32 rc = HI_MPI_VENC_GetJpegParam(VencChn, &j);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_GetJpegParam faild with%#x! \n", static_cast<unsigned>(rc));
        return -1;
    }
    printf("u32Qfactor = %d\n             u32MCUPerECS = %d\n", j.u32Qfactor, j.u32MCUPerECS);
    // Only the Q factor changes, and every other JPEG parameter is written back as it was read.
    j.u32Qfactor = quality;
    rc = HI_MPI_VENC_SetJpegParam(VencChn, &j);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_SetJpegParam faild with%#x! \n", static_cast<unsigned>(rc));
        return -1;
    }
    return 0;
}

HI_S32 QZ_VENC_channel_config(VENC_CHN VencChn, PAYLOAD_TYPE_E enType, QZ_PIC_SIZE_E enSize, QZ_RC_E enRcMode,
                              HI_U32 u32Profile, VENC_GOP_ATTR_S *pstGopAttr, QZ_VENC_H264_QP qp) {
    HI_S32 rc = QZ_VENC_creatChn(VencChn, enType, enSize, enRcMode, u32Profile, pstGopAttr, qp);
    kx_printf(KX_LOG_INFO, "qz_venc_vencCreat  with%#x! \n", static_cast<unsigned>(rc));
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "qz_venc_vencCreat faild with%#x! \n", static_cast<unsigned>(rc));
        return rc;
    }
    rc = QZ_VENC_setChnParam(VencChn);
    if (rc != HI_SUCCESS) {
        kx_printf(KX_LOG_ERROR, "error: faild with%#x! \n", static_cast<unsigned>(rc));
        return rc;
    }
    HI_U32 quality = 0;
    // Only the two still and two preview JPEG channels get a Q factor: 99 for stills, 20 for the
    // colour preview and 30 for the other preview. The H.264 channels return success here.
    switch (VencChn) {
    case VENC_JPG_RGB_CHN:
    case VENC_JPG_SPEC_CHN: quality = 99; break;
    case VENC_PREVIEW_RGB_CHN: quality = 20; break;
    case VENC_PREVIEW_NDVI_CHN: quality = 30; break;
    default: return HI_SUCCESS;
    }
    rc = QZ_VENC_setJpegParam(VencChn, quality);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "QZ_VENC_setJpegParam error: faild with%#x! \n", static_cast<unsigned>(rc));
    return rc;
}

HI_S32 QZ_VENC_createChannel(QZ_VENC_PARA_S *para, VENC_CHN VencChn) {
    // Every channel gets a normal-P GOP with an I/P QP delta of -1, whatever its payload.
    VENC_GOP_ATTR_S gop{};
    gop.enGopMode = VENC_GOPMODE_NORMALP;
    gop.stNormalP.s32IPQpDelta = -1;
    const HI_S32 rc =
        QZ_VENC_channel_config(VencChn, para->enType, para->enSize, para->enRCMode, para->enProfile, &gop, para->qp);
    if (rc != HI_SUCCESS)
        kx_printf(KX_LOG_ERROR, "venc create faild with%#x! \n", static_cast<unsigned>(rc));
    else
        kx_printf(KX_LOG_INFO, "QZ_VENC_createChannel success %d!\n", VencChn);
    return rc;
}

HI_S32 QZ_VENC_startChannel(VENC_CHN VencChn, HI_S32 s32RecvPicNum) {
    VENC_RECV_PIC_PARAM_S recv{s32RecvPicNum};
    HI_S32 rc;
    // A count below 1 means receiving without limit, and the channel is reset first, so a refused
    // reset leaves it unstarted. A positive count starts directly, so 1 takes a single picture.
    if (s32RecvPicNum < 1) {
        rc = HI_MPI_VENC_ResetChn(VencChn);
        if (rc != HI_SUCCESS) {
            kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_ResetChn faild with%#x! \n", static_cast<unsigned>(rc));
            return rc;
        }
    }
    rc = HI_MPI_VENC_StartRecvFrame(VencChn, &recv);
    if (rc != HI_SUCCESS)
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_StartRecvPic faild with%#x! ch:%d\n", static_cast<unsigned>(rc), VencChn);
    return rc;
}

namespace {

QZ_VENC_PARA_S channelPara(PAYLOAD_TYPE_E type, QZ_PIC_SIZE_E size, QZ_VENC_H264_QP qp) {
    QZ_VENC_PARA_S p{};
    // Only type, size, rate mode, profile and qp are read by QZ_VENC_createChannel. The other
    // fields are filled here but not passed on.
    p.s8VENCChnNum = 1;
    p.enPixelFormat = PIXEL_FORMAT_YVU_SEMIPLANAR_420;
    p.enCmpMode = COMPRESS_MODE_NONE;
    p.u32Align = 32;
    p.enType = type;
    p.enSize = size;
    p.enRCMode = QZ_RC_AVBR;
    p.enProfile = 0;
    p.qp = qp;
    return p;
}

HI_S32 bindVenc(HI_S32 grp, VENC_CHN ch) {
    // Always binds channel 0 of the VPSS group.
    const HI_S32 rc = QZ_SYS_VPSSBindVENC(grp, 0, ch);
    if (rc != HI_SUCCESS) kx_printf(KX_LOG_ERROR, "VPSS bind VENC failed with %d!\n", rc);
    return rc;
}

}  // namespace

int initHiVENC() {
    struct Step {
        VENC_CHN ch;
        PAYLOAD_TYPE_E type;
        QZ_PIC_SIZE_E size;
        QZ_VENC_H264_QP qp;
        HI_S32 grp;
    };
    // The live size is read once here, so a resolution change takes effect only through a new
    // initHiVENC.
    const QZ_PIC_SIZE_E live = liveStreamSize();
    // Created in pairs, each pair bound before the next is created.
    const Step steps[][2] = {
        {{VENC_PREVIEW_RGB_CHN, PT_JPEG, QZ_PIC_4056x3040, QZ_VENC_H264_QP_L, 0},
         {VENC_PREVIEW_NDVI_CHN, PT_JPEG, QZ_PIC_1024x768, QZ_VENC_H264_QP_L, 2}},
        {{VENC_H264_RGB_CHN, PT_H264, QZ_PIC_1080P, QZ_VENC_H264_QP_M, 0},
         {VENC_H264_SPEC_CHN, PT_H264, QZ_PIC_1080P, QZ_VENC_H264_QP_M, 2}},
        {{VENC_PREVIEW_H264_RGB_CHN, PT_H264, live, QZ_VENC_H264_QP_L, 0},
         {VENC_PREVIEW_H264_SPEC_CHN, PT_H264, live, QZ_VENC_H264_QP_L, 2}},
        {{VENC_JPG_RGB_CHN, PT_JPEG, QZ_PIC_4056x3040, QZ_VENC_H264_QP_L, 1}, {-1, PT_JPEG, QZ_PIC_CIF, QZ_VENC_H264_QP_L, -1}},
    };
    HI_S32 bindRc = 0;
    for (const auto &pair : steps) {
        for (const Step &s : pair) {
            // The -1 entry pads the last row, which holds only the colour still channel.
            if (s.ch < 0) continue;
            QZ_VENC_PARA_S p = channelPara(s.type, s.size, s.qp);
            // The creation result is not collected. Only the bind results decide the return value.
            QZ_VENC_createChannel(&p, s.ch);
        }
        for (const Step &s : pair)
            if (s.ch >= 0) bindRc |= bindVenc(s.grp, s.ch);
    }
    if (bindRc != 0) return bindRc;
    printf("***QZ_VENC_startChannel end\n");
    return 0;
}

int QZ_VENC_getChnFrameRate(VENC_CHN VencChn) {
    VENC_CHN_ATTR_S attr{};
    if (HI_MPI_VENC_GetChnAttr(VencChn, &attr) != HI_SUCCESS) return -1;
    const VENC_RC_ATTR_S &rc = attr.stRcAttr;
    // Only H.264 and H.265 modes report a rate. MJPEG and JPEG channels, like a failed attribute
    // read, give -1.
    switch (rc.enRcMode) {
    case VENC_RC_MODE_H264CBR: return static_cast<int>(rc.stH264Cbr.fr32DstFrameRate);
    case VENC_RC_MODE_H264VBR: return static_cast<int>(rc.stH264Vbr.fr32DstFrameRate);
    case VENC_RC_MODE_H264AVBR: return static_cast<int>(rc.stH264AVbr.fr32DstFrameRate);
    case VENC_RC_MODE_H264QPMAP: return static_cast<int>(rc.stH264QpMap.fr32DstFrameRate);
    case VENC_RC_MODE_H264FIXQP: return static_cast<int>(rc.stH264FixQp.fr32DstFrameRate);
    case VENC_RC_MODE_H265CBR: return static_cast<int>(rc.stH265Cbr.fr32DstFrameRate);
    case VENC_RC_MODE_H265VBR: return static_cast<int>(rc.stH265Vbr.fr32DstFrameRate);
    case VENC_RC_MODE_H265AVBR: return static_cast<int>(rc.stH265AVbr.fr32DstFrameRate);
    case VENC_RC_MODE_H265QPMAP: return static_cast<int>(rc.stH265QpMap.fr32DstFrameRate);
    case VENC_RC_MODE_H265FIXQP: return static_cast<int>(rc.stH265FixQp.fr32DstFrameRate);
    default: return -1;
    }
}

uint32_t vencRecordBlocks(const MsgBoxMsgInfo &msg) {
    // Clamped to six, so a record with a larger count cannot index past VencBlk.
    return std::min<uint32_t>(msg.VencBlkNum, kVencBlkMax);
}

uint8_t *vencRecordUnit(const MsgBoxMsgInfo &msg, uint32_t i, const char *who, uint32_t *len) {
    if (i >= vencRecordBlocks(msg)) return nullptr;
    const _VencBlk &blk = msg.VencBlk[i];
    auto *p = static_cast<uint8_t *>(blk.Mem);
    const uint32_t n = p == nullptr ? 0 : blk.Len;
    // The block must start with the 4-byte start code 00 00 00 01 and have at least one byte after
    // it. A 100-byte block, for example, gives the 96 bytes from offset 4 in *len. *len is written
    // only on success, and a NULL who keeps the failure silent.
    if (n < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) {
        if (who == nullptr) return nullptr;
        // Nothing past the block's own length is read.
        auto at = [&](uint32_t k) { return k < n ? static_cast<int>(p[k]) : 0; };
        printf("%s nalu head error %d %d %d %d!!!\n", who, at(0), at(1), at(2), at(3));
        fflush(stdout);
        return nullptr;
    }
    *len = n - 4;
    return p + 4;
}

void releaseVencRecord(MsgBoxMsgInfo &msg, uint32_t bit) {
    // The blocks are freed here only when releaseMsgAtomicLock returns 1 for this bit. Otherwise
    // they are left for the other holders.
    if (releaseMsgAtomicLock(msg.VencAtomic, bit) == 1)
        for (uint32_t i = 0; i < vencRecordBlocks(msg); ++i)
            memp_free(static_cast<int>(msg.VencBlk[i].memType), msg.VencBlk[i].Mem);
}

void rememberStillJpegIndex(HI_U64 pts, uint32_t saveIdx) {
    std::lock_guard<std::mutex> lock(stillIndexLock);
    stillIndexes.emplace_back(pts, saveIdx);
    // Keeps the newest 16 entries. A still whose entry was pushed out comes back with index 0.
    if (stillIndexes.size() > 16) stillIndexes.pop_front();
}

uint32_t takeStillJpegIndex(HI_U64 pts) {
    std::lock_guard<std::mutex> lock(stillIndexLock);
    const auto it = std::find_if(stillIndexes.begin(), stillIndexes.end(), [pts](const auto &e) { return e.first == pts; });
    if (it == stillIndexes.end()) return 0;
    const uint32_t idx = it->second;
    // The encoder keeps the order: earlier entries are stills that never came out.
    stillIndexes.erase(stillIndexes.begin(), it + 1);
    return idx;
}

void vencStreamControl(unsigned ch, unsigned en) {
    if (ch >= VENC_CH_MAX) return;
    const VENC_CHN c = static_cast<VENC_CHN>(ch);
    std::lock_guard<std::mutex> lock(streamControlLock);
    switch (ch) {
    case VENC_H264_RGB_CHN:
    case VENC_H264_SPEC_CHN:
    case VENC_PREVIEW_H264_RGB_CHN:
    case VENC_PREVIEW_H264_SPEC_CHN:
        // H.264 channels act only on a change of state, so a repeated open or close makes no
        // platform call.
        if (static_cast<int>(en) == vencStreamStatus[ch]) return;
        if (en != 0)
            QZ_VENC_startChannel(c, -1);
        else
            HI_MPI_VENC_StopRecvFrame(c);
        break;
    case VENC_JPG_RGB_CHN:
    case VENC_JPG_SPEC_CHN:
        // Still channels start or stop on every order, even when already in that state.
        if (en != 0)
            QZ_VENC_startChannel(c, -1);
        else
            HI_MPI_VENC_StopRecvFrame(c);
        break;
    default:
        // The preview JPEG channels receive one picture per open.
        if (en != 0)
            QZ_VENC_startChannel(c, 1);
        else
            HI_MPI_VENC_StopRecvFrame(c);
        break;
    }
    // Records the order given, whatever result the platform call had.
    vencStreamStatus[ch] = static_cast<int>(en);
}

namespace {

// The last result of each close step per channel. Channel 3 is never created, so every pipeline
// restart fails its three steps alike: a failure is logged when the step's result changed.
std::atomic<HI_S32> closeResults[VENC_CH_MAX][3];

// Logs a failure only when the result for that channel and step differs from the last one. For
// example, channel 3 failing with the same code on every restart is logged once. Channels outside
// the table log every failure.
bool closeFailureIsNew(int ch, int step, HI_S32 rc) {
    if (ch < 0 || ch >= static_cast<int>(VENC_CH_MAX)) return rc != HI_SUCCESS;
    return closeResults[ch][step].exchange(rc) != rc && rc != HI_SUCCESS;
}

}  // namespace

// The three steps run in order and each one runs even when an earlier one failed. The return value
// is always 0.
int closeVenc(int VeChn) {
    printf("closeVenc  with%#x! \n", static_cast<unsigned>(VeChn));
    HI_S32 rc = HI_MPI_VENC_CloseFd(VeChn);
    if (closeFailureIsNew(VeChn, 0, rc))
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_CloseFd faild with%#x! \n", static_cast<unsigned>(rc));
    rc = HI_MPI_VENC_StopRecvFrame(VeChn);
    if (closeFailureIsNew(VeChn, 1, rc))
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_StopRecvFrame faild with%#x! \n", static_cast<unsigned>(rc));
    rc = HI_MPI_VENC_DestroyChn(VeChn);
    if (closeFailureIsNew(VeChn, 2, rc))
        kx_printf(KX_LOG_ERROR, "HI_MPI_VENC_DestroyChn faild with%#x! \n", static_cast<unsigned>(rc));
    return 0;
}

int QZ_VENC_startGetStream() {
    pthread_t tid;
    const int rc = pthread_create(&tid, nullptr, QZ_VENC_getStreamProc, nullptr);
    // Detached on success, so nothing joins it. The thread's own set-up failures show only in its
    // log lines.
    if (rc == 0) pthread_detach(tid);
    return rc;
}
