// Microcontroller firmware upgrade: the record, the reply pipe, one image served to the pulls of its
// microcontroller, and the one upgrade run of both programs (startUpgrade in VEX2207, startOta in TK820),
// which ends in a loop that keeps showing the outcome until the operator reboots.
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

// What the runs of the two programs do differently.
struct RunForm {
    const char *name;  // function named in the printed lines
    const char *openErr;  // followed by the file's path and the reason
    const char *verErr;
    const char *dlsWaitLine;  // logged each second while the DLS link is down
    const char *coWaitLine;   // likewise for the coprocessor; NULL: its link is not awaited
    const char *successLine, *errorLine;
    uint32_t errorPeriod;  // seconds between two error lines (success lines: 3)
    // TK820: "Vx.x.x" is written first, the serial ports and the product database are checked before
    // the description file, the final version goes through that database handle, and the state words
    // are sent to the microcontrollers themselves (the coprocessor shows dlsDown while the DLS is down).
    bool tk;
    uint16_t upgrading, failed, success, dlsDown;
};

constexpr RunForm kVexRun = {.name = "startUpgrade",
                             .openErr = "startUpgrade: open FileInfo.ini err",
                             .verErr = "startUpgrade: check FileInfo.ini ver err\n",
                             .dlsWaitLine = "startUpgrade: wait DLS Connect...\n",
                             .coWaitLine = "startUpgrade: wait co-processor Connect...\n",
                             .successLine = "Upgrade success, please reboot...\n",
                             .errorLine = "upgrade error, please reboot...\n",
                             .errorPeriod = 3,
                             .tk = false,
                             .upgrading = 128, .failed = 64, .success = 1024, .dlsDown = 0};
constexpr RunForm kTkRun = {.name = "startOta",
                            .openErr = "startOta: open FileInfo.ini err",
                            .verErr = "startOta: check FileInfo.ini ver err\n",
                            .dlsWaitLine = "startOta: getDLSConnectStatus...\n",
                            .coWaitLine = nullptr,
                            .successLine = "loop here, wait reboot, upgrade success\n",
                            .errorLine = "loop here, wait reboot, upgrade error\n",
                            .errorPeriod = 4,
                            .tk = true,
                            .upgrading = 2048, .failed = 1024, .success = 8192, .dlsDown = 64};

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

// Reads and parses the description file into otaInfo; false, with the reason in errno, when it
// cannot be read.
bool loadFileInfo(const std::string &boardPath) {
    int fd = open(zelPath(boardPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st{};
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > UINT32_MAX) {
        err = EFBIG;
    } else if (st.st_size == 0) {
        parseOtaIniFile(const_cast<char *>(""), 0);
    } else {
        void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            err = errno;
        } else {
            parseOtaIniFile(static_cast<char *>(map), static_cast<uint32_t>(st.st_size));
            munmap(map, static_cast<size_t>(st.st_size));
        }
    }
    close(fd);
    errno = err;
    return err == 0;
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

// Shows a state word: VEX2207 through the program's LED callbacks, TK820 by sending it to the
// microcontrollers (the DLS and the coprocessor, or the coprocessor alone).
void show(const updateConfig *c, const RunForm &f, uint16_t state, bool dls = true) {
    if (c == nullptr) return;
    if (f.tk) {
        if (c->upgradeSendMsg == nullptr) return;
        uint8_t word[2] = {static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8)};
        if (dls) c->upgradeSendMsg(UPGRADE_PORT_DLS, UPGRADE_CMD_SET_LED, word, sizeof word);
        c->upgradeSendMsg(UPGRADE_PORT_CO, UPGRADE_CMD_SET_LED, word, sizeof word);
    } else if (c->setDeviceLed != nullptr) {
        if (c->useCoMcu != 0) {
            c->setDeviceLed(state, 1);
        } else {
            c->setDeviceLed(state, 2);
            if (c->setOtherLed != nullptr) c->setOtherLed(state);
        }
    }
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

// Waits until the link is up, logging line each second (and showing the DLS wait on the coprocessor).
void awaitLink(int (*connected)(), const updateConfig *c, const RunForm &f, const char *line, bool dls) {
    while (connected() == 0) {
        kx_printText(KX_LOG_WARNIG, line);
        if (dls && f.dlsDown != 0) show(c, f, f.dlsDown, false);
        sleepSeconds(1);
    }
}

// The upgrade run up to its outcome: 0 when every image asked for was taken and the version recorded.
int runUpgrade(const char *shell_ver, const updateConfig *c, const RunForm &f, sqlite3 **db) {
    const RunPaths paths(c);
    char table[] = "info", item[] = "SoftwareVersion", placeholder[] = "Vx.x.x";
    if (f.tk) {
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
    }
    if (!loadFileInfo(paths.fileInfo)) {
        // Named with the path it was looked for at, so that a missing file is found at once.
        const int err = errno;
        kx_printf(KX_LOG_WARNIG, "%s: %s: %s\n", f.openErr, zelPath(paths.fileInfo).c_str(), strerror(err));
        return -1;
    }
    if (!versionMatches(shell_ver)) {
        kx_printText(KX_LOG_WARNIG, f.verErr);
        return -1;
    }
    if (f.tk)
        upgradePrintAs(f.name, "camera sw version:%s %d %d %d\n", otaInfo.version, otaInfo.major, otaInfo.minor,
                       otaInfo.patch);
    else
        upgradePrintAs(f.name, "upgrade firmware version:%s %d %d %d\n", otaInfo.version, otaInfo.major,
                       otaInfo.minor, otaInfo.patch);
    upgradePrintAs(f.name, "update co program: %d; update dls program: %d\n", otaInfo.coFlag, otaInfo.dlsFlag);
    if (initMcuUpgradePipe() != 0 || !callbacksPresent(c)) return -1;
    show(c, f, f.upgrading);
    if (!f.tk) UpdateInfoDirect(table, item, placeholder);
    // VEX2207 shows the failure of an image at once, and again when the run ends.
    const auto imageFailed = [&] {
        if (!f.tk) show(c, f, f.failed);
        return -1;
    };
    if (otaInfo.dlsFlag == 1) {
        if (c->getDlsConnectStatus == nullptr) {
            kx_printf(KX_LOG_WARNIG, "upgrade error, upgradeInfo->getDlsConnectStatus = NULL\n");
            return -1;
        }
        awaitLink(c->getDlsConnectStatus, c, f, f.dlsWaitLine, true);
        if (sendImage(UPGRADE_PORT_DLS, paths, paths.dlsImage) != 0) return imageFailed();
    }
    if (otaInfo.coFlag == 1) {
        if (f.coWaitLine != nullptr) {
            if (c->getCoConnectStatus == nullptr) {
                kx_printf(KX_LOG_WARNIG, "Upgrede error, upgradeInfo->getCoConnectStatus = NULL\n");
                return -1;
            }
            awaitLink(c->getCoConnectStatus, c, f, f.coWaitLine, false);
        }
        if (sendImage(UPGRADE_PORT_CO, paths, paths.coImage) != 0) return imageFailed();
    }
    if (otaInfo.dlsFlag != 1 && otaInfo.coFlag != 1) {
        show(c, f, f.upgrading);
        sleepSeconds(5);
    }
    char version[sizeof otaInfo.version];
    memcpy(version, otaInfo.version, sizeof version);
    if (f.tk)
        UpdateParams(*db, table, item, version);
    else
        UpdateInfoDirect(table, item, version);
    return 0;
}

// The whole run, then the loop that shows its outcome until the operator reboots.
void runAndReport(char *shell_ver, const RunForm &f) {
    kx_printf(KX_LOG_WARNIG, "########## Start upgrade #########\n");
    const updateConfig *c = upgradeInfo.load();
    sqlite3 *db = nullptr;
    const int result = runUpgrade(shell_ver, c, f, &db);
    sqlite3_close(db);
    if (result != 0) show(c, f, f.failed);
    for (;;) {
        if (result == 0) show(c, f, f.success);
        upgradePrintAs(f.name, "%s", result == 0 ? f.successLine : f.errorLine);
        if (reportDone(result)) return;
        sleepSeconds(result == 0 ? 3 : f.errorPeriod);
    }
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

void startUpgrade(char *shell_ver) { runAndReport(shell_ver, kVexRun); }

void startOta(char *shell_ver) { runAndReport(shell_ver, kTkRun); }
