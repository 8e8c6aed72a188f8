// The picture thread's metadata list as the tests read and empty it.
#pragma once

#include <vector>

#include "VencPicture/pic_make.h"
#include "thread_apis/memp.h"

namespace zeltest {

inline std::vector<tiffListItem> tiffListCopy() {
    pthread_mutex_lock(&_tifflock);
    std::vector<tiffListItem> out;
    for (const tiffListItem *i = _tiffList; i != nullptr; i = i->next) out.push_back(*i);
    pthread_mutex_unlock(&_tifflock);
    return out;
}

// Frees every record back to MEMP_1K.
inline void tiffListClear() {
    pthread_mutex_lock(&_tifflock);
    while (tiffListItem *i = _tiffList) {
        _tiffList = i->next;
        memp_free(tk820::MEMP_1K, i);
    }
    pthread_mutex_unlock(&_tifflock);
}

}  // namespace zeltest
