// Gimbal emulation on adapters without a gimbal of their own: a simulated three-axis gimbal that
// answers the SDK's gimbal requests and moves every millisecond in its own task.
#pragma once

#include "psdk_api.h"

// Start-up: clears the state, initialises the SDK's subscriptions (the task subscribes), creates the
// three mutexes, initialises the SDK's gimbal service, registers the 14 handlers and creates
// "user_gimbal_task".
// 0, the SDK's code, or 255 when a mutex or the task cannot be made.
T_DjiReturnCode DjiTest_GimbalStartService();

// Not called by the start-up: de-initialises the SDK's gimbal service and destroys the task.
T_DjiReturnCode DjiTest_GimbalDeInit();

// The Rotate handler. Relative (0) and absolute (1) moves are refused with result 0 while the gimbal
// rotates or when the action time is 0; they move each axis whose invalid flag is clear to its
// legalised target over the action time (0.01 s). Speed mode (2) is refused with 0 during a move
// to a target. Other modes: 224.
T_DjiReturnCode DjiTest_GimbalRotate(E_DjiGimbalRotationMode rotationMode,
                                     T_DjiGimbalRotationProperty rotationProperty,
                                     T_DjiAttitude3d rotationValue);

// The gimbal's task: reads the aircraft's attitude, follows it by gimbal mode, moves the gimbal and
// runs the calibration, one pass per millisecond.
void *UserGimbal_Task(void *arg);
