// Throughput of the still image writer: band TIFFs (2048 x 1536, 6.3 MB) and band JPEGs written to
// files by QZ_EXIF_rawPicFillExifNSave, pictures a second and MB/s, against dd writing files of the
// same sizes with one fsync each (conv=fsync) into the same file system, in the same run, with the
// ratio; and the memory result alone (bit 0x08), which is the metadata's cost without the medium. Run
// by hand:
//     build/bench/tk820_exif/still_writer_bench [--dir DIR] [--count N] [--runs N]
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Exif/qz_exif.h"
#include "bench_support.h"

namespace {

namespace fs = std::filesystem;
using zelbench::Clock;
using zelbench::since;

struct Options {
    std::string dir = ".";
    int count = 20;  // pictures per layout, writer and run
    int runs = 3;    // the best run of each writer counts: the medium is shared with others
};

void usage(FILE *f) {
    fprintf(f,
            "usage: still_writer_bench [--dir DIR] [--count N] [--runs N]\n"
            "  --dir DIR    file system to write to (default: the current directory); a temporary\n"
            "               directory is made in it and removed at the end\n"
            "  --count N    pictures each writer writes per layout and run (default 20)\n"
            "  --runs N     runs of each writer, taken in turns; the best counts (default 3)\n");
}

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            exit(0);
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "still_writer_bench: %s needs a value (see --help)\n", a.c_str());
            return false;
        }
        const std::string v = argv[++i];
        if (a == "--dir") {
            o->dir = v;
        } else if (a == "--count" || a == "--runs") {
            if (!zelbench::wholeNumber("still_writer_bench", a, v, 1, 1000, a == "--count" ? &o->count : &o->runs))
                return false;
        } else {
            fprintf(stderr, "still_writer_bench: unknown option %s (see --help)\n", a.c_str());
            return false;
        }
    }
    return true;
}

// The metadata of one shutter with sane values.
struct Shutter {
    CAMERA_CALIBRATION_PARA cal[CAMERA_CALIBRATION_RECORDS]{};
    CAMERA_PRODUCT_INFO product{};
    CameraTiffInfo info{};
    Shutter() {
        for (CAMERA_CALIBRATION_PARA &c : cal) {
            snprintf(c.chRadiometricCalibration[1], 30, "%s", "0.000215");
            snprintf(c.chVignettingCenter[0], 30, "%s", "1024.5");
            snprintf(c.chBandSe, 30, "%s", "0.85");
            c.BlackLevel = 4096;
        }
        snprintf(product.productSoftwareVer, 8, "%s", "V1.2.3");
        memcpy(product.productID, "TG8200000042", 12);
        memcpy(info.tiff_dls.dlsSN, "DLS00012345", 11);
        info.localTime = {2024, 5, 6, 7, 8, 9, 10};
        info.camera_product_info = &product;
        info.pstCameraCalibrationParaDeliver = cal;
    }
};

// The writer's time for n pictures of one layout written with imgSaveType type; the file names differ
// per picture as the savers' do.
double timeWriter(Shutter &s, std::vector<uint8_t> &image, bool jpeg, uint32_t type, uint8_t *pool, int n) {
    m_picData pic{};
    pic.data = image.data();
    pic.length = uint32_t(image.size());
    pic.picW = jpeg ? 4056 : 2048;
    pic.picH = jpeg ? 3040 : 1536;
    pic.integralTime = 0.002;
    pic.integralGain = 1.0;
    pic.chBandName = jpeg ? "RGB" : "Red";
    pic.iWaveLength = jpeg ? 0 : 650;
    pic.savePool = pool;
    pic.tiff = &s.info;
    pic.flightId = "ABCDEFGHIJKLMNOPQ";
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        pic.iCaptureCount = uint32_t(i);
        snprintf(pic.fileName, sizeof pic.fileName, "/mnt/udisk/IMG_SET_001/IMG_%04d_%d.%s", i, jpeg ? 6 : 3,
                 jpeg ? "jpg" : "tif");
        const int r = QZ_EXIF_rawPicFillExifNSave(&pic, type);
        if ((type & IMG_SAVE_MEMORY) != 0 && r <= 0) return -1;
    }
    return since(t0);
}

void clear(const std::string &dir) {
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator(dir, ec)) fs::remove(e.path(), ec);
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    const zelbench::WorkDir dir("still_writer_bench", o.dir);
    if (!dir.ok()) return 1;
    const std::string &work = dir.path();
    // The pictures' medium lives under this root; dd writes beside it.
    setenv("ZEL_ROOT", work.c_str(), 1);
    const std::string pictures = work + "/mnt/udisk/IMG_SET_001", ddDir = work + "/dd";
    std::error_code ec;
    fs::create_directories(pictures, ec);
    fs::create_directories(ddDir, ec);
    // The writer's result line goes to standard output for every picture; the report goes beside it.
    FILE *report = zelbench::setOutputAside("still_writer_bench");
    if (report == nullptr) return 1;
    WriteSdLockInit();

    Shutter shutter;
    std::vector<uint8_t> raw(size_t(2048) * 1536 * 2);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = uint8_t(i * 2654435761u >> 24);
    std::vector<uint8_t> jpg = zelbench::makeJpeg(4056, 3040, true);
    std::vector<uint8_t> pool(QZ_EXIF_JPEG_POOL_SIZE);
    memset(pool.data(), 0, pool.size());

    fprintf(report, "writing into %s, %d pictures per layout, writer and run, best of %d runs\n", work.c_str(), o.count,
            o.runs);
    fprintf(report, "layout  picture MB  writer pics/s  writer MB/s  dd pics/s  dd MB/s  ratio  memory only us/pic  "
                    "memory only MB/s\n");
    struct Layout {
        const char *name;
        bool jpeg;
        std::vector<uint8_t> *image;
    };
    for (const Layout &l : {Layout{"TIFF", false, &raw}, Layout{"JPEG", true, &jpg}}) {
        const uint32_t toFile = (l.jpeg ? IMG_SAVE_JPEG : IMG_SAVE_TIFF) | IMG_SAVE_FILE;
        const uint32_t toMemory = (l.jpeg ? IMG_SAVE_JPEG : IMG_SAVE_TIFF) | IMG_SAVE_MEMORY;
        double w = 1e30, d = 1e30, m = 1e30;
        int64_t bytes = 0;
        for (int r = 0; r < o.runs; ++r) {
            const double mem = timeWriter(shutter, *l.image, l.jpeg, toMemory, pool.data(), o.count);
            if (mem < 0) {
                fprintf(stderr, "still_writer_bench: the %s memory result failed\n", l.name);
                return 1;
            }
            m = std::min(m, mem);
            w = std::min(w, timeWriter(shutter, *l.image, l.jpeg, toFile, nullptr, o.count));
            bytes = int64_t(fs::file_size(pictures + "/IMG_0000_" + (l.jpeg ? "6.jpg" : "3.tif"), ec));
            clear(pictures);
            const double t = zelbench::timeDd(ddDir, std::vector<int64_t>(size_t(o.count), bytes));
            if (t < 0 || bytes <= 0) {
                fprintf(stderr, "still_writer_bench: dd failed\n");
                return 1;
            }
            clear(ddDir);
            d = std::min(d, t);
        }
        const double mb = double(bytes) / 1e6, n = o.count;
        fprintf(report, "%-6s  %10.3f  %13.1f  %11.1f  %9.1f  %7.1f  %5.2f  %18.1f  %16.1f\n", l.name, mb, n / w,
                n * mb / w, n / d, n * mb / d, d / w, m / n * 1e6, n * mb / m);
    }
    fs::remove_all(work, ec);
    fflush(report);
    _exit(0);
}
