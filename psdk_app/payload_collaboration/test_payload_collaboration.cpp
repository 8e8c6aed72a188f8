// Payload collaboration: the camera types it knows, and the task that asks the SDK about the payloads
// at the other mount positions of the drone.
#include "payload_collaboration/test_payload_collaboration.h"

#include <atomic>

#include "psdk_common/psdk_logger.h"

namespace {

// Stack size passed to TaskCreate.
constexpr uint32_t kTaskStackSize = 2048;
// The task sleeps this long before each round, so the first query comes a second after start.
constexpr uint32_t kPeriodMs = 1000;

// Known camera types, each with whether to query its optical zoom spec and its hybrid zoom focal
// length; a type missing here is logged as not found.
const T_DjiTestPayloadPara s_payloadPara[] = {
    {DJI_CAMERA_TYPE_Z30, true, true},   {DJI_CAMERA_TYPE_XT2, true, true},
    {DJI_CAMERA_TYPE_XTS, false, false}, {DJI_CAMERA_TYPE_H20, true, true},
    {DJI_CAMERA_TYPE_H20T, true, true},
};

// Toggled by the trigger on another thread while the task reads it.
std::atomic<bool> s_userPayloadCollaborationDataShow{false};
T_DjiTaskHandle s_userPayloadCollaborationThread;

// Linear search; null for a type not in the table.
const T_DjiTestPayloadPara *findPayloadPara(E_DjiCameraType type) {
    for (const T_DjiTestPayloadPara &p : s_payloadPara)
        if (p.cameraType == type) return &p;
    return nullptr;
}

}  // namespace

T_DjiReturnCode DjiTest_PayloadCollaborationStartService() {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    // A null OSAL table counts as a failed task creation.
    if (osal == nullptr ||
        osal->TaskCreate("user_payload_collaboration_task", UserPayloadCollaboration_Task, kTaskStackSize,
                         nullptr, &s_userPayloadCollaborationThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user payload collaboration task create error.");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_PayloadCollaborationDataShowTrigger() {
    bool show = s_userPayloadCollaborationDataShow.load();
    // On failure the weak exchange reloads show and may also fail spuriously, so the loop retries
    // until one flip lands; concurrent toggles each flip once.
    while (!s_userPayloadCollaborationDataShow.compare_exchange_weak(show, !show)) {
    }
    return DJI_RC_SUCCESS;
}

void *UserPayloadCollaboration_Task(void *) {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    for (;;) {
        osal->TaskSleepMs(kPeriodMs);
        T_DjiAircraftInfoBaseInfo info{};
        // Without the aircraft's information the task can't tell its own port, so the whole round
        // is skipped.
        T_DjiReturnCode rc = DjiAircraftInfo_GetBaseInfo(&info);
        if (rc != DJI_RC_SUCCESS) {
            PSDK_LOG_ERROR("get aircraft information error: 0x%08llX.", rc);
            continue;
        }
        // The loop relies on ports 1 to 3 having consecutive enum values; the app's own position
        // is skipped.
        for (int pos = DJI_MOUNT_POSITION_PAYLOAD_PORT_1; pos <= DJI_MOUNT_POSITION_PAYLOAD_PORT_3; ++pos) {
            if (pos == info.mountPosition) continue;
            auto position = static_cast<E_DjiMountPosition>(pos);
            E_DjiCameraType type = DJI_CAMERA_TYPE_UNKNOWN;
            rc = DjiPayloadCamera_GetCameraTypeOfPayload(position, &type);
            // Most ports carry nothing most of the time: an empty one is no error worth a line a second.
            if (rc != DJI_RC_SUCCESS) {
                PSDK_LOG_DEBUG("Get camera type of payload at position %d error: 0x%08llX.", pos, rc);
                continue;
            }
            // An unknown camera type on a port is logged at error level every round it stays
            // there.
            const T_DjiTestPayloadPara *para = findPayloadPara(type);
            if (para == nullptr) {
                PSDK_LOG_ERROR("Not find payload parameters.");
                continue;
            }
            // The show flag gates only the information lines; errors are logged regardless.
            if (s_userPayloadCollaborationDataShow)
                PSDK_LOG_INFO("Payload at position %d: camera type %d.", pos, type);
            if (para->hasOpticalZoomSpec) {
                T_DjiCameraOpticalZoomSpec spec{};
                if (DjiPayloadCamera_GetCameraOpticalZoomSpecOfPayload(position, &spec) != DJI_RC_SUCCESS)
                    PSDK_LOG_ERROR("Get optical zoom specification error.");
                else if (s_userPayloadCollaborationDataShow)
                    PSDK_LOG_INFO("Optical zoom specification: max %d, min %d, step %d.", spec.maxFocalLength,
                                  spec.minFocalLength, spec.focalLengthStep);
            }
            if (para->hasHybridZoomFocalLength) {
                uint16_t focalLength = 0;
                if (DjiPayloadCamera_GetCameraHybridZoomFocalLengthOfPayload(position, &focalLength) !=
                    DJI_RC_SUCCESS)
                    PSDK_LOG_ERROR("Get hybrid zoom focal length error.");
                else if (s_userPayloadCollaborationDataShow)
                    PSDK_LOG_INFO("Hybrid zoom focal length: %d.", focalLength);
            }
        }
    }
    return nullptr;
}
