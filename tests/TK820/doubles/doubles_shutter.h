// Shutters the viSingleTri double accepted, which the getPicSaveIndex double reports as a changed
// picture index.
#pragma once

#include <atomic>
#include <cstdint>

namespace zeltest {
extern std::atomic<uint32_t> acceptedShutters;
}
