// The camera interface's capture node "/dev/video0" of VEX2207 and the line producer behind it: one
// V4L2 frame per sensor line, paced by the FPGA's line period on the programs' clock or produced on
// request (step mode).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devsim.h"
#include "sim_node.h"

namespace zeldev {

class LineFpga;
class V4l2File;

class V4l2LineNode : public Node, public std::enable_shared_from_this<V4l2LineNode> {
public:
    explicit V4l2LineNode(std::shared_ptr<LineFpga> fpga);
    ~V4l2LineNode() override;
    const std::string &name() const override { return name_; }
    std::unique_ptr<OpenFile> open(int flags) override;

    int step(int k);
    void trigger(int k);
    void stall(uint32_t ms);
    LineStats stats();
    // Ends the producer thread (power-off).
    void shutdown();

private:
    friend class V4l2File;
    struct Buf {
        int memfd = -1;
        size_t mapSize = 0;  // sizeimage rounded up to pages: the stride of the mmap offsets
        uint8_t *sim = nullptr;  // the producer's own mapping
        enum State { Dequeued, Queued, Done } state = Dequeued;
        uint32_t bytesused = 0;
        uint32_t flags = 0;
        uint32_t sequence = 0;
        uint64_t clockUs = 0;
    };

    int ioctl(V4l2File *f, unsigned long request, uintptr_t arg);
    int mapTarget(size_t len, off_t off, off_t *targetOff);
    void release(V4l2File *f);

    uint32_t bufType() const;
    uint32_t sizeimage() const { return 2u * fmtWidth_ * fmtHeight_; }
    int querycap(void *arg);
    int setFormat(V4l2File *f, void *arg, bool set);
    int reqbufs(V4l2File *f, void *arg);
    int querybuf(void *arg);
    int qbuf(V4l2File *f, void *arg);
    int dqbuf(V4l2File *f, void *arg);
    int expbuf(void *arg);
    int streamon(V4l2File *f, const int *type);
    int streamoff(V4l2File *f, const int *type);
    void fillBuffer(const Buf &b, int index, void *arg);
    void freeBuffersLocked();
    void streamOffLocked(std::unique_lock<std::mutex> &lk);

    // Renders a line into the oldest queued buffer (waiting until `until` for one); false when the
    // line is dropped. mean: the line's mean 12-bit value. run: the stream's run (streamRuns_) the
    // line was taken in, 0 when it was taken while the stream was off, kAnyRun for a line that may
    // wait for the stream: a free-running line taken in another run never reaches a buffer.
    static constexpr uint64_t kAnyRun = UINT64_MAX;
    using RealTime = std::chrono::steady_clock::time_point;
    bool deliver(const LineInfo &info, RealTime until, uint16_t *mean, uint64_t run = kAnyRun);
    void drop(const LineInfo &info, const char *why);
    void produce();

    const std::string name_ = "video0";
    std::shared_ptr<LineFpga> fpga_;

    std::mutex m_;
    std::condition_variable cv_;
    bool mplane_ = false;
    uint32_t fmtWidth_ = 4096, fmtHeight_ = 2080, pixelformat_;
    uint32_t field_ = 1, quantization_ = 0;
    V4l2File *owner_ = nullptr;  // the open that holds the buffers
    std::vector<Buf> bufs_;
    std::deque<int> queued_, done_;
    bool streaming_ = false;
    uint64_t streamRuns_ = 0;  // STREAMONs so far
    int filling_ = -1;   // buffer being rendered outside the lock
    int streamWr_ = -1;  // write end of the readiness pipe while streaming
    bool compact_ = true, highAlign_ = false;
    LineStats stats_;

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> stallUntilUs_{0};
    std::thread producer_;
};

// Settings at power-on; no board needed.
void v4l2SettingsInit(const V4l2Settings &s);

}  // namespace zeldev
