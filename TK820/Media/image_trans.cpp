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
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Database/config.h"
#include "database/config_files.h"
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

constexpr const char *STORAGE_ROOT = "/mnt/udisk/";
constexpr const char *TAG_KEYS[4] = {"TransSetNum", "TransSetImageNum", "TransRefNum", "TransRefImageNum"};
// What a format of the medium stores; a missing row is created with it.
constexpr const char *TAG_FIRST[4] = {"0", "1", "0", "1"};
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
// Files passed as lost that are still looked for; past this the oldest is given up.
constexpr size_t LATE_FILES_MAX = 64;

// A file given up as lost when its group was passed, sent if it appears after all.
struct LateFile {
    std::string path;
    uint8_t type = 0;
};

// The files of a group that the host took in a pass that then waited in vain for another one: one bit
// per file, bands in order then the RGB JPEG.
struct TakenFiles {
    int64_t folder = -1;
    int64_t idx = -1;
    unsigned files = 0;
};

// What one pass works with, recounted every pass apart from the grey flag and the bases, which are
// searched again only when the folder or its first capture changes.
struct TransmitPassState {
    int FolderNum = 0;
    int greyImageNum = 0;
    int latestTifImageNum = 0;
    int latestRefImageNum = 0;
    int64_t index = 0;
    int64_t index2 = 0;
    int64_t indexStart = 0;
    int64_t index2Start = 0;
    bool greySent = false;  // the grey-board shots of the current set folder are with the host
    int64_t baseOf[2][2] = {{-1, -1}, {-1, -1}};  // set, ref: folder and first capture of index, index2
    TakenFiles taken[2];                           // set, ref
    std::vector<LateFile> late;
    // What the pass last reported: an idle transmission would repeat the same lines at every pass.
    std::string saidTags, saidSetPath, saidGrey, saidLatest;
    bool idle = false;  // the last pass found nothing due
};
TransmitPassState st;
// Asked from other threads (the format's), taken by the next pass: a pass under way would otherwise
// set the grey flag again after it was cleared.
std::atomic<bool> resetAsked{false};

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

// SQLITE_OK with exists telling whether table config has a row of the item, or SQLite's failure.
int hasConfigRow(sqlite3 *db, const char *item, bool &exists) {
    sqlite3_stmt *q = nullptr;
    int rc = sqlite3_prepare_v2(db, "select 1 from config where item=?;", -1, &q, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(q, 1, item, -1, SQLITE_STATIC);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(q);
        exists = rc == SQLITE_ROW;
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_finalize(q);
    return rc;
}

// True, keeping now, when now differs from what last holds.
bool changed(std::string &last, const std::string &now) {
    if (last == now) return false;
    last = now;
    return true;
}

// Creates each missing progress row with its first value: the progress is stored by updates, which
// fail on a missing row, and read as 0 it would ask for group 0 for ever. SQLite's result.
int makeTagRows(sqlite3 *db) {
    int rc = SQLITE_OK;
    for (int i = 0; i < 4 && rc == SQLITE_OK; ++i) {
        bool exists = false;
        rc = hasConfigRow(db, TAG_KEYS[i], exists);
        if (rc != SQLITE_OK || exists) continue;
        char val[16];
        snprintf(val, sizeof val, "%s", TAG_FIRST[i]);
        rc = InsertDBItem(db, const_cast<char *>("config"), const_cast<char *>(TAG_KEYS[i]), val);
    }
    return rc;
}

// Opens config.db (never creating it) and makes the missing progress rows; NULL with the failure
// logged when either fails.
sqlite3 *openTagRows() {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(zelPath(CONFIG_DB).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = makeTagRows(db);
    if (rc == SQLITE_OK) return db;
    kx_printf(KX_LOG_ERROR, "can't open database:%s\n", db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return nullptr;
}

// Reads the four progress keys; false when the database cannot be opened or read. A pass must then
// send nothing: guessed progress would resend or skip whole folders. The database itself is never
// created.
bool readTransmitTag() {
    sqlite3 *db = openTagRows();
    if (db == nullptr) return false;
    std::array<uint32_t, 4> tags{};
    int rc = SQLITE_OK;
    for (int i = 0; i < 4 && rc == SQLITE_OK; ++i) {
        char val[DB_ITEM_VALUE_BUF] = {};
        rc = ReadDBItemByName(db, const_cast<char *>("config"), const_cast<char *>(TAG_KEYS[i]), val);
        tags[i] = tagValue(val);
    }
    if (rc != SQLITE_OK) {
        kx_printf(KX_LOG_ERROR, "can't open database:%s\n", sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    sqlite3_close(db);
    std::string now;
    for (int i = 0; i < 4; ++i) {
        transmitTag[i] = tags[i];
        now += std::to_string(tags[i]) + ' ';
    }
    if (!changed(st.saidTags, now)) return true;
    for (int i = 0; i < 4; ++i) {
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
    const int64_t pushMin = zelSettings().filePush->minFile;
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
        } else if (size < pushMin) {
            // The file push refuses it every time: sent again, it would hold its group up for good.
            result = IMAGE_SEND_TOO_SMALL;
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
        if (result == IMAGE_SEND_TOO_SMALL)
            kx_printf(KX_LOG_WARNIG, "Transmit: %s is %lld bytes, below the %lld the file push takes, skipped\n",
                      path, static_cast<long long>(size), static_cast<long long>(pushMin));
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

// Files of the channel's pushes that the host confirmed whole.
uint32_t filesTaken() {
    ApiProtocolHandleinfo *channel = mediaChannel();
    if (channel == nullptr || channel->fileObj == nullptr) return 0;
    pthread_mutex_lock(&channel->fileObj->lock);
    const uint32_t n = channel->fileObj->filesTaken;
    pthread_mutex_unlock(&channel->fileObj->lock);
    return n;
}

// The capture indices of a folder's group files (band files and RGB JPEGs, grey-board shots aside),
// ascending, each once. A capture that lost files, its first band's included, is still a group.
// false when the folder cannot be opened.
bool captureIndices(bool ref, int64_t folder, std::vector<int64_t> &out) {
    out.clear();
    PathBuf dir;
    if (!folderPath(dir, ref, folder)) return false;
    DIR *d = opendir(zelPath(dir.data()).c_str());
    if (d == nullptr) return false;
    while (const dirent *e = readdir(d)) {
        const char *n = e->d_name;
        int idx = 0, band = 0, end = 0;
        bool named = (ref ? sscanf(n, "TK820_REF_%d_%dnm.jpg%n", &idx, &band, &end)
                          : sscanf(n, "TK820_%d_%dnm.tif%n", &idx, &band, &end)) == 2 &&
                     end > 0 && n[end] == '\0';
        if (!named) {
            end = 0;
            named = sscanf(n, "TK820_%d_RGB.jpg%n", &idx, &end) == 1 && end > 0 && n[end] == '\0';
        }
        if (named && idx > 0) out.push_back(idx);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return true;
}

// The number of groups of a folder, -1 when it cannot be opened.
int groupCount(bool ref, int64_t folder) {
    std::vector<int64_t> caps;
    return captureIndices(ref, folder, caps) ? static_cast<int>(caps.size()) : -1;
}

// caps: the folder's captures, not empty.
int64_t findBase(bool ref, int64_t folder, const std::vector<int64_t> &caps) {
    int64_t &base = ref ? st.index2 : st.index;
    int64_t (&key)[2] = st.baseOf[ref ? 1 : 0];
    // Asked every pass; searched (and the misses logged) once per folder.
    if (key[0] == folder && key[1] == caps.front()) return base;
    key[0] = folder;
    key[1] = caps.front();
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
    base = caps.front() - 1;
    return base;
}

enum class FileOutcome { Posted, Skipped, Ended, GiveUp };

// One file of a group with the retry rules: no file again 2 s later until it failed failures times
// (the first try counts), no block again 1 s later, a format ends the pass.
FileOutcome sendWithRetry(char *path, uint8_t type, int failures) {
    for (;;) {
        const int r = sendImageFile(path, type);
        if (r == 0) return FileOutcome::Posted;
        if (r == IMAGE_SEND_TOO_LARGE || r == IMAGE_SEND_TOO_SMALL) return FileOutcome::Skipped;
        if (r == IMAGE_SEND_PAUSED) return FileOutcome::Ended;
        if (r == IMAGE_SEND_NO_BLOCK) {
            zelSleepMs(NO_BLOCK_RETRY_MS);
            continue;
        }
        if (--failures <= 0) return FileOutcome::GiveUp;
        zelSleepMs(NO_FILE_RETRY_MS);
    }
}

// Sends the groups numbered first to last (capture index minus base) that exist: numbers of
// captures that were never saved, such as those of the other folder of the pair after a change of
// the picture type, are passed over. Stores the progress after each group the host took whole.
void sendGroups(bool ref, int64_t folder, const std::vector<int64_t> &caps, int64_t base, int64_t first,
                int64_t last, int64_t lastFolder) {
    const uint32_t type = ref ? 1 : 0;
    for (const int64_t idx : caps) {
        const int64_t k = idx - base;
        if (k < first) continue;
        if (k > last) return;
        // With a later capture on the medium the picture thread is done with this one: a file still
        // missing after the retries is lost, not late, and waiting for it would stop the transmission.
        const bool later = idx < caps.back() || (folder < lastFolder && groupCount(ref, folder + 1) > 0);
        // What the host took of this group in an earlier pass is not sent again.
        TakenFiles &taken = st.taken[type];
        if (taken.folder != folder || taken.idx != idx) taken = TakenFiles{folder, idx, 0};
        std::string missing;
        std::vector<LateFile> lost;
        int posted = 0;
        unsigned postedFiles = 0;
        const uint32_t takenBefore = filesTaken();
        for (int i = 0; i <= MONO_BANDS; ++i) {
            if ((taken.files & (1u << i)) != 0) continue;
            PathBuf p;
            const bool named = i < MONO_BANDS ? bandPath(p, ref, folder, idx, cfgGet(config.cmosBand[i]))
                                              : rgbPath(p, ref, folder, idx);
            if (!named) return;
            if (ref && i < MONO_BANDS) say("transmit image name: %s\n", p.data());
            // Once one file of the group was waited for in vain, the others are tried once.
            const FileOutcome r = sendWithRetry(p.data(), i < MONO_BANDS ? 0 : 1, missing.empty() ? NO_FILE_FAILURES : 1);
            if (r == FileOutcome::Ended) return;
            if (r == FileOutcome::Posted) {
                ++posted;
                postedFiles |= 1u << i;
            }
            if (r == FileOutcome::GiveUp) {
                if (!later) {
                    // Remembered only when the host took every one: which one it refused is unknown.
                    if (!waitPushDone()) return;
                    if (filesTaken() - takenBefore == static_cast<uint32_t>(posted)) taken.files |= postedFiles;
                    say(ref ? "Transmit: ref image group %04d not ready, keep tag and retry later\n"
                            : "Transmit: image group %04d not ready, keep tag and retry later\n",
                        static_cast<int>(idx));
                    return;
                }
                missing += (missing.empty() ? "" : " ") + std::string(strrchr(p.data(), '/') + 1);
                lost.push_back(LateFile{p.data(), static_cast<uint8_t>(i < MONO_BANDS ? 0 : 1)});
            }
        }
        if (!missing.empty())
            say("Transmit: group %04d incomplete, sent without %s\n", static_cast<int>(idx), missing.c_str());
        if (!waitPushDone()) return;
        if (filesTaken() - takenBefore != static_cast<uint32_t>(posted)) {
            say("Transmit: host did not take every file of group %04d, keep tag and retry later\n", static_cast<int>(idx));
            return;
        }
        writeTransmitTag(static_cast<uint32_t>(folder), static_cast<uint32_t>(k + 1), type);
        taken = TakenFiles{};
        // A file may come later than the wait (a band the GPU is still making): it is looked for again.
        for (LateFile &f : lost) {
            if (st.late.size() == LATE_FILES_MAX) {
                say("Transmit: %s still missing, no longer looked for\n", st.late.front().path.c_str());
                st.late.erase(st.late.begin());
            }
            st.late.push_back(std::move(f));
        }
    }
}

// Sends the files passed as lost that have appeared since, each alone so that the host's taking it
// is known: forgotten once taken (or refused for its size), kept while absent or refused by the host.
// false when a format interrupted them.
bool sendLateFiles() {
    for (size_t i = 0; i < st.late.size();) {
        LateFile &f = st.late[i];
        if (!isImageFile(f.path.c_str())) {
            ++i;
            continue;
        }
        const uint32_t takenBefore = filesTaken();
        const FileOutcome r = sendWithRetry(f.path.data(), f.type, 1);
        if (r == FileOutcome::Ended) return false;
        if (r == FileOutcome::Posted) {
            if (!waitPushDone()) return false;
            if (filesTaken() - takenBefore != 1) {
                ++i;
                continue;
            }
            say("Transmit: %s came late, sent\n", f.path.c_str());
        }
        if (r == FileOutcome::GiveUp) {
            ++i;
            continue;
        }
        st.late.erase(st.late.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return true;
}

// Sends the grey-board shots of the current set folder: true when the host took every one that was
// sent, false when a format interrupted them or the host refused one.
bool sendGreyShots() {
    const int folder = static_cast<int>(transmitTag[0]);
    const uint32_t takenBefore = filesTaken();
    uint32_t posted = 0;
    for (int i = 1; i <= st.greyImageNum; ++i) {
        for (int b = 0; b < MONO_BANDS; ++b) {
            PathBuf p;
            const int n = snprintf(p.data(), p.size(), "%sIMG_SET_%03d/TK820_%04d_(greyboard)%3dnm.tif", STORAGE_ROOT,
                                   folder, i, cfgGet(config.cmosBand[b]));
            if (n <= 0 || static_cast<size_t>(n) >= p.size()) continue;
            for (;;) {
                const int r = sendImageFile(p.data(), 0);
                if (r == 0) ++posted;
                if (r == 0 || r == IMAGE_SEND_NO_FILE || r == IMAGE_SEND_TOO_LARGE || r == IMAGE_SEND_TOO_SMALL) break;
                if (r == IMAGE_SEND_PAUSED) return false;
                zelSleepMs(NO_BLOCK_RETRY_MS);
            }
        }
    }
    return waitPushDone() && filesTaken() - takenBefore == posted;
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

int storeTransmitTags(const uint32_t (&tags)[4]) {
    sqlite3 *db = openTagRows();
    if (db == nullptr) return -1;
    sqlite3_close(db);
    char text[4][16];
    SettingValue values[4];
    for (int i = 0; i < 4; ++i) {
        snprintf(text[i], sizeof text[i], "%u", tags[i]);
        values[i] = {TAG_KEYS[i], text[i]};
    }
    return saveSettings("config", values) == 0 ? 0 : -1;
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
    sendGreyShots();
    return 0;
}

void resetImageTransmitState() { resetAsked.store(true); }

void imageTransmitPass() {
    const bool wasIdle = st.idle;
    st.idle = false;
    if (cfgGet(config.linkPicTrans) == 0 || triggerPause.load() != 0) return;
    if (resetAsked.exchange(false)) st = TransmitPassState{};
    const int folders = countImageFolders();
    if (folders < 0) {
        say("getImageFolderNum: opendir failed\n");
        return;
    }
    st.FolderNum = folders;
    if (!readTransmitTag() || !sendLateFiles()) return;
    const bool ref = cfgGet(config.picType) == PARA_PIC_JPEG;
    const uint32_t type = ref ? 1 : 0;
    const int64_t F = transmitTag[ref ? 2 : 0];
    const int64_t N = transmitTag[ref ? 3 : 1];
    const int64_t lastFolder = static_cast<int64_t>(st.FolderNum) - 1;
    if (F > lastFolder) return;

    PathBuf setDir;
    if (!folderPath(setDir, false, transmitTag[0])) return;
    if (ref && changed(st.saidSetPath, setDir.data())) kx_printf(KX_LOG_WARNIG, "set folder path: %s\n", setDir.data());
    st.greyImageNum = getGreyImageNum(setDir.data());
    if (ref && changed(st.saidGrey, std::to_string(st.greyImageNum)))
        kx_printf(KX_LOG_WARNIG, "greyImage group number = %d\n", st.greyImageNum);
    std::vector<int64_t> caps;
    if (st.greyImageNum < 0 || !captureIndices(ref, F, caps)) return;
    // Groups are numbered by capture index from the folder's base, so C is the newest group's number:
    // a count would stop short of the newest groups wherever capture numbers have gaps.
    const int64_t base = caps.empty() ? 0 : findBase(ref, F, caps);
    const int C = caps.empty() ? 0 : static_cast<int>(caps.back() - base);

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

    // The group due is the first that exists from N on.
    int64_t next = N;
    for (const int64_t idx : caps)
        if (idx - base >= N) {
            next = idx - base;
            break;
        }
    // The newest group stays back until a further one exists: it may still be being written.
    const int last = C > next ? C - 1 : (C > 0 ? C : 0);
    if (ref) {
        st.latestRefImageNum = last;
        if (changed(st.saidLatest, std::to_string(last))) say("latestRefImageNum = %d\n", last);
    } else {
        st.latestTifImageNum = last;
    }

    if (st.greyImageNum > 0 && !st.greySent) {
        // Set only once the host has them all: they go again in the next pass otherwise.
        st.greySent = sendGreyShots();
        return;
    }
    if (last == 0) {
        if (st.FolderNum != 0 && F < lastFolder && (ref || st.greyImageNum == 0)) {
            writeTransmitTag(static_cast<uint32_t>(F + 1), 1, type);
            if (!ref) st.greySent = false;
        }
        return;
    }
    if (last < next) {
        // Said once when the transmission falls idle, not at every pass while it stays so.
        st.idle = true;
        if (ref && !wasIdle) say("transmitTag[3] > lastestImageNum, not need transmit\n");
        if (F < lastFolder) writeTransmitTag(static_cast<uint32_t>(F + 1), 1, type);
        return;
    }
    sendGroups(ref, F, caps, base, next, last, lastFolder);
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
