// The drone's low-speed data channel as the DLS link sees it, in-process: a readiness switch and a
// send call that records every piece with its time on the programs' clock. It can also have a far
// end, a pseudo-terminal linked at "sim/psdk/lowspeed_ext" under a root, where the simulated DLS of
// tools/mcu_sim sits: pieces sent are written there, and what the DLS writes comes back through a
// receive function, as the payload SDK's receive callback would deliver it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

class DataChannelStandIn {
public:
    struct Piece {
        std::vector<uint8_t> bytes;
        uint64_t clockUs;  // zelClockUs() when it was sent
    };
    using Receive = std::function<void(uint8_t *data, uint16_t len)>;

    // Not ready at first. One lives at a time: ready() and send() reach it through a static pointer.
    DataChannelStandIn();
    ~DataChannelStandIn();
    DataChannelStandIn(const DataChannelStandIn &) = delete;
    DataChannelStandIn &operator=(const DataChannelStandIn &) = delete;

    // The two calls to register as the link's hooks: 1 while ready, else 0; send records the piece
    // (and writes it to the far end) and returns 0. Without a live stand-in: 0 and -1.
    static int ready();
    static int send(const uint8_t *data, uint16_t len);

    void setReady(bool ready) { ready_.store(ready); }
    std::vector<Piece> pieces() const;
    void clearPieces();

    // The path of the far end's link under root.
    static std::string farEndPath(const std::string &root) { return root + "/sim/psdk/lowspeed_ext"; }
    // Creates the far end under root and hands what arrives there to receive, in blocks of at most
    // 1024 bytes, from a thread of its own. False when the pseudo-terminal cannot be made.
    bool openFarEnd(const std::string &root, Receive receive);

private:
    void reader();

    std::atomic<bool> ready_{false};
    mutable std::mutex lock_;
    std::vector<Piece> pieces_;
    int master_ = -1;
    int slave_ = -1;  // kept open so that the master never reads end-of-file
    std::string link_;
    Receive receive_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace zeltest
