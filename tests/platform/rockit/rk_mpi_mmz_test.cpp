// Picture sizes of the line frames and the MMZ buffers that carry them: the line acquisition copies
// exactly the helper's size of every frame, so the size must be samples x bands x 2 with no
// alignment, and a buffer must report the size it was asked for.
#include <gtest/gtest.h>

#include "rk_mpi_cal.h"
#include "rk_mpi_mmz.h"

namespace {

struct LineCase {
    RK_U32 samples, bands, bytes;
};
// One row per binning type.
constexpr LineCase kLines[] = {
    {4096, 2080, 17039360}, {4096, 1040, 8519680}, {2048, 1040, 4259840}, {2048, 520, 2129920},
    {1024, 2080, 4259840},  {1024, 1040, 2129920}, {1024, 520, 1064960},  {1024, 260, 532480},
};

TEST(RockitLineFrames, EveryBinningTypeSizesExactlyAndItsBufferReportsThatSize) {
    for (const LineCase &c : kLines) {
        SCOPED_TRACE(testing::Message() << c.samples << "x" << c.bands);
        PIC_BUF_ATTR_S attr{};
        attr.u32Width = c.samples;
        attr.u32Height = c.bands;
        attr.enPixelFormat = RK_FMT_RGB_BAYER_SBGGR_12BPP;
        PIC_BUF_SIZE_S size{};
        ASSERT_EQ(RK_MPI_CAL_COMM_GetPicBufferSize(&attr, &size), RK_SUCCESS);
        EXPECT_EQ(size.u32Size, c.bytes);
        EXPECT_EQ(size.u32Stride, c.samples * 2);
        EXPECT_EQ(size.u32VirHeight, c.bands);

        MB_BLK blk = nullptr;
        ASSERT_EQ(RK_MPI_MMZ_Alloc(&blk, size.u32Size, 16), RK_SUCCESS);
        ASSERT_NE(blk, nullptr);
        EXPECT_EQ(RK_MPI_MMZ_GetSize(blk), c.bytes);
    }
}

TEST(RockitLineFrames, RefusalsUseTheMediaBufferModuleCodes) {
    PIC_BUF_ATTR_S attr{};
    attr.u32Width = 0;  // what an unknown binning type asks for
    attr.u32Height = 0;
    attr.enPixelFormat = RK_FMT_RGB_BAYER_SBGGR_12BPP;
    PIC_BUF_SIZE_S size{};
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_CAL_COMM_GetPicBufferSize(&attr, &size)), 0xA00C8003u);
    EXPECT_EQ(size.u32Size, 0u);  // untouched
    MB_BLK blk = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_MMZ_Alloc(&blk, 0, 16)), 0xA00C8003u);
    EXPECT_EQ(static_cast<uint32_t>(RK_MPI_MMZ_Alloc(nullptr, 64, 16)), 0xA00C8006u);
    EXPECT_EQ(RK_MPI_MMZ_GetSize(nullptr), 0u);
    int notABuffer = 0;
    EXPECT_EQ(RK_MPI_MMZ_GetSize(&notABuffer), 0u);
}

}  // namespace
