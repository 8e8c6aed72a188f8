// I2C buses with i2c-dev semantics: the node "/dev/i2c-N", its per-open selected address, combined
// transfers under the bus lock, bus time at the set clock, and the devices on each bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "devsim.h"
#include "sim_node.h"

namespace zeldev {

// A device on a bus. Called with the bus lock held.
class I2cSlave {
public:
    virtual ~I2cSlave() = default;
    // One message to or from the device: 0, or -errno (-ENXIO: not acknowledged).
    virtual int write(const uint8_t *buf, size_t n) = 0;
    virtual int read(uint8_t *buf, size_t n) = 0;
    // Bytes of register address at the start of a write (for the journal's decoding).
    virtual int addrBytes() const { return 2; }
    // The device's own view of a register, without bus traffic; -1 for no such register.
    virtual int poke(uint16_t /*reg*/, uint8_t /*value*/) { return -1; }
    virtual int peek(uint16_t /*reg*/) { return -1; }
};

// A device with 16-bit register addresses: a write's first two bytes (high first) set the register
// pointer and each further byte is stored at the pointer, which then moves on; a read returns bytes
// from the pointer on.
class Reg16Slave : public I2cSlave {
public:
    int write(const uint8_t *buf, size_t n) override;
    int read(uint8_t *buf, size_t n) override;

protected:
    virtual uint8_t readReg(uint16_t reg) = 0;
    virtual void writeReg(uint16_t reg, uint8_t value) = 0;

private:
    uint16_t pointer_ = 0;
};

class I2cBus : public Node, public std::enable_shared_from_this<I2cBus> {
public:
    explicit I2cBus(int number);
    const std::string &name() const override { return name_; }
    std::unique_ptr<OpenFile> open(int flags) override;
    bool journalOpens() const override;

    int number() const { return number_; }
    void attach(int addr, std::shared_ptr<I2cSlave> slave);
    std::shared_ptr<I2cSlave> slave(int addr);
    void setAbsent(int addr, bool absent);

    // One message to addr (bytes in or out); 0 or -errno. The caller holds lock().
    int messageLocked(int addr, bool isRead, uint8_t *buf, size_t n);
    // Holds the bus for the time the bytes take at the bus clock.
    void busTime(size_t bytes, int messages) const;
    std::mutex &lock() { return lock_; }

private:
    int number_;
    std::string name_;
    std::mutex lock_;  // the adapter lock: one transfer at a time
    std::map<int, std::shared_ptr<I2cSlave>> slaves_;
    std::set<int> absent_;
};

}  // namespace zeldev

namespace zeldev {
// Settings at power-on (the transfer counter back to 0); no board needed.
void i2cSettingsInit(const I2cSettings &s);
}  // namespace zeldev
