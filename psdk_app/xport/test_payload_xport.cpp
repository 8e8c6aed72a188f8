// XPort sweep control: start-up of the gimbal adapter, its attitude into the metadata cache, and the
// control task that runs the numbered commands one at a time.
#include "xport/test_payload_xport.h"

#include <algorithm>
#include <cstdio>

#include "camera_emu/test_payload_cam_emu_base.h"
#include "mcu_manager/peripheral_cache.h"
#include "psdk_common/capture_controls.h"
#include "psdk_common/psdk_logger.h"
#include "thread_apis/msg_records.h"

threadMsgBoxHandleInfo threadXportMsgSwitchBoxHandle;
std::atomic<bool> isMoving{false};
std::atomic<uint16_t> actionTime{1000};
std::atomic<int32_t> pitchAngle{-900};
std::atomic<int32_t> srcPitchAngle{0};
std::atomic<int32_t> destPitchAngle{0};

namespace {

constexpr uint32_t kReadLimitsEvery = 10;  // passes of 100 ms
constexpr uint32_t kCaptureStepMs = 100;

T_DjiTaskHandle s_userXPortThread;
T_DjiTaskHandle s_userControlXPortThread;
T_DjiMutexHandle s_userXPortMutex;

struct LimitStep {
    E_DjiXPortLimitAngleCategory category;
    T_DjiXPortLimitAngle limit;
    const char *name;  // as the log lines call it
};

// The limits set at start-up, in this order; the yaw limit only on a payload port.
const LimitStep kLimits[] = {
    {DJI_XPORT_LIMIT_ANGLE_CATEGORY_ROLL_JOINT_ANGLE, {200, -200}, "roll joint angle"},
    {DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_JOINT_ANGLE, {300, -1250}, "pitch joint angle"},
    {DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_EULER_ANGLE, {300, -900}, "pitch euler angle"},
    {DJI_XPORT_LIMIT_ANGLE_CATEGORY_PITCH_EULER_ANGLE_EXTENSION, {300, -1200}, "pitch extension euler angle"},
    {DJI_XPORT_LIMIT_ANGLE_CATEGORY_YAW_JOINT_ANGLE, {1500, -1500}, "yaw joint angle"},
};

void sleepMs(uint32_t ms) {
    DjiPlatform_GetOsalHandler()->TaskSleepMs(ms);
}

// An absolute pitch move over time x 10 ms; only the pitch is commanded. A refusal is logged and the
// command goes on: the gimbal is not asked again.
T_DjiReturnCode rotateXPort(int32_t pitch, uint16_t time) {
    T_DjiGimbalRotationProperty property = {};
    property.rotationValueInvalidFlag.pitch = false;
    property.rotationValueInvalidFlag.roll = true;
    property.rotationValueInvalidFlag.yaw = true;
    property.jointAngleValid = false;
    property.actionTime = time;
    T_DjiAttitude3d value = {pitch, 0, 0};
    T_DjiReturnCode rc = DjiXPort_RotateSync(DJI_GIMBAL_ROTATION_MODE_ABSOLUTE_ANGLE, property, value);
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("rotate XPort error: %lld.", rc);
    return rc;
}

T_DjiReturnCode releaseXPort() {
    T_DjiReturnCode rc = DjiXPort_ReleaseControlPermissionSync();
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("Release XPort error: %lld.", rc);
    return rc;
}

// A pitch to hold: the move, a pause for it, and control back to the pilot. The release's result.
T_DjiReturnCode holdAndRelease(int32_t pitch, uint32_t pauseMs) {
    isMoving = true;
    rotateXPort(pitch, 10);
    sleepMs(pauseMs);
    T_DjiReturnCode rc = releaseXPort();
    isMoving = false;
    return rc;
}

// The next line for the cube writer, and an FPV snapshot.
void requestLineAndSnapshot() {
    setSaveFpvJpegFlag();  // takes the shot before its line can move the index on
    setPreviewCaptureFlag(1);
}

// The capture leg's wait: a second more than the move takes.
uint32_t legWaitSeconds() {
    return actionTime.load() / 100u + 1u;
}

uint32_t nowMs() {
    uint32_t ms = 0;
    DjiPlatform_GetOsalHandler()->GetTimeMs(&ms);
    return ms;
}

// Sleeps out the leg's wait counted from capture on (onMs): the time the XPort takes to accept the
// move comes out of the wait, so a slow answer does not lengthen the cube.
void sleepRestOfLeg(uint32_t onMs, uint32_t seconds) {
    const uint32_t spent = nowMs() - onMs;
    if (spent < seconds * 1000u) sleepMs(seconds * 1000u - spent);
}

}  // namespace

void captureOn() {
    setHsiCaptureSaveFlag(1);
    sleepMs(kCaptureStepMs);
    startSaveImage(1);
}

void captureOff() {
    startSaveImage(0);
    sleepMs(kCaptureStepMs);
    setHsiCaptureSaveFlag(0);
}

bool getXportMoveStatus() {
    return isMoving.load();
}

void setActionTime(uint32_t seconds) {
    // Cut to 16 bits, 700 s would wrap to a 44.64 s move; held to the longest leg, the sweep still
    // covers its angles, only faster.
    actionTime.store(static_cast<uint16_t>(std::min(seconds, XPORT_MAX_ACTION_SECONDS) * 100u));
}

void setPitchAngle(int degrees) {
    pitchAngle.store(degrees * -10);
}

void setSrcPitchAngle(int degrees) {
    srcPitchAngle.store(degrees * -10);
}

void setDestPitchAngle(int degrees) {
    destPitchAngle.store(degrees * -10);
}

void ControlXPort(uint32_t evt) {
    MsgBoxCmdMsgInfo msg = {};
    msg.msg_type = PSDK_XPORT_EVT;
    msg.msgCmd = evt;
    postMsgBox(&threadXportMsgSwitchBoxHandle, &msg, sizeof msg);
}

T_DjiReturnCode ReceiveXPortAttitudeInformation(T_DjiGimbalAttitudeInformation attitudeInformation) {
    const T_DjiAttitude3d &a = attitudeInformation.attitude;
    float yaw = static_cast<float>(a.yaw) / 10.0f;
    TiffScope lock;
    m_imu_info &imu = peripheralCache.tiff_comcu.mcu_imu;
    imu.imu_pitch = static_cast<float>(a.pitch) / 10.0f + 90.0f;
    imu.imu_roll = static_cast<float>(a.roll) / 10.0f;
    imu.imu_yaw = yaw < 0 ? yaw + 360.0f : yaw;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode ControlXPortLocation(uint32_t location) {
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    switch (location) {
        case 0:
            printf("推扫:正常模式\n");
            isMoving = true;
            rc = rotateXPort(0, 10);
            isMoving = false;
            break;
        case 1:
            printf("推扫:前向模式\n");
            rc = holdAndRelease(0, 500);
            break;
        case 2:
            printf("推扫:垂直模式\n");
            holdAndRelease(-900, 2000);
            break;
        case 3:
            printf("推扫:自由模式\n");
            holdAndRelease(pitchAngle.load(), 2000);
            break;
        case 4:
            // One line as a cube of its own.
            isManulTakePhoto = true;
            isSaveFlag = true;
            requestLineAndSnapshot();
            closeTakePhotoStatus();
            isMoving = false;
            break;
        case 5:
            // One line into a cube that is already open.
            printf("推扫:前向摆扫\n");
            isMoving = true;
            isManulTakePhoto = true;
            requestLineAndSnapshot();
            closeTakePhotoStatus();
            isMoving = false;
            break;
        case 6: {
            printf("推扫:垂直摆扫\n");
            isMoving = true;
            rotateXPort(-1100, 300);
            sleepMs(5000);
            captureOn();
            const uint32_t on = nowMs();
            rotateXPort(-700, actionTime.load());
            sleepRestOfLeg(on, legWaitSeconds());
            captureOff();
            rotateXPort(0, 300);
            sleepMs(3000);
            closeTakePhotoStatus();
            isMoving = false;
            isAutoGrayFlag = 0;
            break;
        }
        case 7: {
            printf("推扫:自由摆扫\n");
            isMoving = true;
            int32_t src = srcPitchAngle.load();
            printf("xportAtitude.pitch:%d\n", src);
            rotateXPort(src, 200);
            sleepMs(5000);
            captureOn();
            const uint32_t on = nowMs();
            int32_t dest = destPitchAngle.load();
            printf("destPitchAngle:%d\n", dest);
            rotateXPort(dest, actionTime.load());
            uint32_t wait = legWaitSeconds();
            printf("actionTime:%u\n", wait);
            sleepRestOfLeg(on, wait);
            captureOff();
            printf("xportAtitude.pitch2:%d\n", 0);
            rotateXPort(0, 200);
            sleepMs(2000);
            closeTakePhotoStatus();
            isMoving = false;
            xportMode = 0;
            break;
        }
        default:
            break;
    }
    return rc;
}

void *UserXPort_Task(void *) {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    for (uint32_t step = 0;; ++step) {
        osal->TaskSleepMs(100);
        bool passDone = true;
        if (step % kReadLimitsEvery == 0) {
            for (const LimitStep &l : kLimits) {
                T_DjiXPortLimitAngle limit = {};
                T_DjiReturnCode rc = DjiXPort_GetLimitAngleSync(l.category, &limit);
                if (rc != DJI_RC_SUCCESS) {
                    PSDK_LOG_ERROR("get %s limit angle from XPort error: 0x%08llX.", l.name, rc);
                    passDone = false;
                    break;
                }
                PSDK_LOG_DEBUG("%s limit angle of XPort: upper limit %d, lower limit %d.", l.name,
                               limit.upperLimit, limit.lowerLimit);
            }
        }
        if (!passDone || !DjiTest_CameraIsInited()) continue;
        T_DjiReturnCode rc = DjiXPort_SetSpeedConversionFactor(1.0f);
        if (rc != DJI_RC_SUCCESS)
            PSDK_LOG_ERROR("set speed conversion factor error: %d.", static_cast<int>(rc));
    }
    return nullptr;
}

void *UserControlXPort_Task(void *) {
    for (;;) {
        MsgBoxCmdMsgInfo msg = {};
        if (fetchMsgBox(&threadXportMsgSwitchBoxHandle, &msg, sizeof msg, nullptr) != sizeof msg) continue;
        // Commands run one at a time; one that is read while a move runs is dropped.
        if (isMoving) continue;
        ControlXPortLocation(msg.msgCmd);
    }
    return nullptr;
}

T_DjiReturnCode DjiTest_XPortStartService() {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    T_DjiReturnCode rc = DjiXPort_Init();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("XPort init error: 0x%08llX.", rc);
        return rc;
    }
    // A start-up that runs again keeps its mutex.
    rc = s_userXPortMutex != nullptr ? DJI_RC_SUCCESS : osal->MutexCreate(&s_userXPortMutex);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user XPort mutex create error: 0x%08llX.", rc);
        return rc;
    }
    rc = DjiXPort_RegReceiveAttitudeInformationCallback(ReceiveXPortAttitudeInformation);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("register receive XPort attitude information callback function error: 0x%08llX.", rc);
        return rc;
    }
    for (const LimitStep &l : kLimits) {
        if (l.category == DJI_XPORT_LIMIT_ANGLE_CATEGORY_YAW_JOINT_ANGLE) {
            T_DjiAircraftInfoBaseInfo info = {};
            rc = DjiAircraftInfo_GetBaseInfo(&info);
            if (rc != DJI_RC_SUCCESS) {
                PSDK_LOG_ERROR("get aircraft base information error: 0x%08llX.", rc);
                return rc;
            }
            int mount = info.mountPosition;
            if (mount != DJI_MOUNT_POSITION_PAYLOAD_PORT_1 && mount != DJI_MOUNT_POSITION_PAYLOAD_PORT_2 &&
                mount != DJI_MOUNT_POSITION_PAYLOAD_PORT_3) {
                PSDK_LOG_WARN("payload mount position is unknown.");
                return DJI_RC_SYSTEM_ERROR;
            }
        }
        rc = DjiXPort_SetLimitAngleSync(l.category, l.limit);
        if (rc != DJI_RC_SUCCESS) {
            PSDK_LOG_ERROR("set %s limit angle for XPort error: 0x%08llX.", l.name, rc);
            return rc;
        }
    }
    rc = DjiXPort_SetGimbalModeSync(DJI_GIMBAL_MODE_YAW_FOLLOW);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("set XPort gimbal mode error: 0x%08llX.", rc);
        return rc;
    }
    rc = DjiXPort_ResetSync(DJI_GIMBAL_RESET_MODE_YAW);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("reset XPort gimbal error: 0x%08llX.", rc);
        return rc;
    }
    if (osal->TaskCreate("user_xport_task", UserXPort_Task, 2048, nullptr, &s_userXPortThread) !=
        DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user XPort task create error.");
        return DJI_RC_UNKNOWN;
    }
    // The camera task and the widgets post as soon as the box exists: it is made whole here, before
    // the task that reads it starts. A start-up that runs again keeps the box they use and the one
    // task that runs its commands in turn.
    if (checkMsgBoxReady(&threadXportMsgSwitchBoxHandle) >= 0) return DJI_RC_SUCCESS;
    if (createMsgBox(&threadXportMsgSwitchBoxHandle) < 0) {
        PSDK_LOG_ERROR("create XPort command box error.");
        return DJI_RC_UNKNOWN;
    }
    if (osal->TaskCreate("user_control_xport_task", UserControlXPort_Task, 2048, nullptr,
                         &s_userControlXPortThread) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user XPort task create error.");
        return DJI_RC_UNKNOWN;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_XPortDeInit() {
    T_DjiOsalHandler *osal = DjiPlatform_GetOsalHandler();
    T_DjiReturnCode rc = osal->TaskDestroy(s_userXPortThread);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Destroy test xport thread error: 0x%08llX.", rc);
        return rc;
    }
    rc = osal->MutexDestroy(s_userXPortMutex);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("Destroy test xport mutex error: 0x%08llX.", rc);
        return rc;
    }
    rc = DjiXPort_DeInit();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("XPort de-init error: 0x%08llX.", rc);
        return rc;
    }
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_XPortGetSystemState(T_DjiGimbalSystemState *) {
    return DJI_RC_SUCCESS;
}
