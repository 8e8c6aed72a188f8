// VENC: encoder channels with their input queues, the worker that scales, overlays and encodes each
// picture (H.264 and JPEG through the shared encoders), the stream buffer that GetStream and
// ReleaseStream walk in order, and the descriptor that is readable while an output is pending.
#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstring>

#include "hisi_out.h"
#include "zel_encoders.h"

using namespace zelhisi;

namespace zelhisi {

namespace {

// The lowest number F_DUPFD may pick for a channel's descriptor in GetFd.
constexpr int kFdFloor = 900;
// How long a descriptor stays open after CloseFd before the closer thread closes it.
constexpr uint64_t kCloseGraceMs = 1000;
// Channel c's stream addresses start here plus c shifted left by 34, and output seq adds seq
// shifted left by 26. For example, channel 1, seq 3 gives 0xE000000000 + 0x400000000 + 0xC000000 =
// 0xE40C000000.
constexpr uint64_t kVencPhysBase = 0xE000000000ull;

// The stand-in's own SEI: user data unregistered, our 16-byte identifier, then the pulse and PTS as text.
constexpr char kSeiId[17] = "zel-hisi-tag-v1.";

// Opens a journal line for an API call with its channel number.
Jline call(const char *op, int chn) { return std::move(Jline("call").str("op", op).num("chn", chn)); }

bool chnOk(int c) { return c >= 0 && c < VENC_MAX_CHN_NUM; }

// Returns nullptr for an out-of-range number as well as for an empty slot.
std::shared_ptr<VencChn> chnOf(int c) { return chnOk(c) ? out().venc[c] : nullptr; }

// Outputs still in the queue but not yet handed out by GetStream.
size_t unfetched(const VencChn &ch) {
    size_t n = 0;
    for (const auto &o : ch.outs) n += !o->fetched;
    return n;
}

// Keeps the descriptor's readiness units equal to the outputs waiting to be fetched (none while the
// stall switch holds the channel).
void syncReadinessLocked(VencChn &ch, int c) {
    // The descriptor is a semaphore eventfd, so each write adds a unit and each read takes one,
    // and fdUnits follows its counter. For example, 2 unfetched outputs plus 1 scripted unit want
    // 3 units; after one GetStream, 2 are wanted and one read is done. Either loop stops early if
    // the nonblocking call fails.
    if (ch.fd < 0) return;
    const int want = out().vencStall[c] ? 0 : static_cast<int>(unfetched(ch)) + ch.spurious;
    uint64_t v = 1;
    while (ch.fdUnits < want && write(ch.fd, &v, sizeof v) == sizeof v) ++ch.fdUnits;
    while (ch.fdUnits > want && read(ch.fd, &v, sizeof v) == sizeof v) --ch.fdUnits;
}

// The first pass of CloseFd: the descriptor becomes readable, so that a select() blocked on it in
// another thread returns; it is closed at that thread's next status query, or after a grace time.
// Closing it at once would not wake the select(), and a select() that re-polls a closed descriptor
// sleeps on.
void beginCloseLocked(VencChn &ch, int c) {
    if (ch.fd < 0) return;
    uint64_t v = 1;
    // One unit makes the descriptor readable even when the channel had none.
    if (write(ch.fd, &v, sizeof v) != sizeof v) {
        // The counter is full: it is readable already.
    }
    // The deadline is on the steady clock in milliseconds, the same clock closerLoop compares
    // against.
    out().closing.push_back({ch.fd, c, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               std::chrono::steady_clock::now().time_since_epoch())
                                                               .count()) +
                                           kCloseGraceMs});
    // The channel forgets the descriptor, so the next GetFd makes a new one. closing makes
    // GetStream and QueryStatus treat the old one as gone until then.
    ch.fd = -1;
    ch.fdUnits = 0;
    ch.closing = true;
}

// closerRunning is true while a closer thread is alive, and is guarded by closerMutex.
// vencFlushClosing waits on closerCv for it to fall.
std::mutex closerMutex;
std::condition_variable closerCv;
bool closerRunning = false;

void startCloserLocked();

uint64_t steadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

// Closes every pending descriptor of channel c at once, whatever its deadline, and drops it from
// the list.
void closeFor(int c) {
    auto &list = out().closing;
    for (auto it = list.begin(); it != list.end();) {
        if (it->chn == c) {
            close(it->fd);
            it = list.erase(it);
        } else {
            ++it;
        }
    }
}

// Gives back the block reference each queued frame took in vencInputLocked.
void dropInput(VencChn &ch) {
    for (const FramePtr &f : ch.input) unrefBlockLocked(f->block);
    ch.input.clear();
}

// Outputs the user fetched and has not released keep their bytes until the stand-in is reset.
void dropOutputs(VencChn &ch) {
    for (auto &o : ch.outs)
        if (o->fetched) out().lingering.push_back(o);
    ch.outs.clear();
    ch.spurious = 0;
}

// Queues a finished output and makes the descriptor readable for it. An output larger than the
// stream buffer is dropped, and so is one that arrives while the queue already holds u32MaxStrmCnt
// outputs (fetched ones included). Both drops ask for an IDR next, but only on H.264 channels.
void addOutputLocked(VencChn &ch, int c, std::shared_ptr<VencOutput> o) {
    uint64_t total = 0;
    for (uint32_t l : o->len) total += l;
    const uint32_t maxOut = ch.param.u32MaxStrmCnt != 0 ? ch.param.u32MaxStrmCnt : kDefaultMaxStreams;
    if (total > ch.attr.stVencAttr.u32BufSize) {
        ++ch.dropped["too-large"];
        ch.idrNext = ch.h264;  // keep the stream decodable
        return;
    }
    if (ch.outs.size() >= maxOut) {
        ++ch.dropped["buffer-full"];
        ch.idrNext = ch.h264;
        return;
    }
    o->seq = ch.seq++;
    // Each output gets its own address range in this channel's stream space, spaced by sequence
    // number.
    o->phys = ch.phys + (static_cast<uint64_t>(o->seq) << 26);
    ++ch.outputs;
    // Outputs are journaled per second of media time (each one as well when verbose).
    const uint64_t second = nowUsLocked() / 1000000;
    if (second != ch.second && ch.secOutputs > 0) {
        Jline("venc").num("chn", c).num("second", static_cast<long long>(ch.second)).num("outputs", static_cast<long long>(ch.secOutputs)).commit();
        ch.secOutputs = 0;
    }
    ch.second = second;
    ++ch.secOutputs;
    if (world().settings.verbose)
        Jline("venc-output").num("chn", c).num("seq", o->seq).num("packs", static_cast<long long>(o->len.size()))
            .num("bytes", static_cast<long long>(total)).commit();
    ch.outs.push_back(std::move(o));
    syncReadinessLocked(ch, c);
    // Wakes GetStream calls waiting on the world condition.
    world().cv.notify_all();
}

// Builds an Annex B SEI NAL unit: a start code, NAL header 6, payload type 5, a one-byte size of
// 16 + n, the identifier, the text and a stop byte. The text is at most 51 characters (11 fixed
// plus two 20-digit numbers), so it always fits in 64 bytes and in a one-byte size.
std::vector<uint8_t> seiUnit(uint64_t pulse, uint64_t pts) {
    char text[64];
    const int n = snprintf(text, sizeof text, "pulse=%llu pts=%llu", static_cast<unsigned long long>(pulse),
                           static_cast<unsigned long long>(pts));
    std::vector<uint8_t> u{0, 0, 0, 1, 0x06, 0x05, static_cast<uint8_t>(16 + n)};
    u.insert(u.end(), kSeiId, kSeiId + 16);
    u.insert(u.end(), text, text + n);  // no zero bytes: nothing to escape
    u.push_back(0x80);
    return u;
}

// Appends one pack. Its offset, length and type go into parallel vectors at the same index, and
// its bytes at the end of data.
void addPack(VencOutput &o, const uint8_t *p, size_t n, uint32_t type) {
    o.off.push_back(static_cast<uint32_t>(o.data.size()));
    o.len.push_back(static_cast<uint32_t>(n));
    o.type.push_back(type);
    o.data.insert(o.data.end(), p, p + n);
}

// Where the scan header ends: the first pack runs to there, the entropy-coded data follows.
size_t scanStart(const std::vector<uint8_t> &j) {
    size_t i = 2;
    while (i + 4 <= j.size() && j[i] == 0xFF) {
        const uint8_t m = j[i + 1];
        const size_t len = static_cast<size_t>(j[i + 2]) << 8 | j[i + 3];
        if (m == 0xDA) return std::min(j.size(), i + 2 + len);
        i += 2 + len;
    }
    return 0;
}

// Runs one channel's encoding thread, holding the world lock except while drawing, scaling and
// encoding. Each picture is taken from the queue with its settings read under the lock. The result
// is added only if no Reset or Destroy raised the generation meanwhile. The frame's block
// reference is always given back.
void worker(std::shared_ptr<VencChn> ch, int c) {
    char name[16];
    snprintf(name, sizeof name, "sim-venc-%d", c);
    pthread_setname_np(pthread_self(), name);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    std::vector<uint8_t> scratch;
    std::vector<zelenc::Nal> units;
    std::vector<uint8_t> jpeg;
    for (;;) {
        ch->wake.wait(lk, [&] { return ch->stop || !ch->input.empty(); });
        if (ch->stop) break;
        FramePtr f = ch->input.front();
        ch->input.pop_front();
        ch->working = true;
        // ResetChn and destroyLocked raise the generation, so a picture taken before them produces
        // no output.
        const uint64_t gen = ch->generation;
        const bool idr = ch->idrNext;
        ch->idrNext = false;
        const uint32_t cw = ch->attr.stVencAttr.u32PicWidth, chh = ch->attr.stVencAttr.u32PicHeight;
        const int quality = static_cast<int>(ch->jpeg.u32Qfactor);
        const OverlayJob ov = overlaysLocked(c);
        const VIDEO_FRAME_S &v = f->info.stVFrame;
        zelenc::Picture pic{};
        bool ok;
        if (v.u32Width != cw || v.u32Height != chh || !ov.regions.empty()) {
            // The picture at the channel's size in a buffer of its own: the overlays must not reach the
            // source block, which other consumers share.
            const uint32_t stride = align16(cw);
            // The buffer holds a luma plane of stride times height, followed by a chroma plane of
            // half that size.
            scratch.resize(static_cast<size_t>(stride) * chh * 3 / 2);
            uint8_t *dy = scratch.data(), *dc = scratch.data() + static_cast<size_t>(stride) * chh;
            // scaleFrameLocked receives the lock and may release it while it works. It is held
            // again on return, then let go here for the overlay and the encode.
            ok = scaleFrameLocked(*f, lk, 0, 0, v.u32Width, v.u32Height, dy, dc, stride, cw, chh);
            lk.unlock();
            if (ok) blendOverlays(ov, dy, dc, stride, cw, chh);
            pic = {cw, chh, dy, stride, dc, stride, true};
        } else {
            // Without scaling, the planes are read in place. Each plane's pointer is the block's
            // mapped base plus the distance of that plane's physical address from the block's.
            uint8_t *base = pixelsOf(f->block, lk);
            const uint64_t phys = blockPhys(f->block);
            lk.unlock();
            ok = base != nullptr;
            if (ok)
                pic = {cw, chh, base + (v.u64PhyAddr[0] - phys), v.u32Stride[0], base + (v.u64PhyAddr[1] - phys), v.u32Stride[1], true};
        }
        auto o = std::make_shared<VencOutput>();
        o->pts = v.u64PTS;
        if (ok) {
            if (ch->h264) {
                bool isIdr = false;
                // An IDR is forced only when asked for: on the first picture after StartRecvFrame
                // or ResetChn, or after a dropped output.
                if (idr) ch->enc->forceIdr();
                ok = ch->enc->encode(pic, &units, &isIdr);
                for (const zelenc::Nal &n : units) {
                    // Our tag goes after the parameter sets, before the IDR slice.
                    if (n.type == H264E_NALU_IDRSLICE) {
                        const std::vector<uint8_t> sei = seiUnit(f->pulse, v.u64PTS);
                        addPack(*o, sei.data(), sei.size(), H264E_NALU_SEI);
                    }
                    addPack(*o, n.bytes.data(), n.bytes.size(), n.type);
                }
                // An encode that yields no pack at all counts as failed.
                ok = ok && !o->len.empty();
            } else {
                ok = zelenc::encodeJpeg(pic, quality, &jpeg);
                const size_t split = ok ? scanStart(jpeg) : 0;
                // The split must fall strictly inside the picture, so that neither pack is empty.
                ok = ok && split > 0 && split < jpeg.size();
                if (ok) {
                    addPack(*o, jpeg.data(), split, JPEGE_PACK_HEADER);
                    addPack(*o, jpeg.data() + split, jpeg.size() - split, JPEGE_PACK_ECS);
                }
            }
        }
        // The block is given back under the lock whether the picture encoded or not.
        lk.lock();
        unrefBlockLocked(f->block);
        if (!ok) ++ch->dropped["encode-failed"];
        else if (gen == ch->generation && !ch->stop) addOutputLocked(*ch, c, std::move(o));
        // QueryStatus counts a working picture as still waiting to be encoded, so the flag clears
        // only after the output is queued.
        ch->working = false;
        w.cv.notify_all();
    }
}

// Ends the channel's worker; the lock is released while it finishes its picture.
void stopWorkerLocked(std::unique_lock<std::mutex> &lk, VencChn &ch) {
    // The thread is moved out before joining, so a second call finds it not joinable and returns
    // at once.
    if (!ch.worker.joinable()) return;
    ch.stop = true;
    ch.wake.notify_one();
    world().cv.notify_all();
    std::thread t = std::move(ch.worker);
    lk.unlock();
    t.join();
    lk.lock();
}

// Ends a channel: its descriptor starts closing, pictures in progress are voided and the worker is
// joined. Queued frames return their blocks and unfetched outputs are dropped. The slot is emptied
// only if it still holds this channel, since CreateChn may have filled it while the lock was let
// go. The closer is started for the descriptors now pending.
void destroyLocked(std::unique_lock<std::mutex> &lk, int c) {
    std::shared_ptr<VencChn> ch = out().venc[c];
    if (!ch) return;
    beginCloseLocked(*ch, c);
    ++ch->generation;
    stopWorkerLocked(lk, *ch);
    // Joining the worker let go of the lock: a GetFd in that gap (a stream thread still setting up)
    // gave the channel a new descriptor, which must not leave with it.
    beginCloseLocked(*ch, c);
    dropInput(*ch);
    dropOutputs(*ch);
    if (out().venc[c] == ch) out().venc[c].reset();
    startCloserLocked();
    world().cv.notify_all();
}

// Closes the descriptors whose grace time ran out; ends when none is left. Detached: it never outlives
// the world it reads.
void closerLoop() {
    pthread_setname_np(pthread_self(), "sim-venc-close");
    std::unique_lock<std::mutex> lk(world().m);
    for (;;) {
        const uint64_t now = steadyMs();
        auto &list = out().closing;
        for (auto it = list.begin(); it != list.end();) {
            if (it->deadlineMs <= now) {
                close(it->fd);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        // The flag falls while this thread still holds the world lock. startCloserLocked also runs
        // under that lock, so a descriptor queued afterwards always finds the flag down and starts
        // a new thread.
        if (list.empty()) {
            // Still under the world lock: a CloseFd now starts a new closer.
            std::lock_guard<std::mutex> g(closerMutex);
            closerRunning = false;
            closerCv.notify_all();
            return;
        }
        world().cv.wait_for(lk, std::chrono::milliseconds(20));
    }
}

// Needs the world lock held. It starts a closer only when descriptors are pending and none is
// running.
void startCloserLocked() {
    if (out().closing.empty()) return;
    std::lock_guard<std::mutex> g(closerMutex);
    if (closerRunning) return;
    closerRunning = true;
    std::thread(closerLoop).detach();
}

// Unsupported codecs give NOT_SUPPORT, and any other type gives ILLEGAL_PARAM. Sizes must be even,
// within the stated maxima and at most 8192, and the buffer must hold width times height bytes:
// 1920x1080 needs 2,073,600. H.264 accepts only AVBR with normal-P GOPs; JPEG skips those checks.
HI_S32 checkAttr(const VENC_CHN_ATTR_S &a) {
    const VENC_ATTR_S &v = a.stVencAttr;
    if (v.enType == PT_H265 || v.enType == PT_MJPEG || v.enType == PT_PRORES) return HI_ERR_VENC_NOT_SUPPORT;
    if (v.enType != PT_H264 && v.enType != PT_JPEG) return HI_ERR_VENC_ILLEGAL_PARAM;
    if (v.u32PicWidth < 2 || v.u32PicHeight < 2 || v.u32PicWidth % 2 || v.u32PicHeight % 2 || v.u32MaxPicWidth > 8192 ||
        v.u32MaxPicHeight > 8192 || v.u32PicWidth > v.u32MaxPicWidth || v.u32PicHeight > v.u32MaxPicHeight ||
        static_cast<uint64_t>(v.u32BufSize) < static_cast<uint64_t>(v.u32PicWidth) * v.u32PicHeight)
        return HI_ERR_VENC_ILLEGAL_PARAM;
    if (v.enType == PT_JPEG) return HI_SUCCESS;
    if (a.stRcAttr.enRcMode < VENC_RC_MODE_H264CBR || a.stRcAttr.enRcMode >= VENC_RC_MODE_BUTT) return HI_ERR_VENC_ILLEGAL_PARAM;
    if (a.stRcAttr.enRcMode != VENC_RC_MODE_H264AVBR) return HI_ERR_VENC_NOT_SUPPORT;
    const VENC_H264_AVBR_S &r = a.stRcAttr.stH264AVbr;
    if (r.u32Gop == 0 || r.u32Gop > 65536 || r.u32SrcFrameRate == 0 || r.u32SrcFrameRate > 240 || r.fr32DstFrameRate == 0 ||
        r.fr32DstFrameRate > r.u32SrcFrameRate || r.u32MaxBitRate < 2 || r.u32MaxBitRate > 409600 || r.u32StatTime == 0)
        return HI_ERR_VENC_ILLEGAL_PARAM;
    if (a.stGopAttr.enGopMode >= VENC_GOPMODE_BUTT) return HI_ERR_VENC_ILLEGAL_PARAM;
    if (a.stGopAttr.enGopMode != VENC_GOPMODE_NORMALP) return HI_ERR_VENC_NOT_SUPPORT;
    return HI_SUCCESS;
}

}  // namespace

VencChn::~VencChn() = default;

bool vencReceivingLocked(int c) {
    auto ch = chnOf(c);
    return ch && ch->receiving;
}

// Queues a frame for encoding while the channel receives. For H.264, frame n is dropped when n*dst
// mod src >= dst. With 30 in and 25 out, frames 1, 7, 13, 19 and 25 of every 30 are dropped.
// recvCount counts dropped frames too, and StartRecvFrame restarts it.
void vencInputLocked(int c, const FramePtr &f) {
    auto ch = chnOf(c);
    if (!ch || !ch->receiving) return;
    const uint64_t n = ch->recvCount++;
    if (ch->h264) {
        // 30 in, 25 out: keep 25 of every 30 frames, evenly spread.
        const uint64_t src = ch->attr.stRcAttr.stH264AVbr.u32SrcFrameRate, dst = ch->attr.stRcAttr.stH264AVbr.fr32DstFrameRate;
        if (dst < src && (n * dst) % src >= dst) {
            ++ch->dropped["rate"];
            return;
        }
    }
    ++ch->framesIn;
    // framesIn has already counted the frame, so a frame dropped for a full queue still shows in
    // it.
    if (ch->input.size() >= static_cast<size_t>(kVencQueue)) {
        ++ch->dropped["queue-full"];
        return;
    }
    // The reference lasts until the worker finishes the picture, or until dropInput discards it.
    refBlockLocked(f->block);
    ch->input.push_back(f);
    // left below zero means no limit. A positive count stops receiving once it reaches zero, so a
    // request for 1 takes exactly one frame.
    if (ch->left > 0 && --ch->left == 0) ch->receiving = false;
    ch->wake.notify_one();
    world().cv.notify_all();
}

// Destroys every channel, unlike DestroyChn even while it is receiving.
void vencTeardownLocked(std::unique_lock<std::mutex> &lk) {
    for (int c = 0; c < VENC_MAX_CHN_NUM; ++c) destroyLocked(lk, c);
}

// force closes every pending descriptor now and then waits, without the world lock, for the closer
// thread to notice the empty list and exit. Without force it only wakes the closer.
void vencFlushClosing(bool force) {
    {
        std::lock_guard<std::mutex> lk(world().m);
        auto &list = out().closing;
        if (force) {
            for (const auto &c : list) close(c.fd);
            list.clear();
        }
        world().cv.notify_all();
    }
    if (!force) return;
    std::unique_lock<std::mutex> g(closerMutex);
    closerCv.wait(g, [] { return !closerRunning; });
}

// ---- control: scripted outputs and the stall switch

namespace {

// Parses one scripted output: either "none", or packs of kind:length[:bad] joined by commas.
// "sps:10,idr:200:bad" gives a 10-byte SPS that starts 00 00 00 01 67, and a 200-byte IDR whose
// fourth byte is 2 instead of 1. Kinds must suit the channel's codec, lengths are at most 2^30,
// and there are at most 16 packs. Any error sets why and returns false.
bool parseScriptOutput(const std::string &spec, bool jpeg, VencOutput *o, bool *none, std::string *why) {
    *none = false;
    if (spec == "none") {
        *none = true;
        return true;
    }
    if (spec.rfind("none:", 0) == 0) {
        *why = "a pack count of 0 carries no data";
        return false;
    }
    size_t start = 0;
    // A trailing or doubled comma leaves an empty pack, which fails the colon check.
    while (start <= spec.size()) {
        const size_t comma = spec.find(',', start);
        const std::string pack = spec.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t c1 = pack.find(':');
        if (c1 == std::string::npos) {
            *why = "bad pack " + pack + " (kind:length[:bad])";
            return false;
        }
        const std::string kind = pack.substr(0, c1);
        std::string rest = pack.substr(c1 + 1);
        bool bad = false;
        if (rest.size() > 4 && rest.compare(rest.size() - 4, 4, ":bad") == 0) {
            bad = true;
            rest.resize(rest.size() - 4);
        }
        char *end = nullptr;
        const unsigned long long len = strtoull(rest.c_str(), &end, 10);
        if (rest.empty() || *end != '\0' || len > (1ull << 30)) {
            *why = "bad pack length " + rest;
            return false;
        }
        static const std::map<std::string, std::pair<uint8_t, uint32_t>> kH264{
            {"sps", {0x67, H264E_NALU_SPS}}, {"pps", {0x68, H264E_NALU_PPS}}, {"sei", {0x06, H264E_NALU_SEI}},
            {"idr", {0x65, H264E_NALU_IDRSLICE}}, {"p", {0x41, H264E_NALU_PSLICE}}};
        std::vector<uint8_t> bytes;
        if (!jpeg && kH264.count(kind)) {
            if (len < 5) {
                *why = "an H.264 pack holds a start code and a header byte";
                return false;
            }
            bytes.assign(len, 0x5A);
            bytes[0] = bytes[1] = bytes[2] = 0;
            // With :bad the fourth byte is 2, so the pack does not begin with the 00 00 00 01
            // start code.
            bytes[3] = bad ? 2 : 1;
            bytes[4] = kH264.at(kind).first;
            addPack(*o, bytes.data(), bytes.size(), kH264.at(kind).second);
        } else if (jpeg && (kind == "jpeg-head" || kind == "jpeg-ecs")) {
            if (len < 2) {
                *why = "a JPEG pack holds a marker";
                return false;
            }
            bytes.assign(len, 0x5A);
            // A head pack starts with the FF D8 marker and a scan pack ends with FF D9; the rest
            // is filler.
            if (kind == "jpeg-head") {
                bytes[0] = 0xFF;
                bytes[1] = 0xD8;
            } else {
                bytes[len - 2] = 0xFF;
                bytes[len - 1] = 0xD9;
            }
            addPack(*o, bytes.data(), bytes.size(), kind == "jpeg-head" ? JPEGE_PACK_HEADER : JPEGE_PACK_ECS);
        } else {
            *why = "unknown pack type " + kind + " for this channel";
            return false;
        }
        // The check runs after the pack is added, so the 17th pack fails.
        if (o->len.size() > 16) {
            *why = "at most 16 packs";
            return false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return true;
}

}  // namespace

// Serves two control commands: venc-stall toggles whether a channel's descriptor shows readiness,
// and venc-script queues made-up outputs. w[0] is read unchecked, so w must hold at least one
// word.
std::string vencControl(const std::vector<std::string> &w) {
    auto chnArg = [](const std::string &s, int *c) {
        char *end = nullptr;
        const long v = strtol(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || !chnOk(static_cast<int>(v))) return false;
        *c = static_cast<int>(v);
        return true;
    };
    int c = 0;
    if (w[0] == "venc-stall") {
        if (w.size() != 3 || !chnArg(w[1], &c) || (w[2] != "on" && w[2] != "off")) return "error usage: venc-stall <chn> on|off";
        std::lock_guard<std::mutex> lk(world().m);
        // Stalling drains the descriptor to zero units; unstalling restores one unit per unfetched
        // output plus the spurious count.
        out().vencStall[c] = w[2] == "on";
        if (auto ch = chnOf(c)) syncReadinessLocked(*ch, c);
        return "ok";
    }
    // venc-script <chn> <output> ...: each output "none" or packs kind:length[:bad] joined by commas.
    if (w.size() < 3 || !chnArg(w[1], &c)) return "error usage: venc-script <chn> <output>...";
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return "error channel " + w[1] + " does not exist";
    std::vector<std::shared_ptr<VencOutput>> outs;
    int nones = 0;
    // Every output is parsed and checked before any is queued, so one bad word leaves the channel
    // unchanged.
    for (size_t i = 2; i < w.size(); ++i) {
        auto o = std::make_shared<VencOutput>();
        bool none = false;
        std::string why;
        if (!parseScriptOutput(w[i], !ch->h264, o.get(), &none, &why)) return "error " + why;
        uint64_t total = 0;
        for (uint32_t l : o->len) total += l;
        // Only the buffer size is checked here. addOutputLocked can still drop an output when the
        // queue is at its maximum count.
        if (total > ch->attr.stVencAttr.u32BufSize) return "error output of " + std::to_string(total) + " bytes exceeds the stream buffer";
        if (none) ++nones;
        else outs.push_back(std::move(o));
    }
    // Each "none" adds a readiness unit with no output behind it; QueryStatus uses these up when
    // it finds nothing to fetch.
    ch->spurious += nones;
    for (auto &o : outs) addOutputLocked(*ch, c, std::move(o));
    syncReadinessLocked(*ch, c);
    return "ok";
}

// Builds one JSON object keyed by channel number, covering existing channels only. pending is the
// queue length minus fetched outputs, and dropped lists its counters by reason.
std::string vencQueryLocked() {
    std::string s = "{";
    bool first = true;
    for (int c = 0; c < VENC_MAX_CHN_NUM; ++c) {
        auto ch = chnOf(c);
        if (!ch) continue;
        size_t fetched = 0;
        for (const auto &o : ch->outs) fetched += o->fetched;
        s += std::string(first ? "" : ",") + "\"" + std::to_string(c) + "\":{\"type\":\"" + (ch->h264 ? "h264" : "jpeg") +
             "\",\"width\":" + std::to_string(ch->attr.stVencAttr.u32PicWidth) +
             ",\"height\":" + std::to_string(ch->attr.stVencAttr.u32PicHeight) + ",\"receiving\":" + (ch->receiving ? "true" : "false") +
             ",\"left\":" + std::to_string(ch->left) + ",\"framesIn\":" + std::to_string(ch->framesIn) +
             ",\"outputs\":" + std::to_string(ch->outputs) + ",\"pending\":" + std::to_string(ch->outs.size() - fetched) +
             ",\"fetched\":" + std::to_string(fetched) + ",\"fd\":" + std::to_string(ch->fd) +
             ",\"stall\":" + (out().vencStall[c] ? "true" : "false") + ",\"dropped\":{";
        bool f2 = true;
        for (const auto &[why, n] : ch->dropped) {
            s += std::string(f2 ? "" : ",") + "\"" + why + "\":" + std::to_string(n);
            f2 = false;
        }
        s += "}}";
        first = false;
    }
    return s + "}";
}

}  // namespace zelhisi

extern "C" {

// Validates the attributes and checks init and existence under the lock. It then builds the
// channel and opens the H.264 encoder without the lock. Because the lock was let go, it checks
// init and the slot again before installing the channel and starting its worker.
HI_S32 HI_MPI_VENC_CreateChn(VENC_CHN c, const VENC_CHN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_CreateChn", c);
    HI_S32 rc;
    if (failFires("VENC_CreateChn", c, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    j.num("type", a->stVencAttr.enType).num("width", a->stVencAttr.u32PicWidth).num("height", a->stVencAttr.u32PicHeight);
    if ((rc = checkAttr(*a)) != HI_SUCCESS) return done(j, rc);
    {
        std::lock_guard<std::mutex> lk(world().m);
        if (!world().sysInit) return done(j, HI_ERR_VENC_NOTREADY);
        if (out().venc[c]) return done(j, HI_ERR_VENC_EXIST);
    }
    // The encoder opens before the lock is taken: frames keep flowing meanwhile.
    auto ch = std::make_shared<VencChn>();
    ch->attr = *a;
    ch->h264 = a->stVencAttr.enType == PT_H264;
    if (ch->h264) {
        const VENC_H264_AVBR_S &r = a->stRcAttr.stH264AVbr;
        zelenc::H264Params p;
        p.w = a->stVencAttr.u32PicWidth;
        p.h = a->stVencAttr.u32PicHeight;
        p.fps = r.fr32DstFrameRate;
        p.gop = r.u32Gop;
        // Both the target and the maximum rate come from u32MaxBitRate.
        p.kbps = p.maxKbps = r.u32MaxBitRate;
        ch->enc = zelenc::H264Encoder::open(p);
        if (!ch->enc) return done(j, HI_ERR_VENC_NOMEM);
    }
    ch->param.u32MaxStrmCnt = kDefaultMaxStreams;
    ch->param.u32PollWakeUpFrmCnt = 1;
    ch->param.stFrameRate = {-1, -1};
    ch->jpeg.u32Qfactor = 90;
    ch->jpeg.u32MCUPerECS = 0;
    // For example, channel 2 gets 0xE000000000 + 0x800000000 = 0xE800000000.
    ch->phys = kVencPhysBase + (static_cast<uint64_t>(c) << 34);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.sysInit) return done(j, HI_ERR_VENC_NOTREADY);
    // If another call created the channel meanwhile, this one and its encoder are discarded.
    if (out().venc[c]) return done(j, HI_ERR_VENC_EXIST);
    out().venc[c] = ch;
    // The worker holds its own shared pointer, so the channel object stays alive after
    // destroyLocked empties the slot until the thread ends.
    ch->worker = std::thread(worker, ch, c);
    return done(j, HI_SUCCESS);
}

// Refused while the channel receives, so StopRecvFrame must come first.
HI_S32 HI_MPI_VENC_DestroyChn(VENC_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_DestroyChn", c);
    HI_S32 rc;
    if (failFires("VENC_DestroyChn", c, &rc)) return done(j, rc);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::unique_lock<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    if (ch->receiving) return done(j, HI_ERR_VENC_NOT_PERM);
    destroyLocked(lk, c);
    return done(j, HI_SUCCESS);
}

// Drops queued frames and outputs, voids any picture the worker is encoding and asks for an IDR
// next. It is refused while the channel receives.
HI_S32 HI_MPI_VENC_ResetChn(VENC_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_ResetChn", c);
    HI_S32 rc;
    if (failFires("VENC_ResetChn", c, &rc)) return done(j, rc);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    if (ch->receiving) return done(j, HI_ERR_VENC_NOT_PERM);
    dropInput(*ch);
    dropOutputs(*ch);
    ++ch->generation;
    ch->idrNext = true;
    syncReadinessLocked(*ch, c);
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetChnAttr(VENC_CHN c, VENC_CHN_ATTR_S *a) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_GetChnAttr", c);
    HI_S32 rc;
    if (failFires("VENC_GetChnAttr", c, &rc)) return done(j, rc);
    if (a == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    *a = ch->attr;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetChnParam(VENC_CHN c, VENC_CHN_PARAM_S *p) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_GetChnParam", c);
    HI_S32 rc;
    if (failFires("VENC_GetChnParam", c, &rc)) return done(j, rc);
    if (p == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    *p = ch->param;
    return done(j, HI_SUCCESS);
}

// Only a stream count from 1 to kDefaultMaxStreams, a wake-up count of 1, no crop and no grey
// conversion are accepted. Lowering the count drops no output already queued.
HI_S32 HI_MPI_VENC_SetChnParam(VENC_CHN c, const VENC_CHN_PARAM_S *p) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_SetChnParam", c);
    HI_S32 rc;
    if (failFires("VENC_SetChnParam", c, &rc)) return done(j, rc);
    if (p == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    j.num("maxStreams", p->u32MaxStrmCnt).num("wakeUp", p->u32PollWakeUpFrmCnt);
    if (p->u32MaxStrmCnt == 0 || p->u32MaxStrmCnt > kDefaultMaxStreams || p->u32PollWakeUpFrmCnt != 1 ||
        p->stCropCfg.bEnable || p->bColor2Grey)
        return done(j, HI_ERR_VENC_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    ch->param = *p;
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetJpegParam(VENC_CHN c, VENC_JPEG_PARAM_S *p) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_GetJpegParam", c);
    HI_S32 rc;
    if (failFires("VENC_GetJpegParam", c, &rc)) return done(j, rc);
    if (p == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    if (ch->h264) return done(j, HI_ERR_VENC_NOT_SUPPORT);
    *p = ch->jpeg;
    return done(j, HI_SUCCESS);
}

// Quality must be 1 to 99 and MCUs per ECS 0. The worker reads the quality when it takes its next
// picture.
HI_S32 HI_MPI_VENC_SetJpegParam(VENC_CHN c, const VENC_JPEG_PARAM_S *p) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_SetJpegParam", c);
    HI_S32 rc;
    if (failFires("VENC_SetJpegParam", c, &rc)) return done(j, rc);
    if (p == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    j.num("quality", p->u32Qfactor);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    if (ch->h264) return done(j, HI_ERR_VENC_NOT_SUPPORT);
    if (p->u32Qfactor < 1 || p->u32Qfactor > 99 || p->u32MCUPerECS != 0) return done(j, HI_ERR_VENC_ILLEGAL_PARAM);
    ch->jpeg = *p;
    return done(j, HI_SUCCESS);
}

// -1 asks for no limit; otherwise at least one picture. Starting with 5 and then adding 3 leaves 8
// to take. A further request on an unlimited channel changes nothing; -1 on a counted one makes it
// unlimited.
HI_S32 HI_MPI_VENC_StartRecvFrame(VENC_CHN c, const VENC_RECV_PIC_PARAM_S *p) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_StartRecvFrame", c);
    HI_S32 rc;
    if (failFires("VENC_StartRecvFrame", c, &rc)) return done(j, rc);
    if (p == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    j.num("pictures", p->s32RecvPicNum);
    if (p->s32RecvPicNum != -1 && p->s32RecvPicNum < 1) return done(j, HI_ERR_VENC_ILLEGAL_PARAM);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    if (!ch->receiving) {
        ch->receiving = true;
        ch->left = p->s32RecvPicNum;
        ch->recvCount = 0;
        // A fresh start restarts the rate pattern and makes the first picture an IDR.
        ch->idrNext = true;
    } else if (p->s32RecvPicNum == -1) {
        ch->left = -1;
    } else if (ch->left != -1) {
        ch->left += p->s32RecvPicNum;  // two requests before a frame: two pictures
    }
    return done(j, HI_SUCCESS);
}

// Queued frames are dropped; a picture the worker has already taken still completes and is queued
// as an output.
HI_S32 HI_MPI_VENC_StopRecvFrame(VENC_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_StopRecvFrame", c);
    HI_S32 rc;
    if (failFires("VENC_StopRecvFrame", c, &rc)) return done(j, rc);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    if (!ch->receiving) j.str("note", "no-op");
    ch->receiving = false;
    ch->left = 0;
    dropInput(*ch);
    return done(j, HI_SUCCESS);
}

// Reports on the oldest unfetched output and the encoding backlog. Packs read as 0 while the
// descriptor is closing, bytes are capped to 32 bits, and an unlimited receive shows as
// 0xFFFFFFFF. Pictures waiting to encode include the one the worker holds.
HI_S32 HI_MPI_VENC_QueryStatus(VENC_CHN c, VENC_CHN_STATUS_S *s) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_QueryStatus", c);
    HI_S32 rc;
    if (failFires("VENC_QueryStatus", c, &rc)) return done(j, rc);
    if (s == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    // The stream thread woke on a descriptor CloseFd made readable: it is closed now, so that the
    // thread's next select() fails.
    closeFor(c);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    *s = VENC_CHN_STATUS_S{};
    uint64_t bytes = 0;
    uint32_t frames = 0;
    const VencOutput *oldest = nullptr;
    for (const auto &o : ch->outs) {
        if (o->fetched) continue;
        if (oldest == nullptr) oldest = o.get();
        ++frames;
        for (uint32_t l : o->len) bytes += l;
    }
    s->u32CurPacks = oldest != nullptr && !ch->closing ? static_cast<HI_U32>(oldest->len.size()) : 0;
    s->u32LeftStreamFrames = frames;
    s->u32LeftStreamBytes = static_cast<HI_U32>(std::min<uint64_t>(bytes, UINT32_MAX));
    s->u32LeftRecvPics = !ch->receiving ? 0 : ch->left < 0 ? 0xFFFFFFFFu : static_cast<HI_U32>(ch->left);
    s->u32LeftEncPics = static_cast<HI_U32>(ch->input.size() + (ch->working ? 1 : 0));
    s->u32LeftPics = s->u32LeftEncPics;
    // Readiness without an output (scripted) is used up by the look.
    if (frames == 0 && ch->spurious > 0) {
        ch->spurious = 0;
        syncReadinessLocked(*ch, c);
    }
    return done(j, HI_SUCCESS);
}

// Hands out the oldest unfetched output. ms -1 waits without limit, 0 polls and a positive ms
// waits that long. The output stays queued, marked fetched, until ReleaseStream. The pack array
// must have room for all its packs, and its pointers point into the output's own bytes.
HI_S32 HI_MPI_VENC_GetStream(VENC_CHN c, VENC_STREAM_S *st, HI_S32 ms) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_GetStream", c);
    HI_S32 rc;
    if (failFires("VENC_GetStream", c, &rc)) return done(j, rc);
    if (st == nullptr || st->pstPack == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    if (ms < -1) return done(j, HI_ERR_VENC_ILLEGAL_PARAM);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    const uint64_t gen = ch->generation;
    auto pending = [&] {
        for (const auto &o : ch->outs)
            if (!o->fetched) return o;
        return std::shared_ptr<VencOutput>();
    };
    const uint64_t deadline = ms < 0 ? UINT64_MAX : nowUsLocked() + static_cast<uint64_t>(ms) * 1000;
    // The wait also ends if the channel is destroyed or replaced, or if its descriptor starts
    // closing.
    const bool ready = waitUntilLocked(lk, deadline, [&] { return out().venc[c] != ch || ch->closing || pending() != nullptr; });
    // A wait without limit ends when the channel goes or its descriptor is closed.
    if (out().venc[c] != ch || (ch->closing && !pending())) return done(j, HI_ERR_VENC_UNEXIST);
    (void)gen;
    if (!ready) return done(j, HI_ERR_VENC_BUF_EMPTY);
    std::shared_ptr<VencOutput> o = pending();
    if (!o) return done(j, HI_ERR_VENC_BUF_EMPTY);
    // On this error the output stays unfetched, so a retry with a larger array gets it.
    if (st->u32PackCount < o->len.size()) return done(j, HI_ERR_VENC_ILLEGAL_PARAM);
    for (size_t i = 0; i < o->len.size(); ++i) {
        VENC_PACK_S &p = st->pstPack[i];
        p = VENC_PACK_S{};
        p.pu8Addr = o->data.data() + o->off[i];
        p.u64PhyAddr = o->phys + o->off[i];
        p.u32Len = o->len[i];
        p.u64PTS = o->pts;
        // Only the last pack of an output is marked as the frame end.
        p.bFrameEnd = i + 1 == o->len.size() ? HI_TRUE : HI_FALSE;
        if (ch->h264) p.DataType.enH264EType = static_cast<H264E_NALU_TYPE_E>(o->type[i]);
        else p.DataType.enJPEGEType = static_cast<JPEGE_PACK_TYPE_E>(o->type[i]);
        p.u32Offset = 0;
    }
    st->u32PackCount = static_cast<HI_U32>(o->len.size());
    st->u32Seq = o->seq;
    o->fetched = true;
    syncReadinessLocked(*ch, c);
    j.num("seq", o->seq).num("packs", static_cast<long long>(o->len.size()));
    return done(j, HI_SUCCESS);
}

// Releases fetched outputs strictly in order. The caller must return the stream as GetStream
// filled it: the same sequence number, pack count and first pack address. With seq 4 and 5 both
// fetched, releasing 5 first fails.
HI_S32 HI_MPI_VENC_ReleaseStream(VENC_CHN c, VENC_STREAM_S *st) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_ReleaseStream", c);
    HI_S32 rc;
    if (failFires("VENC_ReleaseStream", c, &rc)) return done(j, rc);
    if (st == nullptr || st->pstPack == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    j.num("seq", st->u32Seq);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    // Only the oldest fetched output may go, named by its sequence number and its packs.
    if (ch->outs.empty() || !ch->outs.front()->fetched) return done(j, HI_ERR_VENC_ILLEGAL_PARAM);
    const VencOutput &o = *ch->outs.front();
    if (st->u32Seq != o.seq || st->u32PackCount != o.len.size() || st->pstPack[0].pu8Addr != o.data.data())
        return done(j, HI_ERR_VENC_ILLEGAL_PARAM);
    ch->outs.pop_front();
    world().cv.notify_all();
    return done(j, HI_SUCCESS);
}

// Returns the channel's open descriptor, or makes one after creation or a CloseFd. Every failure
// returns -1.
HI_S32 HI_MPI_VENC_GetFd(VENC_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_GetFd", c);
    HI_S32 rc;
    if (failFires("VENC_GetFd", c, &rc)) return done(j, -1);
    if (!chnOk(c)) return done(j, -1);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, -1);
    if (ch->fd < 0) {
        // Above 900 and below FD_SETSIZE: the system select()s on it, and closed numbers stay unused
        // for a long time under the lowest-free rule.
        const int e = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
        if (e < 0) return done(j, -1);
        const int fd = fcntl(e, F_DUPFD_CLOEXEC, kFdFloor);
        close(e);
        if (fd < 0) return done(j, -1);
        // select() cannot watch a number at or above FD_SETSIZE.
        if (fd >= FD_SETSIZE) {
            close(fd);
            return done(j, -1);
        }
        ch->fd = fd;
        ch->fdUnits = 0;
        // A fresh descriptor starts with as many units as there are outputs to fetch.
        ch->closing = false;
        syncReadinessLocked(*ch, c);
    }
    j.num("result", ch->fd).commit();
    return ch->fd;
}

// Starts the delayed close described at beginCloseLocked. A channel with no open descriptor
// returns UNEXIST.
HI_S32 HI_MPI_VENC_CloseFd(VENC_CHN c) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_CloseFd", c);
    HI_S32 rc;
    if (failFires("VENC_CloseFd", c, &rc)) return done(j, rc);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch || ch->fd < 0) return done(j, HI_ERR_VENC_UNEXIST);
    beginCloseLocked(*ch, c);
    startCloserLocked();
    world().cv.notify_all();
    return done(j, HI_SUCCESS);
}

HI_S32 HI_MPI_VENC_GetStreamBufInfo(VENC_CHN c, VENC_STREAM_BUF_INFO_S *b) {
    ensureStarted();
    Jline j = call("HI_MPI_VENC_GetStreamBufInfo", c);
    HI_S32 rc;
    if (failFires("VENC_GetStreamBufInfo", c, &rc)) return done(j, rc);
    if (b == nullptr) return done(j, HI_ERR_VENC_NULL_PTR);
    if (!chnOk(c)) return done(j, HI_ERR_VENC_INVALID_CHNID);
    std::lock_guard<std::mutex> lk(world().m);
    auto ch = chnOf(c);
    if (!ch) return done(j, HI_ERR_VENC_UNEXIST);
    *b = VENC_STREAM_BUF_INFO_S{};
    // One buffer: outputs live in memory of their own, addressed from this base.
    b->u64PhyAddr[0] = ch->phys;
    // This is the channel object's address; pack bytes are reached through the addresses GetStream
    // returns.
    b->pUserAddr[0] = ch.get();
    b->u64BufSize[0] = ch->attr.stVencAttr.u32BufSize;
    return done(j, HI_SUCCESS);
}

}  // extern "C"
