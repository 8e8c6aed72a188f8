// The peripheral cache, its lock, the metadata snapshot and the data-channel hooks.
#include "mcu_manager/peripheral_cache.h"

#include <atomic>

// The mutex is statically initialised, so tiffLock works before any start-up code runs.
peripheralCacheInfo peripheralCache = {PTHREAD_MUTEX_INITIALIZER, {}, {}, {}};
CAMERA_TIFF_INFO tiffViTriGlobal = {};

namespace {
// NULL until the payload layer registers its hooks, which reads as a channel not yet ready.
std::atomic<const DlsChannelHooks *> dlsChannelHooks{nullptr};
}

void tiffLock() { pthread_mutex_lock(&peripheralCache.lock); }

void tiffUnLock() { pthread_mutex_unlock(&peripheralCache.lock); }

int getTiffInfo(CAMERA_TIFF_INFO *info) {
    if (info == nullptr) return -1;
    // Both records are copied under one hold of the lock, so they come from the same update.
    TiffScope scope;
    info->tiff_comcu = peripheralCache.tiff_comcu;
    info->tiff_dls = peripheralCache.tiff_dls;
    return 0;
}

// The month through second fields are narrowed to bytes, and milliSec takes chMSec.
void getTiffLocalTime(m_current_time *t) {
    if (t == nullptr) return;
    CURRENT_TIME now{};
    getCurrentTime(&now);
    t->iYear = now.iYear;
    t->chMon = static_cast<uint8_t>(now.chMon);
    t->chDay = static_cast<uint8_t>(now.chDay);
    t->chHour = static_cast<uint8_t>(now.chHour);
    t->chMin = static_cast<uint8_t>(now.chMin);
    t->chSec = static_cast<uint8_t>(now.chSec);
    t->milliSec = now.chMSec;
}

// Only the pointer is kept, so the hooks must stay alive after this call.
void setDlsChannelHooks(const DlsChannelHooks *hooks) { dlsChannelHooks.store(hooks); }

const DlsChannelHooks *getDlsChannelHooks() { return dlsChannelHooks.load(); }
