// SYS and VB: initialisation and exit, the bind table, PTS, mappings, pools and blocks.
#include <sys/mman.h>

#include <cstring>

#include "hisi_core.h"
#include "hisi_out.h"

using namespace zelhisi;

namespace zelhisi {

namespace {

// A pool's physical address is kPhysBase plus the stride times its serial. The first pool made
// gets serial 1, so its address is 0x100000000 + 0x1000000000 = 0x1100000000. Block n of a pool
// sits at that address plus blkSize*n.
constexpr uint64_t kPhysBase = 0x100000000ull;
constexpr uint64_t kPhysStride = 1ull << 36;  // pools never share or reuse physical ranges

// Builds a pool whose per-block tables are all sized to count and indexed by block index, with
// every block free. It returns nullptr when the address space cannot be reserved.
std::shared_ptr<Pool> makePool(World &w, uint32_t id, uint64_t blkSize, uint32_t count, bool common) {
    auto p = std::make_shared<Pool>();
    p->id = id;
    p->blkSize = blkSize;
    p->count = count;
    p->common = common;
    // The serial is raised before mmap, so a failed pool still uses one up and no two pools ever
    // get the same physical base.
    p->phys = kPhysBase + kPhysStride * ++w.poolSerial;
    auto mem = std::make_shared<PoolMem>();
    mem->size = blkSize * count;
    // Address space only: nothing is committed until a block is touched.
    void *m = mmap(nullptr, mem->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    mem->base = static_cast<uint8_t *>(m);
    p->mem = mem;
    p->refs.assign(count, 0);
    p->contentKey.assign(count, 0);
    p->pending.assign(count, nullptr);
    p->rendering.assign(count, 0);
    p->holder.assign(count, "");
    // With count 3 the list is [2,1,0], so takers, who pop from the back, get 0, then 1, then 2.
    for (uint32_t i = count; i-- > 0;) p->freeList.push_back(i);  // block 0 first
    return p;
}

// Handle: VB generation, pool id and block index, so that a handle from before an exit is unknown.
VB_BLK handleOf(const World &w, const BlockRef &b) { return (w.vbGeneration & 0xFF) << 24 | (b.pool & 0xFF) << 16 | b.index; }

// Decodes a handle laid out by handleOf: top byte the VB generation, next byte the pool id, low 16
// bits the block index. For example 0x01020005 is generation 1, pool 2, block 5. It only searches
// live pools, so a block of a zombie pool has no valid handle. An index at or beyond the pool's
// count is rejected as well.
bool fromHandle(const World &w, VB_BLK h, BlockRef *b) {
    if (h == VB_INVALID_HANDLE || (h >> 24) != (w.vbGeneration & 0xFF)) return false;
    auto it = w.pools.find(h >> 16 & 0xFF);
    if (it == w.pools.end() || (h & 0xFFFF) >= it->second->count) return false;
    *b = {it->second->id, h & 0xFFFF};
    return true;
}

// Only these pairs bind: VI to VPSS or VO, and VPSS to VENC, VO or another VPSS. Any other pair is
// refused before the lock is taken.
bool legalBind(MOD_ID_E s, MOD_ID_E d) {
    return (s == HI_ID_VI && (d == HI_ID_VPSS || d == HI_ID_VO)) ||
           (s == HI_ID_VPSS && (d == HI_ID_VENC || d == HI_ID_VO || d == HI_ID_VPSS));
}

// Two channels match only when module, device and channel number are all equal.
bool sameChn(const MPP_CHN_S &a, const MPP_CHN_S &b) {
    return a.enModId == b.enModId && a.s32DevId == b.s32DevId && a.s32ChnId == b.s32ChnId;
}

Jline call(const char *op) { return std::move(Jline("call").str("op", op)); }

}  // namespace

// Finds a pool by id among live pools first, then among zombies (pools ended by VB exit that still
// have referenced blocks). It returns nullptr when neither holds the id.
std::shared_ptr<Pool> poolOf(uint32_t id) {
    World &w = world();
    auto it = w.pools.find(id);
    if (it != w.pools.end()) return it->second;
    for (const auto &z : w.zombies)
        if (z->id == id) return z;
    return nullptr;
}

// Zombie pools are looked up by the block's pool object; BlockRef keeps the id, and ids of destroyed
// pools are not reused until their zombie is gone.
uint8_t *blockPtr(const BlockRef &b) {
    // No bounds check on the index: callers pass a BlockRef that came from a pool of this id.
    auto p = poolOf(b.pool);
    return p ? p->mem->base + p->blkSize * b.index : nullptr;
}

uint64_t blockPhys(const BlockRef &b) {
    auto p = poolOf(b.pool);
    return p ? p->phys + p->blkSize * b.index : 0;
}

// Hands out one block of the smallest common pool that has a free block at least size bytes long,
// with one reference and the given holder. If none can, it returns a default BlockRef. Private
// pools made by CreatePool are never searched.
BlockRef takeBlockLocked(uint64_t size, const std::string &holder, RecipePtr recipe) {
    World &w = world();
    // The smallest common pool whose blocks fit, then the next larger ones.
    std::vector<std::shared_ptr<Pool>> fit;
    for (const auto &[id, p] : w.pools)
        if (p->common && p->blkSize >= size) fit.push_back(p);
    // With common pools of 1, 4 and 2 MiB and a request for 1.5 MiB, the order is 2 MiB then 4
    // MiB. A full 2 MiB pool falls through to the 4 MiB one.
    std::sort(fit.begin(), fit.end(), [](const auto &a, const auto &b) { return a->blkSize < b->blkSize; });
    for (const auto &p : fit) {
        if (p->freeList.empty()) continue;
        const uint32_t i = p->freeList.back();
        p->freeList.pop_back();
        p->refs[i] = 1;
        p->holder[i] = holder;
        // With a recipe the old key is kept, because blockPixelsLocked compares it with the
        // recipe's key to tell the renderer whether the block already holds that picture.
        if (!recipe) p->contentKey[i] = 0;
        p->pending[i] = std::move(recipe);
        return {p->id, i};
    }
    return {};
}

// Returns the block's pixels, first drawing any pending recipe. The pending slot is emptied under
// the lock, so only one caller renders a given recipe. It returns nullptr for an unknown pool or
// an out-of-range index. The lock may be let go and taken back inside.
uint8_t *blockPixelsLocked(const BlockRef &b, std::unique_lock<std::mutex> &lk) {
    World &w = world();
    auto p = poolOf(b.pool);
    if (!p || b.index >= p->count) return nullptr;
    const uint32_t i = b.index;
    // Another thread rendering it: wait for that rendering instead of making a second.
    w.cv.wait(lk, [&] { return !p->rendering[i]; });
    // A Blank recipe is moved out and dropped here without drawing anything.
    if (RecipePtr r = std::move(p->pending[i]); r && r->kind != Recipe::Kind::Blank) {
        const bool same = p->contentKey[i] == r->key;
        p->contentKey[i] = r->noise ? 0 : r->key;  // a noisy block no longer holds the clean picture
        p->rendering[i] = 1;
        ++w.counters[r->pipe].rendered;
        refBlockLocked(b);  // not reused while the lock is let go
        lk.unlock();
        renderRecipe(*r, p->mem->base + p->blkSize * i, same);
        // Back under the lock, the extra reference is dropped. That may free the block if every
        // other holder released it while it was rendering. Waiters at the wait above are woken.
        lk.lock();
        p->rendering[i] = 0;
        unrefBlockLocked(b);
        w.cv.notify_all();
    }
    return p->mem->base + p->blkSize * i;
}

// Reports the recipe a block would still need drawing, without drawing it. It returns nullptr
// while another thread renders it or after it has been drawn.
RecipePtr unrenderedRecipeLocked(const BlockRef &b) {
    auto p = poolOf(b.pool);
    if (!p || b.index >= p->count || p->rendering[b.index]) return nullptr;
    return p->pending[b.index];
}

void refBlockLocked(const BlockRef &b) {
    if (auto p = poolOf(b.pool)) ++p->refs[b.index];
}

// Drops one reference. A block already at zero is left alone, so an extra release cannot drive the
// count negative. At zero the block goes back to its pool, or to vb-hold if that still wants
// blocks. A dead pool whose last block comes back leaves the zombie list.
void unrefBlockLocked(const BlockRef &b) {
    World &w = world();
    auto p = poolOf(b.pool);
    if (!p || p->refs[b.index] <= 0) return;
    if (--p->refs[b.index] > 0) return;
    p->pending[b.index] = nullptr;  // released untouched: never rendered
    if (p->alive && p->held < p->holdWanted) {
        // vb-hold takes the block as it comes back.
        p->refs[b.index] = 1;
        p->holder[b.index] = "vb-hold";
        ++p->held;
        return;
    }
    p->holder[b.index].clear();
    p->freeList.push_back(b.index);
    if (!p->alive && p->freeList.size() == p->count) std::erase(w.zombies, p);
}

// k = 0 releases every vb-hold block. A positive k raises the target by k, capped at the block
// count, takes free blocks now and takes the rest as they come back through unrefBlockLocked. For
// example, with count 4 and a target of 3, k = 2 gives a target of 4.
void vbHoldLocked(Pool &p, int k) {
    if (k == 0) {
        // The target and count are cleared before the releases below, so unrefBlockLocked does not
        // hand each returning block straight back to vb-hold.
        p.holdWanted = 0;
        p.held = 0;
        for (uint32_t i = 0; i < p.count; ++i)
            if (p.holder[i] == "vb-hold") unrefBlockLocked({p.id, i});
        return;
    }
    p.holdWanted = std::min<int>(static_cast<int>(p.count), p.holdWanted + k);
    while (p.held < p.holdWanted && !p.freeList.empty()) {
        const uint32_t i = p.freeList.back();
        p.freeList.pop_back();
        p.refs[i] = 1;
        p.holder[i] = "vb-hold";
        ++p.held;
    }
}

// Ends VB: every pool is marked dead and loses its user and vb-hold blocks. Pools that still have
// other referenced blocks live on as zombies until those come back. Raising the generation makes
// every handle issued so far fail fromHandle.
void vbTeardownLocked() {
    World &w = world();
    for (auto &[id, p] : w.pools) {
        p->alive = false;
        // User handles and switch holds go with the pool; frames still held keep theirs.
        for (uint32_t i = 0; i < p->count; ++i)
            if (p->holder[i] == "user" || p->holder[i] == "vb-hold") {
                p->refs[i] = 0;
                p->holder[i].clear();
                p->freeList.push_back(i);
            }
        // For example, a pool of 8 with 2 frames still held becomes a zombie; the second of those
        // unrefs removes it.
        if (p->freeList.size() < p->count) w.zombies.push_back(p);
    }
    w.pools.clear();
    w.userHandles.clear();
    w.vbInit = false;
    w.vbConfigured = false;
    ++w.vbGeneration;
}

// Ends SYS in this order: VPSS, VENC, binds, ISP instances, VI pipes and devices, then frames in
// flight. Each in-flight frame gives back its block reference, so blocks still held by frames
// return to their pools.
void sysTeardownLocked(std::unique_lock<std::mutex> &lk) {
    World &w = world();
    // VPSS groups and encoder channels go with the binds; the display, HDMI and regions stay.
    vpssTeardownLocked(lk);
    vencTeardownLocked(lk);
    w.binds.clear();
    // ISP instances: Run returns, the sensor exit callback is called by the Exit path.
    for (int p = 0; p < kPipes; ++p) {
        Isp &i = w.isp[p];
        if (!i.memInit) continue;
        i.exitRequested = true;
        w.ispWake[p].notify_all();
        w.cv.notify_all();
        // There is no time limit: this waits until Run has returned and no sensor callback is
        // running on another thread.
        waitUntilLocked(lk, UINT64_MAX, [&] { return !i.running && i.callbacksInFlight == 0; });
        ISP_SENSOR_EXP_FUNC_S fn = w.regs[p].ispFn;
        if (i.initialised && fn.pfn_cmos_sensor_exit) {
            // The callback runs without the lock. Counting it in flight keeps other waiters on
            // that count from treating the instance as idle meanwhile.
            ++i.callbacksInFlight;
            lk.unlock();
            fn.pfn_cmos_sensor_exit(p);
            lk.lock();
            --i.callbacksInFlight;
        }
        w.regs[p] = IspRegs{};
        i = Isp{};
    }
    for (int p = 0; p < VI_MAX_PIPE_NUM; ++p)
        if (w.pipe[p].created) destroyPipeLocked(p);
    for (ViDev &d : w.dev) d = ViDev{};
    for (const FramePtr &f : w.inFlight) unrefBlockLocked(f->block);
    w.inFlight.clear();
    w.sysInit = false;
    w.cv.notify_all();
}

}  // namespace zelhisi

extern "C" {

// Tears SYS down even when it was never initialised. A failure reported by failFires returns
// before any state changes.
HI_S32 HI_MPI_SYS_Exit(void) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_Exit");
    HI_S32 rc;
    if (failFires("SYS_Exit", -1, &rc)) return done(j, rc);
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    sysTeardownLocked(lk);
    lk.unlock();
    return done(j, HI_SUCCESS);
}

// Needs VB initialised first. A second Init keeps the first start time, which GetCurPTS counts
// from when no PTS base is set.
HI_S32 HI_MPI_SYS_Init(void) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_Init");
    HI_S32 rc;
    if (failFires("SYS_Init", -1, &rc)) return done(j, rc);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.vbInit) return done(j, HI_ERR_SYS_NOTREADY);
    if (!w.sysInit) {
        w.sysInit = true;
        w.sysInitAt = nowUsLocked();
    }
    return done(j, HI_SUCCESS);
}

// Every entry of the mode table must be offline/offline; any other mode is refused as unsupported.
HI_S32 HI_MPI_SYS_SetVIVPSSMode(const VI_VPSS_MODE_S *mode) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_SetVIVPSSMode");
    HI_S32 rc;
    if (failFires("SYS_SetVIVPSSMode", -1, &rc)) return done(j, rc);
    if (mode == nullptr) return done(j, HI_ERR_SYS_NULL_PTR);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.sysInit) return done(j, HI_ERR_SYS_NOTREADY);
    for (VI_VPSS_MODE_E m : mode->aenMode)
        if (m != VI_OFFLINE_VPSS_OFFLINE) return done(j, HI_ERR_SYS_NOT_SUPPORT);
    return done(j, HI_SUCCESS);
}

// Records a source-to-destination link. A destination can have only one source, so binding an
// already-bound destination fails even from a different source.
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S *src, const MPP_CHN_S *dst) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_Bind");
    if (src == nullptr || dst == nullptr) return done(j, HI_ERR_SYS_NULL_PTR);
    j.num("src_mod", src->enModId).num("src_dev", src->s32DevId).num("src_chn", src->s32ChnId)
        .num("dst_mod", dst->enModId).num("dst_dev", dst->s32DevId).num("dst_chn", dst->s32ChnId);
    HI_S32 rc;
    // failFires is keyed by the VI device when the source is VI, otherwise by the destination's
    // device.
    if (failFires("SYS_Bind", src->enModId == HI_ID_VI ? src->s32DevId : dst->s32DevId, &rc)) return done(j, rc);
    if (!legalBind(src->enModId, dst->enModId)) return done(j, HI_ERR_SYS_NOT_SUPPORT);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    for (const Bind &b : w.binds)
        if (sameChn(b.dst, *dst)) return done(j, HI_ERR_SYS_EXIST);
    w.binds.push_back({*src, *dst});
    return done(j, HI_SUCCESS);
}

// Removes only an exact source and destination pair; a pair that is not recorded returns UNEXIST.
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S *src, const MPP_CHN_S *dst) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_UnBind");
    if (src == nullptr || dst == nullptr) return done(j, HI_ERR_SYS_NULL_PTR);
    HI_S32 rc;
    if (failFires("SYS_UnBind", src->enModId == HI_ID_VI ? src->s32DevId : dst->s32DevId, &rc)) return done(j, rc);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    for (auto it = w.binds.begin(); it != w.binds.end(); ++it)
        if (sameChn(it->src, *src) && sameChn(it->dst, *dst)) {
            w.binds.erase(it);
            return done(j, HI_SUCCESS);
        }
    return done(j, HI_ERR_SYS_UNEXIST);
}

// Sets the PTS origin at any time, with no init check. From now on GetCurPTS returns base plus the
// microseconds elapsed since this call.
HI_S32 HI_MPI_SYS_InitPTSBase(HI_U64 base) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_InitPTSBase");
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    w.ptsBaseSet = true;
    w.ptsBase = base;
    w.ptsBaseAt = nowUsLocked();
    return done(j, HI_SUCCESS);
}

// For example, a base of 1000 set at 5,000,000 us, read at 5,002,000 us, gives 3000. Without a
// base the value is microseconds since SYS_Init.
HI_S32 HI_MPI_SYS_GetCurPTS(HI_U64 *pts) {
    ensureStarted();
    HI_S32 rc;
    if (failFires("SYS_GetCurPTS", -1, &rc)) return rc;
    if (pts == nullptr) return HI_ERR_SYS_NULL_PTR;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    const uint64_t now = nowUsLocked();
    *pts = w.ptsBaseSet ? now - w.ptsBaseAt + w.ptsBase : now - w.sysInitAt;
    return HI_SUCCESS;
}

// Maps a physical range by finding the live or zombie pool that contains it and returning a
// pointer into that pool's memory; no new mapping is made. Pending pixels are drawn first. With
// blkSize 0x1000, phys at pool+0x1800 and size 0x800, the range is in block 1 and ends at 0x2000,
// so it is accepted; size 0x801 crosses into block 2 and gets NULL.
HI_VOID *HI_MPI_SYS_Mmap(HI_U64 phys, HI_U32 size) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_Mmap");
    j.num("phys", static_cast<long long>(phys)).num("size", size);
    HI_S32 rc;
    if (failFires("SYS_Mmap", -1, &rc)) {
        j.str("result", "NULL").commit();
        return nullptr;
    }
    World &w = world();
    std::unique_lock<std::mutex> lk(w.m);
    std::vector<std::shared_ptr<Pool>> all;
    for (const auto &[id, p] : w.pools) all.push_back(p);
    all.insert(all.end(), w.zombies.begin(), w.zombies.end());
    for (const auto &p : all) {
        // Size 0 matches no pool, so it always yields NULL.
        if (size == 0 || phys < p->phys || phys >= p->phys + p->blkSize * p->count) continue;
        const uint64_t off = phys - p->phys;
        const uint32_t idx = static_cast<uint32_t>(off / p->blkSize);
        // Inside one block, and a block something still refers to.
        if (off + size > (idx + 1ull) * p->blkSize || p->refs[idx] <= 0) break;
        // A mapping can see the pixels: they are made now, and the lock may have gone meanwhile.
        blockPixelsLocked({p->id, idx}, lk);
        // Rendering let the lock go, so the block may have been released meanwhile; it is checked
        // again.
        if (p->refs[idx] <= 0) break;
        void *ptr = p->mem->base + off;
        if (w.mappings.count(ptr)) break;  // one open mapping per address
        w.mappings[ptr] = {size, p->mem};
        j.str("result", "mapped").commit();
        return ptr;
    }
    j.str("result", "NULL").commit();
    return nullptr;
}

// Same as Mmap: there is no separate cached path.
HI_VOID *HI_MPI_SYS_MmapCache(HI_U64 phys, HI_U32 size) { return HI_MPI_SYS_Mmap(phys, size); }

// Removes a record made by Mmap. The pointer and the size must both match it; the pool memory
// itself stays in place.
HI_S32 HI_MPI_SYS_Munmap(HI_VOID *ptr, HI_U32 size) {
    ensureStarted();
    Jline j = call("HI_MPI_SYS_Munmap");
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    auto it = w.mappings.find(ptr);
    if (it == w.mappings.end() || it->second.size != size) return done(j, HI_ERR_SYS_ILLEGAL_PARAM);
    w.mappings.erase(it);
    return done(j, HI_SUCCESS);
}

// Refused while SYS is initialised, so SYS_Exit must come first.
HI_S32 HI_MPI_VB_Exit(void) {
    ensureStarted();
    Jline j = call("HI_MPI_VB_Exit");
    HI_S32 rc;
    if (failFires("VB_Exit", -1, &rc)) return done(j, rc);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.sysInit) return done(j, HI_ERR_VB_NOT_PERM);
    vbTeardownLocked();
    return done(j, HI_SUCCESS);
}

// Checks and stores the common pool layout; pools are made later by VB_Init. It is refused once VB
// is initialised.
HI_S32 HI_MPI_VB_SetConfig(const VB_CONFIG_S *cfg) {
    ensureStarted();
    Jline j = call("HI_MPI_VB_SetConfig");
    HI_S32 rc;
    if (failFires("VB_SetConfig", -1, &rc)) return done(j, rc);
    if (cfg == nullptr) return done(j, HI_ERR_VB_NULL_PTR);
    j.num("max_pools", cfg->u32MaxPoolCnt);
    for (const VB_POOL_CONFIG_S &p : cfg->astCommPool)
        if (p.u32BlkCnt != 0) j.num("size_" + std::to_string(&p - cfg->astCommPool), static_cast<long long>(p.u64BlkSize))
                                  .num("count_" + std::to_string(&p - cfg->astCommPool), p.u32BlkCnt);
    if (cfg->u32MaxPoolCnt == 0 || cfg->u32MaxPoolCnt > VB_MAX_COMM_POOLS) return done(j, HI_ERR_VB_ILLEGAL_PARAM);
    uint32_t used = 0;
    for (const VB_POOL_CONFIG_S &p : cfg->astCommPool) {
        if (p.u32BlkCnt == 0) continue;
        // A count above 0xFFFF could not fit the 16-bit block index of a handle.
        if (p.u64BlkSize == 0 || p.u32BlkCnt > 0xFFFF || p.u64BlkSize > (1ull << 32)) return done(j, HI_ERR_VB_ILLEGAL_PARAM);
        ++used;
    }
    // Only slots with blocks count against u32MaxPoolCnt.
    if (used > cfg->u32MaxPoolCnt) return done(j, HI_ERR_VB_ILLEGAL_PARAM);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.vbInit) return done(j, HI_ERR_VB_NOT_PERM);
    w.vbConfig = *cfg;
    w.vbConfigured = true;
    return done(j, HI_SUCCESS);
}

// Makes one common pool per configured slot that has blocks. Calling it again while initialised
// succeeds and does nothing.
HI_S32 HI_MPI_VB_Init(void) {
    ensureStarted();
    Jline j = call("HI_MPI_VB_Init");
    HI_S32 rc;
    if (failFires("VB_Init", -1, &rc)) return done(j, rc);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.vbConfigured) return done(j, HI_ERR_VB_NOT_CONFIG);
    if (w.vbInit) return done(j, HI_SUCCESS);
    uint32_t id = 0;
    for (const VB_POOL_CONFIG_S &c : w.vbConfig.astCommPool) {
        // An empty slot still uses an id, so slot k normally gets id k. For example, slots {4
        // blocks, empty, 2 blocks} get ids 0 and 2. If a zombie still holds id 0, they get ids 1
        // and 3.
        if (c.u32BlkCnt == 0) {
            ++id;
            continue;
        }
        // Pool ids of destroyed pools still referenced are not reused.
        while (poolOf(id)) ++id;
        // Counts are scaled by vbCountScale with a floor of one. For example, 4 blocks at 0.5
        // gives 2, and 1 block at 0.3 gives 1.
        const uint32_t count = std::max<uint32_t>(1, static_cast<uint32_t>(c.u32BlkCnt * w.settings.vbCountScale));
        auto p = makePool(w, id, c.u64BlkSize, count, true);
        // Pools made before the failure stay in the table, and vbInit stays false.
        if (!p) return done(j, HI_ERR_VB_NOMEM);
        w.pools[id++] = p;
    }
    w.vbInit = true;
    return done(j, HI_SUCCESS);
}

// Makes a private pool that only GetBlock by its id can take from. The limit counts common pools
// too, so it counts against u32MaxPoolCnt.
VB_POOL HI_MPI_VB_CreatePool(VB_POOL_CONFIG_S *cfg) {
    ensureStarted();
    Jline j = call("HI_MPI_VB_CreatePool");
    HI_S32 rc;
    auto fail = [&j] {
        j.hex("result", VB_INVALID_POOLID).commit();
        return VB_INVALID_POOLID;
    };
    if (failFires("VB_CreatePool", -1, &rc) || cfg == nullptr || cfg->u64BlkSize == 0 || cfg->u32BlkCnt == 0 ||
        cfg->u32BlkCnt > 0xFFFF || cfg->u64BlkSize > (1ull << 32))
        return fail();
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.vbInit || w.pools.size() >= w.vbConfig.u32MaxPoolCnt) return fail();
    uint32_t id = 0;
    while (poolOf(id) && id < 0xFF) ++id;
    auto p = makePool(w, id, cfg->u64BlkSize, cfg->u32BlkCnt, false);
    if (!p) return fail();
    w.pools[id] = p;
    j.num("result", id).commit();
    return id;
}

// Takes a free block from the named pool, common or private, if size fits. The name argument is
// unused. The handle is recorded so that only ReleaseBlock with that exact handle returns it.
VB_BLK HI_MPI_VB_GetBlock(VB_POOL pool, HI_U64 size, const HI_CHAR *) {
    ensureStarted();
    Jline j = call("HI_MPI_VB_GetBlock");
    j.num("pool", pool).num("size", static_cast<long long>(size));
    HI_S32 rc;
    // failFires is asked before the lock, keyed by the pool id.
    const bool fails = failFires("VB_GetBlock", static_cast<int>(pool), &rc);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    auto it = w.pools.find(pool);
    if (fails || it == w.pools.end() || it->second->freeList.empty() ||
        size > it->second->blkSize) {
        j.hex("result", VB_INVALID_HANDLE).commit();
        return VB_INVALID_HANDLE;
    }
    Pool &p = *it->second;
    const uint32_t i = p.freeList.back();
    p.freeList.pop_back();
    p.refs[i] = 1;
    p.holder[i] = "user";
    const VB_BLK h = handleOf(w, {p.id, i});
    w.userHandles[h] = 1;
    j.hex("result", h).commit();
    return h;
}

// Returns 0 for a reported failure, a handle from an earlier VB generation, or a block that no one
// references.
HI_U64 HI_MPI_VB_Handle2PhysAddr(VB_BLK h) {
    ensureStarted();
    HI_S32 rc;
    if (failFires("VB_Handle2PhysAddr", -1, &rc)) return 0;
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    BlockRef b;
    if (!fromHandle(w, h, &b) || poolOf(b.pool)->refs[b.index] <= 0) return 0;
    return blockPhys(b);
}

// Needs a handle recorded by GetBlock in the current VB generation. VB_Exit clears the record, so
// releasing a handle twice, or after an exit, fails.
HI_S32 HI_MPI_VB_ReleaseBlock(VB_BLK h) {
    ensureStarted();
    Jline j = call("HI_MPI_VB_ReleaseBlock");
    j.hex("block", h);
    World &w = world();
    std::lock_guard<std::mutex> lk(w.m);
    BlockRef b;
    auto it = w.userHandles.find(h);
    if (it == w.userHandles.end() || !fromHandle(w, h, &b)) {
        j.str("fault", "unknown or released block");
        return done(j, HI_ERR_VB_ILLEGAL_PARAM);
    }
    w.userHandles.erase(it);
    auto p = poolOf(b.pool);
    // Another holder may still reference the block after this release; clearing the user label
    // stops it showing as a user block in that time.
    if (p->holder[b.index] == "user") p->holder[b.index].clear();
    unrefBlockLocked(b);
    return done(j, HI_SUCCESS);
}

}  // extern "C"
