// Positioning of captures (linked, not started): a capture posts its local time and picture index,
// and the task asks the SDK for the aircraft's precise position about a second earlier and files it
// with the capture.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "mcu_manager/peripheral_cache.h"
#include "psdk_api.h"
#include "thread_apis/msgbox.h"

// One request in RTKThreadMsgBoxHandle.
struct PsdkRtkPositionEvt {
    uint64_t localTimeUs;  // the payload's clock (the SDK's OSAL table)
    uint32_t picIdx;
    uint8_t reserved[20];
};
static_assert(sizeof(PsdkRtkPositionEvt) == 32);

extern threadMsgBoxHandleInfo RTKThreadMsgBoxHandle;
// The newest position, guarded by rtkLock.
extern m_rtk_info rtkBuf;
extern pthread_mutex_t rtkLock;

// Initialises the SDK's positioning with task index 0, opens the request box and creates
// "user_positioning_task". 0, the SDK's code, or 255.
T_DjiReturnCode DjiTest_PositioningStartService();

// Posts a request for the capture of picture index picIdx, stamped now. 0, or -1 when it could not be
// posted (the service is not running).
int setPsdkRtkpositionEvt(uint32_t picIdx);

// Copies the newest position into info and marks it read: 0; -1 when nothing new arrived; -3 when a
// degree value is 0; -2 for NULL. The picture index is not looked at: the newest position is given.
int getPsdkRtkPositioning(m_rtk_info *info, uint32_t picIdx);

// Serves the requests: two events about 1 s before each request (target points 0 and 1), their
// positions, the first split into degrees, minutes and seconds, into rtkBuf and into the capture's
// record of the cube writer's metadata list, when it lists the picture index (marked in use, flag 4).
void *UserPositioning_Task(void *arg);
