// The capture controls of the hyperspectral program that the camera emulation and the XPort
// commands drive: the FPV snapshots, the line request of the web preview, the capture flags and the
// cube writer from their modules; the pilot-app widgets' two flags declared here until the widgets'
// own header carries them.
#pragma once

#include <atomic>
#include <cstdint>

#include "process_image_hsi/fpv_jpg_save.h"
#include "process_image_hsi/image_save_dat.h"
#include "share_memory/web_preview.h"
#include "web_backend_hsi/web_backend_hsi.h"

// Pilot-app widgets: the XPort mode 0-3 (a shot posts command xportMode + 4) and the automatic
// grey-board sweep running.
extern std::atomic<uint8_t> xportMode;
extern std::atomic<uint8_t> isAutoGrayFlag;
