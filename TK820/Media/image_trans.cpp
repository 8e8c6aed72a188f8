// Image transmission: passes over the picture folders every 2 s, the choice of the groups due, the
// base index of a folder, reading a file whole into a pool block under the storage write lock and
// handing it to the file push of the production or the API channel.
#include "Media/image_trans.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Database/config.h"
#include "Exif/qz_exif.h"
#include "ExtInterlPort/api_port.h"
#include "api_protocol/api_file_push.h"
#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "mode/tri_mode.h"
#include "production/production_server.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

using namespace tk820;

uint32_t transmitTag[4];

namespace {

constexpr const char *CONFIG_DB = "/opt/zel/config/config.db";
constexpr const char *STORAGE_ROOT = "/mnt/udisk/";
constexpr const char *TAG_KEYS[4] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};
constexpr const char *TAG_LOG[4] = {"TransSetTifNum:%d\n", "TransSetTifImgNum:%d\n", "TransRefNum:%d\n",
                                    "TransRefImgNum:%d\n"};
constexpr uint64_t PASS_PAUSE_MS = 2000;
constexpr uint64_t NO_FILE_RETRY_MS = 2000;
constexpr int NO_FILE_FAILURES = 15;  // the first try and 14 more
constexpr uint64_t NO_BLOCK_RETRY_MS = 1000;
constexpr uint64_t BLOCK_WAIT_MS = 100;
constexpr int BLOCK_TRIES = 50;
constexpr uint64_t PUSH_POLL_MS = 10;
// Every folder starts at an index 1000 x n + 1; a base above 5000 counts as 0.
constexpr int64_t BASE_STEP = 1000;
constexpr int64_t BASE_MAX = 5000;
constexpr int PATH_MAX_LEN = 128;

// What one pass works with, recounted every pass apart from the grey flag.
struct TransmitPassState {
    int FolderNum = 0;
    int greyImageNum = 0;
    int latestTifImageNum = 0;
    int latestRefImageNum = 0;
    int64_t index = 0;
    int64_t index2 = 0;
    int64_t indexStart = 0;
    int64_t index2Start = 0;
    bool greySent = false;  // the grey-board shots of the current set folder went out
};
TransmitPassState st;

using PathBuf = std::array<char, PATH_MAX_LEN>;

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

struct StorageScope {
    StorageScope() { lockStorageMutex(); }
    ~StorageScope() { unlockStorageMutex(); }
    StorageScope(const StorageScope &) = delete;
    StorageScope &operator=(const StorageScope &) = delete;
};

int firstBand() { return cfgGet(config.cmosBand[0]); }

bool folderPath(PathBuf &out, bool ref, int64_t folder) {
    const int n = snprintf(out.data(), out.size(), "%s%s%03d/", STORAGE_ROOT, ref ? "IMG_REF_" : "IMG_SET_",
                           static_cast<int>(folder));
    return n > 0 && static_cast<size_t>(n) < out.size();
}

bool bandPath(PathBuf &out, bool ref, int64_t folder, int64_t idx, int band) {
    const int n = ref ? snprintf(out.data(), out.size(), "%sIMG_REF_%03d/TK820_REF_%04d_%3dnm.jpg", STORAGE_ROOT,
                                 static_cast<int>(folder), static_cast<int>(idx), band)
                      : snprintf(out.data(), out.size(), "%sIMG_SET_%03d/TK820_%04d_%3dnm.tif", STORAGE_ROOT,
                                 static_cast<int>(folder), static_cast<int>(idx), band);
    return n > 0 && static_cast<size_t>(n) < out.size();
}

bool rgbPath(PathBuf &out, bool ref, int64_t folder, int64_t idx) {
    const int n = snprintf(out.data(), out.size(), "%s%s%03d/TK820_%04d_RGB.jpg", STORAGE_ROOT,
                           ref ? "IMG_REF_" : "IMG_SET_", static_cast<int>(folder), static_cast<int>(idx));
    return n > 0 && static_cast<size_t>(n) < out.size();
}

// A regular file at the board path, looked at under the storage write lock like every open here.
bool isImageFile(const char *boardPath) {
    StorageScope lock;
    struct stat sb;
    return stat(zelPath(boardPath).c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

int countImageFolders() {
    DIR *d = opendir(zelPath(STORAGE_ROOT).c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.' && strncmp(e->d_name, "IMG_SET_", 8) == 0) ++n;
    closedir(d);
    return n;
}

// A stored progress row as the camera reads it: its leading decimal number (0 when it has none),
// held to the 32-bit range rather than overflowing, and kept as the unsigned word it is stored in.
uint32_t tagValue(const char *text) {
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    if (v < INT32_MIN) v = INT32_MIN;
    if (v > static_cast<long long>(UINT32_MAX)) v = UINT32_MAX;
    return static_cast<uint32_t>(v);
}

// Reads the four progress keys; false when the database cannot be opened or read. A pass must then
// send nothing: guessed progress would resend or skip whole folders.
bool readTransmitTag() {
    sqlite3 *db = nullptr;
    const std::string path = zelPath(CONFIG_DB);
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::array<uint32_t, 4> tags{};
    for (int i = 0; i < 4 && rc == SQLITE_OK; ++i) {
        char val[DB_ITEM_VALUE_BUF] = {};
        rc = ReadDBItemByName(db, const_cast<char *>("config"), const_cast<char *>(TAG_KEYS[i]), val);
        tags[i] = tagValue(val);
    }
    if (rc != SQLITE_OK) {
        kx_printf(KX_LOG_ERROR, "can't open database:%s\n", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return false;
    }
    sqlite3_close(db);
    for (int i = 0; i < 4; ++i) {
        transmitTag[i] = tags[i];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        kx_printf(KX_LOG_WARNIG, TAG_LOG[i], static_cast<int>(tags[i]));
#pragma GCC diagnostic pop
    }
    return true;
}

ApiProtocolHandleinfo *mediaChannel() {
    return cfgGet(config.appType) != 0 ? productApiHandle : advanceApiHandle;
}

constexpr int OUTGROWN = -100;  // a band file too large for its block but not for an RGB block

int sendInPool(const char *path, int pool, uint32_t postType) {
    void *block = nullptr;
    for (int i = 0; i < BLOCK_TRIES && (block = memp_malloc(pool)) == nullptr; ++i)
        if (i + 1 < BLOCK_TRIES) zelSleepMs(BLOCK_WAIT_MS);
    if (block == nullptr) {
        say(pool == MEMP_API_RGB_POLL ? "RGB image transmit refPool malloc failed\n"
                                      : "Multispectral image transmit refPool malloc failed\n");
        return IMAGE_SEND_NO_BLOCK;
    }
    const MempDef &memp = *zelSettings().memp;
    const int64_t blockSize = memp.pools[pool].size;
    const int64_t rgbSize = memp.pools[MEMP_API_RGB_POLL].size;
    const int64_t pushMax = zelSettings().filePush->maxFile;
    int64_t size = 0;
    int result = 0;
    {
        StorageScope lock;
        const int fd = open(zelPath(path).c_str(), O_RDONLY | O_CLOEXEC);
        struct stat sb;
        if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            result = IMAGE_SEND_NO_FILE;
        } else if ((size = lseek(fd, 0, SEEK_END)) < 0 || lseek(fd, 0, SEEK_SET) != 0) {
            result = IMAGE_SEND_NO_FILE;
        } else if (size > blockSize) {
            // Never read past the block. A band TIFF whose XMP packet and directories take it over its
            // block fits an RGB block; the file push only takes files up to its limit.
            result = pool != MEMP_API_RGB_POLL && size <= rgbSize && size <= pushMax ? OUTGROWN : IMAGE_SEND_TOO_LARGE;
        } else {
            int64_t got = 0;
            while (got < size) {
                const ssize_t n = read(fd, static_cast<char *>(block) + got, static_cast<size_t>(size - got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += n;
            }
            // A file cut short while it was read is not sent: it would arrive as a damaged picture.
            if (got != size) result = IMAGE_SEND_NO_FILE;
        }
        if (fd >= 0) close(fd);
    }
    if (result != 0) {
        memp_free(pool, block);
        if (result == IMAGE_SEND_NO_FILE) say("Transmit: open image error, %s\n", path);
        if (result == IMAGE_SEND_TOO_LARGE)
            kx_printf(KX_LOG_WARNIG, "Transmit: %s is %lld bytes, above the %lld the file push takes, skipped\n",
                      path, static_cast<long long>(size), static_cast<long long>(std::min(rgbSize, pushMax)));
        return result;
    }
    // The host files it under its folder: the name from "IMG_" on.
    const char *name = strstr(path, "IMG_");
    ApiProtocolHandleinfo *channel = mediaChannel();
    if (name == nullptr || channel == nullptr || channel->fileObj == nullptr) {
        memp_free(pool, block);
        return name == nullptr ? IMAGE_SEND_NO_FILE : IMAGE_SEND_NO_BLOCK;
    }
    char sn[sizeof cameraProductInfo.productID + 1] = {};
    memcpy(sn, cameraProductInfo.productID, sizeof cameraProductInfo.productID);
    // The file push owns the block from here on, and returns it on failure too.
    if (postFileToApiMedia(channel->fileObj, sn, const_cast<char *>(name), block, static_cast<uint32_t>(size),
                           postType) != 0)
        return IMAGE_SEND_NO_BLOCK;
    return 0;
}

// Waits until the file push has sent (or refused) every file queued so far. The progress is stored
// only then: stored when a group is merely queued, a restart would skip the files still in memory.
// false when a storage format pauses the transmission meanwhile.
bool waitPushDone() {
    ApiProtocolHandleinfo *channel = mediaChannel();
    if (channel == nullptr || channel->fileObj == nullptr) return true;
    ApiFileTransferControlInfo *push = channel->fileObj;
    for (;;) {
        pthread_mutex_lock(&push->lock);
        const bool done = push->path == nullptr && push->current == nullptr;
        pthread_mutex_unlock(&push->lock);
        if (done) return true;
        if (triggerPause.load() == 1) {
            say("format storage, pause transmit\n");
            return false;
        }
        zelSleepMs(PUSH_POLL_MS);
    }
}

// The lowest capture index among the folder's first-band files (grey-board shots aside), 0 for none.
int64_t lowestIndex(bool ref, int64_t folder) {
    PathBuf dir;
    if (!folderPath(dir, ref, folder)) return 0;
    DIR *d = opendir(zelPath(dir.data()).c_str());
    if (d == nullptr) return 0;
    int64_t lowest = 0;
    while (const dirent *e = readdir(d)) {
        int idx = 0, band = 0, end = 0;
        const int got = ref ? sscanf(e->d_name, "TK820_REF_%d_%dnm.jpg%n", &idx, &band, &end)
                            : sscanf(e->d_name, "TK820_%d_%dnm.tif%n", &idx, &band, &end);
        if (got == 2 && end > 0 && e->d_name[end] == '\0' && band == firstBand() && idx > 0 &&
            (lowest == 0 || idx < lowest))
            lowest = idx;
    }
    closedir(d);
    return lowest;
}

int64_t findBase(bool ref, int64_t folder) {
    int64_t &base = ref ? st.index2 : st.index;
    const int64_t start = ref ? st.index2Start : st.indexStart;
    base = 0;
    // Bounded: a folder whose first capture lost its first band file would otherwise be searched for
    // ever.
    for (int64_t i = start + 1; i <= BASE_MAX + 1; i += BASE_STEP) {
        PathBuf p;
        if (!bandPath(p, ref, folder, i, firstBand())) break;
        if (isImageFile(p.data())) {
            base = i - 1 > BASE_MAX ? 0 : i - 1;
            return base;
        }
        if (ref) say("Find Index: open image error, %s\n", p.data());
    }
    // Both folders of a pair count on from one capture index, so a folder whose pictures began after
    // a change of the picture type starts past 1000 x n + 1, as does one whose first capture lost its
    // first band file: the base is then its lowest index minus 1, or its groups would never be sent.
    const int64_t lowest = lowestIndex(ref, folder);
    if (lowest > 0) base = lowest - 1;
    return base;
}

int groupCount(bool ref, int64_t folder) {
    PathBuf p;
    if (!folderPath(p, ref, folder)) return -1;
    return ref ? getRefImageNum(p.data()) : getTifImageNum(p.data());
}

enum class FileOutcome { Sent, Ended, GiveUp };

// One file of a group with the retry rules: no file again 2 s later (the 15th failure gives the group
// up), no block again 1 s later, a format ends the pass.
FileOutcome sendWithRetry(char *path, uint8_t type) {
    int failures = 0;
    for (;;) {
        const int r = sendImageFile(path, type);
        if (r == 0 || r == IMAGE_SEND_TOO_LARGE) return FileOutcome::Sent;
        if (r == IMAGE_SEND_PAUSED) return FileOutcome::Ended;
        if (r == IMAGE_SEND_NO_BLOCK) {
            zelSleepMs(NO_BLOCK_RETRY_MS);
            continue;
        }
        if (++failures >= NO_FILE_FAILURES) return FileOutcome::GiveUp;
        zelSleepMs(NO_FILE_RETRY_MS);
    }
}

void giveGroupUp(bool ref, int64_t folder, int64_t idx, int64_t lastFolder, uint32_t type) {
    PathBuf first;
    const bool firstMissing = bandPath(first, ref, folder, idx, firstBand()) && !isImageFile(first.data());
    if (firstMissing && folder < lastFolder) {
        const int next = groupCount(ref, folder + 1);
        if (next > 0) {
            say(ref ? "Transmit: IMG_REF_%03d missing %04d, switch next (next has %d)\n"
                    : "Transmit: IMG_SET_%03d missing %04d, switch next (next has %d)\n",
                static_cast<int>(folder), static_cast<int>(idx), next);
            writeTransmitTag(static_cast<uint32_t>(folder + 1), 1, type);
            return;
        }
    }
    say(ref ? "Transmit: ref image group %04d not ready, keep tag and retry later\n"
            : "Transmit: image group %04d not ready, keep tag and retry later\n",
        static_cast<int>(idx));
}

void sendGroups(bool ref, int64_t folder, int64_t first, int64_t last, int64_t lastFolder) {
    const uint32_t type = ref ? 1 : 0;
    const int64_t base = findBase(ref, folder);
    for (int64_t k = first; k <= last; ++k) {
        const int64_t idx = base + k;
        for (int i = 0; i <= MONO_BANDS; ++i) {
            PathBuf p;
            const bool named = i < MONO_BANDS ? bandPath(p, ref, folder, idx, cfgGet(config.cmosBand[i]))
                                              : rgbPath(p, ref, folder, idx);
            if (!named) return;
            if (ref && i < MONO_BANDS) say("transmit image name: %s\n", p.data());
            const FileOutcome r = sendWithRetry(p.data(), i < MONO_BANDS ? 0 : 1);
            if (r == FileOutcome::Ended) return;
            if (r == FileOutcome::GiveUp) {
                giveGroupUp(ref, folder, idx, lastFolder, type);
                return;
            }
        }
        if (!waitPushDone()) return;
        writeTransmitTag(static_cast<uint32_t>(folder), static_cast<uint32_t>(k + 1), type);
    }
}

}  // namespace

int countFilesContain(const char *directory, const char *key, const char *exclude) {
    if (directory == nullptr || key == nullptr) return -1;
    DIR *d = opendir(zelPath(directory).c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || strstr(e->d_name, key) == nullptr) continue;
        if (exclude != nullptr && strstr(e->d_name, exclude) != nullptr) continue;
        ++n;
    }
    closedir(d);
    return n;
}

int getTifImageNum(const char *directory) {
    char key[32];
    snprintf(key, sizeof key, "_%dnm.tif", firstBand());
    return countFilesContain(directory, key, "greyboard");
}

int getRefImageNum(const char *directory) {
    char key[32];
    snprintf(key, sizeof key, "_%dnm.jpg", firstBand());
    return countFilesContain(directory, key, nullptr);
}

// Counted by the last band's file, not the first's: the picture thread writes a shot's bands in band
// order, so the last one's file means the shot is whole. Counted by the first, a pass that comes
// while the other bands are being written sends the first and skips the rest as missing, and the
// grey flag keeps them from ever being sent.
int getGreyImageNum(const char *directory) {
    if (directory == nullptr) return -1;
    DIR *d = opendir(zelPath(directory).c_str());
    if (d == nullptr) return -1;
    char key[32];
    snprintf(key, sizeof key, "%dnm.tif", static_cast<int>(cfgGet(config.cmosBand[MONO_BANDS - 1])));
    int n = 0;
    while (const dirent *e = readdir(d))
        if (e->d_name[0] != '.' && strstr(e->d_name, "greyboard") != nullptr && strstr(e->d_name, key) != nullptr) ++n;
    closedir(d);
    return n;
}

void writeTransmitTag(uint32_t folderNum, uint32_t imageNum, uint32_t type) {
    const int at = type == 0 ? 0 : 2;
    const uint32_t values[2] = {folderNum, imageNum};
    for (int i = 0; i < 2; ++i) {
        char text[16];
        snprintf(text, sizeof text, "%d", static_cast<int>(values[i]));
        UpdateConfigDirect(const_cast<char *>("config"), const_cast<char *>(TAG_KEYS[at + i]), text);
        transmitTag[at + i] = values[i];
    }
}

int sendImageFile(char *path, uint8_t imageType) {
    if (triggerPause.load() == 1) {
        say("format storage, pause transmit\n");
        return IMAGE_SEND_PAUSED;
    }
    if (path == nullptr) return IMAGE_SEND_NO_FILE;
    const int pool = imageType == 1 ? MEMP_API_RGB_POLL : MEMP_API_IMAGE_POOL;
    int r = sendInPool(path, pool, imageType == 1 ? 1 : 0);
    // The type only chooses the pool the file push returns the block to; the host sees the same frames.
    if (r == OUTGROWN) r = sendInPool(path, MEMP_API_RGB_POLL, 1);
    return r;
}

int transmitGreyImage() {
    const int folder = static_cast<int>(transmitTag[0]);
    for (int i = 1; i <= st.greyImageNum; ++i) {
        for (int b = 0; b < MONO_BANDS; ++b) {
            PathBuf p;
            const int n = snprintf(p.data(), p.size(), "%sIMG_SET_%03d/TK820_%04d_(greyboard)%3dnm.tif", STORAGE_ROOT,
                                   folder, i, cfgGet(config.cmosBand[b]));
            if (n <= 0 || static_cast<size_t>(n) >= p.size()) continue;
            for (;;) {
                const int r = sendImageFile(p.data(), 0);
                if (r == 0 || r == IMAGE_SEND_NO_FILE || r == IMAGE_SEND_TOO_LARGE) break;
                if (r == IMAGE_SEND_PAUSED) return 0;
                zelSleepMs(NO_BLOCK_RETRY_MS);
            }
        }
    }
    return 0;
}

void resetImageTransmitState() { st = TransmitPassState{}; }

void imageTransmitPass() {
    if (cfgGet(config.linkPicTrans) == 0 || triggerPause.load() != 0) return;
    const int folders = countImageFolders();
    if (folders < 0) {
        say("getImageFolderNum: opendir failed\n");
        return;
    }
    st.FolderNum = folders;
    if (!readTransmitTag()) return;
    const bool ref = cfgGet(config.picType) == PARA_PIC_JPEG;
    const uint32_t type = ref ? 1 : 0;
    const int64_t F = transmitTag[ref ? 2 : 0];
    const int64_t N = transmitTag[ref ? 3 : 1];
    const int64_t lastFolder = static_cast<int64_t>(st.FolderNum) - 1;
    if (F > lastFolder) return;

    PathBuf setDir;
    if (!folderPath(setDir, false, transmitTag[0])) return;
    if (ref) kx_printf(KX_LOG_WARNIG, "set folder path: %s\n", setDir.data());
    st.greyImageNum = getGreyImageNum(setDir.data());
    if (ref) kx_printf(KX_LOG_WARNIG, "greyImage group number = %d\n", st.greyImageNum);
    const int C = groupCount(ref, F);
    if (st.greyImageNum < 0 || C < 0) return;

    if (C < N && F < lastFolder) {
        const int next = groupCount(ref, F + 1);
        if (next > 0) {
            say(ref ? "Transmit: IMG_REF_%03d done (tag=%u, groups=%d), switch next (next has %d)\n"
                    : "Transmit: IMG_SET_%03d done (tag=%u, groups=%d), switch next (next has %d)\n",
                static_cast<int>(F), static_cast<unsigned>(N), C, next);
            writeTransmitTag(static_cast<uint32_t>(F + 1), 1, type);
            st.greySent = false;
            return;
        }
        if (next == 0)
            say(ref ? "Transmit: ref tag=%u > groups=%d on IMG_REF_%03d, wait save (next empty)\n"
                    : "Transmit: tag=%u > groups=%d on IMG_SET_%03d, wait save (next empty)\n",
                static_cast<unsigned>(N), C, static_cast<int>(F));
    }

    // The newest group stays back until a further one exists: it may still be being written.
    const int last = C > N ? C - 1 : (C > 0 ? C : 0);
    if (ref) {
        st.latestRefImageNum = last;
        say("latestRefImageNum = %d\n", last);
    } else {
        st.latestTifImageNum = last;
    }

    if (st.greyImageNum > 0 && !st.greySent) {
        transmitGreyImage();
        st.greySent = true;
        return;
    }
    if (last == 0) {
        if (st.FolderNum != 0 && F < lastFolder && (ref || st.greyImageNum == 0)) {
            writeTransmitTag(static_cast<uint32_t>(F + 1), 1, type);
            if (!ref) st.greySent = false;
        }
        return;
    }
    if (last < N) {
        if (ref) say("transmitTag[3] > lastestImageNum, not need transmit\n");
        if (F < lastFolder) writeTransmitTag(static_cast<uint32_t>(F + 1), 1, type);
        return;
    }
    sendGroups(ref, F, N, last, lastFolder);
}

void *imageTransmitThread(void *) {
    const char *name = "imageTransmitThread";
    prctl(PR_SET_NAME, name);
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(gettid()));
    for (;;) {
        imageTransmitPass();
        zelSleepMs(PASS_PAUSE_MS);
    }
    return nullptr;
}

int startImageTransmitThread() {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, imageTransmitThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s thread creat faild!\n", "imageTransmitThread");
        return -1;
    }
    pthread_detach(tid);
    return 0;
}
