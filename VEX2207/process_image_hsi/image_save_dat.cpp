// Cube writer: the save index.
#include "process_image_hsi/image_save_dat.h"

#include <atomic>

namespace {
// Read by the snapshot, capture and production threads while the writer advances it.
std::atomic<uint32_t> picSaveIndex{1};
std::atomic<uint32_t> picSaveIndexShutter{0};
}  // namespace

uint32_t getPicSaveIndex(int isShoot) {
    const uint32_t index = picSaveIndex.load();
    if (isShoot != 0) picSaveIndexShutter.store(index);
    return index;
}
