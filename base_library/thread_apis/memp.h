// Memory pools: fixed-size blocks allocated once at start-up from the program's pool table, so that
// the frame pipelines never call the heap while running.
#pragma once

#include <cstdint>

#include "thread_apis/memp_types.h"

struct MempPoolDef {
    const char *name;  // status-print name ("0.MEMP_1K")
    uint32_t size;     // block size in bytes
    uint32_t count;    // configured block count
};

// The program's pool table: poolCount rows (MEMP_MAX); memp_init fills the types below heapPoolCount
// from the heap; types from gpuPoolFirst on are suspended while the GPU pools are torn down.
struct MempDef {
    const MempPoolDef *pools;
    int poolCount;
    int heapPoolCount;
    int gpuPoolFirst;
};

// Set while the GPU pool types are suspended (from start until the GPU runtime is up, and while it
// switches kernels): memp_malloc gives nothing from those types.
extern int gpuMEMPrepareDestroy;

// Fills the heap pools of the settings' table. 0; -1 when the heap cannot supply every block (the
// blocks obtained so far go back to the heap and a line says how far it got). Every pool's free count
// starts at its configured count, the pools left to their owner's memory included.
int memp_init();

// The GPU runtime's way into a pool memp_init leaves to it (TK820's two shared-virtual-memory types,
// from heapPoolCount on), while no block of the type is out: under the pool mutex, empties the free
// list and pushes alloc(size, ctx) once per configured block. The blocks are not counted on top of the
// count memp_init set: the free count becomes the number obtained, the configured count after a full
// fill. The number obtained (fewer when alloc gives NULL); -1 for a heap type or an unknown type.
int memp_fillPool(int type, void *(*alloc)(uint32_t size, void *ctx), void *ctx);

// Takes every free block of such a pool off its list under the pool mutex and hands each to release;
// the free count drops by as many. The number taken; -1 for a heap type or an unknown type.
int memp_emptyPool(int type, void (*release)(void *block, void *ctx), void *ctx);

// One block of the pool, or NULL when the pool is empty, the type is unknown, or it is a GPU type
// while the GPU pools are suspended.
void *memp_malloc(int type);

// memp_malloc, then the whole block set to 0.
void *memp_calloc(int type);

// Returns a block to its pool; NULL is ignored. The block must have come from that type.
void memp_free(int type, void *pool);

void mempGpuMEM_Preparedestroy();
void mempGpuMEM_Prepare();

// 1 when every block of the type is back in its pool, else 0.
int mempGpuMEM_freeCheck(int type);

// One status line per pool type.
void memp_print();

// Free blocks of the type; 0 for an unknown type.
int memp_getFreeNum(int type);

// Returns every heap block to the heap so that a test can run memp_init again with another table.
// Blocks still out become invalid.
void memp_release();
