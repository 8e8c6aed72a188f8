// Microcontroller firmware upgrade: the record, the reply pipe, one image served to the pulls of its
// microcontroller, and the runs of VEX2207 (startUpgrade) and TK820 (startOta), which end in a loop
// that keeps showing the outcome until the operator reboots.
#include "upgrade/mcu_upgrade.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "database/sqlite_db.h"
#include "logger/logger.h"
#include "upgrade/upgrade_codec.h"
#include "util/program_settings.h"
#include "util/zel_path.h"

// VEX2207 prints its progress lines with their source line and the run's function; TK820 prints them
// bare.
#define upgradePrintAs(fun, fmt, ...)                                                                   \
    do {                                                                                                \
        if (zelSettings().upgrade->linePrefix)                                                          \
            printf("[@LINE: %d >>> FUN: %s] " fmt, __LINE__, fun __VA_OPT__(, ) __VA_ARGS__);           \
        else                                                                                            \
            printf(fmt __VA_OPT__(, ) __VA_ARGS__);                                                     \
        fflush(stdout);                                                                                 \
    } while (0)
#define upgradePrint(fmt, ...) upgradePrintAs(__func__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Largest reply that passes the pipe whole: one write of at most PIPE_BUF bytes is never split.
constexpr size_t kPipeHead = 2;
constexpr size_t kPipeMsgMax = PIPE_BUF - kPipeHead;
// Replies the sender reads: the largest upgrade frame a microcontroller may send.
constexpr size_t kReplyMax = 1024 + sizeof(pktUpgradeFrame);

// State words of the display.
constexpr uint16_t kVexUpgrading = 128, kVexFailed = 64, kVexSuccess = 1024;
constexpr uint16_t kTkUpgrading = 2048, kTkDlsWait = 64, kTkFailed = 1024, kTkSuccess = 8192;

std::atomic<updateConfig *> upgradeInfo{nullptr};
std::atomic<UpgradeReportHook> reportHook{nullptr};
std::atomic<int> pipeRead{-1};
std::atomic<int> pipeWrite{-1};
std::mutex pipeInitLock;

void sleepSeconds(uint32_t n) {
    const uint64_t ms = static_cast<uint64_t>(n) * zelSettings().upgrade->secondMs;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool readFull(int fd, uint8_t *buf, size_t len) {
    while (len > 0) {
        ssize_t n = read(fd, buf, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// A record field, or the program's setting when the field is empty (or there is no record).
std::string pick(const char *field, size_t size, const char *setting) {
    if (field != nullptr && field[0] != '\0') return std::string(field, strnlen(field, size));
    return setting;
}

struct RunPaths {
    std::string fileInfo, imageDir, coImage, dlsImage, infoDb;
    explicit RunPaths(const updateConfig *c) {
        const UpgradeDef &s = *zelSettings().upgrade;
        fileInfo = pick(c ? c->upgradeFileInfo : nullptr, sizeof c->upgradeFileInfo, s.fileInfoPath);
        imageDir = pick(c ? c->upgradeFilePath : nullptr, sizeof c->upgradeFilePath, s.imageDir);
        coImage = pick(c ? c->coFirmwareName : nullptr, sizeof c->coFirmwareName, s.coImage);
        dlsImage = pick(c ? c->dlsFirmwareName : nullptr, sizeof c->dlsFirmwareName, s.dlsImage);
        infoDb = pick(c ? c->databasePath : nullptr, sizeof c->databasePath, s.infoDbPath);
    }
};

// Reads and parses the description file into otaInfo; false when it cannot be opened.
bool loadFileInfo(const std::string &boardPath) {
    int fd = open(zelPath(boardPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    bool ok = fstat(fd, &st) == 0 && st.st_size >= 0 && static_cast<uint64_t>(st.st_size) <= UINT32_MAX;
    if (ok && st.st_size == 0) {
        parseOtaIniFile(const_cast<char *>(""), 0);
    } else if (ok) {
        void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        ok = map != MAP_FAILED;
        if (ok) {
            parseOtaIniFile(static_cast<char *>(map), static_cast<uint32_t>(st.st_size));
            munmap(map, static_cast<size_t>(st.st_size));
        }
    }
    close(fd);
    return ok;
}

bool versionMatches(const char *expected) {
    return expected != nullptr && strncmp(otaInfo.version, expected, strlen(expected)) == 0;
}

// The three callbacks the run cannot do without; logs the first one missing.
bool callbacksPresent(const updateConfig *c) {
    if (c == nullptr || c->setDeviceLed == nullptr) {
        kx_printf(KX_LOG_ERROR, "Upgrede error, upgradeInfo->setDeviceLed = NULL\n");
        return false;
    }
    if (c->upgradeSendMsg == nullptr) {
        kx_printf(KX_LOG_ERROR, "Upgrede error, upgradeInfo->upgradeSendMsg = NULL\n");
        return false;
    }
    if (c->checkUpgradeStatus == nullptr) {
        kx_printf(KX_LOG_ERROR, "Upgrede error, upgradeInfo->checkUpgradeStatus = NULL\n");
        return false;
    }
    return true;
}

// Version bytes of the open command in the program's order.
void versionBytes(uint8_t ver[3]) {
    if (zelSettings().upgrade->versionMajorFirst) {
        ver[0] = otaInfo.major, ver[1] = otaInfo.minor, ver[2] = otaInfo.patch;
    } else {
        ver[0] = otaInfo.patch, ver[1] = otaInfo.minor, ver[2] = otaInfo.major;
    }
}

// VEX2207 shows its state through the program's LED callbacks.
void showVex(const updateConfig *c, uint16_t state) {
    if (c == nullptr || c->setDeviceLed == nullptr) return;
    if (c->useCoMcu != 0) {
        c->setDeviceLed(state, 1);
    } else {
        c->setDeviceLed(state, 2);
        if (c->setOtherLed != nullptr) c->setOtherLed(state);
    }
}

// TK820 sends the state word to the microcontrollers itself.
void showTk(const updateConfig *c, uint16_t state, bool dls, bool co) {
    if (c == nullptr || c->upgradeSendMsg == nullptr) return;
    uint8_t word[2] = {static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8)};
    if (dls) c->upgradeSendMsg(UPGRADE_PORT_DLS, UPGRADE_CMD_SET_LED, word, sizeof word);
    if (co) c->upgradeSendMsg(UPGRADE_PORT_CO, UPGRADE_CMD_SET_LED, word, sizeof word);
}

bool reportDone(int result) {
    UpgradeReportHook hook = reportHook.load();
    return hook != nullptr && hook(result);
}

int sendImage(int port, const RunPaths &p, const std::string &image) {
    uint8_t ver[3];
    versionBytes(ver);
    std::string dir = p.imageDir, name = image;
    return sendSocFileByYmodem(port, dir.data(), name.data(), ver, 0);
}

int runVex(const char *shell_ver, const updateConfig *c) {
    const RunPaths paths(c);
    if (!loadFileInfo(paths.fileInfo)) {
        kx_printf(KX_LOG_WARNIG, "startUpgrade: open FileInfo.ini err\n");
        return -1;
    }
    if (!versionMatches(shell_ver)) {
        kx_printf(KX_LOG_WARNIG, "startUpgrade: check FileInfo.ini ver err\n");
        return -1;
    }
    upgradePrintAs("startUpgrade", "upgrade firmware version:%s %d %d %d\n", otaInfo.version, otaInfo.major,
                   otaInfo.minor, otaInfo.patch);
    upgradePrintAs("startUpgrade", "update co program: %d; update dls program: %d\n", otaInfo.coFlag,
                   otaInfo.dlsFlag);
    if (initMcuUpgradePipe() != 0 || !callbacksPresent(c)) return -1;
    showVex(c, kVexUpgrading);
    char table[] = "info", item[] = "SoftwareVersion", placeholder[] = "Vx.x.x";
    UpdateInfoDirect(table, item, placeholder);
    if (otaInfo.dlsFlag == 1) {
        if (c->getDlsConnectStatus == nullptr) {
            kx_printf(KX_LOG_WARNIG, "upgrade error, upgradeInfo->getDlsConnectStatus = NULL\n");
            return -1;
        }
        while (c->getDlsConnectStatus() == 0) {
            kx_printf(KX_LOG_WARNIG, "startUpgrade: wait DLS Connect...\n");
            sleepSeconds(1);
        }
        if (sendImage(UPGRADE_PORT_DLS, paths, paths.dlsImage) != 0) {
            showVex(c, kVexFailed);
            return -1;
        }
    }
    if (otaInfo.coFlag == 1) {
        if (c->getCoConnectStatus == nullptr) {
            kx_printf(KX_LOG_WARNIG, "Upgrede error, upgradeInfo->getCoConnectStatus = NULL\n");
            return -1;
        }
        while (c->getCoConnectStatus() == 0) {
            kx_printf(KX_LOG_WARNIG, "startUpgrade: wait co-processor Connect...\n");
            sleepSeconds(1);
        }
        if (sendImage(UPGRADE_PORT_CO, paths, paths.coImage) != 0) {
            showVex(c, kVexFailed);
            return -1;
        }
    }
    if (otaInfo.dlsFlag != 1 && otaInfo.coFlag != 1) {
        showVex(c, kVexUpgrading);
        sleepSeconds(5);
    }
    char version[sizeof otaInfo.version];
    memcpy(version, otaInfo.version, sizeof version);
    UpdateInfoDirect(table, item, version);
    return 0;
}

int runOta(const char *shell_ver, const updateConfig *c, sqlite3 **db) {
    const RunPaths paths(c);
    char table[] = "info", item[] = "SoftwareVersion", placeholder[] = "Vx.x.x";
    UpdateInfoDirect(table, item, placeholder);
    if (c != nullptr && c->getUartOpenStatus != nullptr && c->getUartOpenStatus() == 0) {
        kx_printf(KX_LOG_WARNIG, "startOta: uart dls open error\n");
        return -1;
    }
    sleepSeconds(2);
    if (sqlite3_open_v2(zelPath(paths.infoDb).c_str(), db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        kx_printf(KX_LOG_WARNIG, "startOta: db open error\n");
        return -1;
    }
    if (!loadFileInfo(paths.fileInfo)) {
        kx_printf(KX_LOG_WARNIG, "startOta: open FileInfo.ini err\n");
        return -1;
    }
    if (!versionMatches(shell_ver)) {
        kx_printf(KX_LOG_WARNIG, "startOta: check FileInfo.ini ver err\n");
        return -1;
    }
    upgradePrintAs("startOta", "camera sw version:%s %d %d %d\n", otaInfo.version, otaInfo.major, otaInfo.minor,
                   otaInfo.patch);
    upgradePrintAs("startOta", "update co program: %d; update dls program: %d\n", otaInfo.coFlag, otaInfo.dlsFlag);
    if (initMcuUpgradePipe() != 0 || !callbacksPresent(c)) return -1;
    showTk(c, kTkUpgrading, true, true);
    if (otaInfo.dlsFlag == 1) {
        if (c->getDlsConnectStatus == nullptr) {
            kx_printf(KX_LOG_WARNIG, "upgrade error, upgradeInfo->getDlsConnectStatus = NULL\n");
            return -1;
        }
        while (c->getDlsConnectStatus() == 0) {
            kx_printf(KX_LOG_WARNIG, "startOta: getDLSConnectStatus...\n");
            showTk(c, kTkDlsWait, false, true);
            sleepSeconds(1);
        }
        if (sendImage(UPGRADE_PORT_DLS, paths, paths.dlsImage) != 0) return -1;
    }
    // The coprocessor sits on the camera board; its link is not awaited.
    if (otaInfo.coFlag == 1 && sendImage(UPGRADE_PORT_CO, paths, paths.coImage) != 0) return -1;
    if (otaInfo.dlsFlag != 1 && otaInfo.coFlag != 1) {
        showTk(c, kTkUpgrading, true, true);
        sleepSeconds(5);
    }
    char version[sizeof otaInfo.version];
    memcpy(version, otaInfo.version, sizeof version);
    UpdateParams(*db, table, item, version);
    return 0;
}

}  // namespace

int registerUpgredeInfo(updateConfig *updateconfig) {
    if (updateconfig == nullptr) {
        kx_printf(KX_LOG_WARNIG, "registerUpgredeInfo error, updateconfig = NULL\n");
        return -1;
    }
    if (updateconfig->setDeviceLed == nullptr) {
        kx_printf(KX_LOG_WARNIG, "register Upgrede Info error, upgradeInfo->setDeviceLed = NULL\n");
        return -1;
    }
    if (updateconfig->upgradeSendMsg == nullptr) {
        kx_printf(KX_LOG_WARNIG, "register Upgrede Info error, upgradeInfo->upgradeSendMsg = NULL\n");
        return -1;
    }
    if (updateconfig->checkUpgradeStatus == nullptr) {
        kx_printf(KX_LOG_WARNIG, "register Upgrede Info error, upgradeInfo->checkUpgradeStatus = NULL\n");
        return -1;
    }
    upgradeInfo.store(updateconfig);
    return 0;
}

void setUpgradeReportHook(UpgradeReportHook hook) { reportHook.store(hook); }

int initMcuUpgradePipe() {
    std::lock_guard<std::mutex> g(pipeInitLock);
    int rfd = pipeRead.load();
    if (rfd < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            kx_printf(KX_LOG_ERROR, "upgrade pipe: %s\n", strerror(errno));
            return -1;
        }
        // The link threads never wait on a run that has stopped reading.
        fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        pipeWrite.store(fds[1]);
        pipeRead.store(fds[0]);
        return 0;
    }
    uint8_t junk[PIPE_BUF];
    for (;;) {
        struct pollfd p = {rfd, POLLIN, 0};
        if (poll(&p, 1, 0) != 1 || read(rfd, junk, sizeof junk) <= 0) break;
    }
    return 0;
}

void sendMcuUpgradeMsgToPipe(uint8_t *buf, uint16_t len) {
    int fd = pipeWrite.load();
    if (fd < 0 || buf == nullptr || len == 0) return;
    if (len > kPipeMsgMax) {
        kx_printf(KX_LOG_WARNIG, "upgrade reply of %d bytes dropped\n", len);
        return;
    }
    uint8_t msg[PIPE_BUF];
    msg[0] = static_cast<uint8_t>(len);
    msg[1] = static_cast<uint8_t>(len >> 8);
    memcpy(msg + kPipeHead, buf, len);
    ssize_t n;
    do {
        n = write(fd, msg, kPipeHead + len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) kx_printf(KX_LOG_WARNIG, "upgrade pipe write: %s\n", strerror(errno));
}

int ReadUpdataPkt(uint8_t *read_buf, int read_max) {
    int fd = pipeRead.load();
    if (fd < 0) return -1;
    uint8_t head[kPipeHead];
    if (!readFull(fd, head, sizeof head)) return -1;
    const size_t len = static_cast<size_t>(head[0] | head[1] << 8);
    size_t take = read_buf == nullptr || read_max <= 0 ? 0 : static_cast<size_t>(read_max);
    if (take > len) take = len;
    if (!readFull(fd, read_buf, take)) return -1;
    uint8_t rest[PIPE_BUF];
    if (!readFull(fd, rest, len - take)) return -1;
    return static_cast<int>(take);
}

int sendSocFileByYmodem(int port, char *file_path, char *file_name, uint8_t *ver, uint8_t socFLag) {
    (void)socFLag;
    const updateConfig *c = upgradeInfo.load();
    if (c == nullptr || c->upgradeSendMsg == nullptr || c->checkUpgradeStatus == nullptr || ver == nullptr ||
        file_path == nullptr || file_name == nullptr || pipeRead.load() < 0) {
        kx_printf(KX_LOG_WARNIG, "sendSocFileByYmodem: upgrade not set up\n");
        return -1;
    }
    char path[160];
    int n = snprintf(path, sizeof path, "%s/%s", file_path, file_name);
    int fd = n > 0 && static_cast<size_t>(n) < sizeof path ? open(zelPath(path).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        // An empty image cannot be mapped, and nothing would be sent.
        if (fd >= 0) close(fd);
        kx_printf(KX_LOG_WARNIG, "sendSocFileByYmodem: file open err\n");
        return -1;
    }
    const uint32_t size = static_cast<uint32_t>(st.st_size);
    void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        close(fd);
        kx_printf(KX_LOG_WARNIG, "sendSocFileByYmodem: file open err\n");
        return -1;
    }
    auto *img = static_cast<uint8_t *>(map);
    const uint32_t crc = checkCRC(img, size);
    const uint32_t total = upgradeFrameTotal(size);
    upgradePrint("file:%s, size:%d, frameTotal:%d, CRC: %x\n ", file_name, static_cast<int>(size),
                 static_cast<int>(total), crc);

    do {
        c->upgradeSendMsg(port, UPGRADE_CMD_OPEN, ver, 3);
        upgradePrint("@startMcuUpdata: upgrade notify\n");
        sleepSeconds(1);
    } while (c->checkUpgradeStatus(port, 0) != 1);
    upgradePrint("@mcu enter upgrade mode\n");

    uint8_t reply[kReplyMax];
    uint8_t out[UPGRADE_FRAME_MAX];
    uint32_t crc2 = 0;
    int result = -1;
    for (bool done = false; !done;) {
        int len = ReadUpdataPkt(reply, sizeof reply);
        if (len <= 0) {
            upgradePrint("@startMcuUpdata: ReadUpdataPkt read_len <= 0!\n");
            continue;
        }
        uint32_t outLen = 0;
        pktUpgradeFrame head;
        switch (upgradeReplyAction(reply, len, img, size, crc, out, &outLen, &head)) {
            case UPGRADE_ACT_SEND:
                c->upgradeSendMsg(port, UPGRADE_CMD_TRANSMIT, out, static_cast<uint16_t>(outLen));
                if (head.frameIdx != 0) {
                    crc2 = checkSum(out + sizeof(pktUpgradeFrame), outLen - sizeof(pktUpgradeFrame), 0);
                    const double share = 100.0 * (head.frameIdx - 1) * UPGRADE_DATA_MAX / size;
                    if (zelSettings().upgrade->linePrefix)
                        upgradePrint("@ send %s files: %.01f%%, idx: %d, crc2: %x\n", file_name, share,
                                     static_cast<int>(head.frameIdx), crc2);
                    else
                        upgradePrint("@ send %s files :%d%%. %d %d\n", file_name, static_cast<int>(share),
                                     static_cast<int>(head.frameIdx), static_cast<int>(crc2));
                }
                break;
            case UPGRADE_ACT_DONE:
                kx_printf(KX_LOG_WARNIG, "sendSocFileByYmodem: UPGRADE_FRAME_SUCC \n");
                result = 0;
                done = true;
                break;
            case UPGRADE_ACT_FAILED: {
                const int dataLen = len - static_cast<int>(sizeof(pktUpgradeFrame));
                upgradePrint("dataFlen %d\n", dataLen);
                if (dataLen == 17) {
                    pktUpgradeFrameFail f;
                    memcpy(&f, reply, sizeof f);
                    kx_printf(KX_LOG_WARNIG, "sendSocFileByYmodem: UPGRADE_FRAME_FAIL reason:%d %x %x %d %d %d\n",
                              f.reason, f.value[0], f.value[1], f.value[2], f.value[3], crc2);
                } else {
                    kx_printf(KX_LOG_WARNIG, "UPGRADE_FRAME_FAIL uknown\n");
                }
                result = -1;
                done = true;
                break;
            }
            case UPGRADE_ACT_IGNORE: break;
        }
    }
    munmap(map, size);
    close(fd);
    return result;
}

void startUpgrade(char *shell_ver) {
    kx_printf(KX_LOG_WARNIG, "########## Start upgrade #########\n");
    const updateConfig *c = upgradeInfo.load();
    const int result = runVex(shell_ver, c);
    if (result != 0) showVex(c, kVexFailed);
    for (;;) {
        if (result == 0) {
            showVex(c, kVexSuccess);
            upgradePrint("Upgrade success, please reboot...\n");
        } else {
            upgradePrint("upgrade error, please reboot...\n");
        }
        if (reportDone(result)) return;
        sleepSeconds(3);
    }
}

void startOta(char *shell_ver) {
    kx_printf(KX_LOG_WARNIG, "########## Start upgrade #########\n");
    const updateConfig *c = upgradeInfo.load();
    sqlite3 *db = nullptr;
    const int result = runOta(shell_ver, c, &db);
    sqlite3_close(db);
    if (result != 0) showTk(c, kTkFailed, true, true);
    for (;;) {
        if (result == 0) showTk(c, kTkSuccess, true, true);
        printf(result == 0 ? "loop here, wait reboot, upgrade success\n" : "loop here, wait reboot, upgrade error\n");
        fflush(stdout);
        if (reportDone(result)) return;
        sleepSeconds(result == 0 ? 3 : 4);
    }
}
