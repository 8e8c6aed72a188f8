// The status monitor's storage check as the recorder tests set it: the writable flag of its storage
// record, changed under the status lock as the check thread changes it.
#pragma once

#include <pthread.h>

#include "status_monitor/status_monitor.h"

inline void setStorageWritable(bool writable) {
    pthread_mutex_lock(&devStatus.lock);
    cameraStorageStatus.storageWriteEnable = writable ? 1 : 0;
    pthread_mutex_unlock(&devStatus.lock);
}
