// Pool types of the two programs. Each program brings its namespace into scope; the base library
// itself only sees the numbers and the table of its settings record.
#pragma once

namespace tk820 {
enum memp_type : int {
    MEMP_1K,
    MEMP_1M,
    MEMP_RGB,
    MEMP_API_IMAGE_POOL,
    MEMP_API_RGB_POLL,
    MEMP_PSDK_H264,
    MEMP_RAW,
    MEMP_GPU_RT,
    MEMP_GPU_VM,
    MEMP_GPU_VM_RT,
    MEMP_MAX,
    MEMP_GPU_MEM_START = MEMP_RAW,
    MEMP_GPU_VM_MEM_START = MEMP_GPU_VM,
};
}  // namespace tk820

namespace vex2207 {
enum memp_type : int {
    MEMP_1KB,
    MEMP_100KB,
    MEMP_1MB,
    MEMP_RAW_IMAGE,
    MEMP_JPG_CACHE,
    MEMP_API_IMAGE_POOL,
    MEMP_VIDEO_CACHE,
    MEMP_GPU_RT,
    MEMP_MAX,
};
}  // namespace vex2207
