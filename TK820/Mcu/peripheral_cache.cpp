// The peripheral cache and its lock.
#include "Mcu/peripheral_cache.h"

peripheralCacheInfo peripheralCache = {{PTHREAD_MUTEX_INITIALIZER}, {}, {}, {}};

void tiffLock() { pthread_mutex_lock(&peripheralCache.lock); }

void tiffUnLock() { pthread_mutex_unlock(&peripheralCache.lock); }
