// Throughput of the picture thread with the real still writer: frame sets a second for the TIFF type
// (five raw band TIFFs and the RGB JPEG) and the JPEG type (five reflectance JPEGs, scaled and
// compressed on the thread, and the RGB JPEG), against dd writing files of the same sizes with one
// fsync each (conv=fsync) into the same file system, in the same run, with the ratio. Run by hand:
//     build/bench/tk820_pic_make/pic_make_bench [--dir DIR] [--count N]
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Database/config.h"
#include "bench_support.h"
#include "Exif/qz_exif.h"
#include "VencPicture/pic_make.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

namespace {

namespace fs = std::filesystem;
using zelbench::Clock;
using zelbench::since;
using namespace tk820;

// One band is 2048 × 1536 = 3,145,728 pixels of 16 bits, so each band's picLen below is 6,291,456
// bytes.
constexpr uint32_t kBandPixels = 2048 * 1536;

struct Options {
    std::string dir = ".";
    int count = 10;  // frame sets per picture type
};

void usage(FILE *f) {
    fprintf(f,
            "usage: pic_make_bench [--dir DIR] [--count N]\n"
            "  --dir DIR    file system to write to (default: the current directory); a temporary\n"
            "               directory is made in it and removed at the end\n"
            "  --count N    frame sets per picture type (default 10)\n");
}

// Every option but --help takes the next argument as its value, so a trailing option without one,
// or an unknown option, fails and main returns 2; --count must lie in 1 to 1000.
bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "pic_make_bench: %s needs a value (see --help)\n", a.c_str());
            return false;
        }
        const std::string v = argv[++i];
        if (a == "--dir") {
            o->dir = v;
        } else if (a == "--count") {
            if (!zelbench::wholeNumber("pic_make_bench", a, v, 1, 1000, &o->count)) return false;
        } else {
            fprintf(stderr, "pic_make_bench: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
    }
    return true;
}

// Polls a pool every 200 µs until it hands out a block, so posting stalls while the picture thread
// still holds every block of that type; this keeps the sets in flight bounded by the pool counts
// set in main.
void *take(int type) {
    for (;;) {
        if (void *b = memp_malloc(type)) return b;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A textured 16-bit band, as a sensor or the reflectance would give it.
void fillBand(uint16_t *px, int band) {
    // Each pixel is a multiplicative hash of its index shifted right by 20, plus an offset per
    // band, truncated to 16 bits, so neighbouring pixels differ and the bands differ from each
    // other.
    for (uint32_t k = 0; k < kBandPixels; ++k) px[k] = uint16_t((k * 2654435761u >> 20) + band * 977);
}

// Each capture posts two messages under the same SaveIdex: the five bands, then the RGB JPEG.
void postSet(uint32_t capture, bool jpegType, const std::vector<uint8_t> &rgb) {
    MsgBoxMsgInfo m{};
    m.SaveIdex = capture;
    if (jpegType) {
        m.msg_type = PIC_REF_JPEG_SAVE;
        m.streamProfile = DISPATCH_STREAM_GPU_TO_REFJPG;
        // The JPEG type packs all five bands back to back in one GPU result block; the TIFF type
        // below takes one raw block per band.
        auto *px = static_cast<uint16_t *>(take(MEMP_GPU_RT));
        for (int i = 0; i < 5; ++i) {
            fillBand(px + size_t(i) * kBandPixels, i);
            m.picLen[i] = kBandPixels * 2;
        }
        m.gpuResult = px;
        m.gpuResultMemType = MEMP_GPU_RT;
    } else {
        m.msg_type = PIC_TIF_SAVE;
        m.streamProfile = DISPATCH_STREAM_VI_TO_RAWTIF;
        m.gpuRawMemType = MEMP_RAW;
        for (int i = 0; i < 5; ++i) {
            auto *px = static_cast<uint16_t *>(take(MEMP_RAW));
            fillBand(px, i);
            m.vipipe[i].Raw = px;
            m.vipipe[i].time = 1.0;
            m.vipipe[i].gain = 1.0;
            m.picLen[i] = kBandPixels * 2;
        }
    }
    postMsgByWait(&pictureMakeThreadMsgBoxHandle, &m, sizeof m);
    MsgBoxMsgInfo c{};
    c.msg_type = PIC_RGB_JPEG_SAVE;
    c.SaveIdex = capture;
    c.Savemem = take(MEMP_RGB);
    // The same encoded JPEG is copied into every RGB block, so its size must fit in one block of
    // that pool.
    memcpy(c.Savemem, rgb.data(), rgb.size());
    c.picLen[0] = uint32_t(rgb.size());
    postMsgByWait(&pictureMakeThreadMsgBoxHandle, &c, sizeof c);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    const zelbench::WorkDir dir("pic_make_bench", o.dir);
    if (!dir.ok()) return 1;
    const std::string &work = dir.path();
    setenv("ZEL_ROOT", work.c_str(), 1);
    const std::string ddDir = work + "/dd";
    std::error_code ec;
    fs::create_directories(work + "/mnt/udisk", ec);
    fs::create_directories(ddDir, ec);
    FILE *report = zelbench::setOutputAside("pic_make_bench");
    if (report == nullptr) return 1;
    // The program's pools with blocks for two frame sets in flight.
    std::vector<MempPoolDef> pools(tk820Settings.memp->pools, tk820Settings.memp->pools + tk820Settings.memp->poolCount);
    // Block counts indexed by pool type; idle() compares the free counts of the RGB, raw and GPU
    // result pools with these same entries, so both must change together.
    const uint32_t counts[MEMP_MAX] = {64, 2, 4, 0, 0, 0, 10, 2, 0, 0};
    for (int t = 0; t < MEMP_MAX; ++t) pools[t].count = counts[t];
    MempDef table = *tk820Settings.memp;
    table.pools = pools.data();
    ZelProgramSettings program = tk820Settings;
    program.memp = &table;
    // The settings now point at the local pool table and its vector, which stay alive because main
    // never returns before _exit.
    zelUseSettings(&program);
    if (memp_init() != 0) return 1;
    mempGpuMEM_Prepare();
    initStorageManager(nullptr);
    initConfiguration();
    WriteSdLockInit();
    initJpegLibLock();
    static CAMERA_PRODUCT_INFO product{};
    static CAMERA_CALIBRATION_PARA cal[CAMERA_CALIBRATION_RECORDS]{};
    tiffViTriGlobal.camera_product_info = &product;
    tiffViTriGlobal.pstCameraCalibrationParaDeliver = cal;
    cameraStorageStatus.SDWriteEnable = 1;
    if (startPictureMakeThread() != 0) return 1;
    while (checkMsgBoxReady(&pictureMakeThreadMsgBoxHandle) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::vector<uint8_t> rgb = zelbench::makeJpeg(4056, 3040, false);
    // All blocks of the three pools back means every posted set has been written and released.
    const auto idle = [&] {
        for (int t : {MEMP_RGB, MEMP_RAW, MEMP_GPU_RT})
            if (memp_getFreeNum(t) != int(counts[t])) return false;
        return true;
    };

    fprintf(report, "writing into %s, %d frame sets per picture type\n", work.c_str(), o.count);
    fprintf(report, "type  set MB  thread sets/s  thread MB/s  dd sets/s  dd MB/s  ratio\n");
    uint32_t capture = 1;
    for (const bool jpegType : {false, true}) {
        // Switching the type and remaking the picture folders sends each type's files to their own
        // directory, so the count below sees only this type's sets.
        cfgSet(config.picType, jpegType ? PARA_PIC_JPEG : PARA_PIC_TIFF);
        creatPicDir();
        setStorageCheckFlag(1);
        const Clock::time_point t0 = Clock::now();
        // The timing covers posting as well, including every stall in take(), until the last block
        // comes back.
        for (int i = 0; i < o.count; ++i) postSet(capture++, jpegType, rgb);
        while (!idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double w = since(t0);
        char set[MEDIA_DIR_MAX], ref[MEDIA_DIR_MAX];
        if (getPicDir(set, ref) != 0) return 1;
        std::vector<int64_t> sizes;
        int64_t bytes = 0;
        // JPEG-type sets land in the reflectance folder, TIFF-type sets in the set folder; .kml
        // files are not pictures and are skipped.
        for (const fs::directory_entry &e : fs::directory_iterator(work + (jpegType ? ref : set))) {
            if (e.path().extension() == ".kml") continue;
            sizes.push_back(int64_t(e.file_size()));
            bytes += sizes.back();
        }
        // Each set is six files, so --count 10 must leave exactly 60.
        if (sizes.size() != size_t(o.count) * 6) {
            fprintf(stderr, "pic_make_bench: %zu files written, not %d\n", sizes.size(), o.count * 6);
            return 1;
        }
        const double d = zelbench::timeDd(ddDir, sizes);
        if (d < 0) {
            fprintf(stderr, "pic_make_bench: dd failed\n");
            return 1;
        }
        for (const fs::directory_entry &e : fs::directory_iterator(ddDir, ec)) fs::remove(e.path(), ec);
        // mb is the average set size; d / w is the thread's rate over dd's. For example, w = 5 s
        // and d = 4 s gives 0.80: the thread reached 80 % of dd's rate.
        const double mb = double(bytes) / 1e6 / o.count, n = o.count;
        fprintf(report, "%-4s  %6.1f  %13.2f  %11.1f  %9.2f  %7.1f  %5.2f\n", jpegType ? "JPEG" : "TIFF", mb, n / w,
                n * mb / w, n / d, n * mb / d, d / w);
    }
    fs::remove_all(work, ec);
    fflush(report);
    // _exit skips destructors and atexit handlers, so the running picture thread is not torn down;
    // the report is flushed first because _exit does not flush stdio, and the work directory was
    // removed just above.
    _exit(0);
}
