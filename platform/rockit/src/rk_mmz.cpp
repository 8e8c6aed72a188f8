// Picture-size helper and MMZ buffers on the host: exact sizes, and buffers reserved without being
// touched (the program only asks for their size). Also the address lookup of every media buffer.
#include "rk_mpi_cal.h"
#include "rk_mpi_mb.h"
#include "rk_mpi_mmz.h"

#include <sys/mman.h>

#include <mutex>
#include <unordered_map>

#include "media.h"

using namespace zelrk;

namespace {

constexpr RK_U32 kMaxSide = 16384;
constexpr RK_U64 kMaxBuffer = 1ull << 30;

struct MmzState {
    std::mutex m;
    std::unordered_map<MB_BLK, RK_U64> sizes;
    RK_U64 reserved = 0;
};

MmzState &mmz() {
    // Never destroyed: its threads may still run while the process exits.
    static MmzState &s = *new MmzState;
    return s;
}

bool isBayer12(PIXEL_FORMAT_E f) {
    return f >= RK_FMT_RGB_BAYER_SBGGR_12BPP && f <= RK_FMT_RGB_BAYER_SRGGB_12BPP;
}

RK_S32 mbErr(RK_U32 reason) { return RK_ERR_CODE(RK_ID_MB, reason); }

// The size the setting cal.size makes of an exact one.
RK_U32 adjusted(RK_U64 exact, const Settings &s) {
    if (s.calMode == Settings::CalSize::Fixed) return static_cast<RK_U32>(s.calValue);
    if (s.calMode == Settings::CalSize::Offset) {
        const int64_t v = static_cast<int64_t>(exact) + s.calValue;
        return v < 0 ? 0 : static_cast<RK_U32>(v);
    }
    return static_cast<RK_U32>(exact);
}

}  // namespace

RK_S32 RK_MPI_CAL_COMM_GetPicBufferSize(const PIC_BUF_ATTR_S *attr, PIC_BUF_SIZE_S *out) {
    Call c("CAL_COMM_GetPicBufferSize");
    if (attr != nullptr) c.j.unum("width", attr->u32Width).unum("height", attr->u32Height).num("format", attr->enPixelFormat);
    RK_S32 r;
    if (c.failed(-1, &r)) return r;
    if (attr == nullptr || out == nullptr) return c.done(mbErr(RK_ERR_NULL_PTR));
    if (attr->u32Width < 1 || attr->u32Width > kMaxSide || attr->u32Height < 1 || attr->u32Height > kMaxSide)
        return c.done(mbErr(RK_ERR_ILLEGAL_PARAM));
    if (attr->enCompMode != COMPRESS_MODE_NONE) return c.done(mbErr(RK_ERR_NOT_SUPPORT));
    const RK_U64 pixels = static_cast<RK_U64>(attr->u32Width) * attr->u32Height;
    if (isBayer12(attr->enPixelFormat)) {
        out->u32Stride = attr->u32Width * 2;
        out->u32Size = adjusted(pixels * 2, settings());
    } else if (attr->enPixelFormat == RK_FMT_YUV420SP) {
        out->u32Stride = attr->u32Width;
        out->u32Size = adjusted(pixels * 3 / 2, settings());
    } else {
        return c.done(mbErr(RK_ERR_NOT_SUPPORT));
    }
    out->u32VirHeight = attr->u32Height;
    c.j.unum("size", out->u32Size);
    return c.done(RK_SUCCESS);
}

RK_S32 RK_MPI_MMZ_Alloc(MB_BLK *out, RK_U32 size, RK_U32 flags) {
    Call c("MMZ_Alloc");
    c.j.unum("size", size).unum("flags", flags);
    RK_S32 r;
    if (c.failed(-1, &r)) return r;
    if (out == nullptr) return c.done(mbErr(RK_ERR_NULL_PTR));
    if (size < 1 || size > kMaxBuffer) return c.done(mbErr(RK_ERR_ILLEGAL_PARAM));
    const RK_U64 limit = settings().mmzLimit;
    MmzState &s = mmz();
    size_t live;
    RK_U64 reserved;
    {
        std::lock_guard<std::mutex> lk(s.m);
        if (s.reserved + size > limit) return c.done(mbErr(RK_ERR_NOMEM));
        // Reserved, never touched: the program only reads the size back.
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) return c.done(mbErr(RK_ERR_NOMEM));
        s.sizes[p] = size;
        s.reserved += size;
        *out = p;
        live = s.sizes.size();
        reserved = s.reserved;
    }
    c.done(RK_SUCCESS);
    Jline("mmz").unum("live", live).unum("reserved", reserved).commit();
    return RK_SUCCESS;
}

// Read at the line rate: no journal, no allocation, no I/O.
RK_U64 RK_MPI_MMZ_GetSize(MB_BLK blk) {
    if (blk == nullptr) return 0;
    MmzState &s = mmz();
    std::lock_guard<std::mutex> lk(s.m);
    auto it = s.sizes.find(blk);
    return it == s.sizes.end() ? 0 : it->second;
}

void *RK_MPI_MB_Handle2VirAddr(MB_BLK mb) {
    Call c("MB_Handle2VirAddr");
    c.j.unum("handle", reinterpret_cast<uintptr_t>(mb));
    void *addr = nullptr;
    if (mb != nullptr) {
        MmzState &s = mmz();
        std::lock_guard<std::mutex> lk(s.m);
        if (s.sizes.count(mb) != 0) addr = mb;
    }
    bool held = true;
    if (mb != nullptr && addr == nullptr) addr = streamBufferAddress(mb, &held);
    // The program asks only for streams it holds; an address after the release is a misuse.
    if (addr != nullptr && !held) Jline("check").str("kind", "address-not-held").unum("handle", reinterpret_cast<uintptr_t>(mb)).commit();
    c.done(addr != nullptr ? RK_SUCCESS : mbErr(RK_ERR_UNEXIST));
    return addr;
}
