// Web backend and capture settings: the capture flags.
#include "web_backend_hsi/web_backend_hsi.h"

std::atomic<bool> isManulTakePhoto{false};

namespace {
std::atomic<bool> isSaveImgDat{false};
std::atomic<void (*)(uint8_t)> saveImageHook{nullptr};
}

// The flag is stored before the hook runs, so a hook that reads getSaveImageStatus already sees
// the new value.
void startSaveImage(uint8_t issave) {
    isSaveImgDat.store(issave != 0);
    // The hook is loaded once, so the test and the call use the same pointer.
    if (auto hook = saveImageHook.load()) hook(issave);
}

void setSaveImageHook(void (*hook)(uint8_t issave)) { saveImageHook.store(hook); }

uint8_t getSaveImageStatus() { return isSaveImgDat.load() ? 1 : 0; }
