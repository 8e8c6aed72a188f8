// Message boxes: one pipe per receiving thread, fixed-size records written and read whole, and the
// use masks that let the last consumer of a record free its pool blocks.
#pragma once

#include <pthread.h>
#include <sys/time.h>

#include <cstdint>

#include "thread_apis/msg_records.h"

// The program's conventions: the success value of createMsgBox/checkMsgBoxReady, and whether
// fetchMsgByWaitU waits one second on top of its microseconds.
struct MsgBoxDef {
    int ok;
    bool waitUAddsSecond;
};

// A box exists when both descriptors are valid (0 included: a process that closed its standard input
// gets 0 for its next pipe); a box never created, or whose creation failed, holds -1 in both.
// A receiving thread creates its box when it starts while other threads may already check it or
// post to it, so the descriptors are only stored and read atomically (release, acquire).
struct threadMsgBoxHandleInfo {
    int pipefd[2] = {-1, -1};
};

// Use mask over the blocks of one record: one bit per consumer still holding them. TK820 calls the
// same two fields VencLock and VencUseModle.
struct msgBoxAtomic {
    union {
        pthread_mutex_t msgLock;
        pthread_mutex_t VencLock;
    };
    union {
        uint32_t msgUseModle;
        uint32_t VencUseModle;
    };
};

// Opens the box's pipe. -1 on failure, else the program's success value (1 in TK820, 0 in VEX2207).
int createMsgBox(threadMsgBoxHandleInfo *box);
int checkMsgBoxReady(threadMsgBoxHandleInfo *box);
// For a receiving thread at its start: creates its box, and while that fails (descriptors run out)
// logs "<thread>: createMsgBox failed: <error>" once and tries again each second of the programs'
// clock, since a loop fetching from a box that does not exist would spin. Returns once it exists.
void createMsgBoxRetrying(threadMsgBoxHandleInfo *box, const char *thread);

// Writes one record in one write; blocks while the pipe is full. len, or -1 when the box has no
// write end or the write fails.
int postMsgBox(threadMsgBoxHandleInfo *box, void *msg, uint16_t len);
int postMsgByWait(threadMsgBoxHandleInfo *box, void *msg, int len);

// For a poster that must not wait: writes one record when the pipe reports room for one, else
// nothing. len; 0 when the box is full; -1 when the box has no write end or the write fails. It never
// waits provided no other thread posts to the box between the look and the write: the posters of a
// box that use it post under one lock of their own.
int postMsgIfRoom(threadMsgBoxHandleInfo *box, void *msg, int len);

// Waits without limit until the pipe reports room for a record. 0, or -1 when the box has no write
// end.
int waitMsgBoxRoom(threadMsgBoxHandleInfo *box);

// Waits for a record (NULL wait: no limit) and reads at most len bytes. len when exactly one record
// of len bytes came; 1 when a record of another size came (its bytes are not a record); 0 on
// time-out; negative on error or a box that does not exist.
int fetchMsgBox(threadMsgBoxHandleInfo *box, void *msg, uint16_t len, struct timeval *wait);

// fetchMsgBox with a wait in milliseconds; negative waits without limit.
int fetchMsgByWait(threadMsgBoxHandleInfo *box, void *msg, int len, int waitMs);

// Waits *waitMs milliseconds and writes the time left back, so that several fetches share one deadline.
int fetchMsgByWaitC(threadMsgBoxHandleInfo *box, void *msg, int len, uint32_t *waitMs);

// Waits waitU microseconds (negative counts as 0); in VEX2207 one second plus waitU.
int fetchMsgByWaitU(threadMsgBoxHandleInfo *box, void *msg, int len, int waitU);

// Empty a box: clearImageMsg reads 616-byte records with waitU 10 (VEX2207), clearMsg 640-byte
// records with waitU 0 (TK820), until a read finds nothing.
void clearImageMsg(threadMsgBoxHandleInfo *box);
void clearMsg(threadMsgBoxHandleInfo *box);

// A use mask holding the consumers' bits; NULL when memory runs out.
msgBoxAtomic *initMsgAtomicLock(uint32_t count);

// Clears the caller's bits. 0 while other bits remain; 1 when none remain (the mask is freed and the
// caller frees the record's blocks). A NULL mask returns 1.
int releaseMsgAtomicLock(msgBoxAtomic *lock, uint32_t clearflag);

// A semaphore used as a binary signal: any number of posts before a wait wake it once.
int createSemBinary(void *sem);
int postSemBinary(void *sem);
int waitSemBinary(void *sem);
