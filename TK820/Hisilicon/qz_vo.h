// The VPSS feed of the GPU's display pictures and the HDMI output: the feed thread and its pool, and
// the VO device, layer, channel and HDMI transmitter.
#pragma once

#include <cstdint>

#include "Hisilicon/msg_box_types.h"
#include "Hisilicon/qz_sys.h"
#include "hi_mpi.h"
#include "thread_apis/msgbox.h"

// Window layouts of the VO channel set-up; the program shows one window.
typedef enum {
    QZ_VO_MODE_1MUX = 0,
    QZ_VO_MODE_2MUX,
    QZ_VO_MODE_4MUX,
    QZ_VO_MODE_8MUX,
    QZ_VO_MODE_9MUX,
    QZ_VO_MODE_16MUX,
    QZ_VO_MODE_25MUX,
    QZ_VO_MODE_36MUX,
    QZ_VO_MODE_49MUX,
    QZ_VO_MODE_64MUX,
    QZ_VO_MODE_2X4,
    QZ_VO_MODE_BUTT
} QZ_VO_MODE_E;

typedef struct {
    VO_DEV VoDev;
    VO_INTF_TYPE_E enVoIntfType;
    VO_INTF_SYNC_E enIntfSync;
    QZ_PIC_SIZE_E enPicSize;
    HI_U32 u32BgColor;
    PIXEL_FORMAT_E enPixFormat;
    RECT_S stDispRect;
    SIZE_S stImageSize;
    HI_U32 u32DisBufLen;
    DYNAMIC_RANGE_E enDstDynamicRange;
    QZ_VO_MODE_E enVoMode;
    HI_U32 enVoPartMode;
} QZ_VO_CONFIG_S;

// The feed thread's box of GPU display results; the feed thread creates it.
extern threadMsgBoxHandleInfo threadVpssMsgBoxHandle;
// The feed pool (-1 until the feed thread creates it) and the request to create it again.
extern VB_POOL VPassPool;
extern volatile uint8_t reInitVpssPoolFlag;
extern QZ_VO_CONFIG_S stVoConfig;

// Starts the feed thread (detached), once for the life of the process: 0 or the creation result.
int startVpssRecvThread();
// The feed thread: GPU display results into VPSS group 2.
void *QZ_VPSS_sendFrameProc(void *arg);
// Posts a copy of the record, type VI_RAW_TO_VPASS, to the feed thread, which frees its result.
void postViRawToVpss(MsgBoxMsgInfo *msg);
// 1 asks the feed thread to create its pool again before its next frame (a restart dropped it).
void setReInitVpssPoolFlag(uint8_t value);
// HDMI output on (en not 0) with the default 1080p60 set-up, or off: 0.
int voControl(int en);
// Nothing to do for VPSS here: 0.
int vpssControl();

// Output start and stop; a null configuration means the defaults. The platform result.
HI_S32 QZ_VO_start(QZ_VO_CONFIG_S *cfg);
HI_S32 QZ_VO_stop(QZ_VO_CONFIG_S *cfg);
// Size and frame rate of a sync; -1 for a sync without size.
HI_S32 QZ_VO_getWH(VO_INTF_SYNC_E sync, HI_U32 *w, HI_U32 *h, HI_U32 *frameRate);
HI_HDMI_VIDEO_FMT_E QZ_VO_hdmiConvertSync(VO_INTF_SYNC_E sync);
HI_S32 QZ_VO_startChn(VO_LAYER layer, QZ_VO_MODE_E mode);
HI_S32 QZ_VO_stopChn(VO_LAYER layer, QZ_VO_MODE_E mode);
HI_S32 QZ_VO_hdmiStartByDyRg(VO_INTF_SYNC_E sync, DYNAMIC_RANGE_E range);
HI_S32 QZ_VO_hdmiStop();
