// FPV camera: the media road VI -> VPSS (1920 x 1080) -> two encoders, and the encoder loop that sends
// the H.264 to the drone's live view and hands JPEG pictures to the snapshot writer and the web
// preview when they want one.
#pragma once

#include <cstdint>

#include "rockchip/mpi_app_ctx.h"

// Encoder channels of the program: channel 0 H.264, channel 1 JPEG.
enum VENC_CHN_NAME : int {
    VENC_H264_SPEC_CHN = 0,
    VENC_WEB_PREVIEW_CHN = 1,
    VENC_JPG_SPEC_CHN = 2,
    VENC_CH_MAX = 3,
};

// The drone's live view. The payload layer registers its video sender at start-up; until then the
// H.264 goes nowhere.
struct FpvVideoHooks {
    // One access unit, straight from the encoder's buffer: read len bytes, never write into it.
    void (*sendVideoFrame)(const uint8_t *frame, uint32_t len);
};

// Installs hooks that live for the rest of the run; NULL withdraws them.
void setFpvVideoHooks(const FpvVideoHooks *hooks);
const FpvVideoHooks *getFpvVideoHooks();

// The longest the loop waits for one channel's picture, so that a channel that stalls holds up the
// other one for no longer than this.
constexpr int32_t FPV_STREAM_WAIT_MS = 10;

// Shuts the media system down and initialises it, fills a new context and starts
// test_vi_bind_venc_loop with it (joinable, never joined). 0.
int initHiVENC();

// The context the set-up starts from (the values of initHiVENC).
void initFpvAppCtx(MPI_APP_CTX_S *ctx);

// The encoder loop thread: set-up 3 s after its start, then for ever channel 0 and channel 1 in
// turn. A failing VI set-up tears the road down and ends the thread. The context (malloc'ed) is the
// thread's: it is freed when the thread ends.
void *test_vi_bind_venc_loop(void *arg);

// Consumer bits a JPEG picture taken now goes to: 8 the web preview, 32 the snapshot writer.
uint32_t getFpvJpegConsumers();
