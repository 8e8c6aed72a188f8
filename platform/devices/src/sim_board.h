// The simulated board: its registry of device nodes by board path, its I2C buses and the devices
// that the active profile puts on them. Built at the first seam use ("power-on").
#pragma once

#include <signal.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "devsim.h"
#include "sim_node.h"

namespace zeldev {

class I2cBus;
class LineFpga;
class V4l2LineNode;
struct Tk820Devices;

class Board {
public:
    Board(Profile p, std::string root);
    ~Board();
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    Profile profile() const { return profile_; }
    const std::string &root() const { return root_; }

    // Registers a node at its board path ("/dev/video0").
    void addNode(const std::string &boardPath, std::shared_ptr<Node> node);
    // The node registered at the path, or NULL. The path may carry the root in front.
    std::shared_ptr<Node> find(std::string_view path) const;

    // Creates bus n and registers its node "/dev/i2c-n".
    std::shared_ptr<I2cBus> addI2cBus(int n);
    std::shared_ptr<I2cBus> bus(int n) const;

    // VEX2207's line sensor behind its FPGA and the camera interface; NULL on other boards.
    const std::shared_ptr<LineFpga> &lineFpga() const { return lineFpga_; }
    const std::shared_ptr<V4l2LineNode> &lineNode() const { return lineNode_; }
    // TK820's sensors, FPGA boards and GPIO node; NULL on other boards.
    Tk820Devices *tk820() const { return tk820_.get(); }

private:
    void buildVex2207();

    Profile profile_;
    std::string root_;
    mutable std::mutex nodesMutex_;  // other stand-ins register nodes while the program runs
    std::map<std::string, std::shared_ptr<Node>, std::less<>> nodes_;
    std::map<int, std::shared_ptr<I2cBus>> buses_;
    std::shared_ptr<LineFpga> lineFpga_;
    std::shared_ptr<V4l2LineNode> lineNode_;
    std::unique_ptr<Tk820Devices> tk820_;
};

// The powered-on board, built on first use.
Board &board();

// Blocks SIGIO in the calling thread around the creation of a simulation thread, so that the signal
// lands on the program's threads as on the board.
class SigioBlocked {
public:
    SigioBlocked();
    ~SigioBlocked();

private:
    sigset_t saved_;
};

}  // namespace zeldev
