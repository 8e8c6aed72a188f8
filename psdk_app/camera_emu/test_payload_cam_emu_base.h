// Camera emulation towards the drone and the pilot app: the camera state the app sees, answered by
// the SDK's camera handlers, and the shot that turns into an XPort command.
#pragma once

#include <cstdint>

#include "psdk_api.h"

// Start-up of the service: mutexes, the SDK's camera, the handlers, the camera task, the video
// stream type for this aircraft. 0 or an SDK code.
T_DjiReturnCode DjiTest_CameraEmuBaseStartService();

// The stream type chosen at start-up; 228 while the start-up has not finished.
T_DjiReturnCode DjiTest_CameraGetVideoStreamType(E_DjiCameraVideoStreamType *type);
// The start-up has finished.
bool DjiTest_CameraIsInited();

// Ends a single or burst shot (the XPort command that it posted is done).
void closeTakePhotoStatus();

// Not called by the program.
void closePsdkRecordVideoStatus();
// 0 when the shoot mode is interval, else -1.
int getShootPhotoIntervalMode();
// A focal length for the optical zoom, held to 100-200 (257 below it), digital factor 1.
T_DjiReturnCode DjiTest_CameraHybridZoom(uint16_t focalLength);
// A rotation for the gimbal under the camera: the gimbal emulation's on the standard adapter, the
// XPort's on the XPort, 224 on any other adapter.
T_DjiReturnCode DjiTest_CameraRotationGimbal(E_DjiGimbalRotationMode rotationMode,
                                             T_DjiGimbalRotationProperty rotationProperty,
                                             T_DjiAttitude3d rotationValue);
// Trigger hook: mode 2 asks for an FPV JPEG; mode 3 for a line and an FPV JPEG unless the drone
// is in the air.
void set_psdk_tri_mode(int mode);

// The camera task: every 10 ms the storage state, the end of a shot, the continuous zoom (every
// 10th cycle) and the interval shots and recording time (every 100th cycle).
void *UserCamera_Task(void *arg);
