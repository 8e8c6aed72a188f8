// The stand-ins' JPEG encoder at widths that end inside a block: the last block column keeps its own
// colour, and nothing past a row's last sample is read or changes the picture.
#include "zel_encoders.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jpeg_image.h"

namespace {

// size bytes that end where an inaccessible page begins: a read past the end faults.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t size) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        length_ = (size + page - 1) / page * page + page;
        void *m = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) abort();
        base_ = static_cast<uint8_t *>(m);
        if (mprotect(base_ + length_ - page, page, PROT_NONE) != 0) abort();
        data_ = base_ + length_ - page - size;
    }
    ~GuardedBytes() { munmap(base_, length_); }
    GuardedBytes(const GuardedBytes &) = delete;
    GuardedBytes &operator=(const GuardedBytes &) = delete;
    uint8_t *data() { return data_; }

private:
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t length_ = 0;
};

struct Ycc {
    uint8_t y, cb, cr;
};
constexpr Ycc kBody{60, 200, 50};
constexpr Ycc kLastColumn{200, 40, 220};
constexpr uint32_t kHeight = 32;  // two rows of 16 x 16 blocks

// First luma column of the picture's last 16-wide block column.
uint32_t lastColumnX(uint32_t w) { return (w - 1) / 16 * 16; }

// NV12 rows of the body colour, the last block column in its own; each plane's row stride apart.
void paint(uint8_t *y, uint32_t yStride, uint8_t *c, uint32_t cStride, uint32_t w) {
    for (uint32_t r = 0; r < kHeight; ++r)
        for (uint32_t x = 0; x < w; ++x) y[r * yStride + x] = x >= lastColumnX(w) ? kLastColumn.y : kBody.y;
    for (uint32_t r = 0; r < kHeight / 2; ++r)
        for (uint32_t x = 0; x < w / 2; ++x) {
            const Ycc &k = 2 * x >= lastColumnX(w) ? kLastColumn : kBody;
            c[r * cStride + 2 * x] = k.cb;
            c[r * cStride + 2 * x + 1] = k.cr;
        }
}

zelenc::Picture nv12(uint32_t w, const uint8_t *y, uint32_t yStride, const uint8_t *c, uint32_t cStride) {
    zelenc::Picture pic;
    pic.w = w;
    pic.h = kHeight;
    pic.y = y;
    pic.yStride = yStride;
    pic.c = c;
    pic.cStride = cStride;
    return pic;
}

// 4056 is the colour still's width: its chroma rows end half-way into a block. At 4050 the luma rows
// do too. Both planes end on a guard page, so a read past the last row faults.
TEST(JpegEncoder, LastBlockColumnKeepsItsColour) {
    for (const uint32_t w : {4056u, 4050u}) {
        SCOPED_TRACE(w);
        GuardedBytes y(static_cast<size_t>(w) * kHeight), c(static_cast<size_t>(w) * kHeight / 2);
        paint(y.data(), w, c.data(), w, w);
        std::vector<uint8_t> jpeg;
        ASSERT_TRUE(zelenc::encodeJpeg(nv12(w, y.data(), w, c.data(), w), 90, &jpeg));
        int dw = 0, dh = 0;
        const std::vector<uint8_t> ycc = zeltest::decodeJpegYCbCr(jpeg, &dw, &dh);
        ASSERT_FALSE(ycc.empty());
        ASSERT_EQ(dw, static_cast<int>(w));
        ASSERT_EQ(dh, static_cast<int>(kHeight));
        for (uint32_t r = 0; r < kHeight; ++r)
            for (const uint32_t x : {0u, lastColumnX(w), w - 1}) {
                SCOPED_TRACE(testing::Message() << "row " << r << " column " << x);
                const uint8_t *p = &ycc[(static_cast<size_t>(r) * w + x) * 3];
                const Ycc &k = x >= lastColumnX(w) ? kLastColumn : kBody;
                EXPECT_NEAR(p[0], k.y, 3);
                EXPECT_NEAR(p[1], k.cb, 3);
                EXPECT_NEAR(p[2], k.cr, 3);
            }
    }
}

// What lies in the strides' spare bytes is not part of the picture.
TEST(JpegEncoder, BytesPastTheRowsChangeNothing) {
    const uint32_t w = 4050, stride = w + 14;
    std::vector<uint8_t> out[2];
    for (int fill = 0; fill < 2; ++fill) {
        std::vector<uint8_t> y(stride * kHeight, fill ? 0xFF : 0x00), c(stride * kHeight / 2, fill ? 0xFF : 0x00);
        paint(y.data(), stride, c.data(), stride, w);
        ASSERT_TRUE(zelenc::encodeJpeg(nv12(w, y.data(), stride, c.data(), stride), 90, &out[fill]));
    }
    EXPECT_EQ(out[0], out[1]);
}

}  // namespace
