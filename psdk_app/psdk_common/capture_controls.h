// The capture controls of the hyperspectral program that the camera emulation and the XPort
// commands drive, from their modules: the FPV snapshots, the line request of the web preview, the
// capture flags, the cube writer and the pilot-app widgets' flags.
#pragma once

#include <atomic>
#include <cstdint>

#include "process_image_hsi/fpv_jpg_save.h"
#include "process_image_hsi/image_save_dat.h"
#include "share_memory/web_preview.h"
#include "web_backend_hsi/web_backend_hsi.h"
#include "widget/test_widget.h"
