// Encoder channels: creation with their encoders and stream buffers, receiving, and the queue of
// encoded pictures that GetStream and ReleaseStream hand out and take back.
#include "rk_mpi_venc.h"

#include <chrono>
#include <cstring>

#include "media.h"
#include "rk_sim.h"

using namespace zelrk;

namespace {

RK_S32 vencErr(RK_U32 reason) { return RK_ERR_CODE(RK_ID_VENC, reason); }

// checkChn covers the system state and the id range; checkExists adds that the channel has been
// created.
RK_S32 checkChn(const Media &md, VENC_CHN chn) {
    if (!md.sysInit) return vencErr(RK_ERR_SYS_NOTREADY);
    return chn >= 0 && chn < kVencChns ? RK_SUCCESS : vencErr(RK_ERR_INVALID_CHNID);
}

RK_S32 checkExists(const Media &md, VENC_CHN chn) {
    if (const RK_S32 r = checkChn(md, chn)) return r;
    return md.venc[chn] ? RK_SUCCESS : vencErr(RK_ERR_UNEXIST);
}

// Both sides must be even and between 2 and 8192, so 1920x1080 passes and 1921x1080 does not.
bool evenSize(RK_U32 w, RK_U32 h) { return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && w <= 8192 && h <= 8192; }

// Accepts H.264 or JPEG in NV12 only, virtual sizes no smaller than the picture, 1 to 16 stream
// buffers and at least 4096 bytes per buffer.
RK_S32 checkAttr(const VENC_CHN_ATTR_S &a) {
    const VENC_ATTR_S &v = a.stVencAttr;
    if (v.enType != RK_VIDEO_ID_AVC && v.enType != RK_VIDEO_ID_JPEG) return vencErr(RK_ERR_NOT_SUPPORT);
    if (v.enPixelFormat != RK_FMT_YUV420SP) return vencErr(RK_ERR_NOT_SUPPORT);
    if (!evenSize(v.u32PicWidth, v.u32PicHeight) || v.u32VirWidth < v.u32PicWidth || v.u32VirHeight < v.u32PicHeight ||
        v.u32StreamBufCnt < 1 || v.u32StreamBufCnt > 16 || v.u32BufSize < 4096)
        return vencErr(RK_ERR_ILLEGAL_PARAM);
    // The JPEG channel's rate control is never read: the program gives it the H.264 record.
    const VENC_H264_CBR_S &cbr = a.stRcAttr.stH264Cbr;
    // Only H.264 needs CBR mode, a GOP of 1 to 65536 and a bit rate of 2 to 100000.
    if (v.enType == RK_VIDEO_ID_AVC && (a.stRcAttr.enRcMode != VENC_RC_MODE_H264CBR || cbr.u32Gop < 1 ||
                                        cbr.u32Gop > 65536 || cbr.u32BitRate < 2 || cbr.u32BitRate > 100000))
        return vencErr(RK_ERR_ILLEGAL_PARAM);
    return RK_SUCCESS;
}

RK_S32 checkStream(const VENC_STREAM_S *s) {
    return s == nullptr || s->pstPack == nullptr ? vencErr(RK_ERR_NULL_PTR) : RK_SUCCESS;
}

uint64_t handleNumber(const void *h) { return reinterpret_cast<uintptr_t>(h); }

}  // namespace

namespace zelrk {

// Linear search over every channel's buffers, since a handle is simply the StreamBuf's address.
// *held is written only on a match, so the caller must set it first. mem can still be null for a
// buffer that was never filled.
void *streamBufferAddress(MB_BLK blk, bool *held) {
    Media &md = media();
    std::lock_guard<std::mutex> lk(md.m);
    for (const auto &c : md.venc) {
        if (!c) continue;
        for (const StreamBuf &b : c->bufs) {
            if (&b != blk) continue;
            *held = b.state == StreamBuf::State::Held;
            return b.mem.get();
        }
    }
    return nullptr;
}

}  // namespace zelrk

int zelrk::streamWaiters() {
    Media &md = media();
    std::lock_guard<std::mutex> lk(md.m);
    return md.streamWaiters;
}

uint64_t zelrk::streamTimeouts(int chn) {
    Media &md = media();
    std::lock_guard<std::mutex> lk(md.m);
    return chn >= 0 && chn < kVencChns ? md.streamTimeouts[chn] : 0;
}

// The encoder is built only when the attributes pass. Inside the lock the checks run again in a
// fixed order: system and range, NULL, EXIST, attributes, then NOMEM when no encoder came back. If
// the channel already exists, the encoder just made is discarded when enc leaves scope.
RK_S32 RK_MPI_VENC_CreateChn(VENC_CHN VeChn, const VENC_CHN_ATTR_S *pstAttr) {
    Call c("VENC_CreateChn");
    c.j.num("chn", VeChn);
    if (pstAttr != nullptr) {
        const VENC_ATTR_S &v = pstAttr->stVencAttr;
        const VENC_H264_CBR_S &cbr = pstAttr->stRcAttr.stH264Cbr;
        c.j.num("type", v.enType).num("format", v.enPixelFormat).unum("width", v.u32PicWidth).unum("height", v.u32PicHeight);
        c.j.unum("vir_width", v.u32VirWidth).unum("vir_height", v.u32VirHeight).unum("buf_count", v.u32StreamBufCnt);
        c.j.unum("buf_size", v.u32BufSize).num("rc_mode", pstAttr->stRcAttr.enRcMode).unum("gop", cbr.u32Gop);
        c.j.unum("src_fps_num", cbr.u32SrcFrameRateNum).unum("src_fps_den", cbr.u32SrcFrameRateDen);
        c.j.unum("dst_fps_num", cbr.fr32DstFrameRateNum).unum("dst_fps_den", cbr.fr32DstFrameRateDen);
        c.j.unum("bitrate", cbr.u32BitRate);
    }
    // The encoder is opened before the lock is taken: frames keep flowing meanwhile.
    std::unique_ptr<Encoder> enc;
    if (pstAttr != nullptr && checkAttr(*pstAttr) == RK_SUCCESS) {
        const Settings s = settings();
        enc = pstAttr->stVencAttr.enType == RK_VIDEO_ID_AVC ? makeH264Encoder(*pstAttr, s.fps, s.h264Kbps)
                                                            : makeJpegEncoder(s.jpegQuality);
    }
    return lockedCall(c, VeChn, [&](Media &md) {
        if (const RK_S32 r = checkChn(md, VeChn)) return r;
        if (pstAttr == nullptr) return vencErr(RK_ERR_NULL_PTR);
        if (md.venc[VeChn]) return vencErr(RK_ERR_EXIST);
        if (const RK_S32 r = checkAttr(*pstAttr)) return r;
        if (!enc) return vencErr(RK_ERR_NOMEM);
        auto ch = std::make_shared<VencChnState>();
        ch->chn = VeChn;
        ch->attr = *pstAttr;
        // The vector is never resized after this point, so buffer addresses, which are the handles
        // given out, stay valid for the channel's lifetime.
        ch->bufs.resize(pstAttr->stVencAttr.u32StreamBufCnt);
        ch->enc = std::move(enc);
        md.venc[VeChn] = std::move(ch);
        return RK_SUCCESS;
    });
}

// A count of -1 means no limit and a positive count sets a limit; 0 and any other negative are
// rejected. Starting again resets remaining.
RK_S32 RK_MPI_VENC_StartRecvFrame(VENC_CHN VeChn, const VENC_RECV_PIC_PARAM_S *pstRecvParam) {
    Call c("VENC_StartRecvFrame");
    c.j.num("chn", VeChn);
    if (pstRecvParam != nullptr) c.j.num("count", pstRecvParam->s32RecvPicNum);
    return lockedCall(c, VeChn, [&](Media &md) {
        if (const RK_S32 r = checkExists(md, VeChn)) return r;
        if (pstRecvParam == nullptr) return vencErr(RK_ERR_NULL_PTR);
        const RK_S32 n = pstRecvParam->s32RecvPicNum;
        if (n != -1 && n <= 0) return vencErr(RK_ERR_ILLEGAL_PARAM);
        md.venc[VeChn]->receiving = true;
        md.venc[VeChn]->remaining = n;
        return RK_SUCCESS;
    });
}

// Only stops intake. Queued streams stay, so GetStream can still drain them.
RK_S32 RK_MPI_VENC_StopRecvFrame(VENC_CHN VeChn) {
    Call c("VENC_StopRecvFrame");
    c.j.num("chn", VeChn);
    return lockedCall(c, VeChn, [&](Media &md) {
        const RK_S32 r = checkExists(md, VeChn);
        if (r == RK_SUCCESS) md.venc[VeChn]->receiving = false;
        return r;
    });
}

// Refuses with BUSY while the caller holds any stream; streams that are only queued are dropped
// with the channel. Its binds are erased whatever device id they named, and waiters woken by the
// notify see a different pointer and return UNEXIST.
RK_S32 RK_MPI_VENC_DestroyChn(VENC_CHN VeChn) {
    Call c("VENC_DestroyChn");
    c.j.num("chn", VeChn);
    return lockedCall(c, VeChn, [&](Media &md) {
        if (const RK_S32 r = checkExists(md, VeChn)) return r;
        for (const StreamBuf &b : md.venc[VeChn]->bufs)
            if (b.state == StreamBuf::State::Held) return vencErr(RK_ERR_BUSY);
        std::erase_if(md.binds, [&](const Bind &b) { return b.dst.enModId == RK_ID_VENC && b.dst.s32ChnId == VeChn; });
        md.venc[VeChn].reset();
        md.cv.notify_all();
        return RK_SUCCESS;
    });
}

// The time-out is a poll at 0, a wait up to the deadline when positive, and a wait with no limit
// when negative. The lock is held except while waiting.
RK_S32 RK_MPI_VENC_GetStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream, RK_S32 s32MilliSec) {
    Call c("VENC_GetStream");
    c.j.num("chn", VeChn).num("timeout", s32MilliSec);
    RK_S32 r;
    if (c.failed(VeChn, &r)) return r;
    Media &md = media();
    std::unique_lock<std::mutex> lk(md.m);
    if ((r = checkExists(md, VeChn)) != RK_SUCCESS || (r = checkStream(pstStream)) != RK_SUCCESS) return c.done(r);
    // The generation and a copy of the channel pointer let the code tell, after a wake-up, whether
    // a shutdown or a destroy-and-recreate happened meanwhile.
    const uint64_t gen = md.sysGen;
    const std::shared_ptr<VencChnState> ch = md.venc[VeChn];
    // The deadline is fixed once, so wake-ups meant for other channels do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s32MilliSec);
    while (ch->queue.empty()) {
        md.streamWaiters++;
        // With 0 there is no wait and timedOut is true; with a negative value wait_until is
        // skipped, timedOut is false, and the plain wait below runs instead.
        const bool timedOut = s32MilliSec == 0 || (s32MilliSec > 0 && md.cv.wait_until(lk, deadline) == std::cv_status::timeout);
        if (s32MilliSec < 0) md.cv.wait(lk);
        md.streamWaiters--;
        // A stream that arrives just as the time-out fires is still taken.
        if (timedOut && ch->queue.empty()) {
            // A loop that polls with a short wait would fill the journal: time-outs are counted instead.
            md.streamTimeouts[VeChn]++;
            // The Call line is never committed on this path, so the journal does not record it.
            return vencErr(RK_ERR_BUF_EMPTY);
        }
        // Shutdown is checked first. A channel recreated at the same index is a different object,
        // so the waiter returns UNEXIST and never reads the new channel.
        if (md.sysGen != gen) return c.done(vencErr(RK_ERR_SYS_NOTREADY));
        if (md.venc[VeChn] != ch) return c.done(vencErr(RK_ERR_UNEXIST));
    }
    // The front is the oldest encoded picture. Marking it Held removes it from both the queue and
    // the free pool until ReleaseStream.
    const int i = ch->queue.front();
    ch->queue.pop_front();
    StreamBuf &b = ch->bufs[i];
    b.state = StreamBuf::State::Held;
    // The caller made room for one pack: a whole picture always goes into pstPack[0].
    VENC_PACK_S &p = pstStream->pstPack[0];
    // This handle is what MB_Handle2VirAddr resolves and what ReleaseStream matches.
    p.pMbBlk = &b;
    p.u32Len = b.len;
    p.u64PTS = b.pts;
    p.bFrameEnd = 1;
    p.u32Offset = 0;
    p.enDataType = b.type;
    pstStream->u32PackCount = 1;
    pstStream->u32Seq = b.seq;
    c.j.unum("handle", handleNumber(&b)).unum("seq", b.seq).unum("len", b.len).unum("frame", b.frame);
    return c.done(RK_SUCCESS);
}

// The handle must be a Held buffer of this same channel. A handle from another channel, or one
// already released, gets a check line and ILLEGAL_PARAM.
RK_S32 RK_MPI_VENC_ReleaseStream(VENC_CHN VeChn, VENC_STREAM_S *pstStream) {
    Call c("VENC_ReleaseStream");
    c.j.num("chn", VeChn);
    if (pstStream != nullptr && pstStream->pstPack != nullptr) c.j.unum("handle", handleNumber(pstStream->pstPack[0].pMbBlk));
    const bool strict = settings().strict;
    return lockedCall(c, VeChn, [&](Media &md) {
        if (const RK_S32 r = checkExists(md, VeChn)) return r;
        if (const RK_S32 r = checkStream(pstStream)) return r;
        VencChnState &ch = *md.venc[VeChn];
        StreamBuf *b = nullptr;
        for (StreamBuf &s : ch.bufs)
            if (&s == pstStream->pstPack[0].pMbBlk && s.state == StreamBuf::State::Held) b = &s;
        if (b == nullptr) {
            Jline("check").str("kind", "release-not-held").num("chn", VeChn).commit();
            return vencErr(RK_ERR_ILLEGAL_PARAM);
        }
        if (strict) {
            const uint32_t cap = ch.attr.stVencAttr.u32BufSize;
            uint32_t guard = 0;
            bool guardOk = true;
            // The guard check stops at the buffer's end: with cap 4096 and len 4090, only 6 guard
            // bytes are compared. guard then counts the bytes checked, so the poisoning covers the
            // data plus exactly those bytes.
            for (; guard < kGuardBytes && b->len + guard < cap; ++guard)
                guardOk = guardOk && b->mem[b->len + guard] == guardByte(guard);
            if (!guardOk) Jline("check").str("kind", "guard").num("chn", VeChn).unum("seq", b->seq).commit();
            // A mismatch with the hash stored with the buffer shows the consumer wrote into the
            // stream while holding it.
            if (fnv1a(b->mem.get(), b->len) != b->hash)
                Jline("check").str("kind", "hash").num("chn", VeChn).unum("seq", b->seq).commit();
            // A consumer still reading after the release sees visibly wrong bytes.
            memset(b->mem.get(), kPoison, b->len + guard);
        }
        // Freeing and notifying lets anything waiting on a free buffer or on the condition
        // continue.
        b->state = StreamBuf::State::Free;
        md.cv.notify_all();
        return RK_SUCCESS;
    });
}
