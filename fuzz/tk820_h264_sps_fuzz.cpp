// Fuzzes the SPS reader of the MP4 recorder with an arbitrary unit (the first byte is taken as the
// unit's header, so most inputs are read as an SPS). A unit it takes must give a picture of 1 to
// 65535 pixels each way and a frame rate that is 0 or positive; it must never read past the unit.
#include <cmath>
#include <cstdint>
#include <vector>

#include "VencMp4/h264_sps.h"
#include "fuzz_check.h"

using zelfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    // A copy of its own size, so that a read past the unit is caught by the sanitizer.
    std::vector<uint8_t> unit(data, data + size);
    unit[0] = static_cast<uint8_t>((unit[0] & 0xE0) | 7);
    H264SpsInfo info{};
    if (parseH264Sps(unit.data(), static_cast<uint32_t>(unit.size()), &info)) {
        check(info.width > 0 && info.width <= 65535 && info.height > 0 && info.height <= 65535,
              "picture size");
        check(std::isfinite(info.frameRate) && info.frameRate >= 0, "frame rate");
    }
    return 0;
}
