// The status monitor's storage check, as the recorder tests set it.
#pragma once

#include <atomic>

inline std::atomic<int> sdWriteEnable{1};

int getSDWriteEnable() {
    return sdWriteEnable.load();
}
