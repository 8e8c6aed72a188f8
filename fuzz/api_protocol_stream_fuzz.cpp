// Fuzzes the command-frame reader with whatever a link might deliver. Input layout: byte 0 picks
// the program (bit 0: VEX2207), duplicate suppression (bit 1), a 300-byte instead of a 1024-byte
// link (bit 2), small chunks (bit 3) and sealing (bit 4: the checksums of every candidate are made
// right first, so that the fuzzer reaches the length and dispatch rules instead of spending its time
// on CRCs); byte 1 seeds the chunk sizes; the rest is the byte stream.
// Every slot of the handler table checks its payload and answers through the channel, and the send
// port checks each answer frame.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_crc.h"
#include "api_protocol/api_protocol.h"
#include "fuzz_check.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

using zelfuzz::check;

namespace {

// One frame pool, as large as the larger program's block, and nothing else on the heap.
const MempPoolDef kFramePool[] = {{"0.fuzz", 2048, 8}};
constexpr MempDef kFramePoolTable = {kFramePool, 1, 1, 1};
ZelProgramSettings programs[2];

int checkingSendPort(uint8_t *frame, uint16_t len) {
    check(len >= API_PROTOCOL_FRAME_OVERHEAD && frame[0] == API_PROTOCOL_HEAD, "answer frame shape");
    const auto *hdr = reinterpret_cast<const apiProtocolMsgHeader *>(frame);
    check(hdr->len == len && hdr->crc16 == data_stream_crc16_calc(frame, 9), "answer header");
    uint32_t crc = 0;
    memcpy(&crc, frame + len - 4, 4);
    check(crc == data_stream_crc32_calc(frame, len - 4u), "answer crc32");
    return len;
}

void answer(ApiProtocolHandleinfo *ch, uint8_t *buf, uint16_t len) {
    check(len <= ch->cmdPayloadMax, "payload over the limit dispatched");
    volatile uint8_t sum = 0;
    for (uint16_t i = 0; i < len; ++i) sum = static_cast<uint8_t>(sum + buf[i]);
    if (len > 0) ch->sendApiProtocolCameraFrame(ch, 0x55, buf, len < 100 ? len : 100);
}

void answerMcu(ApiProtocolHandleinfo *ch, uint8_t, uint8_t *buf, uint16_t len) {
    check(len <= ch->cmdPayloadMax, "payload over the limit dispatched");
    if (len > 0) ch->sendMcuProtocolCameraFrame(ch, 0xD0, buf, 1);
}

void fillTable(apisFunctionInfo *t) {
    for (auto zone : {&apisFunctionInfo::protocolCameraInfo, &apisFunctionInfo::protocolCameraPara,
                      &apisFunctionInfo::protocolCapturePara, &apisFunctionInfo::protocolExternalData,
                      &apisFunctionInfo::protocolTransmitControl, &apisFunctionInfo::protocolProduction,
                      &apisFunctionInfo::protocolNetPara, &apisFunctionInfo::protocolExtendFunction})
        for (apiCmdHandler &h : t->*zone) h = answer;
    for (auto zone : {&apisFunctionInfo::protocolMcuUpgrade, &apisFunctionInfo::protocolGetMcuInfo,
                      &apisFunctionInfo::protocolSetMcuConfig, &apisFunctionInfo::protocolMcuExtensions})
        for (apiMcuCmdHandler &h : t->*zone) h = answerMcu;
}

// Gives every 0xAA with a whole header behind it a good CRC16 and, when its len fits the stream, a
// good CRC32.
void sealCandidates(std::vector<uint8_t> &s) {
    for (size_t i = 0; i + API_PROTOCOL_HEAD_LEN <= s.size(); ++i) {
        if (s[i] != API_PROTOCOL_HEAD) continue;
        const uint16_t c16 = data_stream_crc16_calc(&s[i], 9);
        s[i + 9] = static_cast<uint8_t>(c16);
        s[i + 10] = static_cast<uint8_t>(c16 >> 8);
        const size_t len = s[i + 1] | s[i + 2] << 8;
        if (len < API_PROTOCOL_FRAME_OVERHEAD || i + len > s.size()) continue;
        const uint32_t c32 = data_stream_crc32_calc(&s[i], len - 4);
        for (int k = 0; k < 4; ++k) s[i + len - 4 + k] = static_cast<uint8_t>(c32 >> (8 * k));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    const ZelProgramSettings *base[2] = {&tk820Settings, &vex2207Settings};
    for (int p = 0; p < 2; ++p) {
        programs[p] = *base[p];
        programs[p].memp = &kFramePoolTable;
    }
    zelUseSettings(&programs[0]);
    if (memp_init() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t ctl = data[0];
    zelUseSettings(&programs[ctl & 1]);
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = checkingSendPort;
    reg.cmdProtocolMax = (ctl & 4) ? 300 : 1024;
    reg.deviceType = (ctl & 1) ? 14 : 4;
    reg.openFlag = (ctl & 2) ? API_OPEN_DROP_REPEAT : 0;
    ApiProtocolHandleinfo *ch = openApiChannel(&reg);
    check(ch != nullptr, "open");
    apisFunctionInfo *table = allocApisFunctionInfo();
    check(table != nullptr, "table");
    fillTable(table);
    ch->apisPort = table;

    std::vector<uint8_t> stream(data + 2, data + size);
    if (ctl & 16) sealCandidates(stream);
    uint32_t rng = data[1] | static_cast<uint32_t>(ctl) << 8;
    const uint32_t maxChunk = (ctl & 8) ? 16 : ch->cmdRxBufMax;
    size_t at = 0;
    while (at < stream.size()) {
        rng = rng * 1103515245u + 12345u;
        size_t n = 1 + (rng >> 16) % maxChunk;
        if (n > stream.size() - at) n = stream.size() - at;
        // A chunk of exactly n bytes on the heap, so a read past it is caught.
        std::vector<uint8_t> chunk(stream.begin() + static_cast<long>(at),
                                   stream.begin() + static_cast<long>(at + n));
        const int found = processProtocolStream(ch, chunk.data(), static_cast<uint16_t>(n));
        check(found >= 0 && static_cast<size_t>(found) * API_PROTOCOL_FRAME_OVERHEAD <= ch->cmdRxBufMax,
              "frame count");
        check(ch->cmdRxBufOffset <= ch->cmdRxBufMax, "held bytes within the buffer");
        at += n;
    }
    check(memp_getFreeNum(0) == 8, "frame blocks returned");
    closeApiChannel(ch);
    freeApisFunctionInfo(table);
    return 0;
}
