// The line sensor's capture node and its line producer.
#include "sim_v4l2_line.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "line_content.h"
#include "sim_board.h"
#include "sim_failures.h"
#include "sim_journal.h"
#include "sim_line_fpga.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

namespace zeldev {

namespace {

// The only pixel format the node reports: S_FMT always resets to it, whatever format the caller
// asks for.
constexpr uint32_t kRG12 = v4l2_fourcc('R', 'G', '1', '2');
// Upper bounds S_FMT clamps the requested width and height to; the lower bound is 1 for both.
constexpr uint32_t kMaxWidth = 4096;
constexpr uint32_t kMaxHeight = 2080;
constexpr uint64_t kCatchUpUs = 1000000;  // lines due longer ago than this are lost unrendered

// Settings shared by every node and file in the process, guarded by settingsMutex; callers take a
// copy through currentSettings() and never hold the lock while they use it.
std::mutex settingsMutex;
V4l2Settings settings;

V4l2Settings currentSettings() {
    std::lock_guard<std::mutex> lk(settingsMutex);
    return settings;
}

// Names for the ten requests the node handles. nullptr for any other request makes ioctl() fail
// with ENOTTY. The name also keys the injected-failure check and the journal record.
const char *requestName(unsigned long request) {
    switch (request) {
        case VIDIOC_QUERYCAP: return "querycap";
        case VIDIOC_S_FMT: return "s_fmt";
        case VIDIOC_G_FMT: return "g_fmt";
        case VIDIOC_REQBUFS: return "reqbufs";
        case VIDIOC_QUERYBUF: return "querybuf";
        case VIDIOC_EXPBUF: return "expbuf";
        case VIDIOC_QBUF: return "qbuf";
        case VIDIOC_DQBUF: return "dqbuf";
        case VIDIOC_STREAMON: return "streamon";
        case VIDIOC_STREAMOFF: return "streamoff";
        default: return nullptr;
    }
}

// The first number of a camera-interface attribute file; the driver's default when there is none.
int attribute(const char *boardPath, int fallback) {
    FILE *f = fopen(zelPath(boardPath).c_str(), "re");
    if (f == nullptr) return fallback;
    int v = fallback;
    // An empty or non-numeric file also yields the fallback, so a caller cannot tell it from a
    // missing file.
    if (fscanf(f, "%d", &v) != 1) v = fallback;
    fclose(f);
    return v;
}

// A pipe whose read end replaces fd: with the write end closed, poll() reports POLLHUP at once (the
// video-buffer core answers POLLERR for a node that does not stream); kept open, poll() waits.
// The write end, or -1.
int swapPipe(int fd, int openFlags, bool keepWriter) {
    int p[2];
    // The pipe takes O_NONBLOCK from the open flags, so the replaced descriptor keeps the caller's
    // blocking mode.
    if (pipe2(p, O_CLOEXEC | (openFlags & O_NONBLOCK)) != 0) return -1;
    // dup3 puts the pipe's read end under the caller's existing descriptor number, so the number
    // the program holds stays valid across each swap.
    dup3(p[0], fd, openFlags & O_CLOEXEC);
    close(p[0]);
    if (keepWriter) return p[1];
    close(p[1]);
    return -1;
}

}  // namespace

// One open descriptor of the node. Its number never changes while the pipe behind it switches
// between idle and streaming. idleWr_ is the idle pipe's writer, kept only when idleWait is set so
// that poll() blocks; otherwise it is -1.
class V4l2File : public OpenFile {
public:
    V4l2File(std::shared_ptr<V4l2LineNode> node, int fd, int flags, int idleWr)
        : node_(std::move(node)), fd_(fd), flags_(flags), idleWr_(idleWr) {}
    ~V4l2File() override {
        if (idleWr_ >= 0) close(idleWr_);
    }
    int fd() const override { return fd_; }
    int ioctl(unsigned long request, uintptr_t arg) override { return node_->ioctl(this, request, arg); }
    int mapTarget(size_t len, off_t off, off_t *targetOff) override { return node_->mapTarget(len, off, targetOff); }
    void release() override { node_->release(this); }

    // Back to the idle descriptor after streaming.
    void makeIdle() {
        if (idleWr_ >= 0) close(idleWr_);
        // idleWait is read again at each return to idle, so a settings change takes effect at the
        // next STREAMOFF.
        idleWr_ = swapPipe(fd_, flags_, currentSettings().idleWait);
    }
    // The descriptor becomes the read end of a new readiness pipe; its write end, or -1.
    int makeStreaming() {
        if (idleWr_ >= 0) close(idleWr_);
        idleWr_ = -1;
        // The returned writer becomes streamWr_. deliver() writes one byte per finished buffer and
        // dqbuf() reads one back, so poll() reports readable while any buffer waits in done_.
        return swapPipe(fd_, flags_, true);
    }
    // Reads the live flags, so an F_SETFL made after open() still decides whether DQBUF blocks.
    bool nonBlocking() const { return fcntl(fd_, F_GETFL) & O_NONBLOCK; }

private:
    std::shared_ptr<V4l2LineNode> node_;
    int fd_;
    int flags_;
    int idleWr_;
};

V4l2LineNode::V4l2LineNode(std::shared_ptr<LineFpga> fpga) : fpga_(std::move(fpga)), pixelformat_(kRG12) {}

V4l2LineNode::~V4l2LineNode() {
    // The producer is joined before the buffers are unmapped, so no deliver() can still be writing
    // into freed memory.
    shutdown();
    std::lock_guard<std::mutex> lk(m_);
    freeBuffersLocked();
}

void V4l2LineNode::shutdown() {
    // stop_ is set before both wake-ups, so a producer waiting on the FPGA's signal and a
    // deliver() waiting on cv_ both see it. Once set, open() no longer starts a producer.
    stop_ = true;
    fpga_->wake();
    cv_.notify_all();
    if (producer_.joinable()) producer_.join();
}

std::unique_ptr<OpenFile> V4l2LineNode::open(int flags) {
    V4l2Settings s = currentSettings();
    int p[2];
    // A new descriptor starts in the idle state as a fresh pipe's read end. With idleWait the
    // writer is kept and poll() waits; without it the writer is closed and poll() reports POLLHUP
    // at once.
    if (pipe2(p, (flags & (O_CLOEXEC | O_NONBLOCK))) != 0) return nullptr;
    int idleWr = p[1];
    if (!s.idleWait) {
        close(p[1]);
        idleWr = -1;
    }
    std::lock_guard<std::mutex> lk(m_);
    // The buffer type follows the settings only while no buffers exist, so the type of allocated
    // buffers never changes under them.
    if (bufs_.empty()) mplane_ = s.multiPlanar;
    // The producer thread is started at the first open(), and again only if it was never started
    // and no shutdown has happened.
    if (!producer_.joinable() && !stop_) {
        SigioBlocked blocked;
        producer_ = std::thread([this] { produce(); });
    }
    // Each file holds the node through shared_from_this, so the node outlives every open
    // descriptor.
    return std::make_unique<V4l2File>(shared_from_this(), p[0], flags, idleWr);
}

uint32_t V4l2LineNode::bufType() const {
    return mplane_ ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

int V4l2LineNode::ioctl(V4l2File *f, unsigned long request, uintptr_t arg) {
    const char *name = requestName(request);
    int rc;
    int err = 0;
    FailHit hit;
    void *p = reinterpret_cast<void *>(arg);
    // Checks run in order: an unknown request gives ENOTTY, a null argument gives EFAULT, then an
    // injected failure supplies its own errno. Only after all three does a handler run.
    if (name == nullptr) {
        rc = -1;
        err = ENOTTY;
    } else if (p == nullptr) {
        rc = -1;
        err = EFAULT;
    } else if (failCheck(name_, name, -1, &hit)) {
        rc = -1;
        err = hit.err;
    } else {
        switch (request) {
            case VIDIOC_QUERYCAP: rc = querycap(p); break;
            case VIDIOC_S_FMT: rc = setFormat(f, p, true); break;
            case VIDIOC_G_FMT: rc = setFormat(f, p, false); break;
            case VIDIOC_REQBUFS: rc = reqbufs(f, p); break;
            case VIDIOC_QUERYBUF: rc = querybuf(p); break;
            case VIDIOC_EXPBUF: rc = expbuf(p); break;
            case VIDIOC_QBUF: rc = qbuf(f, p); break;
            case VIDIOC_DQBUF: rc = dqbuf(f, p); break;
            case VIDIOC_STREAMON: rc = streamon(f, static_cast<const int *>(p)); break;
            // Only STREAMOFF reaches the default case, because requestName admits ten requests and
            // the other nine have their own cases.
            default: rc = streamoff(f, static_cast<const int *>(p)); break;
        }
        // Handlers return a negative errno; it becomes the usual -1 plus errno.
        if (rc < 0) {
            err = -rc;
            rc = -1;
        }
    }
    // The record is written after the handler ran, so it carries the result. Index and count are
    // read back from the filled-in argument: a DQBUF journals the index it returned.
    Jrec r(name_, "ioctl", f->fd());
    r.str("request", name ? name : "unknown");
    if (p != nullptr && (request == VIDIOC_QBUF || request == VIDIOC_DQBUF || request == VIDIOC_QUERYBUF))
        r.num("index", static_cast<v4l2_buffer *>(p)->index);
    if (p != nullptr && request == VIDIOC_REQBUFS) r.num("count", static_cast<v4l2_requestbuffers *>(p)->count);
    r.result(rc, err).commit();
    // errno is set after the journal record, so the caller sees the handler's error.
    if (rc < 0) errno = err;
    return rc;
}

int V4l2LineNode::querycap(void *arg) {
    V4l2Settings s = currentSettings();
    v4l2_capability cap{};
    snprintf(reinterpret_cast<char *>(cap.driver), sizeof cap.driver, "zel-cif");
    snprintf(reinterpret_cast<char *>(cap.card), sizeof cap.card, "zel line sensor");
    snprintf(reinterpret_cast<char *>(cap.bus_info), sizeof cap.bus_info, "platform:rkcif-mipi-lvds2");
    cap.version = 0x050A00;
    std::lock_guard<std::mutex> lk(m_);
    // STREAMING is advertised only when the settings allow it. The capture type follows mplane_,
    // read under m_.
    cap.device_caps = (mplane_ ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : V4L2_CAP_VIDEO_CAPTURE) |
                      (s.streaming ? V4L2_CAP_STREAMING : 0);
    cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
    memcpy(arg, &cap, sizeof cap);
    return 0;
}

// Serves both S_FMT and G_FMT; the type must match the current buffer mode. For example, a set
// asking 5000x3000 stores 4096x2080 and returns bytesperline 8192. Both calls then return the
// stored format.
int V4l2LineNode::setFormat(V4l2File *, void *arg, bool set) {
    v4l2_format fmt;
    memcpy(&fmt, arg, sizeof fmt);
    std::lock_guard<std::mutex> lk(m_);
    if (fmt.type != bufType()) return -EINVAL;
    if (set) {
        // The format is frozen while buffers exist, because their size was derived from it.
        if (!bufs_.empty()) return -EBUSY;
        // Drivers adjust a request they cannot meet instead of refusing it.
        const bool mp = mplane_;
        uint32_t w = mp ? fmt.fmt.pix_mp.width : fmt.fmt.pix.width;
        uint32_t h = mp ? fmt.fmt.pix_mp.height : fmt.fmt.pix.height;
        fmtWidth_ = std::clamp<uint32_t>(w, 1, kMaxWidth);
        fmtHeight_ = std::clamp<uint32_t>(h, 1, kMaxHeight);
        pixelformat_ = kRG12;
        field_ = mp ? fmt.fmt.pix_mp.field : fmt.fmt.pix.field;
        quantization_ = mp ? fmt.fmt.pix_mp.quantization : fmt.fmt.pix.quantization;
    }
    // The union is cleared first, so only values the node keeps are returned, not whatever else
    // the caller wrote.
    memset(&fmt.fmt, 0, sizeof fmt.fmt);
    if (mplane_) {
        v4l2_pix_format_mplane &pm = fmt.fmt.pix_mp;
        pm.width = fmtWidth_;
        pm.height = fmtHeight_;
        pm.pixelformat = pixelformat_;
        pm.field = field_;
        pm.num_planes = 1;
        // Two bytes per sample, because each 12-bit sample occupies a 16-bit word. This geometry
        // is reported even when streaming packs samples.
        pm.plane_fmt[0].bytesperline = 2 * fmtWidth_;
        pm.plane_fmt[0].sizeimage = sizeimage();
        pm.quantization = static_cast<uint8_t>(quantization_);
    } else {
        v4l2_pix_format &pf = fmt.fmt.pix;
        pf.width = fmtWidth_;
        pf.height = fmtHeight_;
        pf.pixelformat = pixelformat_;
        pf.field = field_;
        pf.bytesperline = 2 * fmtWidth_;
        pf.sizeimage = sizeimage();
        pf.quantization = quantization_;
    }
    memcpy(arg, &fmt, sizeof fmt);
    return 0;
}

// Needs m_ held. Only buffers that were fully mapped ever enter bufs_, so each one has a mapping
// and a memfd to release.
void V4l2LineNode::freeBuffersLocked() {
    for (Buf &b : bufs_) {
        if (b.sim != nullptr) munmap(b.sim, b.mapSize);
        if (b.memfd >= 0) close(b.memfd);
    }
    bufs_.clear();
    queued_.clear();
    done_.clear();
}

// MMAP only. A count of 0 frees the buffers and gives up ownership. A count above grantLimit is
// cut to it, and the count actually granted is written back.
int V4l2LineNode::reqbufs(V4l2File *f, void *arg) {
    v4l2_requestbuffers req;
    memcpy(&req, arg, sizeof req);
    unsigned limit = currentSettings().grantLimit;
    std::lock_guard<std::mutex> lk(m_);
    if (req.type != bufType() || req.memory != V4L2_MEMORY_MMAP) return -EINVAL;
    if (owner_ != nullptr && owner_ != f) return -EBUSY;
    if (streaming_) return -EBUSY;
    freeBuffersLocked();
    owner_ = nullptr;
    unsigned n = std::min(req.count, limit);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds each buffer up to whole pages: with 4096-byte pages, a sizeimage of 10000 gives
    // mapSize 12288.
    const size_t mapSize = (sizeimage() + page - 1) / page * page;
    for (unsigned i = 0; i < n; ++i) {
        Buf b;
        b.mapSize = mapSize;
        // Each buffer gets its own memfd, so EXPBUF can duplicate it and mapTarget() can hand it
        // out for mmap.
        b.memfd = memfd_create("video0-buffer", MFD_CLOEXEC);
        if (b.memfd < 0 || ftruncate(b.memfd, static_cast<off_t>(mapSize)) != 0 ||
            (b.sim = static_cast<uint8_t *>(mmap(nullptr, mapSize, PROT_READ | PROT_WRITE, MAP_SHARED, b.memfd, 0))) ==
                MAP_FAILED) {
            if (b.memfd >= 0) close(b.memfd);
            // On any failure, the buffers this call already made are freed. The node is left with
            // none and no owner.
            freeBuffersLocked();
            return -ENOMEM;
        }
        bufs_.push_back(b);
    }
    if (n > 0) owner_ = f;
    req.count = n;
    memcpy(arg, &req, sizeof req);
    return 0;
}

void V4l2LineNode::fillBuffer(const Buf &b, int index, void *arg) {
    v4l2_buffer buf;
    // Starts from the caller's struct, so its type and its plane-array pointer survive.
    memcpy(&buf, arg, sizeof buf);
    buf.index = static_cast<uint32_t>(index);
    buf.memory = V4L2_MEMORY_MMAP;
    buf.flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | b.flags |
                (b.state == Buf::Queued ? V4L2_BUF_FLAG_QUEUED : 0) | (b.state == Buf::Done ? V4L2_BUF_FLAG_DONE : 0);
    buf.field = field_;
    buf.sequence = b.sequence;
    // A clockUs of 3500000 becomes 3 s and 500000 us.
    buf.timestamp.tv_sec = static_cast<time_t>(b.clockUs / 1000000u);
    buf.timestamp.tv_usec = static_cast<suseconds_t>(b.clockUs % 1000000u);
    // mapTarget() decodes this offset back to the buffer: index 2 with mapSize 12288 gives 24576,
    // and 24576 / 12288 = 2.
    const uint32_t offset = static_cast<uint32_t>(index * b.mapSize);
    if (mplane_) {
        // Writes into the caller's plane array, which checkBuffer required to be non-null with
        // length of at least 1.
        v4l2_plane &pl = buf.m.planes[0];
        pl.bytesused = b.bytesused;
        pl.length = sizeimage();
        pl.m.mem_offset = offset;
        // In multi-planar mode, length counts planes; one plane is used.
        buf.length = 1;
    } else {
        buf.bytesused = b.bytesused;
        buf.length = sizeimage();
        buf.m.offset = offset;
    }
    memcpy(arg, &buf, sizeof buf);
}

// The caller's v4l2_buffer, checked: its index (below count), or -EINVAL.
static int checkBuffer(const void *arg, uint32_t type, size_t count, bool mplane) {
    v4l2_buffer buf;
    memcpy(&buf, arg, sizeof buf);
    if (buf.type != type || buf.index >= count) return -EINVAL;
    if (mplane && (buf.m.planes == nullptr || buf.length < 1)) return -EINVAL;
    return static_cast<int>(buf.index);
}

int V4l2LineNode::querybuf(void *arg) {
    std::lock_guard<std::mutex> lk(m_);
    // Any open file may query, not only the owner.
    int i = checkBuffer(arg, bufType(), bufs_.size(), mplane_);
    if (i < 0) return i;
    fillBuffer(bufs_[i], i, arg);
    return 0;
}

int V4l2LineNode::qbuf(V4l2File *f, void *arg) {
    std::lock_guard<std::mutex> lk(m_);
    if (owner_ != f) return -EBUSY;
    int i = checkBuffer(arg, bufType(), bufs_.size(), mplane_);
    if (i < 0) return i;
    if (static_cast<const v4l2_buffer *>(arg)->memory != V4L2_MEMORY_MMAP) return -EINVAL;
    Buf &b = bufs_[i];
    // A buffer must be dequeued to be queued, so queueing it twice gives EINVAL. Resetting flags
    // clears the error mark of its last line.
    if (b.state != Buf::Dequeued) return -EINVAL;
    b.state = Buf::Queued;
    b.flags = 0;
    queued_.push_back(i);
    fillBuffer(b, i, arg);
    // Wakes a deliver() waiting for a queued buffer.
    cv_.notify_all();
    return 0;
}

int V4l2LineNode::dqbuf(V4l2File *f, void *arg) {
    std::unique_lock<std::mutex> lk(m_);
    if (owner_ != f) return -EBUSY;
    // The index is what DQBUF fills in; only the type and the plane array count.
    v4l2_buffer probe;
    memcpy(&probe, arg, sizeof probe);
    // Index forced to 0 so the check against a count of 1 passes whatever the caller left there.
    probe.index = 0;
    if (checkBuffer(&probe, bufType(), 1, mplane_) < 0) return -EINVAL;
    for (;;) {
        // Rechecked after every wake: a STREAMOFF or a release during the wait turns a blocked
        // DQBUF into EINVAL.
        if (!streaming_ || owner_ != f) return -EINVAL;
        if (!done_.empty()) break;
        if (f->nonBlocking()) return -EAGAIN;
        cv_.wait(lk);
    }
    // Buffers come back in the order deliver() finished them.
    int idx = done_.front();
    done_.pop_front();
    char c;
    if (::read(f->fd(), &c, 1) != 1) {
        // The readiness byte is written with the buffer under this lock, so it is there.
    }
    Buf &b = bufs_[idx];
    // Dequeued lets the program queue the buffer again.
    b.state = Buf::Dequeued;
    fillBuffer(b, idx, arg);
    return 0;
}

int V4l2LineNode::expbuf(void *arg) {
    v4l2_exportbuffer e;
    memcpy(&e, arg, sizeof e);
    std::lock_guard<std::mutex> lk(m_);
    if (e.type != bufType() || e.index >= bufs_.size() || e.plane != 0) return -EINVAL;
    // The new descriptor refers to the same memory, so lines rendered later are visible through
    // it. Close-on-exec is set as the caller asked.
    int fd = fcntl(bufs_[e.index].memfd, (e.flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) return -errno;
    e.fd = fd;
    memcpy(arg, &e, sizeof e);
    return 0;
}

int V4l2LineNode::streamon(V4l2File *f, const int *type) {
    std::lock_guard<std::mutex> lk(m_);
    if (static_cast<uint32_t>(*type) != bufType() || bufs_.empty()) return -EINVAL;
    if (owner_ != f) return -EBUSY;
    // A second STREAMON is a no-op.
    if (streaming_) return 0;
    // The camera interface packs or aligns the 12-bit samples as its attribute files say: the first
    // number of each; the driver's own defaults are packed and low-aligned.
    compact_ = attribute("/sys/devices/platform/rkcif-mipi-lvds2/compact_test", 1) != 0;
    highAlign_ = attribute("/sys/devices/platform/rkcif-mipi-lvds2/is_high_align", 0) != 0;
    streamWr_ = f->makeStreaming();
    // swapPipe() returns -1 when no pipe could be made, and the node then stays not streaming.
    if (streamWr_ < 0) return -EMFILE;
    streaming_ = true;
    // Counts stream runs, so deliver() can tell a line taken in an earlier run from one for the
    // current run.
    ++streamRuns_;
    Jrec(name_, "stream").num("on", 1).num("compact", compact_).num("high_align", highAlign_)
        .num("width", fmtWidth_).num("height", fmtHeight_).commit();
    return 0;
}

void V4l2LineNode::streamOffLocked(std::unique_lock<std::mutex> &lk) {
    if (!streaming_) return;
    // The buffer being rendered is finished first: after STREAMOFF no buffer is written.
    cv_.wait(lk, [this] { return filling_ < 0; });
    streaming_ = false;
    for (Buf &b : bufs_) b.state = Buf::Dequeued;
    queued_.clear();
    done_.clear();
    // owner_ is set whenever streaming, since STREAMON requires the caller to own the buffers. The
    // descriptor goes back to idle before the old writer is closed.
    owner_->makeIdle();
    // Closing the old pipe's writer wakes a poll that is still waiting on it.
    close(streamWr_);
    streamWr_ = -1;
    cv_.notify_all();
    Jrec(name_, "stream").num("on", 0).commit();
}

int V4l2LineNode::streamoff(V4l2File *f, const int *type) {
    std::unique_lock<std::mutex> lk(m_);
    if (static_cast<uint32_t>(*type) != bufType()) return -EINVAL;
    // STREAMOFF when not streaming succeeds. With no owner, any file may call it.
    if (owner_ != nullptr && owner_ != f) return -EBUSY;
    streamOffLocked(lk);
    return 0;
}

int V4l2LineNode::mapTarget(size_t len, off_t off, off_t *targetOff) {
    FailHit hit;
    if (failCheck(name_, "mmap", -1, &hit)) {
        errno = hit.err;
        return -1;
    }
    std::lock_guard<std::mutex> lk(m_);
    // The offset must be an exact multiple of mapSize, as fillBuffer hands out. The mapping is
    // then made on that buffer's memfd at offset 0.
    if (bufs_.empty() || off < 0 || static_cast<size_t>(off) % bufs_[0].mapSize != 0) {
        errno = EINVAL;
        return -1;
    }
    size_t i = static_cast<size_t>(off) / bufs_[0].mapSize;
    if (i >= bufs_.size() || len > bufs_[i].mapSize) {
        errno = EINVAL;
        return -1;
    }
    *targetOff = 0;
    return bufs_[i].memfd;
}

void V4l2LineNode::release(V4l2File *f) {
    std::unique_lock<std::mutex> lk(m_);
    // Only the owner's close stops the stream and frees the buffers. The notify wakes any other
    // waiter so it rechecks ownership.
    if (owner_ == f) {
        streamOffLocked(lk);
        freeBuffersLocked();
        owner_ = nullptr;
    }
    cv_.notify_all();
}

namespace {

// Packs two 12-bit samples into three bytes as MIPI RAW12 does: the high 8 bits of each, then both
// low nibbles.
void pack12(const uint16_t *v, size_t count, uint8_t *out, size_t outLen) {
    size_t o = 0;
    for (size_t i = 0; i < count && o < outLen; i += 2) {
        uint16_t a = v[i] & 0xFFF, b = i + 1 < count ? v[i + 1] & 0xFFF : 0;
        uint8_t bytes[3] = {static_cast<uint8_t>(a >> 4), static_cast<uint8_t>(b >> 4),
                            static_cast<uint8_t>((a & 0xF) | (b & 0xF) << 4)};
        for (int k = 0; k < 3 && o < outLen; ++k) out[o++] = bytes[k];
    }
    if (o < outLen) memset(out + o, 0, outLen - o);
}

}  // namespace

// Waits until `until` for a queued buffer, then renders the line outside the lock into that buffer
// and marks it done. A run other than kAnyRun also ends the wait early when the stream stops or
// restarts. Returns false when the line was dropped.
bool V4l2LineNode::deliver(const LineInfo &info, RealTime until, uint16_t *mean, uint64_t run) {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait_until(lk, until, [&] {
        if (stop_) return true;
        if (run == kAnyRun) return streaming_ && !queued_.empty();
        return !streaming_ || streamRuns_ != run || !queued_.empty();
    });
    // A line in flight when the stream stopped is lost with it, as the driver's DMA is.
    const bool sameRun = run == kAnyRun || run == streamRuns_;
    if (!streaming_ || !sameRun || queued_.empty()) {
        lk.unlock();
        // The note tells apart a stream with no free buffer from a stream that is off or
        // restarted.
        drop(info, streaming_ && sameRun ? "no buffer queued" : "not streaming");
        return false;
    }
    const int idx = queued_.front();
    queued_.pop_front();
    // filling_ makes STREAMOFF wait until this buffer is finished. The format is copied while the
    // lock is still held.
    filling_ = idx;
    uint8_t *dst = bufs_[idx].sim;
    const size_t length = sizeimage();
    const uint32_t fw = fmtWidth_, fh = fmtHeight_;
    const bool compact = compact_, highAlign = highAlign_;
    lk.unlock();

    // The content function writes straight into the buffer when the line fits the format as it is.
    const size_t w = static_cast<size_t>(info.samples), h = static_cast<size_t>(info.bands);
    // A 4096x1 line into a 4096x1 unpacked format is rendered in place. A 2048-sample line goes
    // through scratch and is padded. Packed output is never direct.
    const bool direct = !compact && w == fw && h == fh;
    std::vector<uint16_t> scratch;
    uint16_t *values = reinterpret_cast<uint16_t *>(dst);
    if (!direct) {
        scratch.resize(w * h);
        values = scratch.data();
    }
    (*lineContent())(info, values);
    uint64_t sum = 0;
    // High alignment moves each 12-bit sample to the top of its word: 0xABC becomes 0xABC0. Packed
    // output ignores it.
    const int shift = highAlign ? 4 : 0;
    for (size_t i = 0; i < w * h; ++i) {
        uint16_t v = values[i] & 0xFFF;
        sum += v;
        // The direct path sums first and shifts in place afterwards, so the mean stays on 12-bit
        // values.
        if (direct) values[i] = static_cast<uint16_t>(v << shift);
    }
    uint32_t bytesused = static_cast<uint32_t>(length);
    if (compact) {
        pack12(values, w * h, dst, length);
        // 4096 samples pack to 6144 bytes, capped at the buffer length.
        bytesused = static_cast<uint32_t>(std::min(w * h * 3 / 2, length));
    } else if (!direct) {
        // A line that does not fit the format is copied row by row, cut or padded with zeros.
        auto *out = reinterpret_cast<uint16_t *>(dst);
        memset(dst, 0, length);
        for (size_t r = 0; r < std::min<size_t>(h, fh); ++r)
            for (size_t c = 0; c < std::min<size_t>(w, fw); ++c)
                out[r * fw + c] = static_cast<uint16_t>((values[r * w + c] & 0xFFF) << shift);
    }
    *mean = static_cast<uint16_t>(w * h != 0 ? sum / (w * h) : 0);
    // Journaled before the program can see the line.
    Jrec(name_, "line").num("n", static_cast<long long>(info.n)).num("index", idx).num("samples", info.samples)
        .num("bands", info.bands).num("exposure", info.exposure).num("gain", info.gain)
        .num("clock_us", static_cast<long long>(info.clockUs)).num("mismatch", !direct).commit();

    lk.lock();
    // Cleared under the lock; the notify below wakes a STREAMOFF waiting for it.
    filling_ = -1;
    Buf &b = bufs_[idx];
    b.state = Buf::Done;
    b.bytesused = bytesused;
    // Every non-direct buffer carries the error flag and counts as mismatched, packed output
    // included.
    b.flags = direct ? 0 : V4L2_BUF_FLAG_ERROR;
    b.sequence = static_cast<uint32_t>(info.n);
    b.clockUs = info.clockUs;
    done_.push_back(idx);
    // The readiness byte is written under the same lock as the push, so dqbuf() always finds one
    // to read.
    if (streamWr_ >= 0 && ::write(streamWr_, "", 1) != 1) {
        // A pipe holds far more bytes than there are buffers; nothing to do.
    }
    ++stats_.delivered;
    if (!direct) ++stats_.mismatched;
    cv_.notify_all();
    return true;
}

void V4l2LineNode::drop(const LineInfo &info, const char *why) {
    {
        std::lock_guard<std::mutex> lk(m_);
        ++stats_.dropped;
    }
    Jrec(name_, "line").num("n", static_cast<long long>(info.n)).num("index", -1).str("note", why)
        .num("clock_us", static_cast<long long>(info.clockUs)).commit();
}

// The loop holds the FPGA mutex except while sleeping or handing a line over. It idles in 100 ms
// waits unless the mode is paced, the FPGA runs, is not externally triggered, and has a period.
void V4l2LineNode::produce() {
    pthread_setname_np(pthread_self(), "sim-video0");
    LineFpga &f = *fpga_;
    // When the previous line was handed over or dropped, and its number: a line that finds no
    // buffer may wait for one until a line period after that.
    RealTime lastHandled{};
    uint64_t lastN = UINT64_MAX;
    std::unique_lock<std::mutex> lk(f.mutex());
    while (!stop_) {
        if (currentSettings().mode != LineMode::Paced || !f.runningLocked() || f.externalLocked() ||
            f.periodCountLocked() == 0) {
            f.changed().wait_for(lk, std::chrono::milliseconds(100));
            continue;
        }
        const uint64_t due = f.dueUsLocked(f.nextLineLocked());
        const uint64_t now = zelClockUs();
        if (now < due) {
            if (zelClockStepped()) {
                // On the clock, so that the step that makes the line due wakes this thread at once:
                // the line is then on its way before a test that steps while every thread is at rest
                // takes the next step. The cap lets a stop or a change be seen.
                lk.unlock();
                zelSleepUsAtMost(due - now, 100000);
                lk.lock();
                continue;
            }
            // Short slices: the clock may change speed or be stepped while we wait.
            uint64_t real = std::min<uint64_t>(zelRealUs(due - now), 20000);
            f.changed().wait_for(lk, std::chrono::microseconds(real));
            continue;
        }
        if (now - due > kCatchUpUs) {
            // Lost lines are the lag divided by one line period. For example, a 1.5 s lag with a
            // 500 us period skips 3000 lines. The max() avoids dividing by zero.
            const uint64_t lost = (now - due) / std::max<uint64_t>(f.dueUsLocked(1) - f.dueUsLocked(0), 1);
            f.skipLinesLocked(lost);
            Jrec(name_, "skipped").num("lines", static_cast<long long>(lost)).commit();
            std::lock_guard<std::mutex> sk(m_);
            stats_.dropped += lost;
            continue;
        }
        LineInfo info;
        const bool output = f.takeLineLocked(due, &info);
        // Lines due before the stall end are dropped as stalled. Only this loop checks it; step()
        // and trigger() do not.
        const bool stalled = due < stallUntilUs_.load();
        uint64_t run;
        {
            std::lock_guard<std::mutex> sk(m_);
            // The run is captured with the line, so a stream that stops or restarts before
            // deliver() gets a buffer does not receive it.
            run = streaming_ ? streamRuns_ : 0;
        }
        const uint64_t periodUs = f.dueUsLocked(1) - f.dueUsLocked(0);
        lk.unlock();
        // On the board the capture side has a line period between two lines to requeue a buffer.
        // When this thread runs late it catches up with the lines back to back, so a line that
        // finds no buffer waits until a period after the previous one was handled; without it, a
        // host that delays both threads alike loses the line after every buffer.
        const RealTime realNow = std::chrono::steady_clock::now();
        RealTime until = realNow;
        // Only the next consecutive line gets the grace period. If the last line was handled 10 ms
        // ago with a 500 us period, until is simply now and no wait happens.
        if (lastN + 1 == info.n)
            until = std::max(realNow, lastHandled + std::chrono::microseconds(zelRealUs(periodUs)));
        uint16_t mean = 0;
        bool delivered = false;
        if (output && !stalled)
            delivered = deliver(info, until, &mean, run);
        else
            drop(info, output ? "stalled" : "paused");
        lastHandled = std::chrono::steady_clock::now();
        lastN = info.n;
        lk.lock();
        // The mean goes back to the FPGA under its mutex, and only for delivered lines.
        if (delivered) f.setMeanLocked(mean);
    }
}

// Hands over k lines on demand. Each line waits up to stepTimeoutMs, and at least 1 ms, for a
// buffer. Returns -1 if the FPGA is not running at the first line, otherwise the number of lines
// delivered until it stopped.
int V4l2LineNode::step(int k) {
    LineFpga &f = *fpga_;
    const uint32_t waitMs = std::max<uint32_t>(currentSettings().stepTimeoutMs, 1);
    int delivered = 0;
    for (int i = 0; i < k; ++i) {
        LineInfo info;
        bool output;
        {
            std::lock_guard<std::mutex> lk(f.mutex());
            if (!f.runningLocked()) return i == 0 ? -1 : delivered;
            output = f.takeLineLocked(zelClockUs(), &info);
        }
        uint16_t mean = 0;
        if (!output) {
            drop(info, "paused");
        } else if (deliver(info, std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs), &mean)) {
            ++delivered;
            std::lock_guard<std::mutex> lk(f.mutex());
            f.setMeanLocked(mean);
        }
    }
    return delivered;
}

// Works only while the FPGA is externally triggered. The deadline is now, so a line that finds no
// queued buffer is dropped after one check.
void V4l2LineNode::trigger(int k) {
    LineFpga &f = *fpga_;
    for (int i = 0; i < k; ++i) {
        LineInfo info;
        bool output;
        {
            std::lock_guard<std::mutex> lk(f.mutex());
            if (!f.runningLocked() || !f.externalLocked()) return;
            output = f.takeLineLocked(zelClockUs(), &info);
        }
        uint16_t mean = 0;
        if (!output) {
            drop(info, "paused");
        } else if (deliver(info, std::chrono::steady_clock::now(), &mean)) {
            std::lock_guard<std::mutex> lk(f.mutex());
            f.setMeanLocked(mean);
        }
    }
}

void V4l2LineNode::stall(uint32_t ms) {
    // Sets the end of the stall on the simulated clock; the producer compares each line's due time
    // against it.
    stallUntilUs_ = zelClockUs() + static_cast<uint64_t>(ms) * 1000u;
    Jrec(name_, "stall").num("ms", ms).commit();
}

LineStats V4l2LineNode::stats() {
    std::lock_guard<std::mutex> lk(m_);
    return stats_;
}

V4l2Settings v4l2Settings() {
    board();
    return currentSettings();
}

void setV4l2Settings(const V4l2Settings &s) {
    Board &b = board();
    {
        std::lock_guard<std::mutex> lk(settingsMutex);
        settings = s;
    }
    // Wakes the line FPGA after storing, the same call shutdown() uses to rouse the producer.
    if (b.lineFpga()) b.lineFpga()->wake();
}

void v4l2SettingsInit(const V4l2Settings &s) {
    // Stores the settings without touching the board or waking anything.
    std::lock_guard<std::mutex> lk(settingsMutex);
    settings = s;
}

int stepLines(int k) {
    // Returns -1 when the board has no line node.
    auto n = board().lineNode();
    return n ? n->step(k) : -1;
}

void triggerLines(int k) {
    if (auto n = board().lineNode()) n->trigger(k);
}

void stallLines(uint32_t ms) {
    if (auto n = board().lineNode()) n->stall(ms);
}

LineStats lineStats() {
    auto n = board().lineNode();
    return n ? n->stats() : LineStats{};
}

}  // namespace zeldev
