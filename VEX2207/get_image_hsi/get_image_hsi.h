// Line acquisition of the hyperspectral camera: FPGA bring-up for the configured binning and line
// rate, the capture thread that turns every V4L2 line frame into a pipeline record, the dispatch
// thread that hands each frame to the cube writer or the web preview, and the reconfiguration
// thread that applies new binning and line-rate settings from the pilot-app widgets.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "get_image_hsi/msg_box_types.h"
#include "rockchip/mpi_app_ctx.h"
#include "thread_apis/msgbox.h"

// Sensor types of the capture table. The line sensor is IMX253_4LANE_HS; the table's second entry
// (OV13855_4LANE) is never opened.
enum sensor_type : uint32_t {
    IMX253_2LANE_MS = 1,
    IMX253_4LANE_MS = 2,
    IMX253_2LANE_POL = 3,
    IMX253_4LANE_POL = 4,
    IMX253_4LANE_HS = 5,
    OV13855_4LANE = 6,
    SWIR_4LANE = 7,
    LWIR_4LANE = 8,
};

// Reconfiguration request of the widgets, posted whole to the reconfiguration box.
struct FpgaCfg {
    uint8_t binningType;  // 0 to 7
    uint8_t frameRate;    // lines per second
    uint16_t flyHeight;   // m
    uint16_t minHeight;   // m
    float flySpeed;       // m/s
};
static_assert(sizeof(FpgaCfg) == 12);

// Frame box (capture thread to dispatch thread; the capture thread creates it) and reconfiguration
// box (created by the reconfiguration thread).
extern threadMsgBoxHandleInfo threadVIMsgBoxHandle;
extern threadMsgBoxHandleInfo fpgaMsgthreadMsgBoxHandle;
// Posted by every trigger pulse; nobody waits for it.
extern sem_t triggerSignal;
// First sensor row of the spectral window, from the type-0 band file.
extern int startLine;
// The acquisition's context, allocated by startGetImageThread: the line sensor's V4L2 capture.
extern MPI_APP_CTX_S *hsiViCtx;

// Maximum exposure count of a line rate: the frame period (1000000 / frameRate us, 0 for rate 0)
// in the FPGA's 7.6 us units, truncated; periods beyond the 16-bit register give 65535.
uint16_t maxExposureCount(int frameRate);

// Start-up of the acquisition: band lists, FPGA bring-up and capture for the configured binning
// type and line rate, then the capture and reconfiguration threads, both detached. The capture
// thread's handle (0 when it could not be created).
pthread_t startGetImageThread();
// Starts the dispatch thread (joinable, never joined); the pthread_create result.
int startViDataDispatchThread();

// Posts the record to the reconfiguration box. The post's result: 12, or -1 for NULL or when the
// box does not exist.
int postMsgToSetFpgaCfg(FpgaCfg *cfg);
// Posts a record to the frame box; the post's result (616, or -1).
int postMsgToDispatch(MsgBoxImageMsgInfo *msg);

// FPGA bring-up on I2C id 0: camera-interface attributes, reset, line period, window (a height
// below 1040 is raised to 1040; ROI1 at roi1Pos, halved when binning_y > 0), mirrors, binning,
// trigger and test patterns, MIPI, standby pulse. Register failures are logged by the register
// layer and do not stop the sequence. Always 0.
int initfpgaCfg(int max_exptime, int width, int height, int roiPos, int roi1Pos, int binning_x, int binning_y,
                int tiggerMode, uint8_t testPicMode, uint8_t testPicMode_mipi, int isEnable);
// Writes "0 0 0 0" to compact_test and "1 1 1 1" to is_high_align of camera interface id (0-5):
// 16-bit containers, high-aligned. 0; -1 at the first open or write that fails, or for another id.
int setImageMemoryHighAlign(uint8_t id);

// Opens and starts capNum captures (at most 2) of the capture table at width x height, sizing each
// frame copy with a media buffer. The capture thread is held off meanwhile. 0; -1 when the media
// buffer cannot be had (that capture stays closed). A capture that fails to open is logged and
// the capture thread's polls on it fail.
int initV4l2(MPI_APP_CTX_S *ctx, int capNum, int width, int height);
// Stops and closes every capture, holding the capture thread off until its pass has ended, so that
// no frame is read from a buffer being unmapped. 0; -1 for NULL.
int stopV4l2(MPI_APP_CTX_S *ctx);

// Consumer bits of the next frame: DISPATCH_STREAM_SAVE while capture is on (with the timer-trigger
// pause set, only for a pending preview capture), or for a pending preview capture once the cube
// writer is idle; DISPATCH_STREAM_PREVIEW for the web preview of line frames. Takes the pending
// preview capture it serves.
uint32_t getMsgStreamProfile_hsi();
// Routes one frame record by its streamProfile: to the web preview (a copy of the line), to the
// cube writer, or back to the pools when nobody takes it. The save index advances only for frames
// given to a raw consumer. 0; -1 for NULL.
int processViRawMsg(MsgBoxImageMsgInfo *msg);

// CLOCK_MONOTONIC in microseconds.
uint64_t get_current_us();

// One trigger pulse on "/dev/qx_gpio"; sets the trigger flag and posts triggerSignal. 0; -1 while
// the trigger pause is set or when the device cannot be opened.
int sensorTrigger();

// Writes len bytes of data to a new file at path: the count written, or -1 when it cannot be opened.
int WriteToFile(void *data, const char *path, int len);
