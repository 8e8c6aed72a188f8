// The capture controls of the hyperspectral program that the camera emulation and the XPort
// commands drive. They belong to the acquisition's flags, the cube writer, the FPV snapshots and the
// pilot-app widgets; their declarations are gathered here until those modules' own headers carry
// them.
#pragma once

#include <atomic>
#include <cstdint>

#include "psdk_api.h"

// Capture on: line frames go to the cube writer while it is set.
void startSaveImage(uint8_t issave);
uint8_t getSaveImageStatus();
// One-line capture: the next line the cube writer takes ends its cube.
extern std::atomic<bool> isManulTakePhoto;
// One line into the cube writer, routed by the dispatch thread.
void setPreviewCaptureFlag(uint8_t flag);

// Cube writer: open (val != 0) or close a recording; a recording is open; the block number of the
// next cube; the picture folder must be looked up again.
void setHsiCaptureSaveFlag(int val);
extern bool isSaveFlag;
extern int datIndex;
extern uint8_t storageCheckFlag;

// FPV snapshots: one JPEG requested (0); their folder and their next number.
int setSaveFpvJpegFlag();
void setJgpPath(const char *path);
void setJgpCaptureNum(uint32_t num);

// Pilot-app widgets: the XPort mode 0-3 (a shot posts command xportMode + 4) and the automatic
// grey-board sweep running.
extern std::atomic<uint8_t> xportMode;
extern std::atomic<uint8_t> isAutoGrayFlag;

// Gimbal emulation: its rotation handler.
T_DjiReturnCode DjiTest_GimbalRotate(E_DjiGimbalRotationMode rotationMode,
                                     T_DjiGimbalRotationProperty rotationProperty,
                                     T_DjiAttitude3d rotationValue);
