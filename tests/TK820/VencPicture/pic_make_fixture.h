// The picture thread running on a camera root of its own, with a test producer that posts the
// pipeline's records to its box as the dispatch, the encoder and the grey-board thread do: five raw
// bands, a GPU result of five reflectance planes, an RGB JPEG, each in its pool blocks with its use
// masks. Records are finished when their blocks are back in their pools.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../VencPicture/tiff_list.h"
#include "Database/config.h"
#include "Mcu/peripheral_cache.h"
#include "VencPicture/pic_make.h"
#include "jpeg_image.h"
#include "storage/storage_manager.h"
#include "test_support.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

namespace pictest {

using namespace tk820;
using zeltest::waitFor;

inline constexpr uint32_t kBandPixels = 2048 * 1536;
inline constexpr uint32_t kBandBytes = kBandPixels * 2;
inline constexpr const char *kBandNames[6] = {"Blue", "Green", "Red", "RedEdge", "NIR", "RGB"};

struct World {
    zeltest::ScopedRoot root;
    zeltest::SettingsCopy settings{tk820Settings};
    CAMERA_PRODUCT_INFO product{};
    CAMERA_CALIBRATION_PARA cal[CAMERA_CALIBRATION_RECORDS]{};
    int freeAtStart[MEMP_MAX]{};

    World() {
        // Blocks for a few records at a time; the pool sizes stay the program's.
        const uint32_t counts[MEMP_MAX] = {64, 2, 2, 0, 0, 0, 10, 1, 0, 0};
        for (int t = 0; t < MEMP_MAX; ++t) settings.editPools()[t].count = counts[t];
        EXPECT_EQ(memp_init(), 0);
        mempGpuMEM_Prepare();
        root.makeDirs("/mnt/udisk");
        initStorageManager(nullptr);
        initConfiguration();
        for (int i = 0; i < 6; ++i) {
            config.cmosBandMsg[i] = {400 + 100 * i, 10 + i, {}};
            snprintf(config.cmosBandMsg[i].colName, sizeof config.cmosBandMsg[i].colName, "%s", kBandNames[i]);
        }
        snprintf(product.productSoftwareVer, sizeof product.productSoftwareVer, "V1.0.0");
        tiffViTriGlobal.camera_product_info = &product;
        tiffViTriGlobal.pstCameraCalibrationParaDeliver = cal;
        cameraStorageStatus.SDWriteEnable = 1;
        initJpegLibLock();
        EXPECT_EQ(startPictureMakeThread(), 0);
        EXPECT_TRUE(waitFor([] { return checkMsgBoxReady(&pictureMakeThreadMsgBoxHandle) >= 0; }));
        // The thread holds its next two blocks while it waits.
        EXPECT_TRUE(waitFor([] { return memp_getFreeNum(MEMP_1K) == 62; }));
        for (int t = 0; t < MEMP_MAX; ++t) freeAtStart[t] = memp_getFreeNum(t);
    }
};

inline World &world() {
    static World *w = new World;
    return *w;
}

// Every block back where it came from (the list's records aside): the records posted so far are
// finished.
inline bool idle() {
    World &w = world();
    for (int t : {MEMP_RGB, MEMP_RAW, MEMP_GPU_RT})
        if (memp_getFreeNum(t) != w.freeAtStart[t]) return false;
    // The shutters' records are the list's.
    return memp_getFreeNum(MEMP_1K) + static_cast<int>(zeltest::tiffListCopy().size()) == w.freeAtStart[MEMP_1K];
}

// The snapshot of a capture, its fields told apart by the capture.
inline CameraTiffInfo snapshot(int capture) {
    CameraTiffInfo t{};
    m_gps_info &g = t.tiff_dls.dls_gps;
    g.gps_latitude = 300000000 + capture;
    g.gps_longitude = 1200000000 + capture;
    // The pictures' GPS tags are written from the degree and minute fields.
    g.gps_latitude_degree = 30;
    g.igps_latitude_minute = capture % 60;
    g.gps_longitude_degree = 120;
    g.igps_longitude_minute = capture % 60;
    t.tiff_comcu.mcu_baro.agl_altitude = 50.5f + capture;
    t.localTime = {2026, 12, 14, 10, 20, static_cast<char>(capture % 60), 0};
    t.triggerMode = 1 + capture % 3;
    t.camera_product_info = &world().product;
    t.pstCameraCalibrationParaDeliver = world().cal;
    return t;
}

// The shutter's part: its metadata record in the list.
inline void shutter(uint32_t capture) {
    tiffListItem *item = getTiffListInfo(capture);
    ASSERT_NE(item, nullptr);
    item->picIdx = capture;
    item->tiffInfo = snapshot(static_cast<int>(capture));
    item->RGB_time = 2.5;
    item->RGB_gain = 3.0;
    setTiffListInfo(item);
}

inline void *snapshotBlock(int capture) {
    void *b = memp_malloc(MEMP_1K);
    const CameraTiffInfo t = snapshot(capture);
    memcpy(b, &t, sizeof t);
    return b;
}

inline void post(MsgBoxMsgInfo &m) {
    ASSERT_EQ(postMsgByWait(&pictureMakeThreadMsgBoxHandle, &m, sizeof m), static_cast<int>(sizeof m));
}

// Five raw bands, pixel(i, x) = fill(i, x), for the raw saver (bit 0x02) or the grey-board (0x04).
inline void postRaw(uint32_t capture, MsgBoxMsgType type, const std::function<uint16_t(int, uint32_t)> &fill) {
    MsgBoxMsgInfo m{};
    m.msg_type = type;
    const uint32_t bit = type == PIC_TIF_SAVE ? 0x02 : 0x04;
    m.streamProfile = bit | 0x80;
    m.gpuRawMemType = MEMP_RAW;
    for (int i = 0; i < 5; ++i) {
        auto *px = static_cast<uint16_t *>(memp_malloc(MEMP_RAW));
        ASSERT_NE(px, nullptr);
        for (uint32_t k = 0; k < kBandPixels; ++k) px[k] = fill(i, k);
        m.vipipe[i].Raw = px;
        m.vipipe[i].pipe = static_cast<uint8_t>(i + 2);
        m.vipipe[i].time = 1.0 + i;
        m.vipipe[i].gain = 2.0 + i;
        m.picLen[i] = kBandBytes;
    }
    m.vipipeRaw_Atomic = initMsgAtomicLock(bit);
    m.tiff = snapshotBlock(static_cast<int>(capture) + 500);
    m.tiff_Atomic = initMsgAtomicLock(bit);
    m.SaveIdex = capture;
    post(m);
}

// A GPU reflectance result of five planes for the JPEG saver (bit 0x20).
inline void postRef(uint32_t capture, const std::function<uint16_t(int, uint32_t)> &fill) {
    MsgBoxMsgInfo m{};
    m.msg_type = PIC_REF_JPEG_SAVE;
    m.streamProfile = 0x21 | 0x80;
    auto *px = static_cast<uint16_t *>(memp_malloc(MEMP_GPU_RT));
    ASSERT_NE(px, nullptr);
    for (int i = 0; i < 5; ++i) {
        for (uint32_t k = 0; k < kBandPixels; ++k) px[i * kBandPixels + k] = fill(i, k);
        m.picLen[i] = kBandBytes;
        m.vipipe[i].time = 1.0 + i;
        m.vipipe[i].gain = 2.0 + i;
    }
    m.gpuResult = px;
    m.gpuResultMemType = MEMP_GPU_RT;
    m.gpuResultType = 0;
    m.tiff = snapshotBlock(static_cast<int>(capture) + 700);
    m.tiff_Atomic = initMsgAtomicLock(0x20);
    m.SaveIdex = capture;
    post(m);
}

// The colour camera's JPEG, as the encoder stream thread hands it over.
inline void postRgb(uint32_t capture, int width = 64, int height = 48) {
    const std::vector<uint8_t> jpg = zeltest::makeJpeg(width, height);
    MsgBoxMsgInfo m{};
    m.msg_type = PIC_RGB_JPEG_SAVE;
    m.Savemem = memp_malloc(MEMP_RGB);
    ASSERT_NE(m.Savemem, nullptr);
    memcpy(m.Savemem, jpg.data(), jpg.size());
    m.picLen[0] = static_cast<uint32_t>(jpg.size());
    m.SaveIdex = capture;
    post(m);
}

// The host path of the thread's current set folder and its twin, made fresh for a test.
struct Folders {
    std::string set, ref;
};
inline Folders freshFolders() {
    EXPECT_TRUE(waitFor(idle));
    creatPicDir();
    setStorageCheckFlag(1);
    char set[MEDIA_DIR_MAX], ref[MEDIA_DIR_MAX];
    EXPECT_EQ(getPicDir(set, ref), 0);
    return {world().root.path() + set, world().root.path() + ref};
}

inline std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace pictest
