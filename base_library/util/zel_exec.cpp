// Command-server client: the record format on the two FIFOs, the exchange under ExecLock with its
// waits and result codes, and the one way to run a fixed command line without the server.
#include "util/zel_exec.h"

#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "logger/logger.h"
#include "util/program_settings.h"
#include "util/zel_path.h"

// Number written into the next request; sendSystemMsg advances it only after a whole record has
// gone out, so a failed write reuses the number.
uint32_t zelSystemId = 0;
pthread_mutex_t ExecLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr const char *kRequestFifo = "/tmp/zelSystemServerR";
constexpr const char *kReplyFifo = "/tmp/zelSystemServerW";

// Both stay -1 until zelExecInit succeeds, and waitFd refuses a negative descriptor, so an
// exchange before then ends as EXEC_PIPE_ERROR.
int requestFd = -1;
int replyFd = -1;
// There is one request buffer and one reply buffer for the whole process, and they are touched
// only with ExecLock held.
std::array<uint8_t, ZEL_SYS_MSG_SIZE> sendBuf;
std::array<uint8_t, ZEL_SYS_MSG_SIZE> recvBuf;

struct ExecScope {
    ExecScope() { pthread_mutex_lock(&ExecLock); }
    ~ExecScope() { pthread_mutex_unlock(&ExecLock); }
    ExecScope(const ExecScope &) = delete;
    ExecScope &operator=(const ExecScope &) = delete;
};

// The byte order on the pipes is fixed whatever the host's is: ZEL_SYS_MSG_HEAD 0xF0E0E0D0 goes
// out as D0 E0 E0 F0.
void putLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t getLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Uses settings slot 1 or 2 for those values of tryHard, and slot 0 for any other value, such as 0
// or -1.
uint32_t waitMs(int tryHard) {
    const ZelProgramSettings &s = zelSettings();
    if (tryHard == 1) return s.exec->waitMs[1];
    if (tryHard == 2) return s.exec->waitMs[2];
    return s.exec->waitMs[0];
}

timeval toTimeval(uint32_t ms) {
    return timeval{.tv_sec = static_cast<time_t>(ms / 1000), .tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000};
}

// select() on one descriptor for reading or writing; its result, or -1 for a descriptor never opened.
int waitFd(int fd, bool forWrite, timeval tv) {
    // FD_SET cannot hold a descriptor at or above FD_SETSIZE, so such a descriptor is refused like
    // one never opened.
    if (fd < 0 || fd >= FD_SETSIZE) return -1;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    int r;
    // On Linux select writes the time left into tv, so a retry after a signal waits only for the
    // rest.
    do {
        r = forWrite ? select(fd + 1, nullptr, &set, nullptr, &tv) : select(fd + 1, &set, nullptr, nullptr, &tv);
    } while (r < 0 && errno == EINTR);
    return r;
}

// A late reply from an earlier, timed-out request must not be taken for this one's.
void drainStaleReplies() {
    // Each poll waits 5 us, so an empty pipe ends the drain at once; every record found is read
    // into recvBuf and dropped.
    while (waitFd(replyFd, false, timeval{.tv_sec = 0, .tv_usec = 5}) > 0) {
        if (read(replyFd, recvBuf.data(), recvBuf.size()) <= 0) break;
    }
}

int openFifo(const char *boardPath, int extraFlags) {
    char path[512];
    if (zelRootPath(path, sizeof path, boardPath) != 0) return -1;
    return open(path, O_RDWR | O_CLOEXEC | extraFlags);
}

}  // namespace

void zelExecInit() {
    int r = -1;
    int w = -1;
    for (;;) {
        // Read-write opens of a FIFO never block, whether or not the server has its ends open yet.
        const char *missing = nullptr;
        int err = 0;
        // An open descriptor is kept across rounds and only the missing one is tried again; the
        // request end is non-blocking, so a write to a full pipe fails rather than waits.
        if (r < 0 && (r = openFifo(kRequestFifo, O_NONBLOCK)) < 0) {
            missing = kRequestFifo;
            err = errno;
        }
        if (w < 0 && (w = openFifo(kReplyFifo, 0)) < 0 && missing == nullptr) {
            missing = kReplyFifo;
            err = errno;
        }
        if (r >= 0 && w >= 0) break;
        usleep(zelSettings().exec->initRetryMs * 1000);
        // The report names the FIFO it waits for, so that a missing command server is recognised.
        const std::string path = zelPath(missing);
        if (zelSettings().exec->initReportLogged) {
            kx_printf(KX_LOG_DEBUG, "zelExecInit error: %s: %s\n", path.c_str(), strerror(err));
        } else {
            printf("zelExecInit error: %s: %s\n", path.c_str(), strerror(err));
            fflush(stdout);
        }
    }
    // The lock is taken only to swap descriptors, so the retry loop never holds up exchanges, and
    // no exchange has its descriptors closed under it.
    ExecScope lock;
    if (requestFd >= 0) close(requestFd);
    if (replyFd >= 0) close(replyFd);
    requestFd = r;
    replyFd = w;
}

int sendSystemMsg(char *cmd, int cmd_len, int waitAck) {
    if (cmd == nullptr || cmd_len < 0 || static_cast<size_t>(cmd_len) > ZEL_SYS_CMD_MAX) return -1;
    // For a 10-byte command: the header is in bytes 0-15, the packet head in 16-19, the command in
    // 20-29, and zeros run to byte 1199.
    sendBuf.fill(0);
    uint8_t *p = sendBuf.data();
    putLe32(p + offsetof(SystemMsgHdr, head), ZEL_SYS_MSG_HEAD);
    putLe32(p + offsetof(SystemMsgHdr, id), zelSystemId);
    putLe32(p + offsetof(SystemMsgHdr, flag), waitAck ? ZEL_SYS_FLAG_WANT_ACK : 0);
    putLe32(p + offsetof(SystemMsgHdr, PktNum), 1);
    uint8_t *pkt = p + sizeof(SystemMsgHdr);
    putLe32(pkt + offsetof(SystemPktInfo, head), ZEL_SYS_PKT_HEAD);
    memcpy(pkt + offsetof(SystemPktInfo, pkt), cmd, static_cast<size_t>(cmd_len));
    // One record is below PIPE_BUF, so it goes in whole or not at all.
    ssize_t n;
    do {
        n = write(requestFd, sendBuf.data(), sendBuf.size());
    } while (n < 0 && errno == EINTR);
    // A short or failed write, EAGAIN included, leaves zelSystemId unchanged.
    if (n != static_cast<ssize_t>(sendBuf.size())) return -1;
    ++zelSystemId;
    return 0;
}

zelSysExecRet parseSystemMsg(uint8_t *msg, int seq, char (*ack)[100], int ackMax) {
    // The checks run in this order, so a reply with a wrong id is EXEC_PIPE_SEQ_ERROR even if it
    // flags the command as failed.
    if (getLe32(msg + offsetof(SystemMsgHdr, head)) != ZEL_SYS_MSG_HEAD) return EXEC_PIPE_ACK_ERROR;
    if (getLe32(msg + offsetof(SystemMsgHdr, id)) != static_cast<uint32_t>(seq)) return EXEC_PIPE_SEQ_ERROR;
    if (getLe32(msg + offsetof(SystemMsgHdr, flag)) & ZEL_SYS_FLAG_FAILED) return EXEC_CMD_ERROR;
    if (ack == nullptr || ackMax <= 0) return static_cast<zelSysExecRet>(0);
    uint32_t pktNum = getLe32(msg + offsetof(SystemMsgHdr, PktNum));
    if (pktNum == 0) return EXEC_CMD_SUC_NO_ACK;
    // At most 11 packets fit behind the header in 1200 bytes (16 + 11 * 100 = 1116), so a larger
    // count cannot lead the reads past the buffer.
    if (pktNum > ZEL_SYS_PKT_MAX) pktNum = ZEL_SYS_PKT_MAX;
    int copied = 0;
    for (uint32_t i = 0; i < pktNum; ++i) {
        const uint8_t *pkt = msg + sizeof(SystemMsgHdr) + i * sizeof(SystemPktInfo);
        if (getLe32(pkt + offsetof(SystemPktInfo, head)) != ZEL_SYS_PKT_HEAD) return EXEC_CMD_PKT_ERR;
        // Packets past ackMax are not copied, but their heads are still checked: with PktNum 3 and
        // ackMax 2 the result is 2, or EXEC_CMD_PKT_ERR if the third head is wrong.
        if (copied >= ackMax) continue;
        memset(ack[copied], 0, ZEL_SYS_ACK_LINE);
        // Only 96 bytes go into each 100-byte slot, so the zeroed bytes 96-99 terminate every
        // line.
        memcpy(ack[copied], pkt + offsetof(SystemPktInfo, pkt), ZEL_SYS_CMD_MAX);
        ++copied;
    }
    return static_cast<zelSysExecRet>(copied);
}

zelSysExecRet zelExec(char *cmd, int waitAck, char (*ack)[100], int ackMax, int tryHard) {
    if (cmd == nullptr) return EXEC_PARAMS_ERROR;
    size_t len = strnlen(cmd, ZEL_SYS_CMD_MAX + 1);
    if (len > ZEL_SYS_CMD_MAX) return EXEC_PARAMS_ERROR;

    zelSysExecRet ret = static_cast<zelSysExecRet>(0);
    {
        ExecScope lock;
        drainStaleReplies();
        // Read before sendSystemMsg advances zelSystemId, so this is the number the request
        // carries.
        uint32_t seq = zelSystemId;
        // A server that stopped reading would otherwise hold every caller on a full pipe for ever.
        if (waitFd(requestFd, true, toTimeval(waitMs(tryHard))) <= 0 ||
            sendSystemMsg(cmd, static_cast<int>(len), waitAck) != 0) {
            ret = EXEC_PIPE_ERROR;
        } else if (waitAck) {
            for (;;) {
                int sel = waitFd(replyFd, false, toTimeval(waitMs(tryHard)));
                if (sel <= 0) {
                    printf("zelExec select error:%s %d\n", cmd, sel);
                    ret = EXEC_PIPE_ACK_ERROR;
                    break;
                }
                // Cleared first, so that a short record cannot lend packets from an earlier one.
                recvBuf.fill(0);
                ssize_t n = read(replyFd, recvBuf.data(), recvBuf.size());
                if (n < static_cast<ssize_t>(sizeof(SystemMsgHdr))) {
                    ret = EXEC_PIPE_ACK_ERROR;
                    break;
                }
                ret = parseSystemMsg(recvBuf.data(), static_cast<int>(seq), ack, ackMax);
                // A reply to another request is skipped and the next record is read with a fresh
                // wait, so zelExec never returns EXEC_PIPE_SEQ_ERROR.
                if (ret != EXEC_PIPE_SEQ_ERROR) break;
            }
        }
    }
    if (ret < 0) printf("zelExec error:%s %d\n", cmd, static_cast<int>(ret));
    return ret;
}

int executeManualCommand(char *cmd, int tryHard) {
    // With no output array a good reply parses to 0, so 0 means a reply came in time, carried this
    // request's number and flagged no failure.
    return zelExec(cmd, 1, nullptr, 0, tryHard) == 0 ? 0 : -1;
}

namespace {

int spawnAndWait(const char *path, char *const argv[]) {
    // Flushed so that lines printed before, such as the "Command:" line, come out ahead of the
    // child's output.
    fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) {
        printf("vfork failed\n");
        return -1;
    }
    if (pid == 0) {
        execv(path, argv);
        // _exit rather than exit, so the child neither flushes its copy of the parent's stdio
        // buffers nor runs exit handlers.
        _exit(127);
    }
    int status = 0;
    // Waits through signals and returns the raw status, so a shell exiting with 1 gives 256, and
    // one that cannot start gives 127 << 8 = 32512.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

std::atomic<ZelSpawnRunner> spawnRunner{spawnAndWait};

}  // namespace

ZelSpawnRunner setZelSpawnRunner(ZelSpawnRunner runner) {
    return spawnRunner.exchange(runner != nullptr ? runner : spawnAndWait);
}

int executeManualCommandSecure(char *cmd) {
    if (cmd == nullptr) {
        printf("Command is empty!\n");
        return -1;
    }
    printf("Command:%s\n", cmd);
    // Writable copies are needed, since argv holds char pointers and string literals are const;
    // cmd reaches the shell as the single argument of -c.
    char sh[] = "sh", dashC[] = "-c";
    char *const argv[] = {sh, dashC, cmd, nullptr};
    return spawnRunner.load()("/bin/sh", argv);
}
