// The capture controls of the hyperspectral program that the camera emulation and the XPort
// commands drive: the FPV snapshots, the line request of the web preview and the pilot-app widgets'
// flags from their modules; the acquisition's capture flags and the cube writer declared here until
// those modules' own headers carry them.
#pragma once

#include <atomic>
#include <cstdint>

#include "process_image_hsi/fpv_jpg_save.h"
#include "share_memory/web_preview.h"
#include "widget/test_widget.h"

// Capture on: line frames go to the cube writer while it is set.
void startSaveImage(uint8_t issave);
uint8_t getSaveImageStatus();
// One-line capture: the next line the cube writer takes ends its cube.
extern std::atomic<bool> isManulTakePhoto;

// Cube writer: open (val != 0) or close a recording; a recording is open; the block number of the
// next cube; the picture folder must be looked up again.
void setHsiCaptureSaveFlag(int val);
extern bool isSaveFlag;
extern int datIndex;
extern uint8_t storageCheckFlag;

