// A framed-protocol channel for tests: one program's settings with small pools, a temporary root
// for the log files, a send port that keeps every frame written, and a recorder in place of the
// dispatcher. Frames for the reader are made here from the checksum functions alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "api_protocol/api_crc.h"
#include "api_protocol/api_protocol.h"
#include "test_support.h"
#include "thread_apis/memp.h"

namespace apitest {

using Bytes = std::vector<uint8_t>;

// The frame of the wire format with the given fields; len and both checksums are computed.
inline Bytes makeFrame(uint8_t cmd, const Bytes &payload, uint8_t seq = 0, uint8_t deviceType = 8,
                       uint8_t typeByte = 0x03) {
    const uint16_t len = static_cast<uint16_t>(15 + payload.size());
    Bytes f{
        0xAA, static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), seq, typeByte, deviceType, cmd, 0,
        0};
    const uint16_t c16 = data_stream_crc16_calc(f.data(), 9);
    f.push_back(static_cast<uint8_t>(c16));
    f.push_back(static_cast<uint8_t>(c16 >> 8));
    f.insert(f.end(), payload.begin(), payload.end());
    const uint32_t c32 = data_stream_crc32_calc(f.data(), f.size());
    for (int k = 0; k < 4; ++k) f.push_back(static_cast<uint8_t>(c32 >> (8 * k)));
    return f;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string hex(const Bytes &b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += digits[v >> 4];
        s += digits[v & 15];
    }
    return s;
}

inline Bytes unhex(const std::string &s) {
    Bytes out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

struct Dispatched {
    uint8_t deviceType;
    uint8_t cmd;
    Bytes payload;
};

// What the send port and the recorder saw; ports are plain functions, so this is global.
struct Wire {
    std::mutex lock;
    std::vector<Bytes> sent;
    std::vector<Dispatched> calls;
};
inline Wire &wire() {
    static Wire w;
    return w;
}

inline int recordingSendPort(uint8_t *frame, uint16_t len) {
    std::lock_guard<std::mutex> g(wire().lock);
    wire().sent.emplace_back(frame, frame + len);
    return len;
}

inline void recordingDispatch(ApiProtocolHandleinfo *, uint8_t deviceType, uint8_t cmd, uint8_t *dataBuf,
                              uint16_t dataLen) {
    wire().calls.push_back({deviceType, cmd, Bytes(dataBuf, dataBuf + dataLen)});
}

struct LinkOptions {
    uint8_t openFlag = 0;
    uint32_t cmdProtocolMax = 1024;
    uint8_t deviceType = 8;
    uint32_t poolBlocks = 4;
    bool recordDispatch = true;  // replace apiCmdMsgHandle by the recorder
};

// A program's settings with only the frame pool filled (poolBlocks blocks), installed for the scope.
class FramePoolSettings : public zeltest::SettingsCopy {
public:
    FramePoolSettings(const ZelProgramSettings &base, uint32_t poolBlocks) : SettingsCopy(base) {
        std::span<MempPoolDef> pools = editPools();
        for (size_t t = 0; t < pools.size(); ++t)
            pools[t].count = static_cast<int>(t) == base.apiProtocol->framePool ? poolBlocks : 0;
    }
};

class Link {
public:
    explicit Link(const ZelProgramSettings &s, LinkOptions o = {}) : settings_(s, o.poolBlocks) {
        {
            zeltest::CaptureStdout quiet;
            EXPECT_EQ(memp_init(), 0);
        }
        wire().sent.clear();
        wire().calls.clear();
        reg = ApiProtocolRegistHandleinfo{};
        reg.ApiProtocolSendPort = recordingSendPort;
        reg.cmdProtocolMax = o.cmdProtocolMax;
        reg.streamRecvMax = 1024;
        reg.deviceType = o.deviceType;
        reg.openFlag = o.openFlag;
        ch = openApiChannel(&reg);
        EXPECT_NE(ch, nullptr);
        if (ch != nullptr && o.recordDispatch) ch->apiCmdParseCallBack = recordingDispatch;
    }
    ~Link() {
        closeApiChannel(ch);
        memp_release();
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    int feed(Bytes chunk) {
        return processProtocolStream(ch, chunk.data(), static_cast<uint16_t>(chunk.size()));
    }
    const ZelProgramSettings &settings() const { return settings_.settings(); }

    ApiProtocolRegistHandleinfo reg{};
    ApiProtocolHandleinfo *ch = nullptr;

private:
    zeltest::ScopedRoot root_;
    FramePoolSettings settings_;
};

// Occurrences of needle in text.
inline int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace apitest
