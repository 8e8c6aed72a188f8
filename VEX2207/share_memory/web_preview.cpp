// Web preview: flags, sizes, the post into the preview box, and the preview thread that writes the
// web page's pictures.
#include "share_memory/web_preview.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger/logger.h"
#include "process_image_hsi/fpv_jpg_save.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "util/program_settings.h"
#include "util/zel_console.h"
#include "util/zel_path.h"

threadMsgBoxHandleInfo webPreviewThreadMsgBoxHandle;
std::atomic<uint16_t> hsiWidth{4096};
std::atomic<uint16_t> hsiHeight{2080};
std::atomic<uint32_t> previewImageSaveIndex{0};
std::atomic<uint32_t> previewTicker{0};
std::atomic<uint8_t> previewTickFlag{0};
std::atomic<uint32_t> videoCount{0};

namespace {

constexpr int kPreviewQuality = 50;

std::atomic<int> previewChannelType{0};
std::atomic<bool> webPreviewFlag{false};
std::atomic<bool> streamPreviewFlag{false};
std::atomic<bool> previewCaptureFlag{false};
std::atomic<bool> writePreviewImageFlag{false};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

bool writeAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The folder of a board path, opened without following a link, created when missing. Another
// user's folder, or one that others may write into, could hold a link planted under the temporary
// name, so it is refused. The descriptor, or -1.
int openOwnFolder(const std::string &dir) {
    // The web server reads the pictures as another process: the modes do not depend on the umask.
    if (mkdir(dir.c_str(), 0755) == 0) chmod(dir.c_str(), 0755);
    else if (errno != EEXIST) return -1;
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// Writes the bytes to a fresh file beside name and renames it over name. 0; -1 when no file could
// be created, -2 when the write, sync or rename failed (the fresh file is removed again).
int replaceFile(const char *name, const void *data, size_t length) {
    const std::string path = zelPath(name);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return -1;
    Fd dir{openOwnFolder(slash == 0 ? "/" : path.substr(0, slash))};
    if (dir.fd < 0) return -1;
    const std::string base = path.substr(slash + 1);
    char tmp[NAME_MAX + 1];
    if (snprintf(tmp, sizeof tmp, ".%s.%d.tmp", base.c_str(), static_cast<int>(gettid())) >= static_cast<int>(sizeof tmp))
        return -1;
    // Only this process writes into the folder; a leftover of an earlier run goes first.
    unlinkat(dir.fd, tmp, 0);
    Fd file{openat(dir.fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (file.fd < 0) return -1;
    const bool ok = fchmod(file.fd, 0644) == 0 && writeAll(file.fd, static_cast<const uint8_t *>(data), length) && fsync(file.fd) == 0 &&
                    renameat(dir.fd, tmp, dir.fd, base.c_str()) == 0;
    if (!ok) {
        unlinkat(dir.fd, tmp, 0);
        return -2;
    }
    return 0;
}

void previewName(char (&name)[64], unsigned index) { snprintf(name, sizeof name, PREVIEW_FILE_FORMAT, index); }

// The line frame as a grey JPEG in memory, one encoding at a time. False when libjpeg failed.
bool encodePreview(const uint8_t *grey, int width, int height, char **jpeg, size_t *len) {
    FILE *f = open_memstream(jpeg, len);
    if (f == nullptr) return false;
    bool ok;
    {
        pthread_mutex_lock(&jpegLibLock);
        ok = writeGreyJpeg(f, grey, width, height, kPreviewQuality);
        pthread_mutex_unlock(&jpegLibLock);
    }
    return fclose(f) == 0 && ok;
}

void previewLineFrame(const MsgBoxImageMsgInfo &msg, uint8_t *work, size_t workSize) {
    const int width = hsiWidth.load(), height = hsiHeight.load();
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // A line shorter than the preview size (a reconfiguration in between) is not read past its end.
    if (work == nullptr || msg.savePreviewMem == nullptr || pixels == 0 || pixels > workSize ||
        msg.previewMemLen < pixels * sizeof(uint16_t)) {
        kx_printf(KX_LOG_DEBUG, "preview of %dx%d from %u bytes dropped\n", width, height, msg.previewMemLen);
    } else {
        const auto *samples = static_cast<const uint16_t *>(msg.savePreviewMem);
        for (size_t i = 0; i < pixels; ++i) work[i] = previewGrey(samples[i]);
        char name[64];
        previewName(name, previewTickFlag.load());
        char *jpeg = nullptr;
        size_t len = 0;
        if (!encodePreview(work, width, height, &jpeg, &len)) kx_printf(KX_LOG_ERROR, "preview jpeg encoding failed\n");
        else if (replaceFile(name, jpeg, len) == -1) fprintf(stderr, "can't open %s\n", name);
        free(jpeg);
    }
    memp_free(MEMP_JPG_CACHE, msg.savePreviewMem);
    advancePreviewTick();
    videoCount.fetch_add(1);
}

void previewFpvJpeg(MsgBoxImageMsgInfo &msg) {
    const _VencBlk &jpeg = msg.VencBlk[0];
    if (jpeg.Mem != nullptr && jpeg.Len != 0) {
        char name[64];
        previewName(name, previewTickFlag.load());
        saveImageToFile(jpeg.Mem, name, jpeg.Len);
    }
    if (releaseMsgAtomicLock(msg.VencAtomic, DISPATCH_STREAM_PREVIEW) == 1) {
        const uint32_t blocks = msg.VencBlkNum < 6 ? msg.VencBlkNum : 6;
        for (uint32_t i = 0; i < blocks; ++i) memp_free(static_cast<int>(msg.VencBlk[i].memType), msg.VencBlk[i].Mem);
    }
}

}  // namespace

int getPreviewChannelType() { return previewChannelType.load(); }
void setPreviewChannelType(int type) { previewChannelType.store(type); }
int setCameraPreviewChannel(int) { return -1; }

void startWebPreview() { webPreviewFlag.store(true); }
void stopWebPreview() { webPreviewFlag.store(false); }
uint8_t getWebPreviewFlag() { return webPreviewFlag.load() ? 1 : 0; }

void startStreamPreview() { streamPreviewFlag.store(true); }
void stopStreamPreview() { streamPreviewFlag.store(false); }
uint8_t getStreamPreviewFlag() { return streamPreviewFlag.load() ? 1 : 0; }

void setPreviewCaptureFlag(uint8_t flag) { previewCaptureFlag.store(flag != 0); }
uint8_t getPreviewCaptureFlag() { return previewCaptureFlag.load() ? 1 : 0; }

void setWritePreviewImageFlag(uint8_t flag) { writePreviewImageFlag.store(flag != 0); }
uint8_t getWritePreviewImageFlag() { return writePreviewImageFlag.load() ? 1 : 0; }

uint8_t getPreviewTickFlag() { return previewTickFlag.load(); }

void advancePreviewTick() { previewTickFlag.store(previewTicker.fetch_add(1) % 2 == 0 ? 1 : 0); }

void setPreviewResolution_Hsi(int width, int height) {
    hsiWidth.store(static_cast<uint16_t>(width));
    hsiHeight.store(static_cast<uint16_t>(height));
}

int postMsgToWebPreviewThread(MsgBoxImageMsgInfo *msg) {
    return postMsgByWait(&webPreviewThreadMsgBoxHandle, msg, sizeof(MsgBoxImageMsgInfo));
}

int postImageToPreview(MsgBoxImageMsgInfo *msg) {
    if (msg == nullptr) return -1;
    MsgBoxImageMsgInfo copy = *msg;
    copy.saveIndex = previewImageSaveIndex.load();
    return postMsgToWebPreviewThread(&copy) < 0 ? -1 : 0;
}

int saveImageToFile(const void *data, const char *name, uint32_t length) {
    if (name == nullptr || (data == nullptr && length != 0)) return -1;
    const int rc = replaceFile(name, data, length);
    if (rc == -1) zelConsolePrint("Open the preview image file error %s!\n", name);
    return rc == 0 ? 0 : -1;
}

int startWebPreviewThread() {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, webPreviewThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startWebPreviewThread", __LINE__);
        return -1;
    }
    pthread_detach(tid);
    return 0;
}

void *webPreviewThread(void *) {
    prctl(PR_SET_NAME, "webPreviewThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "webPreviewThread", static_cast<int>(gettid()));
    if (createMsgBox(&webPreviewThreadMsgBoxHandle) < 0) {
        kx_printf(KX_LOG_ERROR, "webPreviewThread: createMsgBox failed\n");
        return nullptr;
    }
    // The conversion buffer of line frames: from the heap while previews come from the FPV encoder,
    // else a raw-frame block, which holds the largest line of any binning.
    const bool fromHeap = getPreviewChannelType() != 0;
    size_t workSize = fromHeap ? PREVIEW_WORK_BUFFER_SIZE : zelSettings().memp->pools[MEMP_RAW_IMAGE].size;
    auto *work = static_cast<uint8_t *>(fromHeap ? calloc(1, workSize) : memp_calloc(MEMP_RAW_IMAGE));
    if (work == nullptr) {
        kx_printf(KX_LOG_ERROR, "preview image rawTemp calloc field\n");
        workSize = 0;
    }
    for (;;) {
        MsgBoxImageMsgInfo msg;
        if (fetchMsgBox(&webPreviewThreadMsgBoxHandle, &msg, sizeof msg, nullptr) != static_cast<int>(sizeof msg)) continue;
        setWritePreviewImageFlag(1);
        // The record's kind, not the channel type of the moment, says which blocks it carries.
        if (msg.msg_type == VENC_JPEG_STREAM) previewFpvJpeg(msg);
        else previewLineFrame(msg, work, workSize);
        setWritePreviewImageFlag(0);
    }
}
