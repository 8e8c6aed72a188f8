// Live-view sink: the pieces of H.264 the camera sends, kept in order as raw Annex B
// ("liveview.h264", one row per piece in "liveview.csv"), with checks of the frame delimiting the
// stream type asks for and an optional throughput model.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "sim_internal.h"

namespace psdksim {

namespace {

// Pieces and bytes kept in memory; the capture file keeps everything.
constexpr size_t kMemoryPieces = 100000;
constexpr size_t kMemoryBytes = 64u << 20;
constexpr size_t kShortFrame = 40;
constexpr uint8_t kDelimiter[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10};

struct LiveViewSim {
    std::mutex m;
    LiveView view;
    uint64_t fileBytes = 0;
    uint64_t windowStart = 0;
    uint64_t windowUsed = 0;
    uint64_t frames = 0;          // frames begun
    size_t frameBytes = 0;        // of the frame being received
    std::string tail;             // its last bytes, for a delimiter split between two pieces
    bool expectNewFrame = false;  // a piece failed: the rest of its frame must not follow

    void newFrame() {
        frameBytes = 0;
        tail.clear();
    }
};

LiveViewSim &V() {
    static LiveViewSim &v = *new LiveViewSim;
    return v;
}

// A piece that begins with a start code begins a frame, unless its unit is the delimiter that ends
// the frame before.
bool startsFrame(const uint8_t *d, uint32_t n) {
    size_t code = n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1 ? 4
                  : n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1            ? 3
                                                                             : 0;
    return code != 0 && (n <= code || (d[code] & 0x1f) != 9);
}

// The throughput model: bytes per 100 ms window at the link rate times the current video share.
bool takeBudget(LiveViewSim &v, uint32_t n) {
    uint32_t rate = config().videoBytesPerSecond;
    if (rate == 0) return true;
    auto split = bandwidthSplit();
    uint64_t share = split ? split->videoStream : 100;
    uint64_t budget = std::max<uint64_t>(1, static_cast<uint64_t>(rate) * share / 100u / 10u);
    uint64_t now = simNowUs();
    if (now - v.windowStart >= 100000u) {
        v.windowStart = now - now % 100000u;
        v.windowUsed = 0;
    }
    if (v.windowUsed + n > budget) return false;
    v.windowUsed += n;
    return true;
}

// Frame checks of stream type 1: each frame over 40 bytes ends in a delimiter, shorter ones carry
// none. The number of the frame the piece belongs to. Caller holds v.m.
uint64_t checkFraming(LiveViewSim &v, const uint8_t *d, uint32_t n, int streamType) {
    bool starts = startsFrame(d, n);
    if (starts || v.frameBytes == 0) ++v.frames;
    uint64_t frame = v.frames;
    if (v.expectNewFrame && !starts) finding("liveview", "a piece continues a frame after a failed piece");
    if (starts && v.frameBytes > 0) {
        // The previous frame ended without a delimiter.
        if (streamType == DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT && v.frameBytes > kShortFrame)
            finding("liveview", "a frame of " + std::to_string(v.frameBytes) + " bytes without a delimiter");
        v.newFrame();
    }
    v.expectNewFrame = false;
    v.frameBytes += n;
    size_t keep = std::min<size_t>(n, sizeof kDelimiter);
    v.tail.append(reinterpret_cast<const char *>(d) + n - keep, keep);
    if (v.tail.size() > sizeof kDelimiter) v.tail.erase(0, v.tail.size() - sizeof kDelimiter);
    if (v.tail.size() == sizeof kDelimiter && memcmp(v.tail.data(), kDelimiter, sizeof kDelimiter) == 0) {
        ++v.view.delimiters;
        size_t bytes = v.frameBytes - sizeof kDelimiter;
        if (streamType != DJI_CAMERA_VIDEO_STREAM_TYPE_H264_DJI_FORMAT)
            finding("liveview", "a delimiter on stream type 0");
        else if (bytes <= kShortFrame)
            finding("liveview", "a delimiter after a frame of " + std::to_string(bytes) + " bytes");
        v.newFrame();
    }
    return frame;
}

}  // namespace

void liveViewReset() {
    LiveViewSim &v = V();
    std::lock_guard<std::mutex> lk(v.m);
    v.view = LiveView{};
    v.fileBytes = 0;
    v.windowStart = v.windowUsed = 0;
    v.newFrame();
    v.expectNewFrame = false;
}

LiveView liveView() {
    std::lock_guard<std::mutex> lk(V().m);
    return V().view;
}

}  // namespace psdksim

using namespace psdksim;

extern "C" {

T_DjiReturnCode DjiPayloadCamera_SendVideoStream(const uint8_t *data, uint32_t len) {
    const char *op = "DjiPayloadCamera_SendVideoStream";
    Args a;
    a.bytes("len", data, data ? len : 0);
    std::optional<uint64_t> ruled = failRule(op);
    T_DjiReturnCode rc = ruled.value_or(DJI_RC_SUCCESS);
    std::string note = ruled ? "rule" : "";
    int streamType = cameraStreamType();
    if (!ruled) {
        if (!cameraInited() || !applicationStarted()) {
            rc = DJI_RC_NONSUPPORT_IN_CURRENT_STATE;
        } else if (data == nullptr || len == 0) {
            rc = DJI_RC_INVALID_PARAMETER;
        } else if (len > config().videoChunkLimit) {
            rc = DJI_RC_INVALID_PARAMETER;
            note = "oversized chunk";
        }
    }
    VideoPiece piece;
    {
        LiveViewSim &v = V();
        std::lock_guard<std::mutex> lk(v.m);
        if (rc == DJI_RC_SUCCESS && !takeBudget(v, len)) rc = DJI_RC_BUSY;
        piece = VideoPiece{simNowUs(), len, v.fileBytes, rc};
        if (rc == DJI_RC_SUCCESS) {
            piece.frame = checkFraming(v, data, len, streamType);
            v.fileBytes += len;
            if (v.view.bytes.size() + len <= kMemoryBytes)
                v.view.bytes.insert(v.view.bytes.end(), data, data + len);
            appendOutput("liveview.h264", std::string_view(reinterpret_cast<const char *>(data), len));
        } else {
            v.newFrame();
            v.expectNewFrame = true;
        }
        if (v.view.pieces.size() < kMemoryPieces) v.view.pieces.push_back(piece);
        char row[96];
        snprintf(row, sizeof row, "%" PRIu64 ",%u,%" PRIu64 ",%" PRIu64 ",%" PRIu64 "\n", piece.simUs,
                 piece.length, piece.offset, piece.result, piece.frame);
        if (appendOutput("liveview.csv", "") == 0)
            appendOutput("liveview.csv", "sim_us,length,offset,result,frame\n");
        appendOutput("liveview.csv", row);
    }
    journalCall(false, op, a, rc, true, note);
    return rc;
}

}  // extern "C"
