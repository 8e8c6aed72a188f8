// Throughput of the picture thread with the real still writer: frame sets a second for the TIFF type
// (five raw band TIFFs and the RGB JPEG) and the JPEG type (five reflectance JPEGs, scaled and
// compressed on the thread, and the RGB JPEG), against dd writing files of the same sizes with one
// fsync each (conv=fsync) into the same file system, in the same run, with the ratio. Run by hand:
//     build/bench/tk820_pic_make/pic_make_bench [--dir DIR] [--count N]
// jpeglib.h needs FILE and size_t declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <spawn.h>
#include <sys/wait.h>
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
#include "Exif/qz_exif.h"
#include "VencPicture/pic_make.h"
#include "storage/storage_manager.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tk820;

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
        char *end = nullptr;
        if (a == "--dir") {
            o->dir = v;
        } else if (a == "--count") {
            const long n = strtol(v.c_str(), &end, 10);
            if (*end != '\0' || n < 1 || n > 1000) {
                fprintf(stderr, "pic_make_bench: --count wants a number from 1 to 1000, not \"%s\"\n", v.c_str());
                return false;
            }
            o->count = int(n);
        } else {
            fprintf(stderr, "pic_make_bench: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
    }
    return true;
}

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<uint8_t> makeJpeg(int width, int height) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    unsigned char *mem = nullptr;
    unsigned long memSize = 0;
    jpeg_mem_dest(&cinfo, &mem, &memSize);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 95, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(width) * 3);
    while (cinfo.next_scanline < cinfo.image_height) {
        const unsigned y = cinfo.next_scanline;
        for (int x = 0; x < width; ++x) {
            row[size_t(x) * 3] = uint8_t(x);
            row[size_t(x) * 3 + 1] = uint8_t(y);
            row[size_t(x) * 3 + 2] = uint8_t(x ^ y);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<uint8_t> out(mem, mem + memSize);
    free(mem);
    jpeg_destroy_compress(&cinfo);
    return out;
}

void *take(int type) {
    for (;;) {
        if (void *b = memp_malloc(type)) return b;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

// A textured 16-bit band, as a sensor or the reflectance would give it.
void fillBand(uint16_t *px, int band) {
    for (uint32_t k = 0; k < kBandPixels; ++k) px[k] = uint16_t((k * 2654435761u >> 20) + band * 977);
}

void postSet(uint32_t capture, bool jpegType, const std::vector<uint8_t> &rgb) {
    MsgBoxMsgInfo m{};
    m.SaveIdex = capture;
    if (jpegType) {
        m.msg_type = PIC_REF_JPEG_SAVE;
        m.streamProfile = DISPATCH_STREAM_GPU_TO_REFJPG;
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
    memcpy(c.Savemem, rgb.data(), rgb.size());
    c.picLen[0] = uint32_t(rgb.size());
    postMsgByWait(&pictureMakeThreadMsgBoxHandle, &c, sizeof c);
}

// dd's time for one file per size, each its own dd with one fsync; negative when dd failed.
double timeDd(const std::string &dir, const std::vector<int64_t> &sizes) {
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < sizes.size(); ++i) {
        const std::string of = "of=" + dir + "/dd_" + std::to_string(i) + ".bin";
        const std::string bs = "bs=" + std::to_string(sizes[i]);
        const char *argv[] = {"dd", "if=/dev/zero", of.c_str(), bs.c_str(), "count=1", "conv=fsync", "status=none",
                              nullptr};
        pid_t pid;
        if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0) return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    }
    return since(t0);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    char pattern[4096];
    snprintf(pattern, sizeof pattern, "%s/pic_make_bench.XXXXXX", o.dir.c_str());
    if (mkdtemp(pattern) == nullptr) {
        fprintf(stderr, "pic_make_bench: cannot make a directory in %s: %s\n", o.dir.c_str(), strerror(errno));
        return 1;
    }
    const std::string work = fs::absolute(pattern);
    setenv("ZEL_ROOT", work.c_str(), 1);
    const std::string ddDir = work + "/dd";
    std::error_code ec;
    fs::create_directories(work + "/mnt/udisk", ec);
    fs::create_directories(ddDir, ec);
    FILE *report = fdopen(dup(1), "w");
    if (report == nullptr || freopen("/dev/null", "w", stdout) == nullptr) {
        fprintf(stderr, "pic_make_bench: cannot set the output aside: %s\n", strerror(errno));
        return 1;
    }
    // The program's pools with blocks for two frame sets in flight.
    std::vector<MempPoolDef> pools(tk820Settings.memp->pools, tk820Settings.memp->pools + tk820Settings.memp->poolCount);
    const uint32_t counts[MEMP_MAX] = {64, 2, 4, 0, 0, 0, 10, 2, 0, 0};
    for (int t = 0; t < MEMP_MAX; ++t) pools[t].count = counts[t];
    MempDef table = *tk820Settings.memp;
    table.pools = pools.data();
    ZelProgramSettings program = tk820Settings;
    program.memp = &table;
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
    const std::vector<uint8_t> rgb = makeJpeg(4056, 3040);
    const auto idle = [&] {
        for (int t : {MEMP_RGB, MEMP_RAW, MEMP_GPU_RT})
            if (memp_getFreeNum(t) != int(counts[t])) return false;
        return true;
    };

    fprintf(report, "writing into %s, %d frame sets per picture type\n", work.c_str(), o.count);
    fprintf(report, "type  set MB  thread sets/s  thread MB/s  dd sets/s  dd MB/s  ratio\n");
    uint32_t capture = 1;
    for (const bool jpegType : {false, true}) {
        cfgSet(config.picType, jpegType ? PARA_PIC_JPEG : PARA_PIC_TIFF);
        creatPicDir();
        setStorageCheckFlag(1);
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < o.count; ++i) postSet(capture++, jpegType, rgb);
        while (!idle()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double w = since(t0);
        char set[MEDIA_DIR_MAX], ref[MEDIA_DIR_MAX];
        if (getPicDir(set, ref) != 0) return 1;
        std::vector<int64_t> sizes;
        int64_t bytes = 0;
        for (const fs::directory_entry &e : fs::directory_iterator(work + (jpegType ? ref : set))) {
            if (e.path().extension() == ".kml") continue;
            sizes.push_back(int64_t(e.file_size()));
            bytes += sizes.back();
        }
        if (sizes.size() != size_t(o.count) * 6) {
            fprintf(stderr, "pic_make_bench: %zu files written, not %d\n", sizes.size(), o.count * 6);
            return 1;
        }
        const double d = timeDd(ddDir, sizes);
        if (d < 0) {
            fprintf(stderr, "pic_make_bench: dd failed\n");
            return 1;
        }
        for (const fs::directory_entry &e : fs::directory_iterator(ddDir, ec)) fs::remove(e.path(), ec);
        const double mb = double(bytes) / 1e6 / o.count, n = o.count;
        fprintf(report, "%-4s  %6.1f  %13.2f  %11.1f  %9.2f  %7.1f  %5.2f\n", jpegType ? "JPEG" : "TIFF", mb, n / w,
                n * mb / w, n / d, n * mb / d, d / w);
    }
    fs::remove_all(work, ec);
    fflush(report);
    _exit(0);
}
