// V4L2 capture helper: opens and configures a capture device with memory-mapped buffers (single-
// or multi-planar), exports its buffers, starts and stops streaming, and hands out one filled
// buffer at a time with a time-out. Frames are read in place, never copied here.
#pragma once

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>

// One mapped buffer of the device.
struct buffer {
    void *start;      // mapping (NULL when not mapped)
    size_t length;    // mapped length
    int export_fd;    // DMA-buf descriptor, -1 when the export failed
    int sequence;     // driver's frame counter of the last dequeue
    int buf_index;    // driver index
    int bytesused;    // bytes in the last dequeued frame
    uint64_t pts;     // monotonic time in us of the last dequeue
};

// One capture device.
typedef struct {
    const char *dev_name;
    int width;   // requested picture size (line sensor: samples x bands)
    int height;
    int format;  // V4L2 four-character code
    int fd;      // -1 when closed
    enum v4l2_buf_type buf_type;  // chosen from the device's capabilities
    enum v4l2_memory mem_type;
    struct buffer *buffers;
    unsigned int n_buffers;  // buffers to request (3), then the number mapped
    int limit_range;         // 0: full-range quantization, else limited
    int devId;               // capture index for log lines
} v4l2_context_t;

struct MPI_APP_CTX_S;

// A capture context inside the acquisition, with a pointer back to the acquisition's context.
struct V4L2_OUT_CTX_S {
    v4l2_context_t v4l2Cfg;
    struct MPI_APP_CTX_S *rkAppCtx;
};

// Every function prints its failures to standard output and returns 0, or -1 (a NULL context too).

// Opens the device and configures it: capabilities, format, buffers mapped and exported. -1 when
// the device cannot be used; also when the format or the buffer request failed, though the set-up
// then goes on with what the driver left, as the capture still runs on it.
int v4l2_init(v4l2_context_t *ctx);
// Queues every buffer and starts streaming (also after a failed v4l2_init; then it fails too).
int v4l2_start(v4l2_context_t *ctx);
int v4l2_stop(v4l2_context_t *ctx);
// Stops streaming, unmaps and releases the buffers, closes the device (fd -1).
int v4l2_deinit(v4l2_context_t *ctx);
// Waits up to timeout_ms (programs' clock) for a filled buffer and dequeues it: its index in
// *buf_index, its pts and bytesused in ctx->buffers. -1, silently, when none came or the device is
// not streaming. The caller reads the buffer in place and gives it back with v4l2_put_frame.
int v4l2_get_frame(v4l2_context_t *ctx, int *buf_index, int timeout_ms);
// Queues the buffer again. -1 for an index not below n_buffers, and when the queueing failed: the
// buffer is then still the caller's, who may queue it again.
int v4l2_put_frame(v4l2_context_t *ctx, int buf_index);
// CLOCK_MONOTONIC in microseconds.
uint64_t get_current_pts_us(void);
