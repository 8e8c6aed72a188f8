// Web backend and capture settings: the capture flags.
#include "web_backend_hsi/web_backend_hsi.h"

std::atomic<bool> isManulTakePhoto{false};

namespace {
std::atomic<bool> isSaveImgDat{false};
}

void startSaveImage(uint8_t issave) { isSaveImgDat.store(issave != 0); }

uint8_t getSaveImageStatus() { return isSaveImgDat.load() ? 1 : 0; }
