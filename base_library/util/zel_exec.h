// Command-server client: shell commands leave the program as 1200-byte request records on one named
// pipe and their results come back as reply records on another, one exchange at a time.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

// The program's waits: for a reply, in milliseconds, with tryHard 0 (and any value other than 1 and 2),
// 1 and 2; the retry period of zelExecInit while the FIFOs are missing, and whether its report goes
// through the logger (TK820) or straight to standard output (VEX2207).
struct ZelExecDef {
    uint32_t waitMs[3];
    uint32_t initRetryMs;
    bool initReportLogged;
};

// Results of an exchange; values 0 and above are counts of output lines.
enum zelSysExecRet : int {
    EXEC_PARAMS_ERROR = -1,    // command longer than 96 characters (or NULL); nothing sent
    EXEC_PIPE_ERROR = -2,      // the request pipe stayed full for the whole wait; nothing sent
    EXEC_PIPE_ACK_ERROR = -3,  // no reply in time, a reply under 16 bytes, or a wrong record head
    EXEC_PIPE_SEQ_ERROR = -4,  // a reply to another request (skipped, never returned by zelExec)
    EXEC_CMD_ERROR = -5,       // the server reports that the command failed
    EXEC_CMD_SUC_NO_ACK = -6,  // success, output wanted, and the reply carries no lines
    EXEC_CMD_PKT_ERR = -7,     // a packet head is wrong
};

// Record header, little-endian on the pipes.
struct SystemMsgHdr {
    uint32_t head;    // ZEL_SYS_MSG_HEAD
    uint32_t id;      // request number; a reply carries its request's
    uint32_t flag;    // request: ZEL_SYS_FLAG_WANT_ACK; reply: ZEL_SYS_FLAG_FAILED
    uint32_t PktNum;  // packets that follow (a request carries 1)
};

// One packet: a command (request) or one output line (reply), zero-padded, not always terminated.
struct SystemPktInfo {
    uint32_t head;  // ZEL_SYS_PKT_HEAD
    char pkt[96];
};

static_assert(sizeof(SystemMsgHdr) == 16 && offsetof(SystemMsgHdr, PktNum) == 12);
static_assert(sizeof(SystemPktInfo) == 100 && offsetof(SystemPktInfo, pkt) == 4);

constexpr uint32_t ZEL_SYS_MSG_HEAD = 0xF0E0E0D0;
constexpr uint32_t ZEL_SYS_PKT_HEAD = 0xF1E1E1D1;
constexpr uint32_t ZEL_SYS_FLAG_FAILED = 2;
constexpr uint32_t ZEL_SYS_FLAG_WANT_ACK = 4;
constexpr size_t ZEL_SYS_MSG_SIZE = 1200;
constexpr size_t ZEL_SYS_CMD_MAX = sizeof(SystemPktInfo::pkt);
constexpr size_t ZEL_SYS_ACK_LINE = 100;  // one slot of the caller's output array
constexpr size_t ZEL_SYS_PKT_MAX = (ZEL_SYS_MSG_SIZE - sizeof(SystemMsgHdr)) / sizeof(SystemPktInfo);
static_assert(ZEL_SYS_PKT_MAX == 11);

// Next request number (starts at 0, wraps as a 32-bit number); the server echoes it.
extern uint32_t zelSystemId;
// Covers one whole exchange, from the drain of stale replies to the last reply read.
extern pthread_mutex_t ExecLock;

// Opens "/tmp/zelSystemServerR" and "/tmp/zelSystemServerW" read-write; while either is missing it
// reports, sleeps the settings' retry period (1 s) and tries again, for ever. A second call replaces
// the descriptors of the first.
void zelExecInit();

// Runs one command. Without waitAck: 0 once the request is written. With it: the reply's result;
// with ack and ackMax > 0 the output lines go into ack (each slot zero-filled, at most 96
// characters) and the result is the number copied. tryHard picks the wait per reply read: 1 -> 5 s,
// 2 -> 30 s, else 1 s.
zelSysExecRet zelExec(char *cmd, int waitAck, char (*ack)[100], int ackMax, int tryHard);

// Writes one request record with the next number. 0, or -1 when the pipe has no room.
int sendSystemMsg(char *cmd, int cmd_len, int waitAck);

// Checks one 1200-byte reply against request number seq and copies up to ackMax lines into ack.
zelSysExecRet parseSystemMsg(uint8_t *msg, int seq, char (*ack)[100], int ackMax);

// zelExec wanting a reply and no output: 0 when the result is 0, else -1.
int executeManualCommand(char *cmd, int tryHard);

// Runs a command line here, without the server: "/bin/sh" as "sh" "-c" cmd in a child, waited for.
// cmd must be a fixed text the program builds itself (the production network test's "iperf3 -s &");
// no text from outside may reach it, since the shell runs whatever it says. Prints "Command:%s\n".
// The wait status (exit 127 when the shell cannot start); -1 with "Command is empty!" for NULL, -1 with
// "vfork failed" when no child can be started.
int executeManualCommandSecure(char *cmd);

// How executeManualCommandSecure starts its child: the program's path and argument vector in, the wait
// status (or -1 when no child can be started) out. Tests put their own in place so that nothing runs.
using ZelSpawnRunner = int (*)(const char *path, char *const argv[]);

// Installs runner (NULL: the real one, which forks, executes and waits); returns the one in place before.
ZelSpawnRunner setZelSpawnRunner(ZelSpawnRunner runner);
