// I2C buses with i2c-dev semantics.
#include "sim_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "devsim.h"
#include "sim_board.h"
#include "sim_failures.h"
#include "sim_journal.h"
#include "util/zel_clock.h"

namespace zeldev {

namespace {

// Shared by every bus. transferCount counts the combined transfers that reach journalRdwr,
// including rejected ones but not a null argument.
std::mutex settingsMutex;
I2cSettings settings;
std::atomic<uint64_t> transferCount{0};

// Returns a copy, so callers use one consistent set of settings without holding settingsMutex.
I2cSettings currentSettings() {
    std::lock_guard<std::mutex> lk(settingsMutex);
    return settings;
}

// Two hex digits per byte for at most the first 64 bytes, e.g. {0x30, 0x1A} gives "301a"; h holds
// two digits and the terminator.
std::string hexBytes(const uint8_t *b, size_t n) {
    std::string s;
    char h[4];
    for (size_t i = 0; i < n && i < 64; ++i) {
        snprintf(h, sizeof h, "%02x", b[i]);
        s += h;
    }
    return s;
}

// Register and value of a message for the journal, decoded for devices with register pointers.
void decode(Jrec &r, const std::shared_ptr<I2cSlave> &slave, const uint8_t *b, size_t n) {
    // With no device at the address, two register bytes are assumed. Example: a write 30 1A 05 to
    // a two-byte device journals reg 0x301A and value 5.
    int ab = slave ? slave->addrBytes() : 2;
    if (ab == 2 && n >= 2) r.num("reg", b[0] << 8 | b[1]);
    if (ab == 1 && n >= 1) r.num("reg", b[0]);
    // A value is journaled only when exactly one data byte follows the register address.
    if (n == static_cast<size_t>(ab) + 1) r.num("value", b[ab]);
}

// One open of a bus node. The fd is an eventfd that only supplies a real descriptor number; addr_
// is this open's target, 0 until a select succeeds.
class I2cFile : public OpenFile {
public:
    I2cFile(std::shared_ptr<I2cBus> bus, int fd) : bus_(std::move(bus)), fd_(fd) {}
    int fd() const override { return fd_; }

    ssize_t write(const void *buf, size_t n) override {
        const auto *b = static_cast<const uint8_t *>(buf);
        // messageLocked takes a non-const buffer, so the caller's const bytes are passed as a
        // copy.
        std::vector<uint8_t> copy(b, b + n);
        FailHit hit;
        int rc;
        // A fired switch skips both the bus time and the device; the check runs before the bus
        // lock is taken.
        if (failCheck(bus_->name(), "write", addr_, &hit)) {
            rc = -hit.err;
        } else {
            std::lock_guard<std::mutex> lk(bus_->lock());
            bus_->busTime(n, 1);
            rc = bus_->messageLocked(addr_, false, copy.data(), n);
        }
        Jrec r(bus_->name(), "write", fd_);
        r.num("addr", addr_);
        decode(r, bus_->slave(addr_), b, n);
        r.str("bytes", hexBytes(b, n)).result(rc < 0 ? -1 : static_cast<long>(n), -rc).commit();
        if (rc < 0) return fail(-rc);
        return static_cast<ssize_t>(n);
    }

    ssize_t read(void *buf, size_t n) override {
        // The device reads into tmp, so the caller's buffer is left untouched when the read fails.
        std::vector<uint8_t> tmp(n);
        FailHit hit;
        int rc;
        if (failCheck(bus_->name(), "read", addr_, &hit)) {
            rc = -hit.err;
        } else {
            std::lock_guard<std::mutex> lk(bus_->lock());
            bus_->busTime(n, 1);
            rc = bus_->messageLocked(addr_, true, tmp.data(), n);
        }
        // On failure the journal gets empty bytes and result -1 with the errno.
        Jrec(bus_->name(), "read", fd_).num("addr", addr_).str("bytes", rc < 0 ? "" : hexBytes(tmp.data(), n))
            .result(rc < 0 ? -1 : static_cast<long>(n), -rc).commit();
        if (rc < 0) return fail(-rc);
        memcpy(buf, tmp.data(), n);
        return static_cast<ssize_t>(n);
    }

    int ioctl(unsigned long request, uintptr_t arg) override {
        switch (request) {
            case I2C_SLAVE:
            case I2C_SLAVE_FORCE: return select(request, arg);
            case I2C_RDWR: return rdwr(reinterpret_cast<i2c_rdwr_ioctl_data *>(arg));
            default:
                Jrec(bus_->name(), "ioctl", fd_).num("request", static_cast<long long>(request)).result(-1, ENOTTY).commit();
                return fail(ENOTTY);
        }
    }

private:
    int select(unsigned long request, uintptr_t arg) {
        int err = 0;
        FailHit hit;
        // Addresses above 0x7F are not 7-bit and give EINVAL. A rejected or failed select leaves
        // addr_ as it was.
        if (arg > 0x7F)
            err = EINVAL;
        else if (failCheck(bus_->name(), "select", static_cast<int>(arg), &hit))
            err = hit.err;
        else
            addr_ = static_cast<int>(arg);
        // A successful select is journaled only when journalReads is set; a failed one always is.
        if (err == 0 && !currentSettings().journalReads) return 0;
        Jrec(bus_->name(), "select", fd_).num("addr", static_cast<long long>(arg))
            .str("request", request == I2C_SLAVE_FORCE ? "I2C_SLAVE_FORCE" : "I2C_SLAVE").result(err ? -1 : 0, err).commit();
        return err ? fail(err) : 0;
    }

    int rdwr(i2c_rdwr_ioctl_data *data) {
        if (data == nullptr) return fail(EFAULT);
        // Too many messages give EINVAL. The call is still counted and journaled, and no message
        // is read.
        if (data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return journalRdwr(data, -EINVAL, 0);
        bool anyRead = false;
        for (unsigned i = 0; i < data->nmsgs; ++i) {
            // Any flag other than I2C_M_RD makes the whole transfer fail with EOPNOTSUPP before
            // anything runs.
            if (data->msgs[i].flags & ~I2C_M_RD) return journalRdwr(data, -EOPNOTSUPP, 0);
            anyRead = anyRead || (data->msgs[i].flags & I2C_M_RD);
        }
        // Switches are matched on the first message's address. An empty transfer uses -1, which
        // matches only switches that have no address.
        int addr = data->nmsgs ? data->msgs[0].addr : -1;
        FailHit hit;
        // A transfer with any read message is checked against "read" switches, otherwise against
        // "write" switches.
        if (failCheck(bus_->name(), anyRead ? "read" : "write", addr, &hit)) return journalRdwr(data, -hit.err, 0);
        unsigned todo = data->nmsgs;
        // A short switch's result is the number of messages that run. Example: result 1 on a
        // two-message register read runs only the pointer write and returns 1. A result at or
        // above nmsgs leaves the transfer whole.
        if (failCheck(bus_->name(), "short", addr, &hit) && hit.result >= 0 && hit.result < static_cast<long>(todo))
            todo = static_cast<unsigned>(hit.result);

        // The messages run on copies; the caller's buffers are filled only when all of them went through.
        std::vector<std::vector<uint8_t>> bufs(todo);
        size_t bytes = 0;
        int rc = 0;
        {
            std::lock_guard<std::mutex> lk(bus_->lock());
            for (unsigned i = 0; i < todo; ++i) {
                const i2c_msg &m = data->msgs[i];
                // Write messages take the caller's bytes; read messages start empty and are
                // zero-filled to their length by the resize.
                bufs[i].assign(m.buf, m.buf + ((m.flags & I2C_M_RD) ? 0 : m.len));
                bufs[i].resize(m.len);
                bytes += m.len;
            }
            // Bus time for the whole transfer is spent once, under the lock and before any
            // message, so other transfers wait for its full length.
            bus_->busTime(bytes, static_cast<int>(todo));
            // Stops at the first failing message; the later messages do not run and their negative
            // errno becomes the result.
            for (unsigned i = 0; i < todo && rc == 0; ++i) {
                const i2c_msg &m = data->msgs[i];
                rc = bus_->messageLocked(m.addr, m.flags & I2C_M_RD, bufs[i].data(), m.len);
            }
        }
        if (rc == 0)
            for (unsigned i = 0; i < todo; ++i)
                if (data->msgs[i].flags & I2C_M_RD) memcpy(data->msgs[i].buf, bufs[i].data(), data->msgs[i].len);
        return journalRdwr(data, rc < 0 ? rc : static_cast<int>(todo), rc == 0 ? &bufs : nullptr);
    }

    // Journals a combined transfer and returns its result (-1 with errno for a negative rc).
    int journalRdwr(const i2c_rdwr_ioctl_data *data, int rc, const std::vector<std::vector<uint8_t>> *bufs) {
        transferCount.fetch_add(1, std::memory_order_relaxed);
        if (rc < 0 || currentSettings().journalReads) {
            Jrec r(bus_->name(), "rdwr", fd_);
            r.num("nmsgs", data->nmsgs);
            // The bound keeps msgs from being read for a transfer rejected as too long.
            if (data->nmsgs > 0 && data->nmsgs <= I2C_RDWR_IOCTL_MAX_MSGS) {
                const i2c_msg &m0 = data->msgs[0];
                r.num("addr", m0.addr);
                if (!(m0.flags & I2C_M_RD)) decode(r, bus_->slave(m0.addr), m0.buf, m0.len);
                // Journals the value of the usual register read: a pointer write followed by a
                // one-byte read. bufs has two entries only when both messages ran.
                if (bufs != nullptr && bufs->size() == 2 && data->msgs[1].len == 1 && (data->msgs[1].flags & I2C_M_RD))
                    r.num("value", (*bufs)[1][0]);
            }
            r.result(rc < 0 ? -1 : rc, -rc).commit();
        }
        return rc < 0 ? fail(-rc) : rc;
    }

    std::shared_ptr<I2cBus> bus_;
    int fd_;
    int addr_ = 0;
};

}  // namespace

// A write of fewer than two bytes leaves the pointer alone. The pointer is 16 bits and wraps after
// 0xFFFF. Example: 30 1A 05 06 stores 5 at 0x301A and 6 at 0x301B and leaves the pointer at
// 0x301C.
int Reg16Slave::write(const uint8_t *buf, size_t n) {
    if (n >= 2) pointer_ = static_cast<uint16_t>(buf[0] << 8 | buf[1]);
    for (size_t i = 2; i < n; ++i) writeReg(pointer_++, buf[i]);
    return 0;
}

// Reads continue from wherever the last write or read left the pointer, so a two-byte write
// followed by a read returns registers in sequence.
int Reg16Slave::read(uint8_t *buf, size_t n) {
    for (size_t i = 0; i < n; ++i) buf[i] = readReg(pointer_++);
    return 0;
}

I2cBus::I2cBus(int number) : number_(number), name_("i2c-" + std::to_string(number)) {}

std::unique_ptr<OpenFile> I2cBus::open(int flags) {
    // The eventfd gives the open a real descriptor that can be closed; O_CLOEXEC is passed
    // through. A failure returns null with eventfd's errno.
    int fd = eventfd(0, (flags & O_CLOEXEC) ? EFD_CLOEXEC : 0);
    if (fd < 0) return nullptr;
    // shared_from_this needs the bus to be owned by a shared_ptr.
    return std::make_unique<I2cFile>(shared_from_this(), fd);
}

bool I2cBus::journalOpens() const { return currentSettings().journalReads; }

void I2cBus::attach(int addr, std::shared_ptr<I2cSlave> slave) {
    std::lock_guard<std::mutex> lk(lock_);
    // Replaces any device already at the address.
    slaves_[addr] = std::move(slave);
}

std::shared_ptr<I2cSlave> I2cBus::slave(int addr) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = slaves_.find(addr);
    return it == slaves_.end() ? nullptr : it->second;
}

void I2cBus::setAbsent(int addr, bool absent) {
    std::lock_guard<std::mutex> lk(lock_);
    if (absent)
        absent_.insert(addr);
    else
        absent_.erase(addr);
}

int I2cBus::messageLocked(int addr, bool isRead, uint8_t *buf, size_t n) {
    auto it = slaves_.find(addr);
    // Both an empty and an absent address are not acknowledged (ENXIO). Absent devices stay
    // attached, so clearing absent brings them back with their state.
    if (it == slaves_.end() || absent_.count(addr)) return -ENXIO;
    return isRead ? it->second->read(buf, n) : it->second->write(buf, n);
}

// Example at 100000 Hz with two messages of 3 bytes in all: bits = 9*(3+2) + 2*2 = 49 and
// 49*1000000/100000 = 490 µs, which goes through zelRealUs before the sleep. A clock of 0 takes no
// time.
void I2cBus::busTime(size_t bytes, int messages) const {
    uint32_t hz = currentSettings().clockHz;
    if (hz == 0) return;
    // Nine bit-times per byte (the address byte of each message included), plus start and stop.
    uint64_t bits = 9 * (bytes + static_cast<size_t>(messages)) + 2 * static_cast<uint64_t>(messages);
    uint64_t us = zelRealUs(bits * 1000000u / hz);
    timespec ts{static_cast<time_t>(us / 1000000u), static_cast<long>(us % 1000000u) * 1000};
    // A sleep cut short by a signal resumes with the time that remains.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// board() is called before the settings are read or set; i2cSettingsInit skips it and also zeroes
// the transfer counter.
I2cSettings i2cSettings() {
    board();
    return currentSettings();
}

void setI2cSettings(const I2cSettings &s) {
    board();
    std::lock_guard<std::mutex> lk(settingsMutex);
    settings = s;
}

void i2cSettingsInit(const I2cSettings &s) {
    std::lock_guard<std::mutex> lk(settingsMutex);
    settings = s;
    transferCount = 0;
}

uint64_t i2cTransferCount() { return transferCount.load(); }

// Gives -1 when the bus or the device is missing, otherwise the device's poke result. The bus lock
// keeps the poke from landing in the middle of a transfer.
int i2cPoke(int bus, int addr, uint16_t reg, uint8_t value) {
    auto b = board().bus(bus);
    auto s = b ? b->slave(addr) : nullptr;
    if (!s) return -1;
    std::lock_guard<std::mutex> lk(b->lock());
    return s->poke(reg, value);
}

int i2cPeek(int bus, int addr, uint16_t reg) {
    auto b = board().bus(bus);
    auto s = b ? b->slave(addr) : nullptr;
    if (!s) return -1;
    std::lock_guard<std::mutex> lk(b->lock());
    return s->peek(reg);
}

// Does nothing when the bus number has no bus.
void i2cSetAbsent(int bus, int addr, bool absent) {
    if (auto b = board().bus(bus)) b->setAbsent(addr, absent);
}

}  // namespace zeldev
