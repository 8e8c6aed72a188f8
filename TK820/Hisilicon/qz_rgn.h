// OSD regions on the live and recorded streams, and the crop that zooms the colour view.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "gpu/gpu_types.h"
#include "hi_mpi.h"
#include "thread_apis/msgbox.h"

// One order to the OSD thread: evt 1 hide regions 0-3, 2 show them, 3 label and colour scale of GPU
// algorithm type data, 4 grey-board marker shown (data not 0) or hidden.
struct MsgBoxOSDMsgInfo {
    MsgBoxMsgType msg_type;  // always OSD_EVT
    uint32_t evt;
    uint32_t data;
};
static_assert(sizeof(MsgBoxOSDMsgInfo) == 12);

// The OSD thread's box of orders; the thread creates it, and posts before that are dropped.
extern threadMsgBoxHandleInfo threadOSDMsgBoxHandle;

// One encoder channel a region goes to; a list in attach order.
struct AttachDevs {
    MPP_CHN_S dev;
    AttachDevs *next;
};

// One overlay region: its channel and region attributes, where it goes, and its ARGB1555 pixels.
struct RGNChInfo {
    RGN_CHN_ATTR_S stChnAttr;
    RGN_ATTR_S stRgnAttr;
    PIXEL_FORMAT_E format;
    AttachDevs *AttachDev;
    uint32_t weight;  // width
    uint32_t hight;   // height of one item
    uint32_t item;    // items of hight stacked; always 1
    uint16_t *buf_1555;
    uint32_t opened;  // 1 while attached
};

constexpr int RGN_CH_NUM = 5;
extern RGNChInfo RGNCh[RGN_CH_NUM];
extern int osdOpenStatus;  // 1: the OSD is shown
extern int zoomLast;

// Starts the OSD thread (detached), once for the life of the process: 0 or the creation result.
int startRGNThread();
// The OSD thread: once the GPU is ready it creates the regions and the fonts, then carries out the
// orders. When set-up fails the OSD stays absent, but the thread still reads and drops the orders so
// that nobody posting them (the GPU thread among them) blocks on a full box.
void *RGNThread(void *arg);
// Shows (enable not 0) or hides the OSD regions; the setting holds for later shows at once.
void RGNShow(int enable);
// Crops the colour view by size (0: no crop); the same size again does nothing.
void zoom(int size);

// Fills the region's record, allocates its zeroed pixel buffer and creates it on the platform: 0, or
// -1 after printing the refusal.
int QZ_RGN_createRegion(int handle, int x, int y, uint32_t w, uint32_t h, uint32_t item, AttachDevs *devs);
// Shows the region on each of its channels (detached first, bitmap set, attached), unless the OSD is
// off; a refused step is printed and the other channels are still served.
void upgradeOSD(int handle);
// Detaches the region from its channels when it is attached.
void closeOSD(int handle);
// The region's width x height pixels of a raw colour picture, as ARGB1555 with X's bit 0 as alpha.
void loadRawPicToBitsBuf(int handle, const gpuColor *raw);

struct _TTF_Font;
// The fonts of sizes 23, 20 and 23 the OSD thread opens from OSD_FONT_FILE.
extern _TTF_Font *font;
extern _TTF_Font *font12;
extern _TTF_Font *font15;
constexpr const char *OSD_FONT_FILE = "/opt/zel/app/simhei.ttf";

// Draws UTF-8 text in white into the region's buffer (cleared first), each row clipped to the
// region's width; text taller than the region is refused with a printed line. 0, or -1.
int loadStrToBitsBuf(int handle, const char *text, _TTF_Font *f);
// Asks the OSD thread to show the label and colour scale of GPU algorithm type.
void RgnSync(unsigned type);
// Asks the OSD thread to show (status not 0) or hide the grey-board marker.
void RgnGreySync(unsigned status);
