// A channel with file push for tests: one program's settings with only the pools the push uses (block
// sizes as they are, counts chosen by the test) and short box timers, a stream port that keeps every
// frame sent (and can be told to fail), files made in pool blocks, and the host's replies.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "api_protocol/api_crc.h"
#include "api_protocol/api_file_push.h"
#include "api_protocol/api_protocol.h"
#include "test_support.h"
#include "thread_apis/memp.h"

namespace pushtest {

using Bytes = std::vector<uint8_t>;

inline uint32_t le32(const Bytes &b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline uint16_t le16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

inline Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Occurrences of needle in text.
inline int countOf(const std::string &text, const std::string &needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The host's replies as they travel on the media connection.
inline Bytes reply(uint32_t cmd, uint8_t seq = 0) {
    return {0xAB, seq, 8, 0, static_cast<uint8_t>(cmd), static_cast<uint8_t>(cmd >> 8), static_cast<uint8_t>(cmd >> 16),
            static_cast<uint8_t>(cmd >> 24)};
}

inline Bytes pull(uint32_t frame, uint8_t seq = 0) {
    Bytes b = reply(0x53, seq);
    b[2] = 12;
    for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(frame >> (8 * k)));
    return b;
}

// A program's settings holding only the frame pool (frameBlocks), the two pools pushed files come
// in (fileBlocks each) and the command-frame pool; frame zero waits zeroWaitUs for the host, and the
// box counts as empty after 1 ms of quiet. Installed for the scope.
class PushSettings : public zeltest::SettingsCopy {
public:
    PushSettings(const ZelProgramSettings &base, uint32_t frameBlocks, uint32_t fileBlocks, uint32_t zeroWaitUs)
        : SettingsCopy(base) {
        std::span<MempPoolDef> pools = editPools();
        for (MempPoolDef &p : pools) p.count = 0;
        pools[base.filePush->framePool].count = frameBlocks;
        pools[base.filePush->rgbPool].count = fileBlocks;
        pools[base.filePush->imagePool].count = fileBlocks;
        pools[base.apiProtocol->framePool].count = 16;
        FilePushDef &push = edit(&ZelProgramSettings::filePush);
        push.zeroWaitUs = zeroWaitUs;
        push.drainWaitUs = 1000;
    }
};

inline bool allPoolsFull(const ZelProgramSettings &s) {
    for (int t = 0; t < s.memp->poolCount; ++t)
        if (memp_getFreeNum(t) != static_cast<int>(s.memp->pools[t].count)) return false;
    return true;
}

// What the stream port was asked to send. Ports are plain functions, so this is global.
struct StreamWire {
    std::mutex lock;
    std::condition_variable arrived;
    std::deque<Bytes> frames;
    int failDataSends = 0;  // data frames (not frame zero) refused before sends succeed again
    int failedSends = 0;
};
inline StreamWire &stream() {
    static StreamWire w;
    return w;
}

inline int recordingStreamPort(uint8_t *data, uint32_t len) {
    StreamWire &w = stream();
    std::lock_guard<std::mutex> g(w.lock);
    if (len != sizeof(Pkt_api_fileZero_info) && w.failDataSends > 0) {
        --w.failDataSends;
        ++w.failedSends;
        return -1;
    }
    w.frames.emplace_back(data, data + len);
    w.arrived.notify_all();
    return static_cast<int>(len);
}

// The next frame sent, or an empty one when none comes within the deadline.
inline Bytes nextFrame(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    StreamWire &w = stream();
    std::unique_lock<std::mutex> g(w.lock);
    if (!w.arrived.wait_for(g, deadline, [&] { return !w.frames.empty(); })) return {};
    Bytes f = std::move(w.frames.front());
    w.frames.pop_front();
    return f;
}

inline size_t framesWaiting() {
    std::lock_guard<std::mutex> g(stream().lock);
    return stream().frames.size();
}

inline bool isFrameZero(const Bytes &f) { return f.size() == 186 && f[0] == 0xAB && le32(f, 18) == 186; }

struct TestFile {
    void *block = nullptr;
    Bytes bytes;
};

// A file of size pseudo-random bytes in a block of the pool its image type returns to.
inline TestFile makeFile(uint32_t size, uint32_t imgType, uint32_t seed) {
    const ZelProgramSettings &s = zelSettings();
    TestFile f;
    f.block = memp_malloc(imgType == rgbType ? s.filePush->rgbPool : s.filePush->imagePool);
    EXPECT_NE(f.block, nullptr);
    if (f.block == nullptr) return f;
    f.bytes.resize(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        f.bytes[i] = static_cast<uint8_t>(x >> 16);
    }
    memcpy(f.block, f.bytes.data(), size);
    return f;
}

struct PushOptions {
    uint32_t frameBlocks = 8;
    uint32_t fileBlocks = 1;
    uint32_t zeroWaitUs = 10000000;  // the host answers at once unless a test wants repeats
    uint32_t timeOutTick = 10000;
    bool startThread = true;
};

// A channel with file push on the recording stream port, its pushing thread, and the checks that
// every pool block is back when it closes.
class PushLink {
public:
    PushLink(const ZelProgramSettings &base, PushOptions o = {})
        : settings_(base, o.frameBlocks, o.fileBlocks, o.zeroWaitUs) {
        {
            zeltest::CaptureStdout quiet;
            EXPECT_EQ(memp_init(), 0);
        }
        {
            std::lock_guard<std::mutex> g(stream().lock);
            stream().frames.clear();
            stream().failDataSends = 0;
            stream().failedSends = 0;
        }
        reg.ApiStreamSendPort = recordingStreamPort;
        reg.cmdProtocolMax = 300;
        reg.streamRecvMax = 1024;
        reg.deviceType = 8;
        reg.openFlag = API_OPEN_FILE_PUSH | API_OPEN_DROP_REPEAT;
        reg.timeOutTick = o.timeOutTick;
        reg.fileBlockTick = 500;
        reg.fileTransferFlag = 1;
        reg.fileTransferBlock = 307200;
        ch = openApiChannel(&reg);
        EXPECT_NE(ch, nullptr);
        if (ch != nullptr && o.startThread)
            started_ = pthread_create(&thread_, nullptr, apiMediaFileTransmitThread, ch) == 0;
    }
    ~PushLink() {
        if (started_) {
            stopApiMediaFileTransmit(ch->fileObj);
            pthread_join(thread_, nullptr);
        }
        closeApiChannel(ch);
        EXPECT_TRUE(allPoolsFull(settings())) << "a pool block was not returned";
        memp_release();
    }
    PushLink(const PushLink &) = delete;
    PushLink &operator=(const PushLink &) = delete;

    const ZelProgramSettings &settings() const { return settings_.settings(); }

    // The host's bytes as the media connection would deliver them.
    void say(const Bytes &b) {
        Bytes copy = b;
        EXPECT_EQ(apiFileRecvTake(ch, copy.data(), static_cast<uint32_t>(copy.size())), copy.size());
    }

    int post(const TestFile &f, uint32_t size, const char *name, uint32_t imgType = rgbType,
             const char *sn = "SN0123456789") {
        return postFileToApiMedia(ch->fileObj, const_cast<char *>(sn), const_cast<char *>(name), f.block, size,
                                  imgType);
    }

    int freeFrameBlocks() const { return memp_getFreeNum(settings().filePush->framePool); }

    // Without the pushing thread: makes a file (of no block) current, as when a push waits for the host.
    void pushWaits() {
        ASSERT_EQ(postFileToApiMedia(ch->fileObj, nullptr, const_cast<char *>("waiting.jpg"), nullptr, 0, rgbType), 0);
        ASSERT_EQ(getMsdkThreadMediaFile(ch->fileObj), 1);
    }

    ApiProtocolRegistHandleinfo reg{};
    ApiProtocolHandleinfo *ch = nullptr;

private:
    zeltest::ScopedRoot root_;
    PushSettings settings_;
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace pushtest
