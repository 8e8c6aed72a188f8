// Camera emulation: the camera state the pilot app sees, the SDK's camera handlers over it, the
// camera task that ends shots and posts their XPort command, and the start-up of the service.
#include "camera_emu/test_payload_cam_emu_base.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "camera_emu/test_payload_cam_emu_media.h"
#include "fc_subscription/test_fc_subscription.h"
#include "gimbal_emu/test_payload_gimbal_emu.h"
#include "psdk_common/capture_controls.h"
#include "psdk_common/psdk_logger.h"
#include "psdk_synthesis.h"
#include "rockchip/fpv_venc.h"
#include "status_monitor/status_monitor.h"
#include "storage/storage_manager.h"
#include "xport/test_payload_xport.h"

namespace {

// Focal lengths in the units the optical zoom handlers use; the optical zoom factor is the length
// divided by 100, so 100 is a factor of 1.0 and 200 of 2.0.
constexpr uint16_t kMinFocalLength = 100;
constexpr uint16_t kMaxFocalLength = 200;
constexpr uint16_t kFocalLengthStep = 10;
// Megabytes taken from the remaining space for each photo when a shot ends.
constexpr uint32_t kPhotoSizeMB = 4;
// At or below this many free megabytes in the storage status the card is reported full.
constexpr uint32_t kFullBelowMB = 100;
constexpr uint32_t kShotCycles = 50;  // a shot ends in the cycle whose old count is above this
// With a 10 ms cycle, a shot of 52 cycles lasts about 520 ms, the zoom moves every 100 ms and the
// second counters tick every 1000 ms.
constexpr uint32_t kTaskPeriodMs = 10;
// FormatSDCard points snapshots back to this folder.
constexpr const char *kFormattedSnapshotDir = "/mnt/cf_card/IMG_SET_000";

// The handlers and the camera task touch the camera state, the photo settings and the card state
// only while holding s_commonMutex.
T_DjiCameraSystemState s_cameraState;
E_DjiCameraShootPhotoMode s_cameraShootPhotoMode = DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE;
E_DjiCameraBurstCount s_cameraBurstCount = DJI_CAMERA_BURST_COUNT_2;
// StartShootPhoto and SetPhotoTimeIntervalSettings copy the count into the camera state;
// secondStep never counts down a current count of 255.
T_DjiCameraPhotoTimeIntervalSettings s_cameraPhotoTimeIntervalSettings = {255, 1};
T_DjiCameraSDCardState s_cameraSDCardState;
E_DjiCameraMeteringMode s_cameraMeteringMode = DJI_CAMERA_METERING_MODE_CENTER;
T_DjiCameraSpotMeteringTarget s_cameraSpotMeteringTarget;

// The handlers and the camera task touch the zoom values only while holding s_zoomMutex.
uint16_t s_cameraOpticalZoomFocalLength = kMinFocalLength;
dji_f32_t s_cameraDigitalZoomFactor = 1.0f;
E_DjiCameraZoomDirection s_cameraZoomDirection = DJI_CAMERA_ZOOM_DIRECTION_OUT;
E_DjiCameraZoomSpeed s_cameraZoomSpeed = DJI_CAMERA_ZOOM_SPEED_NORMAL;
bool s_isStartContinuousOpticalZoom = false;
bool s_isOpticalZoomReachLimit = false;

bool s_isTapZoomEnabled = false;
T_DjiCameraTapZoomState s_cameraTapZoomState;
uint8_t s_tapZoomMultiplier = 1;
bool s_isStartTapZoom = false;

E_DjiCameraVideoStreamType s_cameraVideoStreamType = DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT;
// Read without a mutex, hence atomic; set only as the last step of a start-up that succeeded.
std::atomic<bool> s_isCamInited{false};

// Created by DjiTest_CameraEmuBaseStartService before any handler is registered; every handler
// below locks one of them.
T_DjiMutexHandle s_commonMutex;
T_DjiMutexHandle s_zoomMutex;
T_DjiMutexHandle s_tapZoomMutex;
T_DjiTaskHandle s_userCameraThread;

// Seconds of the emulated recording; never reset.
uint16_t timeSecond = 0;

// The handlers' lock and unlock: a failure is logged and its code answered.
#define LOCK_OR_RETURN(mutex)                                      \
    do {                                                           \
        T_DjiReturnCode lockRc = osal()->MutexLock(mutex);         \
        if (lockRc != DJI_RC_SUCCESS) {                            \
            PSDK_LOG_ERROR("lock mutex error: 0x%08llX.", lockRc); \
            return lockRc;                                         \
        }                                                          \
    } while (0)

// If unlocking fails, its code is answered in place of result, although the value has already been
// read or written.
#define UNLOCK_AND_RETURN(mutex, result)                               \
    do {                                                               \
        T_DjiReturnCode unlockRc = osal()->MutexUnlock(mutex);         \
        if (unlockRc != DJI_RC_SUCCESS) {                              \
            PSDK_LOG_ERROR("unlock mutex error: 0x%08llX.", unlockRc); \
            return unlockRc;                                           \
        }                                                              \
        return (result);                                               \
    } while (0)

T_DjiOsalHandler *osal() {
    return DjiPlatform_GetOsalHandler();
}

// A value copied out, or in, under its mutex.
template <class T>
T_DjiReturnCode readLocked(T_DjiMutexHandle mutex, const T &value, T *out) {
    // When the lock fails, *out is left untouched and the lock's error code is returned.
    LOCK_OR_RETURN(mutex);
    *out = value;
    UNLOCK_AND_RETURN(mutex, DJI_RC_SUCCESS);
}

template <class T>
T_DjiReturnCode writeLocked(T_DjiMutexHandle mutex, T &value, const T &in) {
    LOCK_OR_RETURN(mutex);
    value = in;
    UNLOCK_AND_RETURN(mutex, DJI_RC_SUCCESS);
}

// The card as the storage status gives it, the counts from the free space; caller holds the common
// mutex.
void refreshSdCard(const storageStatusInfo &info) {
    // Health 0 marks the card out and 1 marks it in and verified; any other value leaves both
    // flags as they were, while the space figures are always copied.
    if (info.storageHealth == 0) {
        s_cameraSDCardState.isInserted = false;
    } else if (info.storageHealth == 1) {
        s_cameraSDCardState.isInserted = true;
        s_cameraSDCardState.isVerified = true;
    }
    s_cameraSDCardState.totalSpaceInMB = info.totalCapacity;
    s_cameraSDCardState.remainSpaceInMB = info.freeCapacity;
    // Two megabytes per second of recording and four per photo: 1000 MB free gives 500 s and 250
    // photos.
    s_cameraSDCardState.availableRecordingTimeInSeconds = info.freeCapacity / 2;
    s_cameraSDCardState.availableCaptureCount = info.freeCapacity / 4;
}

// The shot ends: its photos leave the card, and an XPort takes the line or sweep. Without an XPort
// nothing would close the shot, so it closes here. Caller holds the common mutex.
void endShot(uint32_t photos) {
    // Example: a burst of 3 takes 12 MB; shotStep catches a result that wrapped below zero.
    s_cameraSDCardState.remainSpaceInMB -= kPhotoSizeMB * photos;
    s_cameraState.isStoring = false;
    // A negative check means there is no XPort message box. With the box ready, the shooting state
    // stays as it is, and the XPort command goes out only while getXportMoveStatus reports no
    // movement.
    if (checkMsgBoxReady(&threadXportMsgSwitchBoxHandle) < 0)
        s_cameraState.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
    else if (!getXportMoveStatus())
        ControlXPort(xportMode.load() + 4u);
}

T_DjiReturnCode GetSystemState(T_DjiCameraSystemState *systemState) {
    return readLocked(s_commonMutex, s_cameraState, systemState);
}

T_DjiReturnCode SetMode(E_DjiCameraMode mode) {
    LOCK_OR_RETURN(s_commonMutex);
    // The mode stays while lines are being recorded.
    if (getSaveImageStatus() != 1) s_cameraState.cameraMode = mode;
    PSDK_LOG_INFO("set camera mode:%d", mode);
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode DjiTest_CameraGetMode(E_DjiCameraMode *mode) {
    return readLocked(s_commonMutex, s_cameraState.cameraMode, mode);
}

T_DjiReturnCode StartRecordVideo() {
    LOCK_OR_RETURN(s_commonMutex);
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (s_cameraState.isRecording) {
        PSDK_LOG_ERROR("camera is already in recording state");
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    } else {
        // The emulated camera never records.
        PSDK_LOG_INFO("start record video");
    }
    UNLOCK_AND_RETURN(s_commonMutex, rc);
}

T_DjiReturnCode StopRecordVideo() {
    LOCK_OR_RETURN(s_commonMutex);
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    if (s_cameraState.isRecording) {
        s_cameraState.isRecording = false;
        s_cameraState.currentVideoRecordingTimeInSeconds = 0;
        PSDK_LOG_INFO("stop record video");
    } else {
        PSDK_LOG_ERROR("camera is not in recording state");
        rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    }
    UNLOCK_AND_RETURN(s_commonMutex, rc);
}

T_DjiReturnCode StartShootPhoto() {
    LOCK_OR_RETURN(s_commonMutex);
    // A sweep is being recorded: the shutter has nothing to add.
    if (getSaveImageStatus() == 1 && xportMode.load() != 0) UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
    printf("start shoot photo\n");
    // isStoring and the shooting state stay set until shotStep ends the shot about 52 cycles
    // later, or until StopShootPhoto clears them.
    s_cameraState.isStoring = true;
    // A mode outside these three changes only isStoring.
    if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE) {
        s_cameraState.shootingState = DJI_CAMERA_SHOOTING_SINGLE_PHOTO;
    } else if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_BURST) {
        s_cameraState.shootingState = DJI_CAMERA_SHOOTING_BURST_PHOTO;
    } else if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL) {
        s_cameraState.shootingState = DJI_CAMERA_SHOOTING_INTERVAL_PHOTO;
        s_cameraState.isShootingIntervalStart = true;
        // The first interval photo comes at the next whole-second cycle, not after this interval,
        // because secondStep shoots at once while no interval photo has been taken in the session.
        s_cameraState.currentPhotoShootingIntervalTimeInSeconds =
            s_cameraPhotoTimeIntervalSettings.timeIntervalSeconds;
        // Every session shoots the set count: the last one left its count at 0, and counting down
        // from there would wrap to 65535 shots.
        s_cameraState.currentPhotoShootingIntervalCount = s_cameraPhotoTimeIntervalSettings.captureCount;
    }
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

// Clearing isShootingIntervalStart also makes secondStep drop its photo flag, so a later session
// starts with an immediate photo.
T_DjiReturnCode StopShootPhoto() {
    LOCK_OR_RETURN(s_commonMutex);
    printf("stop shoot photo\n");
    s_cameraState.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
    s_cameraState.isStoring = false;
    s_cameraState.isShootingIntervalStart = false;
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode SetShootPhotoMode(E_DjiCameraShootPhotoMode mode) {
    LOCK_OR_RETURN(s_commonMutex);
    s_cameraShootPhotoMode = mode;
    printf("set shoot photo mode:%d\n", mode);
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode GetShootPhotoMode(E_DjiCameraShootPhotoMode *mode) {
    return readLocked(s_commonMutex, s_cameraShootPhotoMode, mode);
}

T_DjiReturnCode SetPhotoBurstCount(E_DjiCameraBurstCount burstCount) {
    LOCK_OR_RETURN(s_commonMutex);
    s_cameraBurstCount = burstCount;
    PSDK_LOG_INFO("set photo burst count:%d", burstCount);
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode GetPhotoBurstCount(E_DjiCameraBurstCount *burstCount) {
    return readLocked(s_commonMutex, s_cameraBurstCount, burstCount);
}

T_DjiReturnCode SetPhotoTimeIntervalSettings(T_DjiCameraPhotoTimeIntervalSettings settings) {
    LOCK_OR_RETURN(s_commonMutex);
    s_cameraPhotoTimeIntervalSettings = settings;
    // A new setting also restarts the current count.
    s_cameraState.currentPhotoShootingIntervalCount = settings.captureCount;
    PSDK_LOG_INFO("set photo interval settings count:%d seconds:%d", settings.captureCount,
                  settings.timeIntervalSeconds);
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode GetPhotoTimeIntervalSettings(T_DjiCameraPhotoTimeIntervalSettings *settings) {
    return readLocked(s_commonMutex, s_cameraPhotoTimeIntervalSettings, settings);
}

T_DjiReturnCode GetSDCardState(T_DjiCameraSDCardState *sdCardState) {
    return readLocked(s_commonMutex, s_cameraSDCardState, sdCardState);
}

T_DjiReturnCode FormatSDCard() {
    LOCK_OR_RETURN(s_commonMutex);
    PSDK_LOG_INFO("format sdcard");
    beginToFormatStorageCard();
    // Cubes and snapshots start again from their first numbers in the first folder.
    storageCheckFlag = 1;
    datIndex = 1;
    setJgpCaptureNum(1);
    setJgpPath(kFormattedSnapshotDir);
    storageStatusInfo info = {};
    getCameraStorageStatus(&info);
    // memset also clears isFull and isVerified; isFull is set again only by shotStep.
    memset(&s_cameraSDCardState, 0, sizeof s_cameraSDCardState);
    s_cameraSDCardState.isInserted = true;
    s_cameraSDCardState.totalSpaceInMB = info.totalCapacity;
    s_cameraSDCardState.remainSpaceInMB = info.freeCapacity;
    // These counts come from total capacity, e.g. 8000 MB gives 2000 photos and 4000 s, until the
    // next task cycle's refreshSdCard recomputes them from free space.
    s_cameraSDCardState.availableCaptureCount = info.totalCapacity / 4;
    s_cameraSDCardState.availableRecordingTimeInSeconds = info.totalCapacity / 2;
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode SetMeteringMode(E_DjiCameraMeteringMode mode) {
    LOCK_OR_RETURN(s_commonMutex);
    PSDK_LOG_INFO("set metering mode:%d", mode);
    s_cameraMeteringMode = mode;
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode GetMeteringMode(E_DjiCameraMeteringMode *mode) {
    return readLocked(s_commonMutex, s_cameraMeteringMode, mode);
}

T_DjiReturnCode SetSpotMeteringTarget(T_DjiCameraSpotMeteringTarget target) {
    LOCK_OR_RETURN(s_commonMutex);
    PSDK_LOG_INFO("set spot metering area col:%d row:%d", target.col, target.row);
    s_cameraSpotMeteringTarget = target;
    UNLOCK_AND_RETURN(s_commonMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode GetSpotMeteringTarget(T_DjiCameraSpotMeteringTarget *target) {
    return readLocked(s_commonMutex, s_cameraSpotMeteringTarget, target);
}

T_DjiReturnCode SetDigitalZoomFactor(dji_f32_t factor) {
    // Any factor is stored as given; DjiTest_CameraHybridZoom sets it back to 1.0.
    return writeLocked(s_zoomMutex, s_cameraDigitalZoomFactor, factor);
}

T_DjiReturnCode DjiTest_CameraGetDigitalZoomFactor(dji_f32_t *factor) {
    return readLocked(s_zoomMutex, s_cameraDigitalZoomFactor, factor);
}

T_DjiReturnCode SetOpticalZoomFocalLength(uint16_t) {
    LOCK_OR_RETURN(s_zoomMutex);
    // The lens has one focal length to offer, whatever is asked.
    s_cameraOpticalZoomFocalLength = kMinFocalLength;
    s_isOpticalZoomReachLimit = false;
    UNLOCK_AND_RETURN(s_zoomMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode GetOpticalZoomFocalLength(uint16_t *focalLength) {
    return readLocked(s_zoomMutex, s_cameraOpticalZoomFocalLength, focalLength);
}

T_DjiReturnCode DjiTest_CameraGetOpticalZoomFactor(dji_f32_t *factor) {
    LOCK_OR_RETURN(s_zoomMutex);
    *factor = static_cast<dji_f32_t>(s_cameraOpticalZoomFocalLength) / 100.0f;
    UNLOCK_AND_RETURN(s_zoomMutex, DJI_RC_SUCCESS);
}

// Constants only, so no mutex is taken.
T_DjiReturnCode GetOpticalZoomSpec(T_DjiCameraOpticalZoomSpec *spec) {
    spec->maxFocalLength = kMaxFocalLength;
    spec->minFocalLength = kMinFocalLength;
    spec->focalLengthStep = kFocalLengthStep;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode StartContinuousOpticalZoom(E_DjiCameraZoomDirection direction, E_DjiCameraZoomSpeed speed) {
    LOCK_OR_RETURN(s_zoomMutex);
    // zoomStep moves the focal length every 100 ms while this flag is set.
    s_isStartContinuousOpticalZoom = true;
    s_cameraZoomDirection = direction;
    s_cameraZoomSpeed = speed;
    UNLOCK_AND_RETURN(s_zoomMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode StopContinuousOpticalZoom() {
    LOCK_OR_RETURN(s_zoomMutex);
    PSDK_LOG_INFO("stop continuous optical zoom");
    // Direction and speed go back to their initial values.
    s_isStartContinuousOpticalZoom = false;
    s_cameraZoomDirection = DJI_CAMERA_ZOOM_DIRECTION_OUT;
    s_cameraZoomSpeed = DJI_CAMERA_ZOOM_SPEED_NORMAL;
    UNLOCK_AND_RETURN(s_zoomMutex, DJI_RC_SUCCESS);
}

T_DjiReturnCode GetTapZoomState(T_DjiCameraTapZoomState *state) {
    return readLocked(s_tapZoomMutex, s_cameraTapZoomState, state);
}

T_DjiReturnCode SetTapZoomEnabled(bool enabledFlag) {
    PSDK_LOG_INFO("set tap zoom enabled flag: %d.", enabledFlag);
    // Tap zoom stays off: the camera has no zoom lens to point.
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode GetTapZoomEnabled(bool *enabledFlag) {
    return readLocked(s_tapZoomMutex, s_isTapZoomEnabled, enabledFlag);
}

T_DjiReturnCode SetTapZoomMultiplier(uint8_t multiplier) {
    return writeLocked(s_tapZoomMutex, s_tapZoomMultiplier, multiplier);
}

T_DjiReturnCode GetTapZoomMultiplier(uint8_t *multiplier) {
    return readLocked(s_tapZoomMutex, s_tapZoomMultiplier, multiplier);
}

T_DjiReturnCode TapZoomAtTarget(T_DjiCameraPointInScreen target) {
    PSDK_LOG_INFO("tap zoom at target: x %f, y %f.", target.x, target.y);
    // SetTapZoomEnabled stores nothing, so this flag keeps its initial false and every call
    // answers DJI_RC_SYSTEM_ERROR.
    if (!s_isTapZoomEnabled) {
        PSDK_LOG_WARN("tap zoom is not enabled.");
        return DJI_RC_SYSTEM_ERROR;
    }
    s_isStartTapZoom = true;
    return DJI_RC_SUCCESS;
}

// Aggregate initialisation is positional, so each table must list its functions in the order of
// the SDK struct's members; as namespace-scope objects they last for the whole program, so the
// addresses passed at registration stay valid.
const T_DjiCameraCommonHandler s_commonHandler = {
    GetSystemState,
    SetMode,
    DjiTest_CameraGetMode,
    StartRecordVideo,
    StopRecordVideo,
    StartShootPhoto,
    StopShootPhoto,
    SetShootPhotoMode,
    GetShootPhotoMode,
    SetPhotoBurstCount,
    GetPhotoBurstCount,
    SetPhotoTimeIntervalSettings,
    GetPhotoTimeIntervalSettings,
    GetSDCardState,
    FormatSDCard,
};
const T_DjiCameraExposureMeteringHandler s_exposureMeteringHandler = {
    SetMeteringMode,
    GetMeteringMode,
    SetSpotMeteringTarget,
    GetSpotMeteringTarget,
};
const T_DjiCameraDigitalZoomHandler s_digitalZoomHandler = {
    SetDigitalZoomFactor,
    DjiTest_CameraGetDigitalZoomFactor,
};
const T_DjiCameraOpticalZoomHandler s_opticalZoomHandler = {
    SetOpticalZoomFocalLength, GetOpticalZoomFocalLength,  DjiTest_CameraGetOpticalZoomFactor,
    GetOpticalZoomSpec,        StartContinuousOpticalZoom, StopContinuousOpticalZoom,
};
const T_DjiCameraTapZoomHandler s_tapZoomHandler = {
    GetTapZoomState,      SetTapZoomEnabled,    GetTapZoomEnabled,
    SetTapZoomMultiplier, GetTapZoomMultiplier, TapZoomAtTarget,
};

// One cycle of the camera task. A lock that fails ends the cycle.
struct CameraTaskState {
    // Cycles since the task began; its multiples of 10 and 100 select the zoom step and the second
    // step.
    uint32_t step = 0;
    // Cycles the current shot has lasted; it restarts at 0 when the shot ends or the camera goes
    // idle.
    uint32_t photoCnt = 0;
    // Set once secondStep has started a photo in the current interval session; cleared when the
    // session stops.
    bool isStartIntervalPhotoAction = false;
};

// Caller holds s_commonMutex.
void shotStep(CameraTaskState &t, const storageStatusInfo &info) {
    // A shot stopped before its end leaves no count behind: the next one lasts its 52 cycles too.
    if (s_cameraState.shootingState == DJI_CAMERA_SHOOTING_PHOTO_IDLE) {
        t.photoCnt = 0;
        return;
    }
    if (t.photoCnt++ <= kShotCycles) return;
    t.photoCnt = 0;
    if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_SINGLE) {
        endShot(1);
    } else if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_BURST) {
        // The burst enumerator's value is taken as the number of photos.
        endShot(static_cast<uint32_t>(s_cameraBurstCount));
    } else if (s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL &&
               t.isStartIntervalPhotoAction) {
        // Reached for an interval shot only after secondStep has started an interval photo; before
        // that, photoCnt restarts and the shooting state stays.
        s_cameraState.isStoring = false;
        s_cameraState.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
        // Interval photos leave the card here directly, without endShot and its XPort command.
        s_cameraSDCardState.remainSpaceInMB -= kPhotoSizeMB;
    }
    // The deductions can wrap below zero: the card is full then.
    if (s_cameraSDCardState.remainSpaceInMB > s_cameraSDCardState.totalSpaceInMB) {
        // Example: 2 MB left minus 4 wraps to a value above the total and is caught here.
        s_cameraSDCardState.remainSpaceInMB = 0;
        s_cameraSDCardState.isFull = true;
    }
    // The storage status's own free space also decides fullness; once set, isFull stays until
    // FormatSDCard clears it.
    if (info.freeCapacity <= kFullBelowMB) {
        printf("sd card is full\n");
        s_cameraSDCardState.isFull = true;
    }
}

void zoomStep() {
    if (!s_isStartContinuousOpticalZoom || s_isOpticalZoomReachLimit) return;
    // The step is five per unit of speed value above 71, e.g. a speed value of 73 moves 10 per
    // call.
    int step = (static_cast<int>(s_cameraZoomSpeed) - 71) * 5;
    int focal = s_cameraOpticalZoomFocalLength;
    focal += s_cameraZoomDirection == DJI_CAMERA_ZOOM_DIRECTION_IN ? step : -step;
    // Clamping keeps the length within the spec GetOpticalZoomSpec reports; the zoom flag stays
    // set, so at a limit each later call just clamps again.
    if (focal < kMinFocalLength) focal = kMinFocalLength;
    if (focal > kMaxFocalLength) focal = kMaxFocalLength;
    s_cameraOpticalZoomFocalLength = static_cast<uint16_t>(focal);
}

void secondStep(CameraTaskState &t) {
    // StopRecordVideo resets only the state's copy, so timeSecond goes on from where it was.
    if (s_cameraState.isRecording) s_cameraState.currentVideoRecordingTimeInSeconds = ++timeSecond;
    // Once the session has ended, the flag is dropped so that the next session starts with an
    // immediate photo.
    if (!s_cameraState.isShootingIntervalStart) t.isStartIntervalPhotoAction = false;
    if (s_cameraShootPhotoMode != DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL ||
        !s_cameraState.isShootingIntervalStart || s_cameraPhotoTimeIntervalSettings.captureCount == 0 ||
        s_cameraPhotoTimeIntervalSettings.timeIntervalSeconds == 0)
        return;
    // Example with 3 s and 2 photos: the first second shoots at once (count 2 to 1) and resets the
    // timer to 3; the timer then runs 3, 2, 1, 0, and at 0 the second photo brings the count to 0
    // and the session goes idle.
    s_cameraState.currentPhotoShootingIntervalTimeInSeconds--;
    bool due = s_cameraState.currentPhotoShootingIntervalTimeInSeconds == 0 &&
               s_cameraState.currentPhotoShootingIntervalCount > 0;
    // Between photos the timer only runs down.
    if (!due && t.isStartIntervalPhotoAction) return;
    t.isStartIntervalPhotoAction = true;
    s_cameraState.shootingState = DJI_CAMERA_SHOOTING_INTERVAL_PHOTO;
    s_cameraState.isStoring = true;
    s_cameraState.currentPhotoShootingIntervalTimeInSeconds =
        s_cameraPhotoTimeIntervalSettings.timeIntervalSeconds;
    // A count of 255 is never decremented, so the session shoots every interval until it is
    // stopped.
    if (s_cameraState.currentPhotoShootingIntervalCount == 255) {
        PSDK_LOG_INFO("interval taking photograph always, interval_time:%ds",
                      s_cameraPhotoTimeIntervalSettings.timeIntervalSeconds);
        return;
    }
    // Photo number within the session: with captureCount 5 and 5 left, it logs 1.
    PSDK_LOG_INFO(
        "interval taking photograph count:%d interval_time:%ds",
        s_cameraPhotoTimeIntervalSettings.captureCount - s_cameraState.currentPhotoShootingIntervalCount + 1,
        s_cameraPhotoTimeIntervalSettings.timeIntervalSeconds);
    if (--s_cameraState.currentPhotoShootingIntervalCount == 0) {
        s_cameraState.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
        s_cameraState.isStoring = false;
        s_cameraState.isShootingIntervalStart = false;
    }
}

// Like LOCK_OR_RETURN, but for callers with no return code to pass on.
bool lock(T_DjiMutexHandle m) {
    T_DjiReturnCode rc = osal()->MutexLock(m);
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("lock mutex error: 0x%08llX.", rc);
    return rc == DJI_RC_SUCCESS;
}

bool unlock(T_DjiMutexHandle m) {
    T_DjiReturnCode rc = osal()->MutexUnlock(m);
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("unlock mutex error: 0x%08llX.", rc);
    return rc == DJI_RC_SUCCESS;
}

void cameraCycle(CameraTaskState &t) {
    t.step++;
    storageStatusInfo info = {};
    getCameraStorageStatus(&info);
    // The storage query runs before the lock, so the mutex is held only for the state updates.
    if (!lock(s_commonMutex)) return;
    refreshSdCard(info);
    shotStep(t, info);
    if (!unlock(s_commonMutex)) return;
    // Zoom and seconds take their own locks in turn, so no two mutexes are ever held at once.
    if (t.step % 10 == 0) {
        if (!lock(s_zoomMutex)) return;
        zoomStep();
        if (!unlock(s_zoomMutex)) return;
    }
    // A failed lock earlier in the cycle returns before this point, and that second's tick is
    // lost: step has already advanced, and the next chance comes 100 cycles later.
    if (t.step % 100 == 0) {
        if (!lock(s_commonMutex)) return;
        secondStep(t);
        unlock(s_commonMutex);
    }
}

}  // namespace

void *UserCamera_Task(void *) {
    CameraTaskState t;
    for (;;) {
        // Sleeping first puts the first cycle 10 ms after the start; the cycle's own work adds to
        // each period.
        osal()->TaskSleepMs(kTaskPeriodMs);
        cameraCycle(t);
    }
    // Never reached: the loop has no exit.
    return nullptr;
}

T_DjiReturnCode DjiTest_CameraEmuBaseStartService() {
    // The FPV encoder's H.264 comes to the live-video sender from here on.
    static const FpvVideoHooks videoHooks = {PsdkPayloadCamera_SendVideoFrame};
    // Set before anything can fail, so the hooks are in place even when a later step returns an
    // error.
    setFpvVideoHooks(&videoHooks);
    T_DjiOsalHandler *o = osal();
    // A start-up that runs again keeps the mutexes the camera task may be holding.
    for (T_DjiMutexHandle *m : {&s_commonMutex, &s_zoomMutex, &s_tapZoomMutex}) {
        if (*m != nullptr) continue;
        T_DjiReturnCode rc = o->MutexCreate(m);
        if (rc != DJI_RC_SUCCESS) {
            PSDK_LOG_ERROR("create mutex used to lock tap zoom arguments error: 0x%08llX", rc);
            return rc;
        }
    }
    T_DjiReturnCode rc = DjiPayloadCamera_Init();
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("init payload camera error:0x%08llX", rc);
        return rc;
    }
    storageStatusInfo info = {};
    getCameraStorageStatus(&info);
    // The card counts as not inserted until the task's first refreshSdCard reads the storage
    // health.
    s_cameraSDCardState.isInserted = false;
    s_cameraSDCardState.totalSpaceInMB = info.totalCapacity;
    s_cameraSDCardState.remainSpaceInMB = info.freeCapacity;
    s_cameraSDCardState.availableCaptureCount = info.totalCapacity / 4;
    s_cameraSDCardState.availableRecordingTimeInSeconds = info.totalCapacity / 2;

    rc = DjiPayloadCamera_RegCommonHandler(&s_commonHandler);
    // A failure of this registration is only logged and start-up goes on; each later registration
    // failure ends start-up with its code.
    if (rc != DJI_RC_SUCCESS) PSDK_LOG_ERROR("camera register common handler error:0x%08llX", rc);
    rc = DjiPayloadCamera_RegExposureMeteringHandler(&s_exposureMeteringHandler);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("camera register exposure metering handler error:0x%08llX", rc);
        return rc;
    }
    rc = DjiPayloadCamera_RegDigitalZoomHandler(&s_digitalZoomHandler);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("camera register digital zoom handler error:0x%08llX", rc);
        return rc;
    }
    rc = DjiPayloadCamera_RegOpticalZoomHandler(&s_opticalZoomHandler);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("camera register optical zoom handler error:0x%08llX", rc);
        return rc;
    }
    rc = DjiPayloadCamera_RegTapZoomHandler(&s_tapZoomHandler);
    if (rc != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("camera register tap zoom handler error:0x%08llX", rc);
        return rc;
    }
    // The task keeps running from here on even if a later step fails; s_isCamInited then stays
    // false.
    if (o->TaskCreate("user_camera_task", UserCamera_Task, 2048, nullptr, &s_userCameraThread) !=
        DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("user camera taskHandle create error");
        return DJI_RC_UNKNOWN;
    }
    T_DjiAircraftInfoBaseInfo info2 = {};
    if (DjiAircraftInfo_GetBaseInfo(&info2) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("get aircraft information error.");
        return DJI_RC_UNKNOWN;
    }
    int type = info2.aircraftType;
    // These four aircraft types get the DJI-format H.264 stream, and every other type gets the
    // custom format.
    E_DjiCameraVideoStreamType streamType =
        (type == DJI_AIRCRAFT_TYPE_M30 || type == DJI_AIRCRAFT_TYPE_M30T ||
         type == DJI_AIRCRAFT_TYPE_M300_RTK || type == DJI_AIRCRAFT_TYPE_M350_RTK)
            ? DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT
            : DJI_CAMERA_VIDEO_STREAM_TYPE_H264_CUSTOM_FORMAT;
    if (DjiPayloadCamera_SetVideoStreamType(streamType) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("psdk camera set video stream error.");
        return DJI_RC_UNKNOWN;
    }
    s_cameraVideoStreamType = streamType;
    // Sixteen bytes hold the longest dotted IPv4 address with its terminating NUL.
    char ipAddr[16] = {};
    uint16_t port = 0;
    if (DjiPayloadCamera_GetVideoStreamRemoteAddress(ipAddr, &port) != DJI_RC_SUCCESS) {
        PSDK_LOG_ERROR("get video stream remote address error.");
        return DJI_RC_UNKNOWN;
    }
    PSDK_LOG_DEBUG("Get video stream remote address: %s, port: %d", ipAddr, port);
    // Set last, so the getters below report the camera as initialised only after every step has
    // succeeded.
    s_isCamInited = true;
    return DJI_RC_SUCCESS;
}

T_DjiReturnCode DjiTest_CameraGetVideoStreamType(E_DjiCameraVideoStreamType *type) {
    if (!s_isCamInited) return DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
    *type = s_cameraVideoStreamType;
    return DJI_RC_SUCCESS;
}

bool DjiTest_CameraIsInited() {
    return s_isCamInited;
}

void closeTakePhotoStatus() {
    if (!lock(s_commonMutex)) return;
    // Only the shooting state goes idle; isStoring is left as it is.
    s_cameraState.shootingState = DJI_CAMERA_SHOOTING_PHOTO_IDLE;
    unlock(s_commonMutex);
}

void closePsdkRecordVideoStatus() {
    if (!lock(s_commonMutex)) return;
    s_cameraState.isRecording = false;
    unlock(s_commonMutex);
}

int getShootPhotoIntervalMode() {
    // 0 means interval mode and -1 any other mode; read without the mutex.
    return s_cameraShootPhotoMode == DJI_CAMERA_SHOOT_PHOTO_MODE_INTERVAL ? 0 : -1;
}

T_DjiReturnCode DjiTest_CameraHybridZoom(uint16_t focalLength) {
    T_DjiReturnCode rc = DJI_RC_SUCCESS;
    // A failed lock answers DJI_RC_SYSTEM_ERROR, not the lock's own code.
    if (!lock(s_zoomMutex)) return DJI_RC_SYSTEM_ERROR;
    // Example: 50 sets 100 and answers DJI_RC_OUT_OF_RANGE; 250 sets 200 and answers success.
    if (focalLength < kMinFocalLength) {
        PSDK_LOG_ERROR("focal length %d is smaller than min optical focal length %d.", focalLength,
                       kMinFocalLength);
        s_cameraOpticalZoomFocalLength = kMinFocalLength;
        rc = DJI_RC_OUT_OF_RANGE;
    } else {
        s_cameraOpticalZoomFocalLength = focalLength > kMaxFocalLength ? kMaxFocalLength : focalLength;
    }
    // The whole requested zoom goes to the optical length, and the digital factor goes back to 1.0
    // in both cases.
    s_cameraDigitalZoomFactor = 1.0f;
    unlock(s_zoomMutex);
    return rc;
}

T_DjiReturnCode DjiTest_CameraRotationGimbal(E_DjiGimbalRotationMode rotationMode,
                                             T_DjiGimbalRotationProperty rotationProperty,
                                             T_DjiAttitude3d rotationValue) {
    // Standard adapters rotate the gimbal emulation and XPort adapters the XPort; any other
    // adapter type is refused.
    int adapter = aircraftBaseInfo.djiAdapterType;
    if (adapter == DJI_SDK_ADAPTER_TYPE_STANDARD)
        return DjiTest_GimbalRotate(rotationMode, rotationProperty, rotationValue);
    if (adapter == DJI_SDK_ADAPTER_TYPE_XPORT)
        return DjiXPort_RotateSync(rotationMode, rotationProperty, rotationValue);
    PSDK_LOG_ERROR("PSDK adapter type is invalid: %d.", adapter);
    return DJI_RC_NONSUPPORT;
}

void set_psdk_tri_mode(int mode) {
    printf("[trimodeswitch]:current tri mode:%d\n", mode);
    // Mode 2 always saves an FPV JPEG; mode 3 saves one and sets the preview capture flag only
    // while the flight status is not in the air; every other mode is only printed.
    if (mode == 2) {
        setSaveFpvJpegFlag();
    } else if (mode == 3 && g_status_flight.load() != DJI_FC_SUBSCRIPTION_FLIGHT_STATUS_IN_AIR) {
        setSaveFpvJpegFlag();  // takes the shot before its line can move the index on
        setPreviewCaptureFlag(1);
    }
}
