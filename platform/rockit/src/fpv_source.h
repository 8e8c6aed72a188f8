// Picture sources of the simulated FPV camera: the documented test pattern, or raw NV12 files from a
// directory with the frame counter stamped over them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zelrk {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Pictures before the sequence repeats (0: the pattern, which never does).
    virtual uint64_t count() const = 0;
    // Frame n as an NV12 picture of w x h (even sizes; rows w bytes apart), mirrored or flipped.
    virtual void render(uint64_t n, uint32_t w, uint32_t h, uint8_t *y, uint8_t *uv, bool mirror,
                        bool flip) const = 0;
};

// 32 x 18 cells over the whole picture: row 0 the frame number as 32 bits (white 1, black 0, most
// significant bit in column 0), row 1 its complement, rows 2-3 black, rows 4-9 eight 75 % colour bars,
// rows 10-11 sixteen grey steps, rows 12-13 a luma ramp, rows 14-17 mid grey with a white column at
// n mod 32 (when motion is on).
std::unique_ptr<FrameSource> makePatternSource(bool motion);

// Files of the directory in name order, cycled; each must hold one NV12 picture of the size rendered
// (others render mid grey). With stamp on, rows 0 and 1 of the pattern are drawn over them. NULL
// with a message in err when the directory holds no file.
std::unique_ptr<FrameSource> makeDirSource(const std::string &dir, bool stamp, std::string *err);

}  // namespace zelrk
