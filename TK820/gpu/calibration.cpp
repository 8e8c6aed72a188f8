// Calibration data of the five mono bands: coefficients from the factory INI file, vignetting
// matrices cached by the INI file's digest, and the registration maps installed from the USB disk.
#include "gpu/calibration.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/db_row.h"
#include "database/config_files.h"
#include "database/sqlite_db.h"
#include "gpu/md5.h"
#include "logger/logger.h"
#include "util/inifile.h"
#include "util/zel_exec.h"
#include "util/zel_path.h"

namespace {

// Zeroed memory for one of the two large tables, mapped apart from the program's data: 180 MB of
// zeroes in .bss are read page by page by a leak checker scanning the data segment at every exit.
// A page with no access after the table stops a run past its end. Where the kernel offers huge pages
// the tables fault in once per 2 MiB, as the memory pools do: page by page, filling them was most of
// the GPU set-up's time on a busy virtual machine.
template <typename Table>
Table &zeroMapped() {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t bytes = (sizeof(Table) + page - 1) / page * page;
    void *p = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED || mprotect(static_cast<char *>(p) + bytes, page, PROT_NONE) != 0) abort();
    madvise(p, bytes, MADV_HUGEPAGE);  // a hint: refused, it changes nothing
    return *static_cast<Table *>(p);
}

}  // namespace

RADIA_CORRECT_RARAM stBand[BAND_END];
float (&aMatrix)[BAND_END][A_MATRIX_BAND_VALUES] = zeroMapped<float[BAND_END][A_MATRIX_BAND_VALUES]>();
float (&fBand)[BAND_END][REG_MAP_VALUES] = zeroMapped<float[BAND_END][REG_MAP_VALUES]>();
char SN[SN_FIELD_SIZE + 1];

namespace {

constexpr const char *A_MATRIX_FILE = "/opt/zel/config/Amatrix.dat";
constexpr const char *MAP_DIR = "/opt/zel/gpuTk820/";
constexpr size_t MD5_TEXT = 33;

std::string mapPath(int n) {
    char name[64];
    snprintf(name, sizeof name, "%sBand_%d.dat", MAP_DIR, n);
    return name;
}

// Board path of the USB copy of band n's map for the serial in SN.
std::string usbMapPath(int n) {
    char name[64];
    snprintf(name, sizeof name, "/mnt/udisk/%s_Band_%d.dat", SN, n);
    return name;
}

// The temporary name a new map is copied to before it replaces the installed one.
std::string newMapPath(int n) { return mapPath(n) + ".new"; }

// N(r) of the band's vignetting polynomial at pixel (x, y), counted from 1.
double vignetting(const RADIA_CORRECT_RARAM *b, int x, int y) {
    const double dx = x - b->x0, dy = y - b->y0;
    const double r = std::sqrt(dx * dx + dy * dy);
    return b->k0 + r * (b->k1 + r * (b->k2 + r * (b->k3 + r * (b->k4 + r * (b->k5 + r * b->k6)))));
}

// Each output pixel reads its own position: the map of a band that needs no registration.
void identityMap(float *map) {
    for (size_t i = 0; i < A_MATRIX_BAND_VALUES; ++i) {
        map[2 * i] = static_cast<float>(i % CAL_FRAME_WIDTH);
        map[2 * i + 1] = static_cast<float>(i / CAL_FRAME_WIDTH);
    }
}

// Reads band n's installed map into fBand; a map that cannot be opened or is short leaves the band
// the identity map, since values not read would misplace every pixel.
void loadMap(int n) {
    float *out = fBand[n - 1];
    // Append-and-read: a missing map is created empty, as the board has always done.
    FILE *f = fopen(zelPath(mapPath(n)).c_str(), "a+");
    if (f == nullptr) {
        kx_printf(KX_LOG_ERROR, "Can not open the row and column value!\n");
        kx_printf(KX_LOG_ERROR, "Band_%d.dat: identity map used\n", n);
        identityMap(out);
        return;
    }
    kx_printf(KX_LOG_ERROR, "Read row and column value OK!\n");
    int32_t col = 0, row = 0;
    bool whole = fread(&col, sizeof col, 1, f) == 1 && fread(&row, sizeof row, 1, f) == 1;
    kx_printf(KX_LOG_ERROR, "col:%d,row:%d\n", col, row);
    auto *values = static_cast<double *>(malloc(REG_MAP_VALUES * sizeof(double)));
    if (values == nullptr) {
        fclose(f);
        kx_printf(KX_LOG_ERROR, "Band_%d.dat: no memory, identity map used\n", n);
        identityMap(out);
        return;
    }
    whole = whole && fread(values, sizeof(double), REG_MAP_VALUES, f) == REG_MAP_VALUES;
    fclose(f);
    if (whole) {
        for (size_t i = 0; i < REG_MAP_VALUES; ++i) out[i] = static_cast<float>(values[i]);
    } else {
        kx_printf(KX_LOG_ERROR, "Band_%d.dat is short: identity map used\n", n);
        identityMap(out);
    }
    free(values);
}

// Runs one command through the command server and waits for its reply: 0 on success.
int runCommand(const char *text) {
    char cmd[ZEL_SYS_CMD_MAX];
    if (snprintf(cmd, sizeof cmd, "%s", text) >= static_cast<int>(sizeof cmd)) return -1;
    printf("cmd: %s\n", cmd);
    return executeManualCommand(cmd, 1);
}

// The name an installed map is kept under until all five new ones are in place.
std::string oldMapPath(int n) { return mapPath(n) + ".old"; }

void removeNewMaps(int upTo) {
    char cmd[ZEL_SYS_CMD_MAX];
    for (int n = 1; n <= upTo; ++n) {
        snprintf(cmd, sizeof cmd, "rm -f %s", newMapPath(n).c_str());
        runCommand(cmd);
    }
}

// Puts the old set back after a failed installation: the new maps already in place go back to their
// temporary names, each band's old map returns, and the copies are removed. Until the copies go, every
// new map stays whole beside the old ones, so a start after a power cut here can still finish.
void restoreOldMaps(const bool aside[BAND_END], const bool replaced[BAND_END]) {
    char cmd[ZEL_SYS_CMD_MAX];
    for (int n = 1; n <= BAND_END; ++n) {
        if (!replaced[n - 1]) continue;
        snprintf(cmd, sizeof cmd, "mv %s %s", mapPath(n).c_str(), newMapPath(n).c_str());
        if (runCommand(cmd) != 0) kx_printf(KX_LOG_ERROR, "Band_%d.dat could not be restored\n", n);
    }
    for (int n = 1; n <= BAND_END; ++n) {
        if (!aside[n - 1]) continue;
        snprintf(cmd, sizeof cmd, "mv %s %s", oldMapPath(n).c_str(), mapPath(n).c_str());
        if (runCommand(cmd) != 0) kx_printf(KX_LOG_ERROR, "Band_%d.dat could not be restored\n", n);
    }
    removeNewMaps(BAND_END);
}

bool mapExists(const std::string &boardPath) { return GetCorrectFileLen(zelPath(boardPath).c_str()) >= 0; }
bool mapWhole(const std::string &boardPath) {
    return GetCorrectFileLen(zelPath(boardPath).c_str()) == static_cast<long>(REG_MAP_FILE_SIZE);
}

// An installation cut short (power lost) leaves the maps split between Band_n.dat, .new and .old, and
// the GPU would load old, new and no maps side by side. Once an old map was moved aside, every new
// map is whole, under its temporary name or renamed in: the installation is finished. Before that the
// copies are dropped, the old set being still in place; so too when a copy is not whole, and the old
// maps come back. A first installation (no maps before, so none moved aside) that had renamed some
// copies in is finished as well: dropping the rest would leave those bands with no map.
void finishInterruptedInstall() {
    bool map[BAND_END], old[BAND_END], copy[BAND_END], whole[BAND_END];
    bool anyMap = false, anyOld = false, anyCopy = false, copiesWhole = true, oneEach = true;
    for (int n = 1; n <= BAND_END; ++n) {
        const int i = n - 1;
        map[i] = mapExists(mapPath(n));
        old[i] = mapExists(oldMapPath(n));
        copy[i] = mapExists(newMapPath(n));
        whole[i] = mapWhole(newMapPath(n));
        anyMap = anyMap || map[i];
        anyOld = anyOld || old[i];
        anyCopy = anyCopy || copy[i];
        copiesWhole = copiesWhole && whole[i] == copy[i];
        oneEach = oneEach && map[i] != whole[i];
    }
    if (!anyOld && !anyCopy) return;
    const bool finish = copiesWhole && (anyOld || (anyMap && oneEach));
    kx_printf(KX_LOG_ERROR, finish ? "registration map installation was interrupted: finished\n"
                                   : "registration map installation was interrupted: undone\n");
    char cmd[ZEL_SYS_CMD_MAX];
    for (int n = 1; n <= BAND_END; ++n) {
        const int i = n - 1;
        if (finish && copy[i])
            snprintf(cmd, sizeof cmd, "mv %s %s", newMapPath(n).c_str(), mapPath(n).c_str());
        else if (!finish && old[i])
            snprintf(cmd, sizeof cmd, "mv %s %s", oldMapPath(n).c_str(), mapPath(n).c_str());
        else
            continue;
        if (runCommand(cmd) != 0) kx_printf(KX_LOG_ERROR, "Band_%d.dat could not be restored\n", n);
    }
    for (int n = 1; n <= BAND_END; ++n) {
        snprintf(cmd, sizeof cmd, "rm -f %s", (finish ? oldMapPath(n) : newMapPath(n)).c_str());
        if (finish ? old[n - 1] : copy[n - 1]) runCommand(cmd);
    }
    runCommand("sync");
}

// Installs the five USB maps all or none: each is copied beside the installed one and checked; only
// when all five copies are whole are the old maps moved aside and the copies renamed in, and any
// failure on the way puts the old set back, so that this run never loads a mix of the two.
int installMaps() {
    char cmd[ZEL_SYS_CMD_MAX];
    for (int n = 1; n <= BAND_END; ++n) {
        snprintf(cmd, sizeof cmd, "cp -f %s %s", usbMapPath(n).c_str(), newMapPath(n).c_str());
        const long size = runCommand(cmd) == 0 ? GetCorrectFileLen(zelPath(newMapPath(n)).c_str()) : -1;
        if (size != static_cast<long>(REG_MAP_FILE_SIZE)) {
            kx_printf(KX_LOG_ERROR, "Band_%d.dat copy failed, registration maps kept\n", n);
            removeNewMaps(n);
            return -1;
        }
    }
    // The copies reach the medium before any old map is moved aside: a start after a power cut from
    // here on finishes the installation with them.
    runCommand("sync");
    bool aside[BAND_END] = {}, replaced[BAND_END] = {};
    for (int n = 1; n <= BAND_END; ++n) {
        if (GetCorrectFileLen(zelPath(mapPath(n)).c_str()) < 0) continue;  // none installed
        snprintf(cmd, sizeof cmd, "mv %s %s", mapPath(n).c_str(), oldMapPath(n).c_str());
        if (runCommand(cmd) != 0) {
            kx_printf(KX_LOG_ERROR, "Band_%d.dat could not be kept aside, registration maps kept\n", n);
            restoreOldMaps(aside, replaced);
            return -1;
        }
        aside[n - 1] = true;
    }
    for (int n = 1; n <= BAND_END; ++n) {
        snprintf(cmd, sizeof cmd, "mv %s %s", newMapPath(n).c_str(), mapPath(n).c_str());
        if (runCommand(cmd) != 0) {
            kx_printf(KX_LOG_ERROR, "Band_%d.dat could not be replaced, registration maps kept\n", n);
            restoreOldMaps(aside, replaced);
            return -1;
        }
        replaced[n - 1] = true;
    }
    for (int n = 1; n <= BAND_END; ++n) {
        kx_printf(KX_LOG_WARNIG, "Band_%d.dat file update completed\n", n);
        if (!aside[n - 1]) continue;
        snprintf(cmd, sizeof cmd, "rm -f %s", oldMapPath(n).c_str());
        runCommand(cmd);
    }
    runCommand("sync");
    kx_printf(KX_LOG_ERROR, "配准矩阵更新完成!\n");
    return 0;
}

}  // namespace

int initCalibrationPara() {
    char buf[INI_FILE_MAX_SIZE];
    int size = 0;
    buf[0] = '\0';
    // A missing or oversized file leaves the buffer empty and every value at its default.
    if (load_ini_file(zelPath(CALIBRATION_FILE).c_str(), buf, &size) != 1) buf[0] = '\0';
    static const char *const kDoubleKeys[] = {
        "RadiometricCalibration1_new", "VignettingPolynomial0_new", "VignettingPolynomial1_new",
        "VignettingPolynomial2_new",   "VignettingPolynomial3_new", "VignettingPolynomial4_new",
        "VignettingPolynomial5_new",   "VignettingPolynomial6_new", "VignettingCenter1_new",
        "VignettingCenter2_new",       "RadiometricCalibration2_new", "RadiometricCalibration3_new"};
    for (int n = 1; n <= BAND_END; ++n) {
        char section[32];
        snprintf(section, sizeof section, "CalibrationCoefficient%d", n);
        RADIA_CORRECT_RARAM &b = stBand[n - 1];
        double *fields[] = {&b.a0_cen, &b.k0, &b.k1, &b.k2, &b.k3, &b.k4, &b.k5,
                            &b.k6,     &b.x0, &b.y0, &b.c1, &b.c2};
        static_assert(sizeof fields / sizeof fields[0] == sizeof kDoubleKeys / sizeof kDoubleKeys[0]);
        for (size_t i = 0; i < sizeof kDoubleKeys / sizeof kDoubleKeys[0]; ++i)
            *fields[i] = read_profile_double(section, kDoubleKeys[i], 0, buf);
        b.DN_dark = read_profile_int(section, "BlackLevel", 1, buf);
    }
    return 0;
}

int Compute_file_md5(const char *file_path, char *md5_str) {
    int fd = open(file_path, O_RDONLY);
    if (fd < 0) {
        perror("open");
        return -1;
    }
    MD5_CTX ctx;
    MD5Init(&ctx);
    unsigned char data[1024];
    for (;;) {
        ssize_t got = read(fd, data, sizeof data);
        if (got < 0) {
            perror("read");
            close(fd);
            return -1;
        }
        MD5Update(&ctx, data, static_cast<unsigned>(got));
        if (got < static_cast<ssize_t>(sizeof data)) break;
    }
    close(fd);
    unsigned char digest[16];
    MD5Final(&ctx, digest);
    for (int i = 0; i < 16; ++i) snprintf(md5_str + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

int Compute_string_md5(const unsigned char *dest_str, unsigned int dest_len, char *md5_str) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, dest_str, dest_len);
    unsigned char digest[16];
    MD5Final(&ctx, digest);
    for (int i = 0; i < 16; ++i) snprintf(md5_str + 2 * i, 3, "%02x", digest[i]);
    return 0;
}

double calcRadiance(int DN, double a, const RADIA_CORRECT_RARAM *band, const RADIA_AE_PARAM *ae) {
    return (DN - band->DN_dark) / ((band->c1 * ae->t * ae->g + band->c2) * a);
}

double GetAValue(const RADIA_CORRECT_RARAM *band, int x, int y) { return band->a0_cen / vignetting(band, x, y); }

void calcAValue(const RADIA_CORRECT_RARAM *band, float *out) {
    // N / a0_cen directly rather than the inverse of GetAValue, which would round twice.
    for (size_t i = 0; i < A_MATRIX_BAND_VALUES; ++i) {
        const int x = static_cast<int>(i % CAL_FRAME_WIDTH) + 1, y = static_cast<int>(i / CAL_FRAME_WIDTH) + 1;
        out[i] = static_cast<float>(vignetting(band, x, y) / band->a0_cen);
    }
}

long GetCorrectFileLen(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long>(st.st_size);
}

int WriteToFile(const char *path, const void *data, size_t size) {
    // Written beside the cache and renamed over it, so that a start never finds a half-written cache.
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        printf("Open the output file error!\n");
        return -1;
    }
    const size_t blocks = fwrite(data, size, 1, f);
    printf("write number:%d\n", static_cast<int>(blocks));
    const bool closed = fclose(f) == 0;
    if (blocks != 1 || !closed || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int computeAMatrixInverse() {
    for (int n = 0; n < BAND_END; ++n) calcAValue(&stBand[n], aMatrix[n]);
    // aMatrix is laid out as the file is, so it is written as it stands.
    return WriteToFile(zelPath(A_MATRIX_FILE).c_str(), aMatrix, A_MATRIX_FILE_SIZE);
}

int readAMatrixDataFromFile() {
    FILE *f = fopen(zelPath(A_MATRIX_FILE).c_str(), "rb");
    if (f == nullptr) {
        printf("Open the A matrix file error!\n");
        return -1;
    }
    int rc = 0;
    for (int n = 0; n < BAND_END; ++n)
        if (fread(aMatrix[n], sizeof(float), A_MATRIX_BAND_VALUES, f) != A_MATRIX_BAND_VALUES) rc = -1;
    fclose(f);
    return rc;
}

int checkAMatrixChanges() {
    char md5[MD5_TEXT] = {};
    if (Compute_file_md5(zelPath(CALIBRATION_FILE).c_str(), md5) != 0) {
        kx_printf(KX_LOG_ERROR, "compute calibrationData.ini file md5 failed\n");
        return -1;
    }
    printf("file md5 = %s\n", md5);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(zelPath(CONFIG_DB).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        kx_printf(KX_LOG_ERROR, "opencl: can't open database:%s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    DbRowText stored{};
    readDbRow(db, "config", "calibrationDataMD5", stored);
    sqlite3_close(db);
    if (strcmp(md5, stored.data()) == 0) {
        printf("MD5 check ok!\n");
        return 0;
    }
    printf("MD5 check failed!\n");
    return -1;
}

int checkAMatrixExists() {
    // A cache of any other size is what an interrupted write left: it counts as missing.
    return GetCorrectFileLen(zelPath(A_MATRIX_FILE).c_str()) == static_cast<long>(A_MATRIX_FILE_SIZE) &&
                   access(zelPath(A_MATRIX_FILE).c_str(), R_OK) == 0
               ? 0
               : -1;
}

int computeCalibrationDataMD5() {
    char md5[MD5_TEXT] = {};
    if (Compute_file_md5(zelPath(CALIBRATION_FILE).c_str(), md5) != 0) {
        kx_printf(KX_LOG_ERROR, "compute calibrationData.ini file md5 failed\n");
        return -1;
    }
    char table[] = "config", item[] = "calibrationDataMD5";
    return UpdateConfigDirect(table, item, md5);
}

int initPara() {
    if (checkAMatrixChanges() != 0) {
        // The digest is stored only once the new cache is in place: stored before, a failed write or
        // a power cut during the computation would leave the old cache passing the check for good.
        if (computeAMatrixInverse() == 0) computeCalibrationDataMD5();
    } else if (checkAMatrixExists() != 0) {
        printf("A matrix file no exists\n");
        computeAMatrixInverse();
    } else {
        printf("A matrix file exists\n");
        readAMatrixDataFromFile();
    }
    for (int n = 1; n <= BAND_END; ++n) loadMap(n);
    return 0;
}

bool calibrationSerialValid(const char *sn) {
    size_t len = 0;
    for (; sn[len] != '\0'; ++len) {
        const char c = sn[len];
        const bool fit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
        if (!fit || len >= SN_FIELD_SIZE) return false;
    }
    return true;
}

int computeRacFileMD5() {
    for (int n = 1; n <= BAND_END; ++n) {
        char usb[MD5_TEXT] = {}, installed[MD5_TEXT] = {};
        if (Compute_file_md5(zelPath(usbMapPath(n)).c_str(), usb) != 0) {
            kx_printf(KX_LOG_ERROR, "compute storage Band_%d.dat file md5 failed\n", n);
            return -1;
        }
        kx_printf(KX_LOG_ERROR, "new Band_%d.dat file md5: %s\n", n, usb);
        if (Compute_file_md5(zelPath(mapPath(n)).c_str(), installed) != 0) {
            kx_printf(KX_LOG_ERROR, "compute storage Band_%d.dat file md5 failed\n", n);
            return -1;
        }
        kx_printf(KX_LOG_ERROR, "old Band_%d.dat file md5: %s\n", n, installed);
        if (strcmp(usb, installed) != 0) {
            kx_printf(KX_LOG_ERROR, "Band_%d.dat MD5 check failed!\n", n);
            return -1;
        }
        kx_printf(KX_LOG_ERROR, "Band_%d.dat MD5 check ok!\n", n);
    }
    return 0;
}

int checkRacFile() {
    // Before the GPU thread loads the maps and before a new installation.
    finishInterruptedInstall();
    {
        SettingsDb db(INFO_DB);  // logs "can't open database:%s\n" itself
        if (db) {
            DbRowText serial{};
            if (readDbRow(db.get(), "info", "SN", serial) != SQLITE_OK) {
                kx_printf(KX_LOG_ERROR, "load parameter error: load SN\n");
            } else if (!calibrationSerialValid(serial.data())) {
                // It would become part of file names and of a shell command line.
                kx_printf(KX_LOG_ERROR, "SN is not a serial number: registration maps not installed\n");
                return -1;
            } else {
                rowToString(SN, sizeof SN, serial.data());
            }
        }
    }
    for (int n = 1; n <= BAND_END; ++n) {
        const std::string path = usbMapPath(n);
        printf("find path: %s\n", path.c_str());
        const long size = GetCorrectFileLen(zelPath(path).c_str());
        if (size < 0) {
            kx_printf(KX_LOG_WARNIG, "Band_%d.dat file not exists\n", n);
            return -1;
        }
        kx_printf(KX_LOG_WARNIG, "Band_%d.dat file exists\n", n);
        // A map of another size would leave part of the band's values undefined.
        if (size != static_cast<long>(REG_MAP_FILE_SIZE)) {
            kx_printf(KX_LOG_ERROR, "Band_%d.dat has %ld bytes, not %zu: registration maps not installed\n", n,
                      size, REG_MAP_FILE_SIZE);
            return -1;
        }
    }
    if (computeRacFileMD5() == 0) {
        kx_printf(KX_LOG_ERROR, "配准矩阵不需要更新!\n");
        return -1;
    }
    return installMaps();
}
