// The FPV camera missing: the VI set-up fails, the loop takes the road down as far as it was built and
// ends, and the rest of the program goes on without live video or snapshots.
#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fpv_loop.h"
#include "jpeg_image.h"
#include "rk_mpi_sys.h"

namespace {

using fpvloop::journal;

// Names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    closedir(d);
    return names;
}

bool loopRunning() {
    for (const std::string &n : threadNames())
        if (n == "fpvVencLoop") return true;
    return false;
}

TEST(FpvCameraMissing, LoopTearsDownAndEnds) {
    zeltest::ScopedRoot root;
    ASSERT_TRUE(fpvloop::start(root, false));
    ASSERT_TRUE(zeltest::waitFor([] { return !journal("log").empty() && !loopRunning(); }));

    // From the failing enable on: the calls of the teardown, each as the stand-in answers it.
    std::vector<std::string> calls;
    bool seen = false;
    for (const zeltest::JournalEntry &e : journal("call")) {
        seen = seen || e["op"] == "VI_EnableChn";
        if (seen) calls.push_back(e["op"] + " " + e["chn"] + " " + e["result"]);
    }
    const std::string gone = std::to_string(RK_ERR_CODE(RK_ID_SYS, RK_ERR_UNEXIST));
    const std::string noEnc = std::to_string(RK_ERR_CODE(RK_ID_VENC, RK_ERR_UNEXIST));
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "VI_EnableChn 1 " + std::to_string(static_cast<int32_t>(0xA0088005)),
                         "SYS_UnBind  " + gone,
                         "SYS_UnBind  " + gone,
                         "VI_DisableChn 1 0",
                         "VENC_StopRecvFrame 0 " + noEnc,
                         "VENC_DestroyChn 0 " + noEnc,
                         "VENC_StopRecvFrame 1 " + noEnc,
                         "VENC_DestroyChn 1 " + noEnc,
                         "VI_DisableDev  0",
                     }));
    const std::vector<zeltest::JournalEntry> logs = journal("log");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0]["text"], "vi 0:1 init failed:a0088005");
    EXPECT_EQ(logs[0]["level"], "2");

    // The program goes on: a snapshot request finds no picture, and the snapshot thread still saves
    // what reaches it.
    setSaveFpvJpegFlag();
    EXPECT_EQ(fpvloop::unitCount(), 0u);
    EXPECT_EQ(zelrk::stepFrames(1), -1);
    const std::vector<uint8_t> jpeg = zeltest::makeJpeg(64, 48);
    void *block = memp_malloc(MEMP_JPG_CACHE);
    ASSERT_NE(block, nullptr);
    memcpy(block, jpeg.data(), jpeg.size());
    MsgBoxImageMsgInfo msg{};
    msg.VencBlk[1] = {static_cast<uint32_t>(jpeg.size()), static_cast<uint32_t>(MEMP_JPG_CACHE), block};
    msg.VencBlkNum = 2;
    msg.VencAtomic = initMsgAtomicLock(DISPATCH_STREAM_FPV);
    const uint32_t file = jpgCaptureNum;
    ASSERT_EQ(postRawToFpvJpgSave(&msg), static_cast<int>(sizeof msg));
    EXPECT_TRUE(zeltest::waitFor([&] { return zeltest::fileExists(fpvloop::snapshot(root, file)); }));
}

}  // namespace
