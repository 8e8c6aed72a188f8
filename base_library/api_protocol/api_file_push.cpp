// File push: the queue, the frames built in advance in pool blocks, the host-driven transfer
// (frame zero repeated until the host answers, then the frames it pulls) and the host's replies.
#include "api_protocol/api_file_push.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api_protocol/api_crc.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"
#include "util/zel_console.h"

namespace {

// Fixed reply sizes, 8 and 12 bytes, and the 10-byte data-frame header; apiFileRecvTake and
// parseApiFileRecv cut and check replies against the first two.
constexpr uint16_t kRecvLen = sizeof(Pkt_api_file_recv);
constexpr uint16_t kPullLen = sizeof(Pkt_api_file_recvPull);
constexpr uint32_t kFrameHeadLen = sizeof(Pkt_api_file_info);
// A pulled frame is sent at most this many times before the transfer starts over.
constexpr int kPullSendTries = 12;

// Scoped guard on the state's mutex: locks on construction and unlocks when the scope ends, so
// every early return in a locked block still releases it. It cannot be copied, so one guard never
// unlocks twice.
struct StateLock {
    explicit StateLock(ApiFileTransferControlInfo *s) : s_(s) { pthread_mutex_lock(&s_->lock); }
    ~StateLock() { pthread_mutex_unlock(&s_->lock); }
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    ApiFileTransferControlInfo *s_;
};

// Little-endian reads of the host replies: for the bytes 0x0C 0x00, le16 gives 12, whatever the
// byte order of the machine.
uint32_t le16(const uint8_t *p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// Block size of pool number type in the program's pool table; 0 for a number outside the table, so
// any size check against it then fails.
uint32_t poolBlockSize(int type) {
    const ZelProgramSettings &s = zelSettings();
    return type >= 0 && type < s.memp->poolCount ? s.memp->pools[type].size : 0;
}

// The pool a queued file's block came from, by its image type.
int filePool(uint32_t imgType) {
    const ZelProgramSettings &s = zelSettings();
    return imgType == rgbType ? s.filePush->rgbPool : s.filePush->imagePool;
}

// Gives the file's bytes back to the pool chosen by its image type, then frees the queue entry
// itself; NULL is ignored, so the current file may be passed whether or not one is set.
void freeFile(path_list *file) {
    if (file == nullptr) return;
    memp_free(filePool(file->imgType), file->pool);
    free(file);
}

// Which of the two record forms the file-send box carries; the fetch, drain and post helpers all
// size their reads and writes by it, so both sides of the box always agree.
uint16_t recordSize() {
    return zelSettings().filePush->linkRecord ? sizeof(MsgBoxLinkMsgInfo) : sizeof(MsgBoxCmdMsgInfo);
}

// A reply taken from the file-send box: the command and frame number sit at the same offsets in
// both record forms.
struct Reply {
    uint32_t cmd;
    uint32_t frameId;
};

// One record within waitUs microseconds; false on time-out, error or a read that was no record.
bool fetchReplyU(ApiFileTransferControlInfo *s, Reply &r, uint32_t waitUs) {
    // Sized for the larger record so either form fits; zeroed so that fields a short form does not
    // fill are never read as garbage.
    union {
        MsgBoxLinkMsgInfo link;
        MsgBoxCmdMsgInfo cmd;
    } rec{};
    const uint16_t size = recordSize();
    struct timeval tv{};
    // Splits the microseconds for the timeval: 1500000 us becomes 1 s and 500000 us.
    tv.tv_sec = waitUs / 1000000;
    tv.tv_usec = waitUs % 1000000;
    if (fetchMsgBox(&s->fileSendThreadMsgBoxHandle, &rec, size, &tv) != size) return false;
    r = zelSettings().filePush->linkRecord ? Reply{rec.link.linkcmd, rec.link.linkFrame}
                                           : Reply{rec.cmd.msgCmd, rec.cmd.msgData};
    return true;
}

// One record within what is left of *waitMs (written back). 1 record, 0 time-out, -1 anything else.
int fetchReplyC(ApiFileTransferControlInfo *s, Reply &r, uint32_t *waitMs) {
    union {
        MsgBoxLinkMsgInfo link;
        MsgBoxCmdMsgInfo cmd;
    } rec{};
    const uint16_t size = recordSize();
    // fetchMsgByWaitC returns 0 on time-out; any other count that is not a whole record counts as
    // an error.
    const int got = fetchMsgByWaitC(&s->fileSendThreadMsgBoxHandle, &rec, size, waitMs);
    if (got == 0) return 0;
    if (got != size) return -1;
    r = zelSettings().filePush->linkRecord ? Reply{rec.link.linkcmd, rec.link.linkFrame}
                                           : Reply{rec.cmd.msgCmd, rec.cmd.msgData};
    return 1;
}

// Empties the box of replies from an earlier attempt. Reads whole records only, so that a record is
// never cut and the replies after it stay aligned.
void drainReplies(ApiFileTransferControlInfo *s) {
    const uint16_t size = recordSize();
    // Room for 20 of the 32-byte records. The chunk is rounded down to whole records: 640 bytes
    // for the 32-byte form, 640 / 12 * 12 = 636 bytes for the 12-byte form.
    uint8_t buf[20 * sizeof(MsgBoxCmdMsgInfo)];
    const uint16_t chunk = static_cast<uint16_t>(sizeof buf / size * size);
    const uint32_t waitUs = zelSettings().filePush->drainWaitUs;
    for (;;) {
        struct timeval tv{};
        tv.tv_sec = waitUs / 1000000;
        tv.tv_usec = waitUs % 1000000;
        // Keeps reading until the box stays quiet for drainWaitUs or the read fails, so no reply
        // left over from an earlier attempt can be taken as an answer to this one.
        if (fetchMsgBox(&s->fileSendThreadMsgBoxHandle, buf, chunk, &tv) <= 0) return;
    }
}

int sendStream(ApiProtocolHandleinfo *channel, const ApiFileStreamBlock &f) {
    // -1 when the channel has no stream send function; sendPulled then counts it as a failed try.
    if (channel->ApiStreamSendPort == nullptr) return -1;
    return channel->ApiStreamSendPort(f.streamBlock, f.len);
}

// Sends a pulled frame, again after each failure; false when every try failed.
bool sendPulled(ApiFileTransferControlInfo *s, const ApiFileStreamBlock &f) {
    // A send counts only when the whole frame went out. After the twelfth failure it returns at
    // once, without a warning or a pause, so there are at most eleven warnings and eleven pauses
    // of zeroBlockTick microseconds.
    for (int tries = 1;; ++tries) {
        const int ret = sendStream(s->obj, f);
        if (ret == static_cast<int>(f.len)) return true;
        if (tries == kPullSendTries) return false;
        kx_printf(KX_LOG_WARNIG, "@@@link set 0x53 send error. retSend %d\n", ret);
        usleep(s->zeroBlockTick);
    }
}

// Posts a reply record to the file-send box as it is. The postMsgBox result.
int postReply(ApiFileTransferControlInfo *s, uint32_t cmd, uint32_t frameId) {
    const FilePushDef &set = *zelSettings().filePush;
    if (set.linkRecord) {
        // The link record is filled in field order: type, command, frame number.
        MsgBoxLinkMsgInfo rec{set.msgType, cmd, frameId};
        return postMsgBox(&s->fileSendThreadMsgBoxHandle, &rec, sizeof rec);
    }
    MsgBoxCmdMsgInfo rec{};
    rec.msg_type = set.msgType;
    rec.msgCmd = cmd;
    rec.msgData = frameId;
    return postMsgBox(&s->fileSendThreadMsgBoxHandle, &rec, sizeof rec);
}

// Returns every prepared frame block and the list block to the pool; the list is forgotten.
void releaseFrames(ApiFileTransferControlInfo *s) {
    // Frees fileStreamBlockCap blocks, not fileStreamBlockNum: the cap counts every frame block
    // ever allocated into the list, which can be more than the current file uses.
    const int pool = zelSettings().filePush->framePool;
    if (s->fileStreamBlockList != nullptr) {
        for (uint32_t i = 0; i < s->fileStreamBlockCap; ++i) memp_free(pool, s->fileStreamBlockList[i].streamBlock);
        memp_free(pool, s->fileStreamBlockList);
    }
    s->fileStreamBlockList = nullptr;
    s->fileStreamBlockCap = 0;
    s->fileStreamBlockNum = 0;
}

int attachFilePush(ApiProtocolHandleinfo *channel, const ApiProtocolRegistHandleinfo *reg) {
    // Every data frame must fit one block of the frame pool.
    const uint32_t frameBlock = poolBlockSize(zelSettings().filePush->framePool);
    // With a frame block of 1024 bytes, at most 1014 data bytes per frame, leaving room for the
    // 10-byte header.
    if (reg->fileTransferBlock == 0 || reg->fileTransferBlock > frameBlock - kFrameHeadLen) {
        kx_printf(KX_LOG_ERROR, "@API media: fileTransferBlock %u does not fit a frame block of %u\n",
                  reg->fileTransferBlock, frameBlock);
        return -1;
    }
    // Raw memory: apiFileControlInit constructs the state in it with placement new, which is why
    // every release path calls the destructor by hand before free.
    auto *s = static_cast<ApiFileTransferControlInfo *>(malloc(sizeof(ApiFileTransferControlInfo)));
    if (s == nullptr) return -1;
    if (apiFileControlInit(s) != 0) {
        free(s);
        return -1;
    }
    s->obj = channel;
    s->flags = reg->fileTransferFlag;
    s->fileBlock = reg->fileTransferBlock;
    s->timeOutTick = reg->timeOutTick;
    s->zeroBlockTick = reg->fileBlockTick;
    s->status = apiFileTransferStatusReady;
    // The media thread posts into the box and must never wait on it: a reply that does not fit is
    // dropped (postApiFileRecv), the host pulls again or restarts.
    if (createMsgBox(&s->fileSendThreadMsgBoxHandle) < 0 ||
        fcntl(s->fileSendThreadMsgBoxHandle.pipefd[1], F_SETFL, O_NONBLOCK) != 0) {
        // The box was partly or fully created: any pipe end that was opened is closed, then what
        // apiFileControlInit created is undone in reverse.
        for (int fd : s->fileSendThreadMsgBoxHandle.pipefd)
            if (fd >= 0) close(fd);
        pthread_mutex_destroy(&s->lock);
        sem_destroy(&s->signal);
        s->~ApiFileTransferControl();
        free(s);
        return -1;
    }
    channel->fileObj = s;
    return 0;
}

void detachFilePush(ApiProtocolHandleinfo *channel) {
    ApiFileTransferControlInfo *s = channel->fileObj;
    if (s == nullptr) return;
    while (path_list *p = delPathListHead(s)) freeFile(p);
    freeFile(s->current);
    s->current = nullptr;
    releaseFrames(s);
    for (int fd : s->fileSendThreadMsgBoxHandle.pipefd)
        if (fd >= 0) close(fd);
    pthread_mutex_destroy(&s->lock);
    sem_destroy(&s->signal);
    s->~ApiFileTransferControl();
    free(s);
    channel->fileObj = nullptr;
}

}  // namespace

// The order of the entries follows the fields of ApiFilePushHooks.
const ApiFilePushHooks apiFilePushHooks = {attachFilePush, detachFilePush, parseApiFileRecv, LoadApiFileFrameZero,
                                           LoadApiFileFrame};

int apiFileControlInit(ApiFileTransferControlInfo *Fileobj) {
    if (Fileobj == nullptr) return -1;
    // Value-initialises every field: empty queue, no current file, no frame list, quit false,
    // status ready (0).
    new (Fileobj) ApiFileTransferControl{};
    if (pthread_mutex_init(&Fileobj->lock, nullptr) != 0) return -1;
    // Starts at 1, so the pushing thread's first wait returns at once; the thread then finds the
    // queue empty and waits again.
    if (sem_init(&Fileobj->signal, 0, 1) != 0) {
        pthread_mutex_destroy(&Fileobj->lock);
        return -1;
    }
    // The pushing thread calls only through these three pointers, so each step can be replaced in
    // the state.
    Fileobj->waitNewFile = apiFileSendWaitNewFile;
    Fileobj->startTransfer = processFileList;
    Fileobj->TryfindFile = getMsdkThreadMediaFile;
    return 0;
}

void closeApiFiletransfer(ApiFileTransferControlInfo *Fileobj) {
    if (Fileobj == nullptr) return;
    StateLock g(Fileobj);
    Fileobj->status = apiFileTransferStatusStop;
}

void startApiFiletransfer(ApiFileTransferControlInfo *Fileobj) {
    if (Fileobj == nullptr) return;
    StateLock g(Fileobj);
    Fileobj->status = apiFileTransferStatusReady;
}

void addPathList(ApiFileTransferControlInfo *Fileobj, path_list *item) {
    item->next = nullptr;
    // Walks to the last next pointer and links the item there: first in, first out, so files are
    // pushed in the order they were posted.
    path_list **at = &Fileobj->path;
    while (*at != nullptr) at = &(*at)->next;
    *at = item;
}

path_list *delPathListHead(ApiFileTransferControlInfo *Fileobj) {
    path_list *head = Fileobj->path;
    if (head != nullptr) {
        Fileobj->path = head->next;
        head->next = nullptr;
    }
    return head;
}

int postFileToApiMedia(ApiFileTransferControlInfo *Fileobj, char *sn, char *path, void *pool, uint32_t size,
                       uint32_t imageType) {
    // Any image type other than rgbType is treated as multispectral, which decides the pool the
    // block returns to.
    const auto type = imageType == rgbType ? rgbType : multispectralType;
    auto *item = static_cast<path_list *>(calloc(1, sizeof(path_list)));
    const int n = path != nullptr && item != nullptr
                      ? snprintf(item->filePath, sizeof item->filePath, "%s", path)
                      : -1;
    // snprintf reports the full length of path, so a result of 100 or more means the path did not
    // fit the 100-byte field with its terminator.
    if (Fileobj == nullptr || n < 0 || static_cast<size_t>(n) >= sizeof item->filePath) {
        // The block was handed over with the call: it goes back now rather than being lost.
        kx_printf(KX_LOG_WARNIG, "@@@postFileToApiMedia refused: %s %u\n", path != nullptr ? path : "(null)", size);
        free(item);
        memp_free(filePool(type), pool);
        return -1;
    }
    // calloc zeroed deviceID, so a serial number shorter than 12 bytes is zero-padded and a NULL
    // one leaves zeros.
    if (sn != nullptr) memcpy(item->deviceID, sn, strnlen(sn, sizeof item->deviceID));
    item->pool = pool;
    item->size = size;
    item->imgType = type;
    {
        StateLock g(Fileobj);
        addPathList(Fileobj, item);
    }
    // The item is the transmit thread's from here on: it may already be sent and freed.
    kx_printf(KX_LOG_WARNIG, "@@@postFileToApiMedia add new path :%s %d %d\n", path, size, 0);
    // Posted after the lock is released: one count per queued file wakes the pushing thread.
    sem_post(&Fileobj->signal);
    return 0;
}

int getMsdkThreadMediaFile(ApiFileTransferControlInfo *Fileobj) {
    StateLock g(Fileobj);
    if (Fileobj->path == nullptr) return 0;
    // A file already current is kept rather than replaced; the head is taken only when the slot is
    // empty.
    if (Fileobj->current == nullptr) Fileobj->current = delPathListHead(Fileobj);
    return 1;
}

void apiFileSendWaitNewFile(ApiFileTransferControlInfo *Fileobj) {
    // A wait cut short by a signal is retried; any other error returns, and the thread loop then
    // looks at the queue again.
    while (sem_wait(&Fileobj->signal) != 0 && errno == EINTR) {
    }
}

void processFileList(ApiFileTransferControlInfo *Fileobj) {
    bool ready;
    {
        // Status is read under the lock, but the push runs without it, so postFileToApiMedia and
        // postApiFileRecv can take the lock while a push is in progress.
        StateLock g(Fileobj);
        ready = Fileobj->status == apiFileTransferStatusReady;
    }
    if (ready) startFiletransmit(Fileobj);
    StateLock g(Fileobj);
    // Once current is cleared, postApiFileRecv drops every later host reply until the next file
    // becomes current.
    freeFile(Fileobj->current);
    Fileobj->current = nullptr;
    ApiProtocolHandleinfo *channel = Fileobj->obj;
    // The host takes a sequence number of 0 for "none": 255 is followed by 1.
    channel->streamMasterSeq = channel->streamMasterSeq == 255 ? 1 : static_cast<uint8_t>(channel->streamMasterSeq + 1);
}

uint32_t processFile(uint8_t *data, uint32_t size, uint32_t *Ftotle, uint32_t fileBlock) {
    // Frame zero plus one frame per fileBlock bytes: 1000 bytes with fileBlock 256 give 999 / 256
    // + 2 = 5, that is frame zero and four data frames. A zero size or block gives 1.
    if (Ftotle != nullptr) *Ftotle = size == 0 || fileBlock == 0 ? 1 : (size - 1) / fileBlock + 2;
    // With NULL data, the length passed is 0, so the result is the seed itself.
    return data_stream_crc32_calc(data, data != nullptr ? size : 0);
}

uint32_t LoadApiFileFrameZero(ApiProtocolHandleinfo *channel, uint8_t *pool, uint32_t crc32, uint32_t fileLen,
                              uint32_t frameTotle, char *fileName, char *deviceID) {
    if (channel == nullptr || pool == nullptr) return 0;
    Pkt_api_fileZero_info z{};
    z.head = API_FILE_HEAD;
    if (deviceID != nullptr) memcpy(z.sn, deviceID, strnlen(deviceID, sizeof z.sn));
    z.seq = channel->streamMasterSeq;
    z.frame = 0;
    z.frameLen = sizeof z;
    z.fileCrc32 = crc32;
    z.fileSize = fileLen;
    z.frameTotle = frameTotle;
    // At most 149 characters are copied into the zeroed 150-byte field, so the name always ends
    // with a zero.
    if (fileName != nullptr) memcpy(z.fileName, fileName, strnlen(fileName, sizeof z.fileName - 1));
    // The check covers the 184 bytes before the crc16 field; the packet is built on the stack and
    // copied into the pool as a whole.
    z.crc16 = data_stream_crc16_calc(reinterpret_cast<const uint8_t *>(&z), offsetof(Pkt_api_fileZero_info, crc16));
    memcpy(pool, &z, sizeof z);
    return sizeof z;
}

uint32_t LoadApiFileFrame(ApiProtocolHandleinfo *channel, uint8_t *pool, uint32_t frameId, uint8_t *data,
                          uint32_t dataLen) {
    // pool must hold 10 + dataLen bytes; the caller sizes it from the frame-pool block checked in
    // attachFilePush.
    if (channel == nullptr || pool == nullptr || (data == nullptr && dataLen > 0)) return 0;
    Pkt_api_file_info h{};
    h.head = API_FILE_HEAD;
    h.seq = channel->streamMasterSeq;
    h.frame = frameId;
    h.frameLen = kFrameHeadLen + dataLen;
    memcpy(pool, &h, sizeof h);
    if (dataLen > 0) memcpy(pool + sizeof h, data, dataLen);
    return kFrameHeadLen + dataLen;
}

ApiFileStreamBlock *prepareAllFileStreamBlock(ApiProtocolHandleinfo *channel, uint8_t *file, uint32_t filecrc32,
                                              uint32_t filesize, uint32_t Ftotle, char *filename, char *sn) {
    if (channel == nullptr || channel->fileObj == nullptr || file == nullptr || Ftotle == 0) return nullptr;
    ApiFileTransferControlInfo *s = channel->fileObj;
    const ZelProgramSettings &set = zelSettings();
    const int pool = set.filePush->framePool;
    // The list lives in one block of the frame pool, whatever the program allows it.
    const uint64_t listSize = static_cast<uint64_t>(Ftotle) * sizeof(ApiFileStreamBlock);
    // 100 frames need 100 * 16 = 1600 bytes of list. The list must fit both the program's limit
    // and one frame-pool block.
    if (listSize > std::min(set.filePush->listMax, poolBlockSize(pool))) {
        kx_printf(KX_LOG_WARNIG, "@API media: fileStreamBlockListSize out: %d\n", static_cast<int>(listSize));
        return nullptr;
    }
    if (s->fileStreamBlockList == nullptr) {
        s->fileStreamBlockList = static_cast<ApiFileStreamBlock *>(memp_calloc(pool));
        s->fileStreamBlockCap = 0;
        if (s->fileStreamBlockList == nullptr) {
            kx_printf(KX_LOG_WARNIG, "@API media: fileStreamBlockList memp_calloc failed\n");
            return nullptr;
        }
    }
    ApiFileStreamBlock *list = s->fileStreamBlockList;
    for (uint32_t i = 0; i < Ftotle; ++i) {
        // Frame blocks kept from an earlier file are reused; only indexes at or beyond the cap get
        // a new block, and the cap grows one block at a time so that a failure frees exactly what
        // was allocated.
        if (i >= s->fileStreamBlockCap) {
            list[i].streamBlock = static_cast<uint8_t *>(memp_malloc(pool));
            if (list[i].streamBlock == nullptr) {
                kx_printText(KX_LOG_WARNIG, set.filePush->frameAllocError);
                releaseFrames(s);
                ZEL_DIAG("prepareAllFileStreamBlock false, memp free\n");
                return nullptr;
            }
            s->fileStreamBlockCap = i + 1;
        }
        if (i == 0) {
            list[0].len = LoadApiFileFrameZero(channel, list[0].streamBlock, filecrc32, filesize, Ftotle, filename, sn);
        } else {
            // Data frame i carries file bytes from (i - 1) * fileBlock. With 1000 bytes and a
            // block of 256, frame 4 starts at 768 and takes the remaining 232 bytes.
            const uint32_t off = (i - 1) * s->fileBlock;
            const uint32_t n = std::min(s->fileBlock, filesize - off);
            list[i].len = LoadApiFileFrame(channel, list[i].streamBlock, i, file + off, n);
        }
    }
    // The frames stay in the list after the push; they are overwritten by the next file or freed
    // by releaseFrames.
    s->fileStreamBlockNum = Ftotle;
    return list;
}

FiletransmitRetStatus startFiletransmit(ApiFileTransferControlInfo *Fileobj) {
    if (Fileobj == nullptr || Fileobj->current == nullptr) return FiletransmitFileErr;
    const ZelProgramSettings &set = zelSettings();
    path_list *file = Fileobj->current;
    ApiProtocolHandleinfo *channel = Fileobj->obj;
    // A size beyond the block it came in cannot be real: reading it would run past the block.
    if (file->size < set.filePush->minFile || file->size > set.filePush->maxFile ||
        file->size > poolBlockSize(filePool(file->imgType)) || file->pool == nullptr) {
        // The size is checked before any frame is built, so a refused file costs no frame blocks.
        kx_printf(KX_LOG_WARNIG, "@API media: file_size out: %d\n", static_cast<int>(file->size));
        return FiletransmitFileErr;
    }
    auto *data = static_cast<uint8_t *>(file->pool);
    uint32_t total = 0;
    const uint32_t crc = processFile(data, file->size, &total, Fileobj->fileBlock);
    ApiFileStreamBlock *list =
        prepareAllFileStreamBlock(channel, data, crc, file->size, total, file->filePath, file->deviceID);
    if (list == nullptr) {
        kx_printf(KX_LOG_WARNIG, "API media: fileStreamBlockList == NULL\n");
        return FiletransmitFileErr;
    }

    // A restart keeps the frames already built and the sequence number; it drains the box, resets
    // the wait and offers frame zero again.
    for (;;) {  // one attempt; a restart begins here again
        bool answered = false;
        // Starts the host-reply wait from the configured timeOutTick milliseconds; fetchReplyC
        // counts it down, and each valid pull refills it.
        uint32_t leftMs = Fileobj->timeOutTick;
        uint32_t attempts = 0;
        drainReplies(Fileobj);
        kx_printf(KX_LOG_WARNIG, "startFiletransmit name %s. frameTotle %d. file_size %d.\n", file->filePath,
                  static_cast<int>(total), static_cast<int>(file->size));
        bool restart = false;
        while (!restart) {
            bool stop;
            {
                // The stop flag is checked once per loop turn, so a stop takes effect after the
                // current send or wait.
                StateLock g(Fileobj);
                stop = Fileobj->status == apiFileTransferStatusStop;
            }
            if (stop) {
                kx_printf(KX_LOG_WARNIG, "Image transmit closed, goto _relase\n");
                return FiletransmitAck;
            }
            Reply r{};
            if (!answered) {
                // The host may not be connected yet: frame zero is offered until it answers.
                sendStream(channel, list[0]);
                // One diagnostic line for every 10000 offers of frame zero; the last argument is
                // the number of such rounds so far.
                if (++attempts % 10000 == 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
                    ZEL_DIAG(set.filePush->zeroWaitLine, file->filePath, static_cast<int>(total),
                             static_cast<int>(set.filePush->zeroWaitUs), static_cast<int>(attempts / 10000));
#pragma GCC diagnostic pop
                }
                // Frame zero is sent again after each zeroWaitUs without a reply, however long the
                // host stays silent.
                if (!fetchReplyU(Fileobj, r, set.filePush->zeroWaitUs)) continue;
                answered = true;
            } else {
                const int got = fetchReplyC(Fileobj, r, &leftMs);
                // Time-out, or a failed read with no wait left, restarts the attempt; a failed
                // read with wait left is retried with what remains.
                if (got == 0 || (got < 0 && leftMs == 0)) {
                    ZEL_DIAG("@@@file send wait ack timeout\n");
                    restart = true;
                    continue;
                }
                if (got < 0) continue;
            }
            switch (r.cmd) {
            case API_FILE_RESTART:
                ZEL_DIAG("@@@link set 0x51. reset file transfer\n");
                restart = true;
                break;
            case API_FILE_DONE: {
                ZEL_DIAG("@@@link: image transmit done, %s\n", file->filePath);
                StateLock g(Fileobj);
                ++Fileobj->filesTaken;
                return FiletransmitAck;
            }
            case API_FILE_PULL:
                // Frame numbers run from 0 to total - 1; an out-of-range pull is logged and
                // ignored, and the wait is not refilled.
                if (r.frameId >= total) {
                    ZEL_DIAG("@@@link set 0x53: get frame error %d\n", static_cast<int>(r.frameId));
                    break;
                }
                leftMs = Fileobj->timeOutTick;
                // A frame that could not be sent in all tries restarts the attempt from frame
                // zero.
                if (!sendPulled(Fileobj, list[r.frameId])) restart = true;
                break;
            default:  // 0x54 and anything else: the host pulls next
                break;
            }
        }
    }
}

void *apiMediaFileTransmitThread(void *para) {
    auto *channel = static_cast<ApiProtocolHandleinfo *>(para);
    const char *name = "apiMediaFileTransmitThread";
    prctl(PR_SET_NAME, name);
    kx_printf(KX_LOG_WARNIG, "@new thread startup %s pid:%d\n", name, static_cast<int>(gettid()));
    if (channel == nullptr || channel->fileObj == nullptr) return nullptr;
    ApiFileTransferControlInfo *s = channel->fileObj;
    const bool chatter = zelSettings().filePush->loopChatter;
    // Runs until quit is set: a file is pushed when one is found, otherwise the thread sleeps on
    // the semaphore until the next post.
    while (!s->quit.load(std::memory_order_acquire)) {
        if (chatter) ZEL_DIAG("advance find file...\n");
        if (s->TryfindFile(s)) {
            if (chatter) ZEL_DIAG("3333333333333333\n");
            s->startTransfer(s);
        } else {
            if (chatter) ZEL_DIAG("advance fild file null\n");
            s->waitNewFile(s);
        }
    }
    return nullptr;
}

void stopApiMediaFileTransmit(ApiFileTransferControlInfo *Fileobj) {
    if (Fileobj == nullptr) return;
    // quit is set first, so that after either wake-up below the thread loop sees it and ends.
    Fileobj->quit.store(true, std::memory_order_release);
    closeApiFiletransfer(Fileobj);
    // sem_post wakes a thread waiting for a file; the empty reply wakes a push waiting for the
    // host. That push takes the reply as an unknown command, then sees the stop status and
    // returns.
    sem_post(&Fileobj->signal);
    postReply(Fileobj, 0, 0);  // wakes a push waiting for the host
}

uint16_t parseApiFileRecv(ApiProtocolHandleinfo *channel, uint8_t *buf, uint16_t len, uint32_t *cmd,
                          uint32_t *frameId) {
    (void)channel;
    // The checks run in order: length at least 8, head byte, frameLen equal to len, then the
    // command. A pull must be exactly 12 bytes, with the frame number at offset 8.
    if (buf == nullptr || cmd == nullptr || frameId == nullptr) return 0;
    if (len < kRecvLen) {
        ZEL_DIAG("@@@[API Media]: received data lenth < Pkt_api_file_recv\n");
        return 0;
    }
    if (buf[0] != API_FILE_HEAD) {
        ZEL_DIAG("@@@[API Media]: received data harder != 0xAB, received harder: 0x%02x\n", buf[0]);
        return 0;
    }
    const uint32_t frameLen = le16(buf + 2);
    if (len != frameLen) {
        ZEL_DIAG("@@@[API Media]: received data lenth error, recv_len: %d, frameLen: %d\n", len,
                 static_cast<int>(frameLen));
        return 0;
    }
    const uint32_t c = le32(buf + 4);
    switch (c) {
    case API_FILE_RESTART:
    case API_FILE_DONE:
    case API_FILE_ZERO_ACK:
        *cmd = c;
        return len;
    case API_FILE_PULL:
        if (len != kPullLen) return 0;
        *cmd = c;
        *frameId = le32(buf + 8);
        return len;
    default:
        return 0;
    }
}

uint32_t apiFileRecvTake(ApiProtocolHandleinfo *channel, uint8_t *buf, uint32_t len) {
    // Without a channel or buffer, every byte is reported as consumed, so the caller keeps
    // nothing.
    if (channel == nullptr || buf == nullptr) return len;
    uint32_t i = 0;
    int dropped = 0;
    while (i < len) {
        uint32_t n = 0;  // length of the reply, or of the bytes that are none
        bool whole = false;
        if (buf[i] == API_FILE_HEAD) {
            // Fewer than four bytes from a head byte: frameLen is not complete yet, so the bytes
            // from here on are left for the next read.
            if (len - i < 4) break;  // its length is still on the way
            const uint32_t frameLen = le16(buf + i + 2);
            // Only frameLen 8 or 12 is taken as a reply; a head byte followed by any other length
            // is handled as bytes that are no reply.
            if (frameLen == kRecvLen || frameLen == kPullLen) {
                if (len - i < frameLen) break;
                n = frameLen;
                whole = true;
            }
        }
        if (!whole) {
            // No reply starts here: everything up to the next head byte is reported as one bad reply.
            n = 1;
            while (i + n < len && buf[i + n] != API_FILE_HEAD) ++n;
        }
        uint32_t cmd = 0;
        uint32_t frameId = 0;
        // n is capped at 0xFFFF to fit the 16-bit length; a junk run longer than that is still
        // skipped whole by i += n.
        const uint16_t got = parseApiFileRecv(channel, buf + i, static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF)),
                                              &cmd, &frameId);
        if (got == 0)
            kx_printf(KX_LOG_WARNIG, "@@@[API Media]: parseApiFileRecv error, recv_len: %d\n", static_cast<int>(n));
        else if (postApiFileRecv(channel->fileObj, cmd, frameId) < 0)
            ++dropped;
        i += n;
    }
    if (dropped > 0)
        kx_printf(KX_LOG_WARNIG, "@@@[API Media]: %d replies dropped, no file push is waiting for them\n", dropped);
    // i stops at the first incomplete reply or at len; the bytes after it are the start of the
    // next read.
    return i;
}

int postApiFileRecv(ApiFileTransferControlInfo *Fileobj, uint32_t cmd, uint32_t frameId) {
    if (Fileobj == nullptr) return -1;
    {
        StateLock g(Fileobj);
        // The lock is held only for the check. The post itself runs without it and, on the
        // non-blocking pipe, fails rather than waits when the box is full.
        if (Fileobj->current == nullptr) return -1;
    }
    return postReply(Fileobj, cmd, frameId);
}
