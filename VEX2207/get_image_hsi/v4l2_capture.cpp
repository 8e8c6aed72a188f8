// V4L2 capture helper.
#include "v4l2_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dev_seam.h"
#include "util/zel_clock.h"

namespace {

// Retries a call that a signal interrupted, so EINTR never reaches the callers as a failure.
int xioctl(int fd, unsigned long request, void *arg) {
    int r;
    do {
        r = devIoctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

bool multiPlanar(const v4l2_context_t *ctx) { return ctx->buf_type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

// A v4l2_buffer of this context for buffer index, with its one plane for multi-planar devices.
void prepareBuffer(const v4l2_context_t *ctx, unsigned index, v4l2_buffer *buf, v4l2_plane *plane) {
    // Both are zeroed so that no field except type, memory, index and the plane pointer keeps a
    // value from an earlier use.
    memset(buf, 0, sizeof *buf);
    memset(plane, 0, sizeof *plane);
    buf->type = ctx->buf_type;
    buf->memory = ctx->mem_type;
    buf->index = index;
    if (multiPlanar(ctx)) {
        // The driver reads and writes the plane through this pointer, so the plane must live as
        // long as every ioctl on buf; length 1 says there is one plane.
        buf->m.planes = plane;
        buf->length = 1;
    }
}

int init_mmap(v4l2_context_t *ctx) {
    const unsigned f = static_cast<unsigned>(ctx->format);
    printf("req.type: %d, ctx->format: %c%c%c%c\n", ctx->buf_type, f >> 24 & 0xFF, f >> 16 & 0xFF, f >> 8 & 0xFF,
           f & 0xFF);
    v4l2_requestbuffers req{};
    // On entry n_buffers holds the requested count; the driver may change req.count.
    req.count = ctx->n_buffers;
    req.type = ctx->buf_type;
    req.memory = V4L2_MEMORY_MMAP;
    bool requestFailed = false;
    if (xioctl(ctx->fd, VIDIOC_REQBUFS, &req) == -1) {
        int e = errno;
        if (e == EINVAL)
            printf("%s error %d, %s does not support memory mapping\n", ctx->dev_name, e, strerror(e));
        else
            printf("VIDIOC_REQBUFS error %d, %s\n", e, strerror(e));
        // The capture goes on with the count the request was left with.
        requestFailed = true;
    }
    // After a failed REQBUFS, req.count keeps whatever the call left in it, so a nonzero count
    // still leads to the mapping below; only zero stops here.
    if (req.count == 0) {
        printf("Insufficient buffer memory on %s\n", ctx->dev_name);
        return -1;
    }
    // calloc leaves every start NULL, and v4l2_deinit skips entries whose start is NULL.
    ctx->buffers = static_cast<buffer *>(calloc(req.count, sizeof(buffer)));
    if (ctx->buffers == nullptr) {
        printf("%s, Out of memory\n", ctx->dev_name);
        return -1;
    }
    // -1 marks "no exported descriptor", so v4l2_deinit closes only real ones; calloc's 0 would
    // look like a valid descriptor.
    for (unsigned i = 0; i < req.count; ++i) ctx->buffers[i].export_fd = -1;

    // n_buffers counts the buffers mapped, so that start, deinit and put_frame never reach one
    // that is not.
    unsigned n = 0;
    bool failed = false;
    // Stops at the first failed query or mapping; the buffers mapped before it stay in use.
    for (; n < req.count; ++n) {
        v4l2_buffer buf;
        v4l2_plane plane;
        prepareBuffer(ctx, n, &buf, &plane);
        if (xioctl(ctx->fd, VIDIOC_QUERYBUF, &buf) == -1) {
            printf("VIDIOC_QUERYBUF error %d, %s\n", errno, strerror(errno));
            failed = true;
            break;
        }
        size_t length;
        off_t offset;
        if (multiPlanar(ctx)) {
            printf("capture mplane i: %d, buf.m.planes[0].length: %d, buf.m.planes[0].m.mem_offset: %d, buf.memory: 0x%x\n",
                   n, plane.length, plane.m.mem_offset, buf.memory);
            length = plane.length;
            offset = plane.m.mem_offset;
        } else {
            printf("capture i: %d, buf.length: %d, buf.m.mem_offset: %d\n", n, buf.length, buf.m.offset);
            length = buf.length;
            offset = buf.m.offset;
        }
        buffer &b = ctx->buffers[n];
        b.length = length;
        // A shared read-write mapping at the offset QUERYBUF reported, so frames are read in place
        // from the driver's memory.
        void *start = devMmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, ctx->fd, offset);
        if (start == MAP_FAILED) {
            printf("mmap error %d, %s\n", errno, strerror(errno));
            failed = true;
            break;
        }
        b.start = start;
        b.buf_index = static_cast<int>(buf.index);

        v4l2_exportbuffer exp{};
        exp.type = ctx->buf_type;
        exp.index = n;
        exp.plane = 0;
        // O_CLOEXEC keeps the DMA-buf descriptor out of any program this process executes.
        exp.flags = O_CLOEXEC;
        if (xioctl(ctx->fd, VIDIOC_EXPBUF, &exp) == -1) {
            // Capture reads the mapping; only a consumer of the DMA-buf would miss it.
            printf("get dma buf failed %d, %s\n", errno, strerror(errno));
        } else {
            printf("%s: get dma buf(%d)-fd: %d\n", ctx->dev_name, n, exp.fd);
            b.export_fd = exp.fd;
        }
    }
    // For example, with 3 requested and the mmap of index 2 failing, n_buffers becomes 2 and -1 is
    // returned, yet buffers 0 and 1 stay mapped for start, put_frame and deinit.
    ctx->n_buffers = n;
    return failed || requestFailed ? -1 : 0;
}

int init_device(v4l2_context_t *ctx) {
    v4l2_capability cap{};
    if (xioctl(ctx->fd, VIDIOC_QUERYCAP, &cap) == -1) {
        if (errno == EINVAL)
            printf("%s is no V4L2 device\n", ctx->dev_name);
        else
            printf("VIDIOC_QUERYCAP error %d, %s\n", errno, strerror(errno));
        return -1;
    }
    printf("init_device, driver: %s, card: %s, capabilities: 0x%x\n", cap.driver, cap.card, cap.capabilities);
    if (!(cap.capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) {
        printf("%s is not a video capture device, capabilities: %x\n", ctx->dev_name, cap.capabilities);
        return -1;
    }
    if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
        printf("%s does not support streaming i/o\n", ctx->dev_name);
        return -1;
    }
    // A device that reports both capture capabilities is driven single-planar.
    ctx->buf_type = (cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                                 : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

    v4l2_format fmt{};
    fmt.type = ctx->buf_type;
    const uint32_t quantization = ctx->limit_range ? V4L2_QUANTIZATION_LIM_RANGE : V4L2_QUANTIZATION_FULL_RANGE;
    if (multiPlanar(ctx)) {
        fmt.fmt.pix_mp.width = static_cast<uint32_t>(ctx->width);
        fmt.fmt.pix_mp.height = static_cast<uint32_t>(ctx->height);
        fmt.fmt.pix_mp.pixelformat = static_cast<uint32_t>(ctx->format);
        fmt.fmt.pix_mp.field = V4L2_FIELD_INTERLACED;
        fmt.fmt.pix_mp.quantization = static_cast<uint8_t>(quantization);
    } else {
        fmt.fmt.pix.width = static_cast<uint32_t>(ctx->width);
        fmt.fmt.pix.height = static_cast<uint32_t>(ctx->height);
        fmt.fmt.pix.pixelformat = static_cast<uint32_t>(ctx->format);
        fmt.fmt.pix.field = V4L2_FIELD_INTERLACED;
        fmt.fmt.pix.quantization = quantization;
    }
    printf("VIDIOC_S_FMT, fmt.fmt.pix.width: %d, fmt.fmt.pix.height: %d\n", ctx->width, ctx->height);
    bool formatFailed = false;
    if (xioctl(ctx->fd, VIDIOC_S_FMT, &fmt) == -1) {
        printf("VIDIOC_S_FMT error %d, %s\n", errno, strerror(errno));
        formatFailed = true;
    } else {
        // The format is read back only for the log; ctx->width and ctx->height keep the requested
        // values.
        int ret = xioctl(ctx->fd, VIDIOC_G_FMT, &fmt);
        printf("after VIDIOC_S_FMT get fmt ret: %d\n", ret);
        if (ret == 0) {
            // The single- and multi-planar forms begin with width, height and pixel format alike.
            const uint32_t pf = fmt.fmt.pix.pixelformat;
            printf("width:%d\nheight:%d\npixelformat:%c%c%c%c\n", fmt.fmt.pix.width, fmt.fmt.pix.height, pf & 0xFF,
                   pf >> 8 & 0xFF, pf >> 16 & 0xFF, pf >> 24 & 0xFF);
        }
    }
    // The buffers are mapped even after a failed S_FMT, so capture can run at the driver's current
    // format; the result still reports -1 for it.
    int rc = init_mmap(ctx);
    return rc == 0 && !formatFailed ? 0 : -1;
}

}  // namespace

int v4l2_init(v4l2_context_t *ctx) {
    if (ctx == nullptr || ctx->dev_name == nullptr) return -1;
    printf(" v4l2_init start ");
    printf("-------- open output dev_name:%s -------------\n", ctx->dev_name);
    ctx->fd = devOpen(ctx->dev_name, O_RDWR);
    // errno is saved at once because the printf calls that follow may change it.
    int e = errno;
    printf("ctx->fd is %d\n", ctx->fd);
    if (ctx->fd == -1) {
        printf("Cannot open '%s': %d, %s\n", ctx->dev_name, e, strerror(e));
        return -1;
    }
    printf(" '%s' open success \n", ctx->dev_name);
    // If the device set-up fails, the descriptor stays open in ctx->fd until v4l2_deinit closes
    // it.
    return init_device(ctx);
}

int v4l2_start(v4l2_context_t *ctx) {
    if (ctx == nullptr) return -1;
    int rc = 0;
    // Only the mapped buffers are queued. A failed queueing does not stop the others or the
    // stream-on; it only makes the result -1.
    for (unsigned i = 0; i < ctx->n_buffers; ++i) {
        v4l2_buffer buf;
        v4l2_plane plane;
        prepareBuffer(ctx, i, &buf, &plane);
        if (xioctl(ctx->fd, VIDIOC_QBUF, &buf) == -1) {
            printf("VIDIOC_QBUF error %d, %s\n", errno, strerror(errno));
            rc = -1;
        }
    }
    int type = ctx->buf_type;
    // STREAMON takes the buffer type by pointer, as an int.
    if (xioctl(ctx->fd, VIDIOC_STREAMON, &type) == -1) {
        printf("VIDIOC_STREAMON error %d, %s\n", errno, strerror(errno));
        rc = -1;
    }
    return rc;
}

int v4l2_stop(v4l2_context_t *ctx) {
    if (ctx == nullptr) return -1;
    int type = ctx->buf_type;
    if (xioctl(ctx->fd, VIDIOC_STREAMOFF, &type) == -1) {
        printf("VIDIOC_STREAMOFF error %d, %s\n", errno, strerror(errno));
        return -1;
    }
    return 0;
}

int v4l2_deinit(v4l2_context_t *ctx) {
    if (ctx == nullptr) return -1;
    // A failed stream-off, as on a device that never started, makes the result -1, but the release
    // still goes on.
    int rc = v4l2_stop(ctx);
    if (ctx->buffers != nullptr) {
        for (unsigned i = 0; i < ctx->n_buffers; ++i) {
            buffer &b = ctx->buffers[i];
            // Entries whose mapping failed have a NULL start and are not unmapped.
            if (b.start != nullptr && devMunmap(b.start, b.length) == -1) {
                printf("munmap error %d, %s\n", errno, strerror(errno));
                rc = -1;
            }
            if (b.export_fd >= 0) close(b.export_fd);
        }
        free(ctx->buffers);
        ctx->buffers = nullptr;
    }
    ctx->n_buffers = 0;
    if (ctx->fd >= 0 && devClose(ctx->fd) == -1) {
        printf("close device error %d, %s\n", errno, strerror(errno));
        rc = -1;
    }
    ctx->fd = -1;
    return rc;
}

int v4l2_get_frame(v4l2_context_t *ctx, int *buf_index, int timeout_ms) {
    if (ctx == nullptr || buf_index == nullptr) return -1;
    pollfd p{ctx->fd, POLLIN, 0};
    // A zero or negative timeout goes to poll unchanged (0 does not wait, a negative value waits
    // without limit). A positive one is converted by zelRealUs in microseconds and rounded up to
    // whole ms, so a result of 1500 us waits 2 ms.
    int waitMs = timeout_ms <= 0 ? timeout_ms
                                 : static_cast<int>((zelRealUs(static_cast<uint64_t>(timeout_ms) * 1000u) + 999) / 1000);
    // A time-out, a poll error, or an event other than POLLIN such as POLLERR all give -1 without
    // a message.
    if (poll(&p, 1, waitMs) <= 0 || !(p.revents & POLLIN)) return -1;

    v4l2_buffer buf;
    v4l2_plane plane;
    // Index 0 is only a placeholder; DQBUF fills in the index of the buffer it hands back.
    prepareBuffer(ctx, 0, &buf, &plane);
    if (xioctl(ctx->fd, VIDIOC_DQBUF, &buf) == -1) {
        printf("VIDIOC_DQBUF error %d, %s\n", errno, strerror(errno));
        return -1;
    }
    // A buffer this context never mapped cannot be read.
    if (buf.index >= ctx->n_buffers || ctx->buffers == nullptr) return -1;
    buffer &b = ctx->buffers[buf.index];
    // pts is taken at dequeue on CLOCK_MONOTONIC, not from the driver's own timestamp.
    b.pts = get_current_pts_us();
    // Multi-planar drivers report the fill in the plane, others in buf itself.
    b.bytesused = static_cast<int>(multiPlanar(ctx) ? plane.bytesused : buf.bytesused);
    b.sequence = static_cast<int>(buf.sequence);
    *buf_index = static_cast<int>(buf.index);
    return 0;
}

int v4l2_put_frame(v4l2_context_t *ctx, int buf_index) {
    // The bound is n_buffers, so an index that was never mapped never reaches QBUF.
    if (ctx == nullptr || buf_index < 0 || static_cast<unsigned>(buf_index) >= ctx->n_buffers) return -1;
    v4l2_buffer buf;
    v4l2_plane plane;
    prepareBuffer(ctx, static_cast<unsigned>(buf_index), &buf, &plane);
    if (xioctl(ctx->fd, VIDIOC_QBUF, &buf) == -1) {
        // Reported, so that the caller queues it again instead of losing it to the queue for good.
        printf("VIDIOC_QBUF error %d, %s\n", errno, strerror(errno));
        return -1;
    }
    return 0;
}

uint64_t get_current_pts_us(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 500000 ns give 2000500 us.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
