// Time sync: the newest PPS edge in the camera's clock, the handler pair behind the SDK's callback,
// and the task that shows the aircraft's time.
#include "time_sync/test_time_sync.h"

#include "psdk_common/psdk_logger.h"

// The count starts at 255 and the online flag at 0 until PsdkApp_PpsirqHandler runs.
std::atomic<uint8_t> rtkTimeOutCount{255};
std::atomic<uint8_t> rtkTimeOnline{0};

namespace {

// kTaskStackSize is the stack size passed to TaskCreate; kPeriodMs is the sleep between the task's
// logs.
constexpr uint32_t kTaskStackSize = 2048;
constexpr uint32_t kPeriodMs = 1000;

// 0 until the first PPS edge.
std::atomic<uint32_t> s_ppsNewestTriggerLocalTimeMs{0};
// With static storage the member pointers stay null until DjiTest_TimeSyncRegHandler copies a pair
// in. That is what makes the check in DjiTest_TimeSyncGetNewestPpsTriggerLocalTimeUs work.
T_DjiTestTimeSyncHandler s_timeSyncHandler;
T_DjiTaskHandle s_userTimeSyncThread;

}  // namespace

// The handler pair is stored before the SDK callback is registered, because that callback reads
// s_timeSyncHandler. A failure after DjiTimeSync_Init leaves the time sync initialised.
T_DjiReturnCode DjiTest_TimeSyncStartService() {
    T_DjiReturnCode rc = DjiTimeSync_Init();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("time synchronization module init error.");
        return rc;
    }
    // A local pair is enough, since DjiTest_TimeSyncRegHandler copies it.
    T_DjiTestTimeSyncHandler handler = {PsdkApp_PpsSignalResponseInit,
                                        PsdkApp_GetNewestPpsTriggerLocalTimeUs};
    rc = DjiTest_TimeSyncRegHandler(&handler);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("regsiter time sync handler error");
        return rc;
    }
    rc = DjiTimeSync_RegGetNewestPpsTriggerTimeCallback(DjiTest_TimeSyncGetNewestPpsTriggerLocalTimeUs);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("register GetNewestPpsTriggerLocalTimeUsCallback error.");
        return rc;
    }
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    if (osal->TaskCreate("user_time_sync_task", UserTimeSync_Task, kTaskStackSize, nullptr,
                         &s_userTimeSyncThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user time sync task create error.");
        // The task's own error code is replaced by DJI_RC_UNKNOWN.
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_TimeSyncRegHandler(T_DjiTestTimeSyncHandler *timeSyncHandler) {
    if (timeSyncHandler == nullptr || timeSyncHandler->PpsSignalResponseInit == nullptr) {
        PSDK_LOG_ERROR("reg time sync handler PpsSignalResponseInit error");
        return DJI_RC_INVALID_PARAMETER;
    }
    if (timeSyncHandler->GetNewestPpsTriggerLocalTimeUs == nullptr) {
        PSDK_LOG_ERROR("reg time sync handler GetNewestPpsTriggerLocalTimeUs error");
        return DJI_RC_INVALID_PARAMETER;
    }
    // Copying the struct lets the caller's struct go out of scope.
    s_timeSyncHandler = *timeSyncHandler;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_TimeSyncGetNewestPpsTriggerLocalTimeUs(uint64_t *localTimeUs) {
    if (s_timeSyncHandler.GetNewestPpsTriggerLocalTimeUs == nullptr)
        return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    return s_timeSyncHandler.GetNewestPpsTriggerLocalTimeUs(localTimeUs);
}

void PsdkApp_PpsirqHandler() {
    uint32_t ms = 0;
    // The return code is ignored. If the clock call fails or reads exactly 0, ms stays 0 and the
    // edge looks like no edge at all.
    DjiPlatform_GetOsalHandler()->GetTimeMs(&ms);
    // Atomic stores let the edge handler run on a different thread from the SDK's reader.
    s_ppsNewestTriggerLocalTimeMs = ms;
    rtkTimeOutCount = 255;
    rtkTimeOnline = 1;
}

T_DjiReturnCode PsdkApp_GetNewestPpsTriggerLocalTimeUs(uint64_t *localTimeUs) {
    if (localTimeUs == nullptr) {
        PSDK_LOG_ERROR("Input pointer is null.");
        return DJI_RC_INVALID_PARAMETER;
    }
    // A single atomic load, so a later edge cannot tear the value. The precision is whole
    // milliseconds.
    uint32_t ms = s_ppsNewestTriggerLocalTimeMs;
    if (ms == 0) {
        PSDK_LOG_WARN("PPS have not been triggered.");
        return DJI_RC_BUSY;
    }
    // In 64 bits: the millisecond clock times 1000 leaves 32 bits after 71 minutes.
    *localTimeUs = uint64_t{ms} * 1000u;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode PsdkApp_PpsSignalResponseInit() {
    return DJI_RC_SUCCESS;
}

void *UserTimeSync_Task(void *) {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    for (;;) {
        // The task sleeps first, so the first log comes one second after start.
        osal->TaskSleepMs(kPeriodMs);
        uint64_t now = 0;
        osal->GetTimeUs(&now);
        T_DjiTimeSyncAircraftTime t{};
        T_DjiReturnCode rc = DjiTimeSync_TransferToAircraftTime(now, &t);
        // A failed conversion, for example before the time sync is ready, is logged and retried on
        // the next pass.
        if (rc != DJI_RC_SUCCESS) {
            PSDK_LOG_ERROR("transfer to aircraft time error: 0x%08llX.", rc);
            continue;
        }
        PSDK_LOG_DEBUG("current aircraft time is %04d-%02d-%02d %02d:%02d:%02d %d.", t.year, t.month, t.day,
                       t.hour, t.minute, t.second, t.microsecond);
    }
    // Never reached: the loop has no exit.
    return nullptr;
}
