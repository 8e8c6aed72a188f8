#include "thread_apis/memp.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "test_support.h"

namespace {

// memp_init over one program's table, cut to three blocks per pool.
struct Pools {
    explicit Pools(const ZelProgramSettings &s) : settings(s, 3) {
        zeltest::CaptureStdout quiet;
        EXPECT_EQ(memp_init(), 0);
        mempGpuMEM_Preparedestroy();
    }
    ~Pools() { memp_release(); }
    zeltest::ScaledSettings settings;
};

}  // namespace

TEST(Memp, ExhaustsAndReusesTheLastFreedBlockFirst) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        Pools pools(*s);
        for (int type = 0; type < s->memp->gpuPoolFirst && type < s->memp->heapPoolCount; ++type) {
            SCOPED_TRACE(type);
            void *b[3];
            for (void *&p : b) ASSERT_NE(p = memp_malloc(type), nullptr);
            EXPECT_EQ(memp_malloc(type), nullptr);
            EXPECT_EQ(memp_getFreeNum(type), 0);
            EXPECT_EQ(mempGpuMEM_freeCheck(type), 0);
            memp_free(type, b[1]);
            EXPECT_EQ(memp_malloc(type), b[1]);
            memp_free(type, nullptr);
            EXPECT_EQ(memp_getFreeNum(type), 0);
            for (void *p : b) memp_free(type, p);
            EXPECT_EQ(mempGpuMEM_freeCheck(type), 1);
            EXPECT_EQ(memp_getFreeNum(type), 3);
        }
    }
}

TEST(Memp, CallocZeroesTheWholeBlock) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        Pools pools(*s);
        const uint32_t size = s->memp->pools[1].size;
        std::vector<void *> held;
        for (void *p; (p = memp_malloc(1)) != nullptr;) {
            memset(p, 0xA5, size);
            held.push_back(p);
        }
        for (void *p : held) memp_free(1, p);
        auto *z = static_cast<unsigned char *>(memp_calloc(1));
        ASSERT_NE(z, nullptr);
        std::vector<unsigned char> zeros(size, 0);
        EXPECT_EQ(memcmp(z, zeros.data(), size), 0);
        memp_free(1, z);
    }
}

TEST(Memp, GpuSuspensionRefusesOnlyGpuPoolTypes) {
    {
        Pools pools(tk820Settings);
        EXPECT_EQ(memp_getFreeNum(tk820::MEMP_RAW), 3);
        EXPECT_EQ(memp_malloc(tk820::MEMP_RAW), nullptr) << "suspended even with blocks free";
        EXPECT_EQ(memp_malloc(tk820::MEMP_GPU_RT), nullptr);
        void *rgb = memp_malloc(tk820::MEMP_RGB);
        EXPECT_NE(rgb, nullptr);
        memp_free(tk820::MEMP_RGB, rgb);

        mempGpuMEM_Prepare();
        void *raw = memp_malloc(tk820::MEMP_RAW);
        EXPECT_NE(raw, nullptr);
        EXPECT_EQ(mempGpuMEM_freeCheck(tk820::MEMP_RAW), 0);
        // The shared-virtual-memory pools are filled by the GPU runtime, not by memp_init.
        EXPECT_EQ(memp_malloc(tk820::MEMP_GPU_VM), nullptr);
        memp_free(tk820::MEMP_RAW, raw);
        EXPECT_EQ(mempGpuMEM_freeCheck(tk820::MEMP_RAW), 1);
    }
    {
        Pools pools(vex2207Settings);  // no GPU pool types: the flag changes nothing
        void *rt = memp_malloc(vex2207::MEMP_GPU_RT);
        EXPECT_NE(rt, nullptr);
        memp_free(vex2207::MEMP_GPU_RT, rt);
    }
}

namespace {

// The GPU runtime's shared-virtual-memory allocator, played by the heap; it can run dry.
struct SvmHeap {
    int left = 1000;
    std::set<void *> out;
    static void *alloc(uint32_t size, void *ctx) {
        auto *h = static_cast<SvmHeap *>(ctx);
        if (h->left == 0) return nullptr;
        --h->left;
        void *p = malloc(size);
        h->out.insert(p);
        return p;
    }
    static void release(void *block, void *ctx) {
        auto *h = static_cast<SvmHeap *>(ctx);
        EXPECT_EQ(h->out.erase(block), 1u) << "a block the allocator never gave";
        free(block);
    }
};

}  // namespace

// The GPU runtime fills its two pools when the GPU comes up, lowers the barrier, lets the frame sets
// take and return blocks, and raises it again around a kernel switch until every block is back.
TEST(Memp, GpuRuntimeFillsAndEmptiesItsOwnPools) {
    Pools pools(tk820Settings);
    for (int type : {tk820::MEMP_GPU_VM, tk820::MEMP_GPU_VM_RT}) {
        SCOPED_TRACE(type);
        SvmHeap svm;
        ASSERT_EQ(memp_fillPool(type, SvmHeap::alloc, &svm), 3);
        EXPECT_EQ(memp_getFreeNum(type), 3) << "handed in, not counted on top of the configured count";
        EXPECT_EQ(mempGpuMEM_freeCheck(type), 1);
        EXPECT_EQ(memp_malloc(type), nullptr) << "the barrier still stands";

        mempGpuMEM_Prepare();
        std::set<void *> taken;
        for (int i = 0; i < 3; ++i) taken.insert(memp_malloc(type));
        EXPECT_EQ(taken, svm.out) << "the pool gives exactly the blocks handed in";
        EXPECT_EQ(memp_malloc(type), nullptr);
        EXPECT_EQ(mempGpuMEM_freeCheck(type), 0);

        mempGpuMEM_Preparedestroy();  // a kernel switch waits until every block is back
        auto it = taken.begin();
        memp_free(type, *it++);
        EXPECT_EQ(mempGpuMEM_freeCheck(type), 0);
        while (it != taken.end()) memp_free(type, *it++);
        EXPECT_EQ(mempGpuMEM_freeCheck(type), 1);
        EXPECT_EQ(memp_getFreeNum(type), 3);

        EXPECT_EQ(memp_emptyPool(type, SvmHeap::release, &svm), 3);
        EXPECT_TRUE(svm.out.empty());
        EXPECT_EQ(memp_getFreeNum(type), 0);
    }
}

TEST(Memp, FillOfAGpuPoolStopsWhereItsAllocatorDoes) {
    Pools pools(tk820Settings);
    SvmHeap svm;
    svm.left = 2;
    EXPECT_EQ(memp_fillPool(tk820::MEMP_GPU_VM, SvmHeap::alloc, &svm), 2);
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_GPU_VM), 2);
    EXPECT_EQ(mempGpuMEM_freeCheck(tk820::MEMP_GPU_VM), 0) << "a short pool is never full";
    // Pools memp_init fills itself, and types beyond the table, are not the runtime's to fill.
    EXPECT_EQ(memp_fillPool(tk820::MEMP_RAW, SvmHeap::alloc, &svm), -1);
    EXPECT_EQ(memp_fillPool(tk820::MEMP_MAX, SvmHeap::alloc, &svm), -1);
    EXPECT_EQ(memp_emptyPool(tk820::MEMP_1K, SvmHeap::release, &svm), -1);
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_RAW), 3);
    EXPECT_EQ(memp_emptyPool(tk820::MEMP_GPU_VM, SvmHeap::release, &svm), 2);
}

TEST(Memp, UnknownTypesGiveNothing) {
    Pools pools(tk820Settings);
    EXPECT_EQ(memp_malloc(-1), nullptr);
    EXPECT_EQ(memp_malloc(tk820::MEMP_MAX), nullptr);
    EXPECT_EQ(memp_getFreeNum(tk820::MEMP_MAX), 0);
    EXPECT_EQ(memp_getFreeNum(42), 0);
}

TEST(Memp, PrintShowsEveryPool) {
    Pools pools(vex2207Settings);
    void *b = memp_malloc(vex2207::MEMP_1MB);
    zeltest::CaptureStdout out;
    memp_print();
    std::string text = out.text();
    EXPECT_NE(text.find("memp_pool name:0.MEMP_1KB size 0x800 use:3/3\n"), std::string::npos);
    EXPECT_NE(text.find("memp_pool name:2.MEMP_1MB size 0x100000 use:3/2\n"), std::string::npos);
    EXPECT_NE(text.find("memp_pool name:7.MEMP_GPU_RT size 0x3288000 use:3/3\n"), std::string::npos);
    memp_free(vex2207::MEMP_1MB, b);
}

TEST(Memp, InitReportsTotalSize) {
    zeltest::ScaledSettings scaled(tk820Settings, 1);
    std::string printed;
    int ret;
    {
        zeltest::CaptureStdout out;
        ret = memp_init();
        printed = out.text();
    }
    memp_release();
    EXPECT_EQ(ret, 0);
    // One block of each heap pool: 87563264 bytes, shifted right by 20.
    EXPECT_NE(printed.find("memp_init end. totle size 83MB\n"), std::string::npos) << printed;
}

// The sanitizers' shadow memory does not fit under the limit this test sets (gcc and clang say that
// they sanitize in their own ways); the plain tree runs it (tests/CMakeLists.txt).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MEMP_TEST_SANITIZED 1
#endif
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(MEMP_TEST_SANITIZED)
// Runs in a child with its address space cut to 512 MiB: the full TK820 table wants 1432 MiB.
[[noreturn]] static void initFullTableWithLittleMemory() {
    struct rlimit lim{};
    lim.rlim_cur = lim.rlim_max = 512u << 20;
    setrlimit(RLIMIT_AS, &lim);
    zelUseSettings(&tk820Settings);
    int ret = memp_init();
    fflush(stdout);
    _exit(ret == -1 ? 3 : 4);
}

TEST(Memp, InitFailsInsteadOfWaitingForEverWhenMemoryRunsOut) {
    EXPECT_EXIT(initFullTableWithLittleMemory(), testing::ExitedWithCode(3), "");
}
#endif
