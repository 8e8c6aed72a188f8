// Command frames of the framed protocol (head 0xAA, CRC16 over the header, CRC32 over the frame):
// the channel record that binds one link to its send ports, buffers, sequence numbers and handler
// table, the stream reader that cuts frames out of received bytes, and the frame writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct apisFunctionInfo;
struct ApiFileTransferControl;
using ApiFileTransferControlInfo = ApiFileTransferControl;
struct ApiProtocolHandle;
using ApiProtocolHandleinfo = ApiProtocolHandle;

// The program's frames: they are built in one block of pool type framePool, whose block size
// frameBlockSize is also the largest cmdTxBufMax the writer accepts. Received payloads longer than
// payloadMax are dropped. writerAllocError is the writer's line when it cannot build a frame;
// shortHeadWarning, when not NULL, is logged when a frame head is cut off at the end of the received
// bytes.
struct ApiProtocolDef {
    int framePool;
    uint32_t frameBlockSize;
    uint16_t payloadMax;
    const char *writerAllocError;
    const char *shortHeadWarning;
};

// Header of a command frame; all multi-byte fields little-endian on the wire.
struct __attribute__((packed)) apiProtocolMsgHeader {
    uint8_t head;  // 0xAA
    uint16_t len;  // whole frame: header, payload and CRC32
    uint8_t seq;
    uint8_t frameType : 1;  // 1 camera answers and reports, 0 requests to a microcontroller
    uint8_t frameVer : 7;   // always 1
    uint8_t deviceType;
    uint8_t cmdID;
    uint16_t rev;
    uint16_t crc16;  // of bytes 0-8
};
static_assert(sizeof(apiProtocolMsgHeader) == 11 && offsetof(apiProtocolMsgHeader, crc16) == 9);
static_assert(offsetof(apiProtocolMsgHeader, deviceType) == 5 && offsetof(apiProtocolMsgHeader, cmdID) == 6);

constexpr uint8_t API_PROTOCOL_HEAD = 0xAA;
constexpr uint16_t API_PROTOCOL_HEAD_LEN = 11;        // header
constexpr uint16_t API_PROTOCOL_FRAME_OVERHEAD = 15;  // header and CRC32
// Largest cmdProtocolMax a channel takes: the receive buffer (twice that) is indexed in 16 bits.
constexpr uint32_t API_PROTOCOL_MAX_FRAME = 32767;

// openFlag bits of a channel.
constexpr uint8_t API_OPEN_FILE_PUSH = 0x01;    // file push on the media connection
constexpr uint8_t API_OPEN_DROP_REPEAT = 0x04;  // drop a frame that repeats the last dispatched seq

// Results of processProtocolKernelPkt and dispatchProtocolPacket.
constexpr int API_PKT_CRC16_ERR = -1;
constexpr int API_PKT_INCOMPLETE = -2;
constexpr int API_PKT_CRC32_ERR = -3;
constexpr int API_PKT_REPEATED = -13;
constexpr int API_PKT_TOO_LONG = -14;

using ApiFrameParseFunc = int (*)(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);
using ApiCmdParseFunc = void (*)(ApiProtocolHandleinfo *channel, uint8_t deviceType, uint8_t cmd,
                                 uint8_t *dataBuf, uint16_t dataLen);
using ApiProtocolSendFunc = int (*)(uint8_t *frame, uint16_t len);
using ApiStreamSendFunc = int (*)(uint8_t *data, uint32_t len);
using ApiCameraFrameSendFunc = void (*)(ApiProtocolHandleinfo *channel, uint8_t cmdID, void *buf,
                                        uint16_t len);
using ApiFileRecvParseFunc = uint16_t (*)(ApiProtocolHandleinfo *channel, uint8_t *buf, uint16_t len,
                                          uint32_t *cmd, uint32_t *frameId);
using ApiFileFrameZeroFunc = uint32_t (*)(ApiProtocolHandleinfo *channel, uint8_t *pool, uint32_t crc32,
                                          uint32_t fileLen, uint32_t frameTotle, char *fileName,
                                          char *deviceID);
using ApiFileFrameFunc = uint32_t (*)(ApiProtocolHandleinfo *channel, uint8_t *pool, uint32_t frameId,
                                      uint8_t *data, uint32_t dataLen);

// Filled by a channel's owner and read once by openApiChannel.
struct ApiProtocolRegistHandleinfo {
    ApiCmdParseFunc apiCmdParseCallBack;  // ignored: every channel dispatches through apiCmdMsgHandle
    ApiProtocolSendFunc ApiProtocolSendPort;
    ApiStreamSendFunc ApiStreamSendPort;  // kept only with file push
    uint32_t cmdProtocolMax;              // largest command frame of the link
    uint32_t streamRecvMax;               // media-connection receive buffer, with file push
    uint8_t deviceType;                   // byte 5 of every frame the channel builds
    uint32_t timeOutTick;                 // file-push settings, handed to the file-push state
    uint32_t fileBlockTick;
    uint8_t fileTransferFlag;
    uint32_t fileTransferBlock;
    uint8_t openFlag;  // API_OPEN_FILE_PUSH, API_OPEN_DROP_REPEAT
};

// One framed-protocol link. Created by openApiChannel and kept for the life of the process.
// The receive buffer, cmdRxBufOffset and cmdClientSeq belong to the one thread that feeds
// ApiFrameParse; frames may be built from any thread.
struct ApiProtocolHandle {
    ApiFrameParseFunc ApiFrameParse;      // processProtocolStream
    ApiCmdParseFunc apiCmdParseCallBack;  // apiCmdMsgHandle
    ApiProtocolSendFunc ApiProtocolSendPort;
    ApiStreamSendFunc ApiStreamSendPort;
    ApiFileRecvParseFunc parseApiFileRecv;
    uint32_t cmdRxBufMax;  // 2 x cmdProtocolMax
    uint32_t cmdTxBufMax;  // cmdProtocolMax
    uint8_t *cmdRxBuf;
    uint16_t cmdRxBufOffset;            // bytes held
    uint8_t cmdClientSeq;               // seq of the last dispatched frame, 255 at start
    std::atomic<uint8_t> cmdMasterSeq;  // seq of the next frame built; shared by every sending thread
    uint8_t streamClientSeq;
    uint8_t streamMasterSeq;
    uint32_t streamRecvMax;
    uint8_t *streamRecv;
    uint8_t openFlag;
    uint8_t deviceType;
    ApiFileTransferControlInfo *fileObj;  // with file push only
    ApiCameraFrameSendFunc sendApiProtocolCameraFrame;
    ApiCameraFrameSendFunc sendMcuProtocolCameraFrame;
    ApiFileFrameZeroFunc LoadApiFileFrameZero;
    ApiFileFrameFunc LoadApiFileFrame;
    apisFunctionInfo *apisPort;  // set by the owner after openApiChannel
    // The dispatcher's copy of a received payload: one per channel, so reader threads of different
    // channels never share it. cmdPayloadMax is the program's payload limit when the channel opened.
    uint8_t *cmdPayloadBuf;
    uint16_t cmdPayloadMax;
};
static_assert(std::atomic<uint8_t>::is_always_lock_free);

// The file push (0xAB frames on a channel's media connection) plugs in here. Its module registers
// the hooks once at start-up; openApiChannel installs the three functions in every channel and, for a
// channel with API_OPEN_FILE_PUSH, calls attach after the stream buffer, the stream sequence numbers
// and ApiStreamSendPort are set.
struct ApiFilePushHooks {
    // Creates channel->fileObj (state, lock, file-send box) from the registration's file-push
    // settings. 0, or -1 with nothing left allocated.
    int (*attach)(ApiProtocolHandleinfo *channel, const ApiProtocolRegistHandleinfo *reg);
    // Frees what attach created (closeApiChannel).
    void (*detach)(ApiProtocolHandleinfo *channel);
    ApiFileRecvParseFunc parseApiFileRecv;
    ApiFileFrameZeroFunc LoadApiFileFrameZero;
    ApiFileFrameFunc LoadApiFileFrame;
};

// Registers the file-push hooks (a record that lives for the run); NULL removes them. The library's
// own file push (apiFilePushHooks) is registered from the start. Without hooks a channel that asks for
// file push cannot be opened.
void setApiFilePushHooks(const ApiFilePushHooks *hooks);

// Creates a channel from the registration. NULL when memory runs out, when file push is asked for
// and cannot be set up, for a NULL registration, or for a cmdProtocolMax of 0 or above
// API_PROTOCOL_MAX_FRAME.
ApiProtocolHandleinfo *openApiChannel(ApiProtocolRegistHandleinfo *appProtocolRegister);

// Frees a channel and everything it holds. The programs never close a channel; tests do. NULL is
// ignored.
void closeApiChannel(ApiProtocolHandleinfo *channel);

// Starts the channel's reader afresh for a new connection of its link: the bytes held (a frame the
// last peer left half-sent) are dropped and the next frame is no repeat, whatever its seq. Called by
// the thread that feeds ApiFrameParse. NULL is ignored.
void resetApiChannelReader(ApiProtocolHandleinfo *channel);

// Feeds received bytes to the channel's reader and dispatches every good frame found, in order.
// Returns the number of frames with good checksums found in this call (dispatched or not); 0 for
// an empty chunk or NULL arguments. A chunk larger than cmdRxBufMax is taken in slices of that size.
int processProtocolStream(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len);

// Checks one candidate frame at a 0xAA byte with rev bytes available and dispatches it when good.
// The frame length, or API_PKT_CRC16_ERR, API_PKT_INCOMPLETE (also for fewer than 11 bytes) or
// API_PKT_CRC32_ERR (also for a len below 15).
int processProtocolKernelPkt(ApiProtocolHandleinfo *channel, apiProtocolMsgHeader *find, uint16_t rev);

// Applies the receive rules to a complete frame with good checksums and calls apiCmdParseCallBack
// with a copy of the payload. 0 dispatched, API_PKT_REPEATED, or API_PKT_TOO_LONG.
int dispatchProtocolPacket(ApiProtocolHandleinfo *channel, apiProtocolMsgHeader *pkt);

// Builds one frame in a block of the frame pool, stores the block in *Pbuf and returns the frame
// length (the caller returns the block to the pool). Without payload the frame is left open (len 11,
// no checksums) for fillQportPacketDataField. 0 with nothing allocated when the pool has no block,
// when cmdTxBufMax exceeds the block size, or when 15 + dataLen exceeds cmdTxBufMax.
uint16_t generateApiTransmitPacket(ApiProtocolHandleinfo *channel, uint8_t **Pbuf, uint8_t ack, uint8_t cmdID,
                                   uint8_t *data, uint16_t dataLen);

// The writer of TK820 under its own name; the same function.
uint16_t getQportTransfetPacket(ApiProtocolHandleinfo *channel, uint8_t **Pbuf, uint8_t ack, uint8_t cmdID,
                                uint8_t *data, uint16_t dataLen);

// Appends data to an open frame; with end not 0 also seals it (checksums) and returns its length,
// else 0. Nothing is written, and 0 returned, when the frame is not open or would outgrow the frame
// block.
uint16_t fillQportPacketDataField(apiProtocolMsgHeader *pkt, uint8_t *data, uint16_t dataLen, uint8_t end);

// Build a frame (frameType 1, or 0 for requests to a microcontroller), write it with the channel's
// ApiProtocolSendPort and return the block. A frame of at most 64 bytes is built on the stack, so
// that short answers go out while the frame pool is empty. Nothing is sent when the frame cannot be
// built or the payload is empty.
void sendApiProtocolCameraFrame(ApiProtocolHandleinfo *channel, uint8_t cmdID, void *buf, uint16_t len);
void sendMcuProtocolCameraFrame(ApiProtocolHandleinfo *channel, uint8_t cmdID, void *buf, uint16_t len);
