// Command frames: reader, receive rules, writer and channel set-up. The reader keeps at most one
// incomplete frame (or an unexamined tail) between calls and never reads past the bytes it holds.
#include "api_protocol/api_protocol.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_crc.h"
#include "api_protocol/api_file_push.h"
#include "logger/logger.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

// The header's multi-byte fields are read and written straight through the packed struct, so host
// order must be the wire's little-endian order.
static_assert(std::endian::native == std::endian::little, "frames are laid out in host order");

namespace {

// Starts with the library's own file push; the release store in setApiFilePushHooks pairs with the
// acquire loads in openApiChannel and closeApiChannel, so a hook record filled before registering
// is seen whole.
std::atomic<const ApiFilePushHooks *> filePushHooks{&apiFilePushHooks};

// Built byte by byte, so the CRC32 can be read at any offset the frame length puts it; bytes 44 33
// 22 11 give 0x11223344.
uint32_t readLe32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void writeLe32(uint8_t *p, uint32_t v) {
    // Byte k holds bits 8k to 8k+7: 0x11223344 is stored as 44 33 22 11.
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// Writes len, then the CRC16 of bytes 0-8 and the CRC32 of everything before it.
uint16_t sealFrame(uint8_t *frame, uint16_t bodyLen) {
    auto *hdr = reinterpret_cast<apiProtocolMsgHeader *>(frame);
    // Example: an 11-byte header with a 3-byte payload is a 14-byte body and an 18-byte frame.
    const uint16_t total = static_cast<uint16_t>(bodyLen + 4);
    hdr->len = total;
    // The order matters: len lies in bytes 1-2, so it must be set before the CRC16 of bytes 0-8,
    // and that CRC16 lies inside the CRC32's range, so it must be set before the CRC32.
    hdr->crc16 = data_stream_crc16_calc(frame, 9);
    writeLe32(frame + bodyLen, data_stream_crc32_calc(frame, bodyLen));
    return total;
}

// One slice of received bytes, at most cmdRxBufMax long.
int feedSlice(ApiProtocolHandleinfo *channel, const uint8_t *data, uint16_t len) {
    // When the slice does not fit behind the held bytes, they are dropped and the slice is written
    // from the start; slices are at most cmdRxBufMax, so it then fits. Example: max 200, 150 held,
    // 60 new gives 210, so the 60 land at offset 0.
    if (static_cast<uint32_t>(channel->cmdRxBufOffset) + len > channel->cmdRxBufMax)
        channel->cmdRxBufOffset = 0;
    uint8_t *buf = channel->cmdRxBuf;
    memcpy(buf + channel->cmdRxBufOffset, data, len);
    channel->cmdRxBufOffset = static_cast<uint16_t>(channel->cmdRxBufOffset + len);

    int found = 0;
    // i is the scan position and r the bytes from i to the end of what is held.
    uint32_t i = 0;
    uint32_t r = channel->cmdRxBufOffset;
    while (r > 0) {
        if (buf[i] != API_PROTOCOL_HEAD) {
            ++i;
            --r;
            continue;
        }
        // A head with fewer than 11 bytes behind it ends the scan; those bytes are kept for the
        // next call.
        if (r < API_PROTOCOL_HEAD_LEN) {
            kx_printText(KX_LOG_WARNIG, zelSettings().apiProtocol->shortHeadWarning);
            break;
        }
        int res = processProtocolKernelPkt(channel, reinterpret_cast<apiProtocolMsgHeader *>(buf + i),
                                           static_cast<uint16_t>(r));
        if (res == API_PKT_INCOMPLETE) break;
        // On a checksum error only the 0xAA byte is skipped, so a real frame that begins inside
        // the rejected bytes is still found.
        if (res < 0) {
            ++i;
            --r;
            continue;
        }
        // Counts every frame with good checksums, even one the dispatcher refused.
        ++found;
        i += static_cast<uint32_t>(res);
        r -= static_cast<uint32_t>(res);
    }
    // Compaction: with nothing left the buffer is emptied; with a tail after skipped bytes the
    // tail moves to the front; with i at 0 the buffer already starts at the tail.
    if (r == 0) {
        channel->cmdRxBufOffset = 0;
    } else if (i > 0) {
        memmove(buf, buf + i, r);
        channel->cmdRxBufOffset = static_cast<uint16_t>(r);
    }
    return found;
}

// A frame of a few bytes (a one-byte answer) is built on the stack: a camera whose frame pool has run
// dry still answers, and the failure it answers may be that very shortage.
constexpr uint16_t kStackFrameMax = 64;

// Header, payload and checksums of a frame into frame; without payload it is left open (len 11).
uint16_t writeFrame(ApiProtocolHandleinfo *channel, uint8_t *frame, uint8_t ack, uint8_t cmdID,
                    const uint8_t *data, uint16_t dataLen) {
    auto *hdr = reinterpret_cast<apiProtocolMsgHeader *>(frame);
    // Clears rev, len and crc16 too, so an open frame carries no stale checksum.
    memset(frame, 0, API_PROTOCOL_HEAD_LEN);
    hdr->head = API_PROTOCOL_HEAD;
    hdr->frameType = ack & 1;
    hdr->frameVer = 1;
    hdr->cmdID = cmdID;
    // Each built frame gets its own seq even when threads send at once; it wraps after 255 to 0.
    hdr->seq = channel->cmdMasterSeq.fetch_add(1, std::memory_order_relaxed);
    hdr->deviceType = channel->deviceType;
    hdr->rev = 0;
    // An open frame: fillQportPacketDataField appends to it from byte 11 and seals it later.
    if (dataLen == 0) {
        hdr->len = API_PROTOCOL_HEAD_LEN;
        return API_PROTOCOL_HEAD_LEN;
    }
    memcpy(frame + API_PROTOCOL_HEAD_LEN, data, dataLen);
    // Example: a one-byte payload gives a 12-byte body, which sealFrame turns into a 16-byte
    // frame.
    return sealFrame(frame, static_cast<uint16_t>(API_PROTOCOL_HEAD_LEN + dataLen));
}

void sendFrame(ApiProtocolHandleinfo *channel, uint8_t ack, uint8_t cmdID, void *buf, uint16_t len) {
    if (channel == nullptr || len == 0 || buf == nullptr) return;
    const uint32_t total = API_PROTOCOL_FRAME_OVERHEAD + static_cast<uint32_t>(len);
    // The stack is used only when the frame fits both the 64-byte array and the channel's frame
    // limit; a one-byte answer is 16 bytes, a 50-byte payload (65) goes to the pool.
    if (total <= kStackFrameMax && total <= channel->cmdTxBufMax) {
        uint8_t frame[kStackFrameMax];
        const uint16_t n = writeFrame(channel, frame, ack, cmdID, static_cast<const uint8_t *>(buf), len);
        if (channel->ApiProtocolSendPort != nullptr) channel->ApiProtocolSendPort(frame, n);
        return;
    }
    uint8_t *frame = nullptr;
    uint16_t n = generateApiTransmitPacket(channel, &frame, ack, cmdID, static_cast<uint8_t *>(buf), len);
    // 0 means generateApiTransmitPacket allocated nothing, so there is no block to return.
    if (n == 0) return;
    if (channel->ApiProtocolSendPort != nullptr) channel->ApiProtocolSendPort(frame, n);
    // The block goes back to the pool only after the send port has returned.
    memp_free(zelSettings().apiProtocol->framePool, frame);
}

}  // namespace

void setApiFilePushHooks(const ApiFilePushHooks *hooks) {
    filePushHooks.store(hooks, std::memory_order_release);
}

ApiProtocolHandleinfo *openApiChannel(ApiProtocolRegistHandleinfo *appProtocolRegister) {
    const ApiProtocolRegistHandleinfo *reg = appProtocolRegister;
    // cmdRxBufMax is twice this value and cmdRxBufOffset is 16 bits: 2 x 32767 = 65534 still fits.
    if (reg == nullptr || reg->cmdProtocolMax == 0 || reg->cmdProtocolMax > API_PROTOCOL_MAX_FRAME)
        return nullptr;

    // Value-initialised, so every pointer starts NULL and closeApiChannel can free a channel that
    // is only half set up.
    auto *channel = new (std::nothrow) ApiProtocolHandleinfo{};
    if (channel == nullptr) return nullptr;
    channel->cmdTxBufMax = reg->cmdProtocolMax;
    channel->cmdRxBufMax = 2 * reg->cmdProtocolMax;
    channel->streamRecvMax = reg->streamRecvMax;
    channel->deviceType = reg->deviceType;
    channel->cmdPayloadMax = zelSettings().apiProtocol->payloadMax;
    channel->cmdRxBuf = static_cast<uint8_t *>(malloc(channel->cmdRxBufMax));
    // At least one byte is asked for, so a NULL result always means memory ran out, even with a
    // payload limit of 0.
    channel->cmdPayloadBuf = static_cast<uint8_t *>(malloc(std::max<size_t>(1, channel->cmdPayloadMax)));
    if (channel->cmdRxBuf == nullptr || channel->cmdPayloadBuf == nullptr) {
        closeApiChannel(channel);
        return nullptr;
    }

    const ApiFilePushHooks *hooks = filePushHooks.load(std::memory_order_acquire);
    channel->cmdClientSeq = 255;
    channel->cmdMasterSeq.store(0);
    channel->ApiFrameParse = processProtocolStream;
    channel->apiCmdParseCallBack = apiCmdMsgHandle;
    channel->ApiProtocolSendPort = reg->ApiProtocolSendPort;
    channel->sendApiProtocolCameraFrame = sendApiProtocolCameraFrame;
    channel->sendMcuProtocolCameraFrame = sendMcuProtocolCameraFrame;
    // Without hooks the three file-push functions stay NULL.
    if (hooks != nullptr) {
        channel->parseApiFileRecv = hooks->parseApiFileRecv;
        channel->LoadApiFileFrameZero = hooks->LoadApiFileFrameZero;
        channel->LoadApiFileFrame = hooks->LoadApiFileFrame;
    }
    channel->openFlag = reg->openFlag;
    // Without file push the stream buffer, stream sequence numbers and ApiStreamSendPort stay zero
    // or NULL.
    if ((channel->openFlag & API_OPEN_FILE_PUSH) == 0) return channel;

    channel->streamRecv = static_cast<uint8_t *>(malloc(std::max<size_t>(1, channel->streamRecvMax)));
    // File push asked for with no hooks, or hooks with no attach, refuses the channel.
    if (channel->streamRecv == nullptr || hooks == nullptr || hooks->attach == nullptr) {
        closeApiChannel(channel);
        return nullptr;
    }
    channel->streamClientSeq = 255;
    channel->streamMasterSeq = 1;
    channel->ApiStreamSendPort = reg->ApiStreamSendPort;
    if (hooks->attach(channel, reg) != 0) {
        // attach leaves nothing allocated when it fails, so fileObj is cleared to keep
        // closeApiChannel from calling detach.
        channel->fileObj = nullptr;
        closeApiChannel(channel);
        return nullptr;
    }
    return channel;
}

void closeApiChannel(ApiProtocolHandleinfo *channel) {
    if (channel == nullptr) return;
    // detach runs only for a channel whose attach succeeded, that is one with a fileObj.
    if (channel->fileObj != nullptr) {
        const ApiFilePushHooks *hooks = filePushHooks.load(std::memory_order_acquire);
        if (hooks != nullptr && hooks->detach != nullptr) hooks->detach(channel);
    }
    free(channel->cmdRxBuf);
    free(channel->cmdPayloadBuf);
    free(channel->streamRecv);
    delete channel;
}

void resetApiChannelReader(ApiProtocolHandleinfo *channel) {
    if (channel == nullptr) return;
    channel->cmdRxBufOffset = 0;
    channel->cmdClientSeq = 255;
}

int processProtocolStream(ApiProtocolHandleinfo *channel, uint8_t *data, uint16_t len) {
    // The cmdRxBufMax test also keeps the loop below from spinning on zero-sized slices.
    if (channel == nullptr || data == nullptr || len == 0 || channel->cmdRxBufMax == 0) return 0;
    int found = 0;
    // Readers never pass more than the buffer holds; anything larger is taken in buffer-sized slices
    // rather than written past the buffer.
    while (len > 0) {
        // Example: with cmdRxBufMax 200, 450 bytes go in slices of 200, 200 and 50.
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(len, channel->cmdRxBufMax));
        found += feedSlice(channel, data, n);
        data += n;
        len = static_cast<uint16_t>(len - n);
    }
    return found;
}

int processProtocolKernelPkt(ApiProtocolHandleinfo *channel, apiProtocolMsgHeader *find, uint16_t rev) {
    if (channel == nullptr || find == nullptr || rev < API_PROTOCOL_HEAD_LEN) return API_PKT_INCOMPLETE;
    const auto *p = reinterpret_cast<const uint8_t *>(find);
    // The CRC16 covers bytes 0-8 and is stored in bytes 9-10.
    const uint16_t crc16 = data_stream_crc16_calc(p, 9);
    const uint16_t gotCrc16 = find->crc16;
    if (crc16 != gotCrc16) {
        kx_printf(KX_LOG_WARNIG, "@@@[API]: check crc16 error: %x %x\n", crc16, gotCrc16);
        return API_PKT_CRC16_ERR;
    }
    const uint16_t len = find->len;
    // A good header cannot describe a frame shorter than header and CRC32; its CRC32 would lie inside
    // the header, so it is refused like a bad checksum.
    if (len < API_PROTOCOL_FRAME_OVERHEAD) {
        kx_printf(KX_LOG_WARNIG, "@@@[API]: check frame len error: %d\n", len);
        return API_PKT_CRC32_ERR;
    }
    // The header is good but the frame is not all here yet; the reader keeps the bytes from this
    // head on.
    if (rev < len) return API_PKT_INCOMPLETE;
    // The CRC32 covers all but the last four bytes, which hold it little-endian.
    const uint32_t crc32 = data_stream_crc32_calc(p, len - 4u);
    const uint32_t gotCrc32 = readLe32(p + len - 4);
    if (crc32 != gotCrc32) {
        kx_printf(KX_LOG_WARNIG, "@@@[API]: check crc32 error: %x %x\n", crc32, gotCrc32);
        return API_PKT_CRC32_ERR;
    }
    // The dispatcher's result is not passed on: the frame length is returned so the reader steps
    // past the frame either way.
    dispatchProtocolPacket(channel, find);
    return len;
}

int dispatchProtocolPacket(ApiProtocolHandleinfo *channel, apiProtocolMsgHeader *pkt) {
    // A repeat is judged only against the seq of the last frame actually dispatched.
    if ((channel->openFlag & API_OPEN_DROP_REPEAT) != 0 && pkt->seq == channel->cmdClientSeq)
        return API_PKT_REPEATED;
    // 16-bit arithmetic: a len below 15 wraps to a huge payload and is refused as too long.
    const uint16_t payloadLen = static_cast<uint16_t>(pkt->len - API_PROTOCOL_FRAME_OVERHEAD);
    if (payloadLen > channel->cmdPayloadMax) return API_PKT_TOO_LONG;
    // The callback gets its own copy, since the receive buffer is moved about by the next
    // compaction.
    memcpy(channel->cmdPayloadBuf, reinterpret_cast<const uint8_t *>(pkt) + API_PROTOCOL_HEAD_LEN,
           payloadLen);
    // Recorded only here, so a refused frame never becomes the last seq.
    channel->cmdClientSeq = pkt->seq;
    if (channel->apiCmdParseCallBack != nullptr)
        channel->apiCmdParseCallBack(channel, pkt->deviceType, pkt->cmdID, channel->cmdPayloadBuf,
                                     payloadLen);
    return 0;
}

uint16_t generateApiTransmitPacket(ApiProtocolHandleinfo *channel, uint8_t **Pbuf, uint8_t ack, uint8_t cmdID,
                                   uint8_t *data, uint16_t dataLen) {
    if (channel == nullptr || Pbuf == nullptr || (data == nullptr && dataLen > 0)) return 0;
    const ZelProgramSettings &s = zelSettings();
    // Example: with cmdTxBufMax 100, a payload of 85 (frame 100) is taken and one of 86 (frame
    // 101) refused.
    if (dataLen > 0 && API_PROTOCOL_FRAME_OVERHEAD + static_cast<uint32_t>(dataLen) > channel->cmdTxBufMax) {
        kx_printf(KX_LOG_WARNIG, "frame payload too long: %u > %u\n", dataLen,
                  channel->cmdTxBufMax - API_PROTOCOL_FRAME_OVERHEAD);
        return 0;
    }
    uint8_t *frame = nullptr;
    // No block is taken when the channel's largest frame would not fit one; frame stays NULL and
    // the writer's error line is logged.
    if (channel->cmdTxBufMax <= s.apiProtocol->frameBlockSize)
        frame = static_cast<uint8_t *>(memp_malloc(s.apiProtocol->framePool));
    if (frame == nullptr) {
        kx_printText(KX_LOG_WARNIG, s.apiProtocol->writerAllocError);
        return 0;
    }
    *Pbuf = frame;
    return writeFrame(channel, frame, ack, cmdID, data, dataLen);
}

uint16_t getQportTransfetPacket(ApiProtocolHandleinfo *channel, uint8_t **Pbuf, uint8_t ack, uint8_t cmdID,
                                uint8_t *data, uint16_t dataLen) {
    // Same arguments, checks and pool block as generateApiTransmitPacket.
    return generateApiTransmitPacket(channel, Pbuf, ack, cmdID, data, dataLen);
}

uint16_t fillQportPacketDataField(apiProtocolMsgHeader *pkt, uint8_t *data, uint16_t dataLen, uint8_t end) {
    if (pkt == nullptr || (data == nullptr && dataLen > 0)) return 0;
    const uint16_t len = pkt->len;
    // An open frame holds at least its 11-byte header.
    if (len < API_PROTOCOL_HEAD_LEN) return 0;
    // The four CRC32 bytes are counted only when sealing; the limit is the pool's block size, not
    // the channel's cmdTxBufMax. Example: len 11, 20 bytes, end 1 gives 35.
    const uint32_t after = static_cast<uint32_t>(len) + dataLen + (end != 0 ? 4u : 0u);
    if (after > zelSettings().apiProtocol->frameBlockSize) return 0;
    auto *frame = reinterpret_cast<uint8_t *>(pkt);
    if (dataLen > 0) memcpy(frame + len, data, dataLen);
    const uint16_t body = static_cast<uint16_t>(len + dataLen);
    // len grows even without sealing, so the next call appends behind these bytes.
    pkt->len = body;
    if (end == 0) return 0;
    return sealFrame(frame, body);
}

void sendApiProtocolCameraFrame(ApiProtocolHandleinfo *channel, uint8_t cmdID, void *buf, uint16_t len) {
    // ack 1 becomes frameType 1.
    sendFrame(channel, 1, cmdID, buf, len);
}

void sendMcuProtocolCameraFrame(ApiProtocolHandleinfo *channel, uint8_t cmdID, void *buf, uint16_t len) {
    // ack 0 becomes frameType 0, the request type.
    sendFrame(channel, 0, cmdID, buf, len);
}
