// Time sync with the aircraft (linked, not started): the local time of the newest PPS edge, which the
// SDK asks for to tie the camera's clock to the aircraft's, and a task that logs the aircraft's time.
#pragma once

#include <atomic>
#include <cstdint>

#include "psdk_api.h"

typedef struct {
    T_DjiReturnCode (*PpsSignalResponseInit)(void);
    T_DjiReturnCode (*GetNewestPpsTriggerLocalTimeUs)(uint64_t *localTimeUs);
} T_DjiTestTimeSyncHandler;

// Set to 255 and 1 by every PPS edge.
extern std::atomic<uint8_t> rtkTimeOutCount;
extern std::atomic<uint8_t> rtkTimeOnline;

// Initialises the SDK's time sync, registers the PPS handlers of this camera and the newest-PPS
// callback, and creates "user_time_sync_task". 0, the failing step's code, or 255.
T_DjiReturnCode DjiTest_TimeSyncStartService();

// Keeps a copy of the handler pair. 227 when a member is NULL.
T_DjiReturnCode DjiTest_TimeSyncRegHandler(T_DjiTestTimeSyncHandler *timeSyncHandler);

// The SDK's newest-PPS callback: asks the registered handler. 228 before a handler is registered.
T_DjiReturnCode DjiTest_TimeSyncGetNewestPpsTriggerLocalTimeUs(uint64_t *localTimeUs);

// A PPS edge: keeps the local time in ms (the SDK's OSAL clock).
void PsdkApp_PpsirqHandler();

// The newest PPS edge in local µs: 0; 227 for NULL; 258 before the first edge.
T_DjiReturnCode PsdkApp_GetNewestPpsTriggerLocalTimeUs(uint64_t *localTimeUs);

// The PPS line needs nothing set up: its edges come to PsdkApp_PpsirqHandler. 0.
T_DjiReturnCode PsdkApp_PpsSignalResponseInit();

// Once a second, the aircraft's time for the local time now, logged.
void *UserTimeSync_Task(void *arg);
