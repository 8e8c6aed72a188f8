// File push: whole files sent to the host on a channel's media connection as 0xAB frames (frame
// zero describing the file, then numbered data frames pulled by the host), the queue of files
// waiting, the pushing thread of each channel and the parser of the host's replies.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "api_protocol/api_protocol.h"
#include "thread_apis/msgbox.h"

constexpr uint8_t API_FILE_HEAD = 0xAB;

// The program's file push: file sizes accepted; the largest frame list; the pool of the list and the
// frames and its allocation-failure line; the pools a pushed file's block returns to (by image type);
// the file-send box record (TK820: the 12-byte MsgBoxLinkMsgInfo, else the 32-byte MsgBoxCmdMsgInfo)
// and its msg_type; how long frame zero waits for the host before it is sent again; how long the box
// must stay quiet to count as emptied before each attempt; the program's frame-zero wait line; whether
// the loop also prints its look-ups (VEX2207).
struct FilePushDef {
    uint32_t minFile;
    uint32_t maxFile;
    uint32_t listMax;
    int framePool;
    const char *frameAllocError;
    int rgbPool;
    int imagePool;
    bool linkRecord;
    uint32_t msgType;
    uint32_t zeroWaitUs;
    uint32_t drainWaitUs;
    const char *zeroWaitLine;
    bool loopChatter;
};

// Frame zero: what the host needs to receive the file; all fields little-endian.
struct __attribute__((packed)) Pkt_api_fileZero_info {
    uint8_t head;  // 0xAB
    uint8_t sn[12];  // serial number of the queued file, unchanged
    uint8_t seq;     // the channel's streamMasterSeq
    uint32_t frame;  // 0
    uint32_t frameLen;  // 186
    uint32_t fileCrc32;  // CRC32 (seed 0x3AA3) of the whole file
    uint32_t fileSize;
    uint32_t frameTotle;  // frame zero and the data frames
    char fileName[150];   // zero-terminated, zero-padded
    uint16_t crc16;       // of bytes 0-183
};
static_assert(sizeof(Pkt_api_fileZero_info) == 186 && offsetof(Pkt_api_fileZero_info, seq) == 13);
static_assert(offsetof(Pkt_api_fileZero_info, fileCrc32) == 22 && offsetof(Pkt_api_fileZero_info, fileName) == 34);
static_assert(offsetof(Pkt_api_fileZero_info, crc16) == 184);

// Header of data frame n (1 to frameTotle - 1); the file's bytes follow, without a checksum.
struct __attribute__((packed)) Pkt_api_file_info {
    uint8_t head;  // 0xAB
    uint8_t seq;
    uint32_t frame;
    uint32_t frameLen;  // 10 + data length
};
static_assert(sizeof(Pkt_api_file_info) == 10 && offsetof(Pkt_api_file_info, frameLen) == 6);

// Host replies on the media connection.
struct __attribute__((packed)) Pkt_api_file_recv {
    uint8_t head;  // 0xAB
    uint8_t seq;   // not examined
    uint16_t frameLen;  // 8
    uint32_t cmd;       // API_FILE_RESTART, API_FILE_DONE or API_FILE_ZERO_ACK
};
static_assert(sizeof(Pkt_api_file_recv) == 8);

struct __attribute__((packed)) Pkt_api_file_recvPull {
    uint8_t head;
    uint8_t seq;
    uint16_t frameLen;  // 12
    uint32_t cmd;       // API_FILE_PULL
    uint32_t frameId;
};
static_assert(sizeof(Pkt_api_file_recvPull) == 12 && offsetof(Pkt_api_file_recvPull, frameId) == 8);

constexpr uint32_t API_FILE_RESTART = 0x51;
constexpr uint32_t API_FILE_DONE = 0x52;
constexpr uint32_t API_FILE_PULL = 0x53;
constexpr uint32_t API_FILE_ZERO_ACK = 0x54;

enum apiTransferStatusInfo : uint32_t {
    apiFileTransferStatusReady = 0,
    apiFileTransferStatusStop = 1,
};

enum imgTransferType : uint32_t {
    multispectralType = 0,
    rgbType = 1,
};

enum FiletransmitRetStatus {
    FiletransmitFileErr = 0,
    FiletransmitLinkErr = 1,
    FiletransmitLinkTimeOut = 2,
    FiletransmitAck = 3,
};

// One queued file. The pool block holding its bytes belongs to the file push until the push ends.
struct path_list {
    char deviceID[12];
    char filePath[100];
    void *pool;
    uint32_t size;
    uint64_t shootTick;
    uint64_t gpuEndTick;
    uint64_t postTick;
    uint32_t group;
    uint32_t id;
    imgTransferType imgType;
    path_list *next;
};

// One prepared frame; the entry's index is the frame number.
struct ApiFileStreamBlock {
    uint32_t len;
    uint8_t *streamBlock;  // pool block holding the frame
};
static_assert(sizeof(ApiFileStreamBlock) == 16);

// File-push state of one channel, created by openApiChannel for a channel with file push.
struct ApiFileTransferControl {
    uint32_t filePostId;
    uint32_t fileFetchId;
    path_list *path;     // files waiting
    path_list *current;  // the file being pushed
    apiTransferStatusInfo status;
    uint32_t fileBlock;      // data bytes per frame
    uint32_t timeOutTick;    // ms to wait for the host once it has answered
    uint32_t zeroBlockTick;  // us between two sends of a pulled frame that failed
    uint16_t flags;
    uint32_t fileStreamBlockNum;  // frames prepared for the current file
    threadMsgBoxHandleInfo fileSendThreadMsgBoxHandle;  // host replies, posted by the media thread
    ApiProtocolHandleinfo *obj;
    pthread_mutex_t lock;  // queue, current file, status
    sem_t signal;          // counts queued files
    void (*waitNewFile)(ApiFileTransferControl *Fileobj);
    void (*startTransfer)(ApiFileTransferControl *Fileobj);
    int (*TryfindFile)(ApiFileTransferControl *Fileobj);
    // The prepared frames: a list in one block of the frame pool and fileStreamBlockCap frame blocks,
    // kept from one file to the next.
    ApiFileStreamBlock *fileStreamBlockList;
    uint32_t fileStreamBlockCap;
    std::atomic<bool> quit;  // ends the pushing thread (tests; the programs never stop it)
    // Files the host confirmed whole (0x52), under the lock: a refused or unprepared file is dropped
    // without it, and the image transmission counts only what the host took.
    uint32_t filesTaken;
};

// The file push as openApiChannel's seam: installed from the start, so that every channel opened
// with file push gets its state.
extern const ApiFilePushHooks apiFilePushHooks;

// Queues a file held in a pool block (of the pool its image type returns to) for the channel's
// pushing thread, which owns the block from now on. 0; -1 when it cannot be queued (NULL state or
// path, a path longer than 99 characters, no memory): the block then goes straight back to its pool.
// sn: up to 12 bytes of serial number (shorter when zero-terminated); NULL gives zeros.
int postFileToApiMedia(ApiFileTransferControlInfo *Fileobj, char *sn, char *path, void *pool, uint32_t size,
                       uint32_t imageType);

// The pushing thread of a channel (para: the channel): pushes queued files one at a time, for ever
// (until stopApiMediaFileTransmit).
void *apiMediaFileTransmitThread(void *para);

// Ends the pushing thread of a channel: a push in progress stops at its next wake-up. The caller
// joins the thread. The programs never call it.
void stopApiMediaFileTransmit(ApiFileTransferControlInfo *Fileobj);

// Makes the head of the queue current when no file is current. 1 when the queue was not empty, else 0.
int getMsdkThreadMediaFile(ApiFileTransferControlInfo *Fileobj);

// Waits until a file is queued.
void apiFileSendWaitNewFile(ApiFileTransferControlInfo *Fileobj);

// Pushes the current file (while the status is ready), returns its block to its pool, drops it and
// advances streamMasterSeq, skipping 0.
void processFileList(ApiFileTransferControlInfo *Fileobj);

// Pushes the current file until the host says it is done or the status turns to stop:
// FiletransmitAck, or FiletransmitFileErr when the file was refused or could not be prepared.
FiletransmitRetStatus startFiletransmit(ApiFileTransferControlInfo *Fileobj);

// Builds every frame of the file in the channel's frame list. The list, or NULL after a logged
// error (every frame block and the list block then go back to the pool).
ApiFileStreamBlock *prepareAllFileStreamBlock(ApiProtocolHandleinfo *channel, uint8_t *file, uint32_t filecrc32,
                                              uint32_t filesize, uint32_t Ftotle, char *filename, char *sn);

// Writes frame zero into pool (cleared first); 186, or 0 for a NULL argument.
uint32_t LoadApiFileFrameZero(ApiProtocolHandleinfo *channel, uint8_t *pool, uint32_t crc32, uint32_t fileLen,
                              uint32_t frameTotle, char *fileName, char *deviceID);

// Writes data frame frameId with dataLen bytes into pool; 10 + dataLen, or 0 for a NULL argument.
uint32_t LoadApiFileFrame(ApiProtocolHandleinfo *channel, uint8_t *pool, uint32_t frameId, uint8_t *data,
                          uint32_t dataLen);

// Checks len bytes as one host reply. len, with *cmd (and *frameId for a pull) set; 0 for anything
// else (a short, misheaded or mis-sized reply is also reported on the diagnostic lines).
uint16_t parseApiFileRecv(ApiProtocolHandleinfo *channel, uint8_t *buf, uint16_t len, uint32_t *cmd,
                          uint32_t *frameId);

// Takes the host replies at the start of buf (bytes read from the media connection): cuts them by
// their frameLen, posts each valid one to the channel's file-send box, and reports bytes that are no
// reply and, in one line, the replies dropped. Returns the bytes consumed; the rest is the start of a
// reply still arriving, which the caller keeps in front of the next read.
uint32_t apiFileRecvTake(ApiProtocolHandleinfo *channel, uint8_t *buf, uint32_t len);

// Posts one host reply to the file-send box in the program's record, for the push waiting for it. The
// postMsgBox result; -1 without posting when no file is being pushed or the box is full, so that a host
// flooding the media connection never holds up the thread that reads it.
int postApiFileRecv(ApiFileTransferControlInfo *Fileobj, uint32_t cmd, uint32_t frameId);

// Zeroes the state, creates its lock and semaphore (value 1), installs the three operations.
// 0, or -1 with nothing created.
int apiFileControlInit(ApiFileTransferControlInfo *Fileobj);

// Status stop or ready, under the lock.
void closeApiFiletransfer(ApiFileTransferControlInfo *Fileobj);
void startApiFiletransfer(ApiFileTransferControlInfo *Fileobj);

// Appends a file to the queue / takes the head off it (NULL when empty). The caller holds the lock.
void addPathList(ApiFileTransferControlInfo *Fileobj, path_list *item);
path_list *delPathListHead(ApiFileTransferControlInfo *Fileobj);

// CRC32 of the file and its frame count ((size - 1) / fileBlock + 2).
uint32_t processFile(uint8_t *data, uint32_t size, uint32_t *Ftotle, uint32_t fileBlock);
