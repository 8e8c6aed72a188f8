// The multispectral board's devices: the GPIO event node "/dev/gpio-tk820" with its lines, the
// IMX577 on bus 0, the IMX265s and their FPGA boards on buses 2 to 6, the sensor clocks and resets the
// media platform drives, and nodes the media platform registers (the MIPI node).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devsim.h"
#include "sim_i2c.h"
#include "sim_node.h"

namespace zeldev {

class Board;

// A sensor of the board: it answers only while its clock runs and its reset is released, and
// asserting its reset brings back the power-on registers.
class Tk820Sensor : public Reg16Slave {
public:
    explicit Tk820Sensor(int pipe) : pipe_(pipe) {}
    int write(const uint8_t *buf, size_t n) override;
    int read(uint8_t *buf, size_t n) override;
    int poke(uint16_t reg, uint8_t value) override;
    int peek(uint16_t reg) override;

    // Caller holds the bus lock.
    void setClock(bool on) { clock_ = on; }
    void setReset(bool asserted);
    Tk820SensorState stateLocked() const;
    Tk820Latched frameStartLocked();
    Tk820Latched peekLocked();
    Tk820Latched lastLatchedLocked() const { return latched_; }
    const std::map<uint16_t, uint8_t> &writtenLocked() const { return writtenRegs_; }
    virtual bool isImx577() const = 0;

protected:
    uint8_t readReg(uint16_t reg) override { return regs_[reg]; }
    void writeReg(uint16_t reg, uint8_t value) override;
    virtual void powerOn() = 0;
    Tk820Latched computeLocked(bool advance);
    uint32_t reg16(uint16_t hi) const { return static_cast<uint32_t>(regs_[hi] << 8 | regs_[hi + 1]); }
    bool answers() const { return clock_ && !reset_; }

    int pipe_;
    bool clock_ = false;
    bool reset_ = false;
    std::array<uint8_t, 65536> regs_{};
    uint32_t written_ = 0;  // configuration groups written since the last reset (bits per model)
    std::map<uint16_t, uint8_t> writtenRegs_;  // every register written since the last reset
    // Latching: registers in force for the current frame, and the shutter / frame length one frame
    // behind.
    Tk820Latched latched_{};
    uint32_t stage2_ = 0;
    bool haveStage2_ = false;
};

class Imx265 : public Tk820Sensor {
public:
    explicit Imx265(int pipe) : Tk820Sensor(pipe) { powerOn(); }
    bool isImx577() const override { return false; }

protected:
    void powerOn() override;
};

class Imx577 : public Tk820Sensor {
public:
    Imx577() : Tk820Sensor(0) { powerOn(); }
    bool isImx577() const override { return true; }
    int poke(uint16_t reg, uint8_t value) override;
    uint8_t temperature = 0x28;

protected:
    uint8_t readReg(uint16_t reg) override { return reg == 0x013A ? temperature : regs_[reg]; }
    void writeReg(uint16_t reg, uint8_t value) override;
    void powerOn() override;
};

// The FPGA board beside each IMX265: 256 8-bit registers behind a one-byte pointer. It answers only
// while line 98 is high and loses its registers when the line falls.
class BandFpga : public I2cSlave {
public:
    int write(const uint8_t *buf, size_t n) override;
    int read(uint8_t *buf, size_t n) override;
    int addrBytes() const override { return 1; }
    int poke(uint16_t reg, uint8_t value) override;
    int peek(uint16_t reg) override;
    // Caller holds the bus lock.
    void setLine(bool high);
    bool enabledLocked() const { return line_ && enabled_; }
    uint8_t regLocked(uint8_t reg) const { return regs_[reg]; }

private:
    void store(uint8_t reg, uint8_t value);
    std::array<uint8_t, 256> regs_{};
    uint8_t pointer_ = 0;
    bool line_ = false;
    bool wrote01_ = false, wrote02_ = false, enabled_ = false;
};

// The GPIO event node: one event word, the output lines 98 and 101, edges from the simulation.
class GpioNode : public Node, public std::enable_shared_from_this<GpioNode> {
public:
    GpioNode();
    ~GpioNode() override;
    const std::string &name() const override { return name_; }
    std::unique_ptr<OpenFile> open(int flags) override;

    void edge(unsigned bit, int count);
    void setPps(uint32_t ms);
    void setLine98(bool high);
    void pulse101();
    int level(int line) const;
    uint32_t word() const { return word_.load(); }
    uint64_t sigioSends() const { return sends_.load(); }
    uint64_t pulses() const { return pulses_.load(); }

    // Signal-safe read of one open: exchanges the word, drains the open's socket.
    ssize_t readWord(int fd, int peer, void *buf, size_t n);
    void addPeer(int peer);
    void removePeer(int peer);
    // Moves the entries reads left in the lock-free ring into the journal.
    void flushRing();
    void shutdown();

private:
    void notifyLine(int line, int level);
    void ppsLoop();

    std::string name_ = "gpio-tk820";
    std::atomic<uint32_t> word_{0};
    std::atomic<uint64_t> sends_{0};
    std::atomic<uint64_t> pulses_{0};
    std::atomic<int> line98_{0}, line101_{0};
    std::mutex peersMutex_;
    std::vector<int> peers_;
    // Read entries made in signal context: slots claimed by index, filled, then marked ready.
    struct RingEntry {
        std::atomic<int> ready{0};
        uint64_t tNs = 0;
        int tid = 0;
        int fd = -1;
        uint32_t word = 0;
    };
    static constexpr unsigned kRing = 256;
    RingEntry ring_[kRing];
    std::atomic<unsigned> ringHead_{0};
    unsigned ringTail_ = 0;
    std::mutex ringMutex_;
    // Periodic PPS.
    std::mutex ppsMutex_;
    std::condition_variable ppsCv_;
    uint32_t ppsMs_ = 0;
    bool ppsStop_ = false;
    std::unique_ptr<std::thread> ppsThread_;
};

// A node whose ioctls another stand-in answers (the MIPI node of the media platform).
class ForeignNode : public Node {
public:
    ForeignNode(std::string name, NodeIoctl fn) : name_(std::move(name)), fn_(std::move(fn)) {}
    const std::string &name() const override { return name_; }
    std::unique_ptr<OpenFile> open(int flags) override;

private:
    std::string name_;
    NodeIoctl fn_;
};

// What Board::Board builds for the TK820 profile.
// The CPU temperature node "/dev/temp": request 0 writes the raw sensor value (an unsigned 32-bit
// number) to the caller's pointer; any other request is refused with ENOTTY.
class TempNode : public Node, public std::enable_shared_from_this<TempNode> {
public:
    static constexpr uint32_t POWER_ON_RAW = 531;  // 44.96 degrees C
    const std::string &name() const override { return name_; }
    std::unique_ptr<OpenFile> open(int flags) override;
    std::atomic<uint32_t> raw{POWER_ON_RAW};

private:
    std::string name_ = "temp";
};

struct Tk820Devices {
    std::array<std::shared_ptr<Tk820Sensor>, 7> sensors;  // by pipe; 1 empty
    std::array<std::shared_ptr<BandFpga>, 7> fpgas;       // pipes 2 to 6
    std::shared_ptr<GpioNode> gpio;
    std::shared_ptr<TempNode> temp;
};
void buildTk820(Board &b, Tk820Devices *d);
// Nodes other stand-ins registered, added to every board at power-on.
void addForeignNodes(Board &b);

}  // namespace zeldev
