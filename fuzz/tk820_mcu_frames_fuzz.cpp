// Fuzzes the multispectral camera's microcontroller links with whatever the coprocessor or the DLS
// might send: the bytes go through a link's channel into the link's own handler table. Input layout:
// byte 0 picks small chunks (bit 0) and sealing (bit 1: every candidate frame gets good checksums
// first, so the fuzzer reaches the handlers instead of the CRCs); byte 1 seeds the chunk sizes; the
// rest is the byte stream, whose frames carry their own device type. Every payload reaches the
// handlers in a heap block of exactly its length, so a read past it is caught; afterwards the cache's
// text fields hold what their widths allow and the getters answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Mcu/mcu_function.h"
#include "Mcu/mcu_manager.h"
#include "Mcu/mcu_protocol.h"
#include "Mcu/peripheral_cache.h"
#include "api_protocol/api_cmd_dispatch.h"
#include "api_protocol/api_crc.h"
#include "api_protocol/api_protocol.h"
#include "fuzz_check.h"
#include "thread_apis/memp.h"
#include "util/program_settings.h"

using zelfuzz::check;

namespace {

const MempPoolDef kFramePool[] = {{"0.fuzz", 1024, 8}};
constexpr MempDef kFramePoolTable = {kFramePool, 1, 1, 1};
ZelProgramSettings program;

int quietSendPort(uint8_t *, uint16_t len) { return len; }

// Hands the payload on in a block of exactly its length.
void exactDispatch(ApiProtocolHandleinfo *ch, uint8_t deviceType, uint8_t cmd, uint8_t *buf, uint16_t len) {
    check(len <= ch->cmdPayloadMax, "payload over the limit dispatched");
    std::vector<uint8_t> exact(buf, buf + len);
    apiCmdMsgHandle(ch, deviceType, cmd, len == 0 ? nullptr : exact.data(), len);
}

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

// Every input starts from a fresh cache, answer state and barometer window.
void clearState() {
    {
        TiffScope cache;
        peripheralCache.tiff_comcu = m_co_mcu_info{};
        peripheralCache.tiff_dls = m_dls_info{};
    }
    for (mcuProtocolSyncStatus *s : {&coSyncStatus, &dlsSyncStatus}) {
        for (int c = 0; c < MCU_CMD_NUM; ++c) resetMcuSyncStatus(s, static_cast<mcuProtocolCmd>(c));
        resetMcuMagCalibrationStatus(s);
    }
    memset(filter_buf, 0, sizeof filter_buf);
    calibLoop = 0;
    coMcuConnectStatus.store(0);
    dlsConnectStatus.store(0);
}

void checkCache() {
    TiffScope cache;
    const m_dls_info &d = peripheralCache.tiff_dls;
    // The serial holds 11 characters and a zero; the version is "V" and digits and dots, zero-padded.
    check(d.dlsSN[11] == 0, "serial terminated within its width");
    if (d.dlsVersion[0] != 0) {
        check(d.dlsVersion[0] == 'V', "version text");
        bool ended = false;
        for (size_t i = 1; i < sizeof d.dlsVersion; ++i) {
            const char c = d.dlsVersion[i];
            if (c == 0) ended = true;
            else check(!ended && ((c >= '0' && c <= '9') || c == '.'), "version text within its width");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zelfuzz::quietScratchRoot();
    program = tk820Settings;
    program.memp = &kFramePoolTable;
    zelUseSettings(&program);
    if (memp_init() != 0) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const uint8_t ctl = data[0];
    ApiProtocolRegistHandleinfo reg{};
    reg.ApiProtocolSendPort = quietSendPort;
    reg.cmdProtocolMax = 1024;
    reg.streamRecvMax = 1024;
    reg.deviceType = 4;
    ApiProtocolHandleinfo *ch = openApiChannel(&reg);
    check(ch != nullptr, "open");
    check(loadMcuProtocolFunction(ch) == 0, "table");
    ch->apiCmdParseCallBack = exactDispatch;
    coProtocolHandle = nullptr;  // requests made by the getters below send nothing and wait nowhere
    dlsProtocolHandle = nullptr;

    clearState();
    std::vector<uint8_t> stream(data + 2, data + size);
    if (ctl & 2) sealCandidates(stream);
    uint32_t rng = data[1] | static_cast<uint32_t>(ctl) << 8;
    const uint32_t maxChunk = (ctl & 1) ? 16 : ch->cmdRxBufMax;
    for (size_t at = 0; at < stream.size();) {
        rng = rng * 1103515245u + 12345u;
        size_t n = 1 + (rng >> 16) % maxChunk;
        if (n > stream.size() - at) n = stream.size() - at;
        std::vector<uint8_t> chunk(stream.begin() + static_cast<long>(at), stream.begin() + static_cast<long>(at + n));
        processProtocolStream(ch, chunk.data(), static_cast<uint16_t>(n));
        at += n;
    }
    checkCache();
    uint8_t row[8] = {}, ver[8], sn[12];
    const uint8_t mag = getIMUMagCalbStatus(row);
    check(mag <= 3, "magnetometer result");
    for (uint8_t v : row) check(v <= 1, "quadrant flag");
    check(getDlsVerSn(0, ver, sn) == 0 && sn[11] == 0, "serial copy");

    freeApisFunctionInfo(ch->apisPort);
    ch->apisPort = nullptr;
    closeApiChannel(ch);
    return 0;
}
