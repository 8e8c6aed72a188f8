// Picture-size helper and MMZ buffers on the host: exact sizes, and buffers reserved without being
// touched (the program only asks for their size).
#include "rk_mpi_cal.h"
#include "rk_mpi_mmz.h"

#include <sys/mman.h>

#include <mutex>
#include <unordered_map>

namespace {

constexpr RK_U32 kMaxSide = 16384;
constexpr RK_U64 kMaxBuffer = 1ull << 30;
constexpr RK_U64 kMaxReserved = 4ull << 30;

struct MmzState {
    std::mutex m;
    std::unordered_map<MB_BLK, RK_U64> sizes;
    RK_U64 reserved = 0;
};

MmzState &mmz() {
    static MmzState s;
    return s;
}

bool isBayer12(PIXEL_FORMAT_E f) {
    return f >= RK_FMT_RGB_BAYER_SBGGR_12BPP && f <= RK_FMT_RGB_BAYER_SRGGB_12BPP;
}

}  // namespace

RK_S32 RK_MPI_CAL_COMM_GetPicBufferSize(const PIC_BUF_ATTR_S *attr, PIC_BUF_SIZE_S *out) {
    if (attr == nullptr || out == nullptr) return RK_ERR_CODE(RK_ID_MB, RK_ERR_NULL_PTR);
    if (attr->u32Width < 1 || attr->u32Width > kMaxSide || attr->u32Height < 1 || attr->u32Height > kMaxSide)
        return RK_ERR_CODE(RK_ID_MB, RK_ERR_ILLEGAL_PARAM);
    if (attr->enCompMode != COMPRESS_MODE_NONE) return RK_ERR_CODE(RK_ID_MB, RK_ERR_NOT_SUPPORT);
    if (isBayer12(attr->enPixelFormat)) {
        out->u32Stride = attr->u32Width * 2;
        out->u32Size = attr->u32Width * attr->u32Height * 2;
    } else if (attr->enPixelFormat == RK_FMT_YUV420SP) {
        out->u32Stride = attr->u32Width;
        out->u32Size = attr->u32Width * attr->u32Height * 3 / 2;
    } else {
        return RK_ERR_CODE(RK_ID_MB, RK_ERR_NOT_SUPPORT);
    }
    out->u32VirHeight = attr->u32Height;
    return RK_SUCCESS;
}

RK_S32 RK_MPI_MMZ_Alloc(MB_BLK *out, RK_U32 size, RK_U32 /*flags*/) {
    if (out == nullptr) return RK_ERR_CODE(RK_ID_MB, RK_ERR_NULL_PTR);
    if (size < 1 || size > kMaxBuffer) return RK_ERR_CODE(RK_ID_MB, RK_ERR_ILLEGAL_PARAM);
    MmzState &s = mmz();
    std::lock_guard<std::mutex> lk(s.m);
    if (s.reserved + size > kMaxReserved) return RK_ERR_CODE(RK_ID_MB, RK_ERR_NOMEM);
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return RK_ERR_CODE(RK_ID_MB, RK_ERR_NOMEM);
    s.sizes[p] = size;
    s.reserved += size;
    *out = p;
    return RK_SUCCESS;
}

RK_U64 RK_MPI_MMZ_GetSize(MB_BLK blk) {
    if (blk == nullptr) return 0;
    MmzState &s = mmz();
    std::lock_guard<std::mutex> lk(s.m);
    auto it = s.sizes.find(blk);
    return it == s.sizes.end() ? 0 : it->second;
}
