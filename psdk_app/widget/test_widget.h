// Pilot-app widgets: the 17 widgets with which the pilot sets up a hyperspectral flight (XPort mode,
// scan height, speed and binning, exposure, storage size, automatic capture by altitude, sweep
// angles, the grey-board and free sweeps), the line rate derived from height, speed and binning, and
// the floating window with the camera's status.
#pragma once

#include <atomic>
#include <cstdint>

#include "psdk_api.h"

// Scan and widget variables. The SDK's thread (the handlers) and the widget task both write them,
// and the camera emulation and the XPort commands share xportMode and isAutoGrayFlag, so each is an
// atomic; a pass may still see a value another thread is about to replace, as the widgets accept.
extern std::atomic<int> flyHeight;                // scan height, m (10-500)
extern std::atomic<float> flySpeed;               // m/s; the cube writer's line log reads it too
extern std::atomic<uint8_t> currentBinningType;   // 0-7
extern std::atomic<int> minHeight;                // m, sent with the FPGA configuration
extern std::atomic<int> frameRate;                // lines per second
extern std::atomic<int> maxFrameRate;             // frameRate_max of the binning type
extern std::atomic<float> maxFlySpeed;            // m/s at the current height and binning
extern std::atomic<uint16_t> exp_max_time;        // longest exposure at the line rate, ms
extern std::atomic<float> expTimeVal, gainVal;    // read back each second, or as last set
extern std::atomic<int> mannulMode;               // manual exposure 0/1 (shows -1 while locked)
extern std::atomic<int> manulSetFlag;             // a capture of widget 2 or the altitude trigger runs
extern std::atomic<uint8_t> xportMode;            // 0-3; a shot posts XPort command xportMode + 4
extern std::atomic<uint8_t> datSizeType;          // storage size type (shows 100 while locked)
extern std::atomic<uint8_t> isAutoTrigger;        // automatic capture by altitude
extern std::atomic<uint8_t> isAutoGrayFlag;       // the automatic grey-board sweep runs
// The start / end angle points from the vertical towards the horizon (true) or past it (false).
extern std::atomic<bool> isYangjiao1, isYangjiao2;
// Start / end angle in degrees below the horizon (90 straight down).
extern std::atomic<int32_t> xportPitchAngle1, xportPitchAngle2;
// The entered angles as last recorded, and the scan values last applied with widget 6.
extern std::atomic<int32_t> recordPitchAngle1, recordPitchAngle2;
extern std::atomic<int> recordFlyHeight, recordMinHeight, recordBinningType;
extern std::atomic<float> recordFlySpeed;

// Start-up: the scan values from the configuration and the "trigger" table, the SDK's widget
// service with the English and Chinese layouts under "<widget dir>widget_file/", the handler list
// and the 1 s task. 0, or the code of the step that failed (255 when the task cannot be made).
T_DjiReturnCode DjiTest_WidgetStartService();

// The handlers of all 17 widgets, called by the SDK for the app. Both always return 0: a set the
// current state does not allow is ignored; an index outside 0-16, or a NULL value, does nothing.
T_DjiReturnCode DjiTestWidget_SetWidgetValue(E_DjiWidgetType widgetType, uint32_t index, int32_t value,
                                             void *userData);
T_DjiReturnCode DjiTestWidget_GetWidgetValue(E_DjiWidgetType widgetType, uint32_t index, int32_t *value,
                                             void *userData);

// The widget task: DjiTest_WidgetTaskPass, then a second's sleep, for good.
void *DjiTest_WidgetTask(void *arg);
// One pass of the task: the altitude trigger, the entered angles and (while an XPort mode is
// chosen) the scan values put back, the sensor's gain and exposure read back, and the status text
// to the floating window in the app's language.
void DjiTest_WidgetTaskPass();

// Automatic capture by altitude (with an XPort mode chosen): on within 4 m of the scan height, off
// 7 m or more away, no change in between.
void checkAutoTrigger();

// The entered start and end angles as recorded; NULL outputs are skipped.
void recordAngle(int32_t angle1, int32_t angle2);
void getRecordAngle(int32_t *angle1, int32_t *angle2);

// Not called by the program. A widget directory (with its trailing slash, at most 199 characters
// kept) for the start-up to use in place of "/opt/zel/app/": 0, or 227 for NULL. The log hook does
// nothing: 0.
T_DjiReturnCode DjiTest_WidgetSetConfigFilePath(const char *path);
T_DjiReturnCode DjiTest_WidgetLogAppend(const char *fmt, ...);
