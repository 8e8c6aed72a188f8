// Memory pools: last-in first-out free lists threaded through the free blocks, one mutex for all.
#include "thread_apis/memp.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/program_settings.h"

int gpuMEMPrepareDestroy = 1;

namespace {

constexpr int kMaxTypes = 16;

struct memp {
    memp *next;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
const char *_memp_name[kMaxTypes];
uint32_t _memp_size[kMaxTypes];
int _memp_numShadow[kMaxTypes];
int _memp_num[kMaxTypes];
memp *_memp_table[kMaxTypes];
int mempTypes = 0;
int mempGpuFirst = 0;
int mempHeapTypes = 0;

struct Guard {
    Guard() { pthread_mutex_lock(&lock); }
    ~Guard() { pthread_mutex_unlock(&lock); }
};

bool validType(int type) { return type >= 0 && type < mempTypes; }

// Pool blocks live as long as the process. Where the kernel offers huge pages, the first touch of a
// large block (half of them at start, the rest at the first captures) then faults once per 2 MiB
// instead of once per page: on a virtualised host each fault is slow enough that touching the pools
// page by page took the hyperspectral program tens of seconds at start on a busy machine.
void adviseHugePages(void *block, size_t size) {
    constexpr uintptr_t kPage = 4096;
    constexpr size_t kHuge = 2u << 20;
    if (size < kHuge) return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(kPage - 1);
    madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);  // a hint: refused, it changes nothing
}

void releaseHeapLocked() {
    for (int t = 0; t < mempHeapTypes; ++t) {
        while (_memp_table[t] != nullptr) {
            memp *next = _memp_table[t]->next;
            free(_memp_table[t]);
            _memp_table[t] = next;
        }
    }
    mempTypes = 0;
    mempHeapTypes = 0;
}

}  // namespace

int memp_init() {
    const ZelProgramSettings &s = zelSettings();
    Guard g;
    releaseHeapLocked();
    int types = s.memp->poolCount < kMaxTypes ? s.memp->poolCount : kMaxTypes;
    for (int t = 0; t < types; ++t) {
        _memp_name[t] = s.memp->pools[t].name;
        _memp_size[t] = s.memp->pools[t].size;
        _memp_numShadow[t] = static_cast<int>(s.memp->pools[t].count);
        _memp_num[t] = _memp_numShadow[t];
        _memp_table[t] = nullptr;
    }
    mempTypes = types;
    mempGpuFirst = s.memp->gpuPoolFirst;
    mempHeapTypes = s.memp->heapPoolCount < types ? s.memp->heapPoolCount : types;

    uint64_t total = 0;
    for (int t = 0; t < mempHeapTypes; ++t) {
        int want = _memp_numShadow[t];
        for (int i = 0; i < want; ++i) {
            auto *block = static_cast<memp *>(malloc(_memp_size[t]));
            if (block == nullptr) {
                printf("mempool error. check mem. want:%d now:%d\n", want, i);
                fflush(stdout);
                releaseHeapLocked();
                return -1;
            }
            total += _memp_size[t];
            adviseHugePages(block, _memp_size[t]);
            // Half of each pool is touched now, so the kernel has committed it before capture starts.
            if (i < want / 2) memset(block, 0x80, _memp_size[t]);
            block->next = _memp_table[t];
            _memp_table[t] = block;
        }
    }
    printf("memp_init end. totle size %dMB\n", static_cast<int>(total >> 20));
    fflush(stdout);
    return 0;
}

int memp_fillPool(int type, void *(*alloc)(uint32_t size, void *ctx), void *ctx) {
    Guard g;
    if (!validType(type) || type < mempHeapTypes || alloc == nullptr) return -1;
    _memp_table[type] = nullptr;
    int got = 0;
    for (; got < _memp_numShadow[type]; ++got) {
        auto *block = static_cast<memp *>(alloc(_memp_size[type], ctx));
        if (block == nullptr) break;
        block->next = _memp_table[type];
        _memp_table[type] = block;
    }
    _memp_num[type] = got;
    return got;
}

int memp_emptyPool(int type, void (*release)(void *block, void *ctx), void *ctx) {
    Guard g;
    if (!validType(type) || type < mempHeapTypes || release == nullptr) return -1;
    int taken = 0;
    while (memp *block = _memp_table[type]) {
        _memp_table[type] = block->next;
        release(block, ctx);
        ++taken;
    }
    _memp_num[type] -= taken;
    return taken;
}

void *memp_malloc(int type) {
    Guard g;
    if (!validType(type)) return nullptr;
    if (type >= mempGpuFirst && gpuMEMPrepareDestroy) return nullptr;
    memp *block = _memp_table[type];
    if (block == nullptr) return nullptr;
    _memp_table[type] = block->next;
    _memp_num[type]--;
    return block;
}

void *memp_calloc(int type) {
    void *block = memp_malloc(type);
    if (block != nullptr) memset(block, 0, _memp_size[type]);
    return block;
}

void memp_free(int type, void *pool) {
    if (pool == nullptr) return;
    Guard g;
    if (!validType(type)) return;
    auto *block = static_cast<memp *>(pool);
    block->next = _memp_table[type];
    _memp_table[type] = block;
    _memp_num[type]++;
}

void mempGpuMEM_Preparedestroy() {
    Guard g;
    gpuMEMPrepareDestroy = 1;
}

void mempGpuMEM_Prepare() {
    Guard g;
    gpuMEMPrepareDestroy = 0;
}

int mempGpuMEM_freeCheck(int type) {
    Guard g;
    if (!validType(type)) return 0;
    return _memp_num[type] == _memp_numShadow[type] ? 1 : 0;
}

void memp_print() {
    Guard g;
    for (int t = 0; t < mempTypes; ++t)
        printf("memp_pool name:%s size 0x%x use:%d/%d\n", _memp_name[t], _memp_size[t], _memp_numShadow[t],
               _memp_num[t]);
    fflush(stdout);
}

int memp_getFreeNum(int type) {
    Guard g;
    return validType(type) ? _memp_num[type] : 0;
}

void memp_release() {
    Guard g;
    releaseHeapLocked();
}
