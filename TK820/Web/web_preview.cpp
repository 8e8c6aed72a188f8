// Web preview pictures: flags, the post into the preview box and the preview thread.
#include "Web/web_preview.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "Hisilicon/qz_venc.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "thread_apis/thread_util.h"
#include "util/zel_clock.h"
#include "util/zel_console.h"
#include "util/zel_path.h"

using tk820::MEMP_RGB;

// The preview box; webPreviewThread creates it when it starts, and postMsgToWebPreviewThread posts
// into it.
threadMsgBoxHandleInfo webPreviewMsgBoxHandle{};
std::atomic<bool> webPreviewImage{false};
std::atomic<int> webPreviewType{0};
std::atomic<bool> writePreviewImage{false};
std::atomic<uint8_t> previewTickFlag{0};
std::atomic<uint32_t> previewTicker{0};
std::atomic<uint32_t> videoCount{0};
// Stamped into the SaveIdex of every record posted to the preview box, replacing whatever index
// the caller's record carried.
std::atomic<uint32_t> picSaveIndexPreview{0};

namespace {

// A user's open (web thread) and the live-view watchdog's close: the flag and its channel change
// together, so that neither is left on with the other off.
std::mutex previewSwitchLock;

// Owns one descriptor and closes it when the scope ends; -1 means none is held.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// Loops over short writes and retries after EINTR; on failure, *written still holds the bytes that
// made it out, for the caller's log. A zero length returns true at once.
bool writeAll(int fd, const uint8_t *p, size_t n, size_t *written) {
    *written = 0;
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        *written += static_cast<size_t>(w);
    }
    return true;
}

// Type 0 selects the RGB preview channel; any other value selects the NDVI one.
unsigned previewChannel(uint8_t type) { return type != 0 ? VENC_PREVIEW_NDVI_CHN : VENC_PREVIEW_RGB_CHN; }

}  // namespace

void startWebPreviewImage(uint8_t type) {
    std::lock_guard<std::mutex> lock(previewSwitchLock);
    webPreviewImage.store(true);
    vencStreamControl(previewChannel(type), 1);
}

void stopWebPreviewImage(uint8_t type) {
    std::lock_guard<std::mutex> lock(previewSwitchLock);
    webPreviewImage.store(false);
    vencStreamControl(previewChannel(type), 0);
}

int getwebPreviewType() { return webPreviewType.load(); }
void setwebPreviewType(int type) { webPreviewType.store(type); }
uint8_t getWebPreviewImageFlag() { return webPreviewImage.load() ? 1 : 0; }
uint8_t getWritePreviewImageFlag() { return writePreviewImage.load() ? 1 : 0; }

int postMsgToWebPreviewThread(MsgBoxMsgInfo *msg) {
    if (msg == nullptr) return -1;
    msg->SaveIdex = picSaveIndexPreview.load();
    return postMsgByWait(&webPreviewMsgBoxHandle, msg, sizeof *msg);
}

void postViRawToPreview(MsgBoxMsgInfo *msg, MsgBoxMsgType type) {
    if (msg == nullptr) return;
    MsgBoxMsgInfo copy = *msg;
    copy.msg_type = type;
    // A post that does not return the full record length never reaches the thread, so the poster
    // frees the picture; otherwise the preview thread frees it after writing.
    if (postMsgToWebPreviewThread(&copy) != static_cast<int>(sizeof copy) && copy.Savemem != nullptr)
        memp_free(MEMP_RGB, copy.Savemem);
}

// Writes to a hidden ".<name>.tmp" in the target's directory, syncs it, then renames it over the
// target. A reader sees either the previous file or the complete new one. Returns 0; -1 when the
// directory or temp file cannot be opened, including a path with no slash or ending in one; -2
// when writing, syncing or renaming fails, after the temp is removed.
int saveImageToFile(const void *data, const char *name, int length) {
    const std::string path = zelPath(name);
    const size_t slash = path.rfind('/');
    Fd dir;
    if (slash != std::string::npos && slash + 1 < path.size())
        dir.fd = open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    char tmp[NAME_MAX + 1];
    // ".%s.tmp" adds five characters, so a base of up to 250 characters fits in NAME_MAX + 1 =
    // 256.
    const bool named = snprintf(tmp, sizeof tmp, ".%s.tmp", base.c_str()) < static_cast<int>(sizeof tmp);
    Fd file;
    if (dir.fd >= 0 && named) {
        // Only the preview thread writes here: a leftover of an earlier run goes first.
        unlinkat(dir.fd, tmp, 0);
        file.fd = openat(dir.fd, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (file.fd < 0) {
        printf("Open the preview image file error %s!\n", name);
        return -1;
    }
    // The web server reads the pictures as another process: the mode does not depend on the umask.
    fchmod(file.fd, 0644);
    size_t written = 0;
    const bool ok = writeAll(file.fd, static_cast<const uint8_t *>(data), length > 0 ? static_cast<size_t>(length) : 0, &written);
    printf("write preview image size:%d\n", static_cast<int>(written));
    // The rename comes only after fsync, so the final name never points at partly written data.
    if (!ok || fsync(file.fd) != 0 || renameat(dir.fd, tmp, dir.fd, base.c_str()) != 0) {
        unlinkat(dir.fd, tmp, 0);
        return -2;
    }
    return 0;
}

int startWebPreviewThread() {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, webPreviewThread, nullptr) != 0) {
        kx_printf(KX_LOG_ERROR, "%s[%d] thread creat faild!\n", "startWebPreviewThread", __LINE__);
        return -1;
    }
    return 0;
}

void *webPreviewThread(void *) {
    prctl(PR_SET_NAME, "webPreviewThread");
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", "webPreviewThread", static_cast<int>(gettid()));
    // Until the box exists, the posters free their pictures themselves.
    createMsgBoxRetrying(&webPreviewMsgBoxHandle, "webPreviewThread");
    for (;;) {
        MsgBoxMsgInfo msg{};
        if (fetchMsgByWait(&webPreviewMsgBoxHandle, &msg, sizeof msg, -1) != static_cast<int>(sizeof msg)) continue;
        const uint64_t start = zelClockMs();
        // True while a preview file is being written; getWritePreviewImageFlag reports it.
        writePreviewImage.store(true);
        char name[64];
        // The preview tick value is the only argument to the file-name format.
        snprintf(name, sizeof name, msg.msg_type == PIC_RGB_PREVIEW_SAVE ? PREVIEW_RGB_FILE_FORMAT : PREVIEW_INDEX_FILE_FORMAT,
                 previewTickFlag.load());
        // A record without a picture only toggles the write flag.
        if (msg.Savemem != nullptr) {
            saveImageToFile(msg.Savemem, name, static_cast<int>(msg.picLen[0]));
            memp_free(MEMP_RGB, msg.Savemem);
        }
        writePreviewImage.store(false);
        printf("time = %ld\n", static_cast<long>(zelClockMs() - start));
    }
}
