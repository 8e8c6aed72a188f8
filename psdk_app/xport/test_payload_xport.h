// XPort sweep control: the gimbal adapter's limits and attitude reports, and the numbered commands
// that hold or sweep the camera's pitch while lines are recorded into a cube.
#pragma once

#include <atomic>
#include <cstdint>

#include "get_image_hsi/msg_box_types.h"
#include "psdk_api.h"
#include "thread_apis/msgbox.h"

// The command box, created by the start-up before the control task; it never exists without an
// XPort. Its records are MsgBoxCmdMsgInfo with msg_type PSDK_XPORT_EVT and msgCmd the command number
// 0-7.
extern threadMsgBoxHandleInfo threadXportMsgSwitchBoxHandle;

// A command that moves the gimbal is running.
extern std::atomic<bool> isMoving;
// Length of the capture leg of a sweep in 0.01 s (initially 1000), the XPort's 16-bit action time.
extern std::atomic<uint16_t> actionTime;
// The longest capture leg the XPort can be given in whole seconds: 655 s fit 16 bits of 0.01 s.
constexpr uint32_t XPORT_MAX_ACTION_SECONDS = UINT16_MAX / 100u;
// XPort pitch in 0.1 degree (0 level, -900 straight down): the target of command 3 (initially -900)
// and the start and end of the free sweep, command 7.
extern std::atomic<int32_t> pitchAngle;
extern std::atomic<int32_t> srcPitchAngle;
extern std::atomic<int32_t> destPitchAngle;

// Start-up: XPort, attitude callback, limits, yaw-follow mode, yaw reset, the XPort task, the command
// box and its control task (once: a start-up that runs again stops before the box). 0, or the code
// of the step that failed (236 on a mount position other than payload ports 1-3).
T_DjiReturnCode DjiTest_XPortStartService();
// Not called by the program: the XPort task and mutex destroyed, then DjiXPort_DeInit.
T_DjiReturnCode DjiTest_XPortDeInit();
// Not called by the program: 0, and nothing filled in.
T_DjiReturnCode DjiTest_XPortGetSystemState(T_DjiGimbalSystemState *systemState);

// Capture on: a new cube opened, 100 ms, lines routed to it; capture off the other way round. The
// sweeps and the pilot-app widgets switch captures this way.
void captureOn();
void captureOff();

// Posts command evt to the control task; dropped when the box does not exist.
void ControlXPort(uint32_t evt);
bool getXportMoveStatus();

// Seconds of the capture leg (stored x 100), held to XPORT_MAX_ACTION_SECONDS so that the wait for the
// leg always matches the move the XPort is given. Angles in degrees downwards from level, stored as
// XPort pitch (x -10).
void setActionTime(uint32_t seconds);
void setPitchAngle(int degrees);
void setSrcPitchAngle(int degrees);
void setDestPitchAngle(int degrees);

// The XPort's attitude report: IMU pitch (pitch / 10 + 90, so nadir reads 0), roll and yaw (made
// positive) in degrees into the coprocessor record of the metadata cache. 0.
T_DjiReturnCode ReceiveXPortAttitudeInformation(T_DjiGimbalAttitudeInformation attitudeInformation);

// Runs one command to its end; the control task's only work. The result of the last rotation or
// release the command ends with (0 for the others).
T_DjiReturnCode ControlXPortLocation(uint32_t location);

// The tasks: limits read back every second and the speed factor every 100 ms; the command box.
void *UserXPort_Task(void *arg);
void *UserControlXPort_Task(void *arg);
