// The multispectral board's devices behind the seam.
#include "sim_tk820.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>

#include "sim_board.h"
#include "sim_failures.h"
#include "sim_journal.h"

namespace zeldev {

namespace {

// Line time in microseconds for each IMX265 mode, indexed by the mode that stateLocked derives;
// computeLocked copies the entry into lineUs and uses it in the exposure time.
constexpr double kImx265LineUs[2] = {21.144781144781145, 29.62962962962963};
// The value of 0x3014/0x3015 (low byte first) that stateLocked reports as mode 0; any other value,
// including the all-zero power-on value, reports mode 1.
constexpr uint32_t kImx265Mode0Timing = 1568;

// Guards lineListener only; notifyLine copies the listener under it and calls the copy after
// unlocking, so setGpioLineListener can replace it while a call is running.
std::mutex listenerMutex;
GpioLineListener lineListener;

// Registered foreign nodes by board path, with their journal name and ioctl function.
// addForeignNodes replays them onto each new board, while unregisterNode only drops the entry, so
// the board in use keeps the node.
std::mutex foreignMutex;
std::map<std::string, std::pair<std::string, NodeIoctl>> foreignNodes;

// Monotonic time in nanoseconds: seconds times 1e9 plus the nanosecond part.
uint64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Which of the board's objects a pipe uses; all NULL off the TK820 board.
struct PipeParts {
    std::shared_ptr<I2cBus> bus;
    std::shared_ptr<Tk820Sensor> sensor;
    std::shared_ptr<BandFpga> fpga;
};

// Bus number equals pipe number. Pipe 1 has no sensor and returns all-NULL parts, as an
// out-of-range pipe does. Pipe 0 returns a sensor with a NULL fpga, because buildTk820 fills fpgas
// only for pipes 2 to 6.
PipeParts parts(int pipe) {
    Board &b = board();
    const Tk820Devices *d = b.tk820();
    if (d == nullptr || pipe < 0 || pipe > 6 || !d->sensors[pipe]) return {};
    return {b.bus(pipe), d->sensors[pipe], d->fpgas[pipe]};
}

}  // namespace

// ---------------------------------------------------------------- sensors

int Tk820Sensor::write(const uint8_t *buf, size_t n) { return answers() ? Reg16Slave::write(buf, n) : -ENXIO; }

// Both read and write fail with -ENXIO while the clock is stopped or reset is asserted, as a
// device that does not acknowledge.
int Tk820Sensor::read(uint8_t *buf, size_t n) { return answers() ? Reg16Slave::read(buf, n) : -ENXIO; }

// Unlike the bus path, poke skips answers(), so the simulation can set registers with the clock
// off or reset held. It still counts toward the written groups.
int Tk820Sensor::poke(uint16_t reg, uint8_t value) {
    writeReg(reg, value);
    return 0;
}

int Tk820Sensor::peek(uint16_t reg) { return readReg(reg); }

// Journals only the change into reset, but runs powerOn on every assertion, so each repeated
// assert clears the registers again.
void Tk820Sensor::setReset(bool asserted) {
    if (asserted && !reset_) Jrec("i2c-" + std::to_string(pipe_), "sensor").str("state", "reset").commit();
    reset_ = asserted;
    if (asserted) powerOn();
}

// written_ bit 1 marks any of 0x3010 to 0x3012 and bit 2 marks 0x3014 or 0x3015; stateLocked
// reports configured only when both are set (3). writtenRegs_ keeps the last value written to each
// register.
void Tk820Sensor::writeReg(uint16_t reg, uint8_t value) {
    regs_[reg] = value;
    writtenRegs_[reg] = value;
    if (reg >= 0x3010 && reg <= 0x3012) written_ |= 1;
    if (reg == 0x3014 || reg == 0x3015) written_ |= 2;
}

// Everything reads zero except 0x3000 = 1, which stateLocked reads as standby. Clearing
// haveStage2_ makes the next frame start use the live shutter instead of a stale staged one.
void Imx265::powerOn() {
    regs_.fill(0);
    regs_[0x3000] = 1;
    written_ = 0;
    writtenRegs_.clear();
    latched_ = {};
    haveStage2_ = false;
}

// IMX577 groups are bits 1, 2 and 4, so configured needs written_ == 7. Bus writes to 0x013A are
// dropped, keeping the temperature that readReg returns there.
void Imx577::writeReg(uint16_t reg, uint8_t value) {
    if (reg == 0x013A) return;  // read-only: the temperature
    regs_[reg] = value;
    writtenRegs_[reg] = value;
    if (reg == 0x0340 || reg == 0x0341) written_ |= 1;
    if (reg >= 0x034C && reg <= 0x034F) written_ |= 2;
    if (reg == 0x0112 || reg == 0x0113) written_ |= 4;
}

// A poke at 0x013A sets the temperature that reads return; any other register takes the same path
// as a bus write.
int Imx577::poke(uint16_t reg, uint8_t value) {
    if (reg == 0x013A) temperature = value;
    else writeReg(reg, value);
    return 0;
}

// No standby bit is set at power-on; 0x0100 reads 0, so outOfStandby is false until it is written
// as 1.
void Imx577::powerOn() {
    regs_.fill(0);
    written_ = 0;
    writtenRegs_.clear();
    latched_ = {};
    haveStage2_ = false;
}

// mode is set only for the IMX265 and slaveMode only for the IMX577; each model leaves the other's
// field at its default.
Tk820SensorState Tk820Sensor::stateLocked() const {
    Tk820SensorState s;
    s.present = true;
    s.clocked = clock_;
    s.inReset = reset_;
    if (isImx577()) {
        s.configured = written_ == 7;
        s.outOfStandby = regs_[0x0100] == 1;
        s.slaveMode = regs_[0x3F0B] == 1 && regs_[0x3041] == 0;
    } else {
        s.configured = written_ == 3;
        s.outOfStandby = regs_[0x3000] == 0;
        const uint32_t timing = regs_[0x3014] | regs_[0x3015] << 8;
        s.mode = timing == kImx265Mode0Timing ? 0 : 1;
    }
    return s;
}

Tk820Latched Tk820Sensor::frameStartLocked() { return computeLocked(true); }

Tk820Latched Tk820Sensor::peekLocked() { return computeLocked(false); }

// Starts from the last latched values, so fields a model does not compute (readout on the IMX577)
// carry over. The staged field lags one frame start: with a shutter of 100 and then 200 written,
// frame starts report 100, 100, 200. A peek shows what the next start would report without moving
// the stage.
Tk820Latched Tk820Sensor::computeLocked(bool advance) {
    Tk820Latched l = latched_;
    if (isImx577()) {
        const uint32_t frameLines = reg16(0x0340);
        l.frameLines = haveStage2_ ? stage2_ : frameLines;
        if (advance) stage2_ = frameLines;
        l.shutter = reg16(0x0202);
        const uint32_t code = reg16(0x0204);
        l.gainCode = code;
        l.digitalGain = reg16(0x020E);
        // Line time assumes 30 frames per second: 3000 frame lines give 11.11 us, and a shutter of
        // 1000 then gives 11.11 ms. Zero frame lines give 0 instead of a division by zero.
        l.lineUs = l.frameLines ? 1e6 / (l.frameLines * 30.0) : 0;
        l.timeMs = l.shutter * l.lineUs / 1000.0;
        // Analog gain is 1024/(1024-code) below 1024, otherwise 1, so code 512 gives 2. Digital
        // gain is the count over 256, with 0 taken as 1, so 512 gives 2, for a product of 4.
        l.gain = (code < 1024 ? 1024.0 / (1024.0 - code) : 1.0) * (l.digitalGain ? l.digitalGain / 256.0 : 1.0);
    } else {
        // A 20-bit count: two full bytes plus the low nibble of the third. frameLines is built the
        // same way.
        const uint32_t s = regs_[0x308D] | regs_[0x308E] << 8 | (regs_[0x308F] & 0x0F) << 16;
        l.shutter = haveStage2_ ? stage2_ : s;
        if (advance) stage2_ = s;
        l.frameLines = regs_[0x3010] | regs_[0x3011] << 8 | (regs_[0x3012] & 0x0F) << 16;
        // The gain code is 9 bits, and the gain is 10^(code/200): code 0 gives 1 and code 200
        // gives 10.
        l.gainCode = (regs_[0x3204] | regs_[0x3205] << 8) & 0x1FF;
        l.readout = regs_[0x300E];
        const int mode = stateLocked().mode;
        l.lineUs = kImx265LineUs[mode];
        // The driver's read-back formula, with its table value of V for the mode.
        const double v = mode == 0 ? 1576 : 1125;
        // Mode 1 with shutter 125: (1125 - 125) * 29.63 + 13.73 = 29643 us, so 29.64 ms.
        l.timeMs = ((v - static_cast<double>(l.shutter)) * l.lineUs + 13.73) / 1000.0;
        l.gain = std::pow(10.0, l.gainCode / 200.0);
    }
    // Only frame starts record; peekLocked leaves latched_ and stage2_ alone, so lastLatchedLocked
    // still shows the last frame start.
    if (advance) {
        haveStage2_ = true;
        latched_ = l;
    }
    return l;
}

// ---------------------------------------------------------------- FPGA boards

int BandFpga::write(const uint8_t *buf, size_t n) {
    // The first byte loads the pointer, and each following byte is stored at it and advances it.
    // The pointer is 8-bit, so it wraps from 0xFF to 0. Success returns 0, not a byte count.
    if (!line_) return -ENXIO;
    if (n >= 1) pointer_ = buf[0];
    for (size_t i = 1; i < n; ++i) store(pointer_++, buf[i]);
    return 0;
}

// Reads start at the pointer left by the last write, so a one-byte write followed by a read
// returns that register.
int BandFpga::read(uint8_t *buf, size_t n) {
    if (!line_) return -ENXIO;
    for (size_t i = 0; i < n; ++i) buf[i] = regs_[pointer_++];
    return 0;
}

int BandFpga::poke(uint16_t reg, uint8_t value) {
    if (reg > 0xFF) return -1;
    store(static_cast<uint8_t>(reg), value);
    return 0;
}

int BandFpga::peek(uint16_t reg) { return reg > 0xFF ? -1 : regs_[reg]; }

// Enabled only when 0x03 is written as 1 after both 0x01 and 0x02 were written since the line
// rose. Writing 0x03 with any other value disables it.
void BandFpga::store(uint8_t reg, uint8_t value) {
    regs_[reg] = value;
    if (reg == 0x01) wrote01_ = true;
    if (reg == 0x02) wrote02_ = true;
    if (reg == 0x03) enabled_ = value == 1 && wrote01_ && wrote02_;
}

// Only a falling edge clears the registers, pointer and flags; a rise keeps the zeroed state.
void BandFpga::setLine(bool high) {
    if (line_ && !high) {
        regs_.fill(0);
        pointer_ = 0;
        wrote01_ = wrote02_ = enabled_ = false;
    }
    line_ = high;
}

// ---------------------------------------------------------------- GPIO node

namespace {

class GpioFile : public OpenFile {
public:
    // The peer end is registered so edge() sends it a byte per event; release removes it before
    // the destructor closes it, so sends stop first.
    GpioFile(std::shared_ptr<GpioNode> node, int fd, int peer) : node_(std::move(node)), fd_(fd), peer_(peer) {
        node_->addPeer(peer_);
    }
    ~GpioFile() override { close(peer_); }
    int fd() const override { return fd_; }
    ssize_t read(void *buf, size_t n) override { return node_->readWord(fd_, peer_, buf, n); }
    int ioctl(unsigned long request, uintptr_t) override {
        node_->flushRing();
        if (request == 1)
            node_->pulse101();
        else
            node_->setLine98(request != 0);
        return 0;
    }
    void release() override { node_->removePeer(peer_); }

private:
    std::shared_ptr<GpioNode> node_;
    int fd_;
    int peer_;
};

}  // namespace

GpioNode::GpioNode() = default;

GpioNode::~GpioNode() { shutdown(); }

std::unique_ptr<OpenFile> GpioNode::open(int flags) {
    int sv[2];
    // sv[0] is handed out and sv[1] stays as the peer. The peer is always close-on-exec, whatever
    // the open flags say. On failure, NULL is returned with the errno from socketpair.
    if (socketpair(AF_UNIX, SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0, sv) != 0) return nullptr;
    fcntl(sv[1], F_SETFD, FD_CLOEXEC);
    flushRing();
    return std::make_unique<GpioFile>(shared_from_this(), sv[0], sv[1]);
}

void GpioNode::addPeer(int peer) {
    std::lock_guard<std::mutex> lk(peersMutex_);
    peers_.push_back(peer);
}

void GpioNode::removePeer(int peer) {
    std::lock_guard<std::mutex> lk(peersMutex_);
    std::erase(peers_, peer);
}

// The exchange gives each pending bit to exactly one read. The slot is claimed by fetch_add; if it
// is still unflushed from 256 reads earlier, this entry is dropped rather than overwriting it. A
// NULL buffer returns 4 and copies nothing; otherwise up to 4 bytes are copied and 0 is returned.
ssize_t GpioNode::readWord(int fd, int /*peer*/, void *buf, size_t n) {
    // Signal context: atomics, recv and the ring only.
    const uint32_t w = word_.exchange(0);
    char drain[64];
    while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    const unsigned slot = ringHead_.fetch_add(1) % kRing;
    RingEntry &e = ring_[slot];
    if (e.ready.load() == 0) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        e.tNs = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
        e.tid = static_cast<int>(syscall(SYS_gettid));
        e.fd = fd;
        e.word = w;
        e.ready.store(1);
    }
    if (buf == nullptr) return 4;  // nothing could be copied; the word is gone all the same
    memcpy(buf, &w, n < 4 ? n : 4);
    return 0;
}

// If more than kRing reads were claimed since the tail, it skips to the oldest slot that can still
// hold one. Unsigned wraparound keeps head - tail correct. It stops at a slot not yet marked
// ready, and the next flush resumes there.
void GpioNode::flushRing() {
    std::lock_guard<std::mutex> lk(ringMutex_);
    const unsigned head = ringHead_.load();
    if (head - ringTail_ > kRing) ringTail_ = head - kRing;
    for (; ringTail_ != head; ++ringTail_) {
        RingEntry &e = ring_[ringTail_ % kRing];
        if (e.ready.load() == 0) break;  // still being written
        Jrec(name_, "read", e.fd).num("word", e.word).num("t_read_ns", static_cast<long long>(e.tNs))
            .num("reader_tid", e.tid).result(0, 0).commit();
        e.ready.store(0);
    }
}

void GpioNode::edge(unsigned bit, int count) {
    flushRing();
    for (int i = 0; i < count; ++i) {
        word_.fetch_or(bit);
        {
            std::lock_guard<std::mutex> lk(peersMutex_);
            for (int p : peers_)
                if (send(p, "e", 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) sends_.fetch_add(1);
        }
        Jrec(name_, "edge").num("line", bit == 1 ? 100 : 103).str("kind", bit == 1 ? "trigger" : "pps").commit();
    }
}

// The line is driven on all five FPGA boards, each under its own bus lock. The journal records
// every call, but the listener hears only changes.
void GpioNode::setLine98(bool high) {
    const int was = line98_.exchange(high ? 1 : 0);
    Jrec(name_, "line").num("line", 98).num("level", high ? 1 : 0).commit();
    if (Tk820Devices *d = board().tk820()) {
        for (int p = 2; p <= 6; ++p) {
            auto bus = board().bus(p);
            std::lock_guard<std::mutex> lk(bus->lock());
            d->fpgas[p]->setLine(high);
        }
    }
    if (was != (high ? 1 : 0)) notifyLine(98, high ? 1 : 0);
}

void GpioNode::pulse101() {
    const uint64_t rise = monoNs();
    line101_.store(1);
    notifyLine(101, 1);
    // At least 1 ms high, as the driver's busy wait.
    timespec ts{0, 1100000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    line101_.store(0);
    const uint64_t fall = monoNs();
    pulses_.fetch_add(1);
    Jrec(name_, "pulse").num("line", 101).num("rise_ns", static_cast<long long>(rise))
        .num("fall_ns", static_cast<long long>(fall)).commit();
    notifyLine(101, 0);
}

int GpioNode::level(int line) const {
    if (line == 98) return line98_.load();
    if (line == 101) return line101_.load();
    return -1;
}

void GpioNode::notifyLine(int line, int level) {
    GpioLineListener fn;
    {
        std::lock_guard<std::mutex> lk(listenerMutex);
        fn = lineListener;
    }
    if (fn) fn(line, level);
}

// The thread is created only on the first nonzero period; setting 0 later leaves it idle. The
// notify makes a running loop restart its wait with the new period.
void GpioNode::setPps(uint32_t ms) {
    std::unique_lock<std::mutex> lk(ppsMutex_);
    ppsMs_ = ms;
    Jrec(name_, "pps").num("period_ms", ms).commit();
    if (ms != 0 && !ppsThread_) {
        ppsStop_ = false;
        SigioBlocked blocked;
        ppsThread_ = std::make_unique<std::thread>([this] { ppsLoop(); });
    }
    ppsCv_.notify_all();
}

// An edge fires only after a full period passes with no notification, so each setPps restarts the
// timing. The lock is released around edge, so setPps and shutdown are not held up while it sends
// and journals.
void GpioNode::ppsLoop() {
    pthread_setname_np(pthread_self(), "sim-gpio-pps");
    std::unique_lock<std::mutex> lk(ppsMutex_);
    while (!ppsStop_) {
        if (ppsMs_ == 0) {
            ppsCv_.wait(lk);
            continue;
        }
        const uint32_t ms = ppsMs_;
        if (ppsCv_.wait_for(lk, std::chrono::milliseconds(ms)) == std::cv_status::timeout && !ppsStop_ && ppsMs_ != 0) {
            lk.unlock();
            edge(2, 1);
            lk.lock();
        }
    }
}

// The thread is taken out under the lock and joined outside it, since the loop needs ppsMutex_ to
// see ppsStop_ and exit. A second call finds no thread.
void GpioNode::shutdown() {
    std::unique_ptr<std::thread> t;
    {
        std::lock_guard<std::mutex> lk(ppsMutex_);
        ppsStop_ = true;
        t = std::move(ppsThread_);
    }
    ppsCv_.notify_all();
    if (t) t->join();
}

// ---------------------------------------------------------------- foreign nodes

namespace {

class ForeignFile : public OpenFile {
public:
    // The open keeps its own name and function: the node may be registered again meanwhile.
    ForeignFile(std::string name, NodeIoctl fn, int fd) : name_(std::move(name)), fn_(std::move(fn)), fd_(fd) {}
    int fd() const override { return fd_; }
    // fn_ returns a negative errno or a result. The journal splits the request by the Linux ioctl
    // encoding: type in bits 8 to 15, number in bits 0 to 7, size in bits 16 to 29.
    int ioctl(unsigned long request, uintptr_t arg) override {
        const int rc = fn_(request, arg);
        Jrec(name_, "ioctl", fd_).num("type", static_cast<long long>((request >> 8) & 0xFF))
            .num("nr", static_cast<long long>(request & 0xFF)).num("size", static_cast<long long>((request >> 16) & 0x3FFF))
            .result(rc < 0 ? -1 : rc, -rc).commit();
        return rc < 0 ? fail(-rc) : rc;
    }

private:
    std::string name_;
    NodeIoctl fn_;
    int fd_;
};

}  // namespace

std::unique_ptr<OpenFile> ForeignNode::open(int flags) {
    // The eventfd only provides a real descriptor to hand out; every ioctl goes to fn_.
    const int fd = eventfd(0, (flags & O_CLOEXEC) ? EFD_CLOEXEC : 0);
    if (fd < 0) return nullptr;
    return std::make_unique<ForeignFile>(name_, fn_, fd);
}

void addForeignNodes(Board &b) {
    std::lock_guard<std::mutex> lk(foreignMutex);
    for (const auto &[path, entry] : foreignNodes) b.addNode(path, std::make_shared<ForeignNode>(entry.first, entry.second));
}

void registerNode(const std::string &boardPath, const std::string &name, NodeIoctl fn) {
    {
        std::lock_guard<std::mutex> lk(foreignMutex);
        // A repeated path replaces the map entry, and the node is added to the current board as
        // well.
        foreignNodes[boardPath] = {name, fn};
    }
    board().addNode(boardPath, std::make_shared<ForeignNode>(name, std::move(fn)));
}

void unregisterNode(const std::string &boardPath) {
    std::lock_guard<std::mutex> lk(foreignMutex);
    foreignNodes.erase(boardPath);
}

// ---------------------------------------------------------------- board

void buildTk820(Board &b, Tk820Devices *d) {
    // The IMX577 sits at 0x1A on bus 0. Pipes 2 to 6 each get a bus with an IMX265 at 0x10 and an
    // FPGA at 0x3C. Pipe 1 gets nothing, which parts() relies on.
    d->sensors[0] = std::make_shared<Imx577>();
    b.addI2cBus(0)->attach(0x1A, d->sensors[0]);
    for (int p = 2; p <= 6; ++p) {
        auto bus = b.addI2cBus(p);
        d->sensors[p] = std::make_shared<Imx265>(p);
        d->fpgas[p] = std::make_shared<BandFpga>();
        bus->attach(0x10, d->sensors[p]);
        bus->attach(0x3C, d->fpgas[p]);
    }
    d->gpio = std::make_shared<GpioNode>();
    b.addNode("/dev/gpio-tk820", d->gpio);
    d->temp = std::make_shared<TempNode>();
    b.addNode("/dev/temp", d->temp);
}

// Pipes sharing a source share clock and reset: pipes 2 and 3 are both source 1. Pipe 1 and
// out-of-range pipes give -1.
int tk820ClockSource(int pipe) {
    switch (pipe) {
        case 0: return 0;
        case 2:
        case 3: return 1;
        case 4:
        case 5: return 2;
        case 6: return 3;
        default: return -1;
    }
}

namespace {

template <typename F>
void forSource(int source, F fn) {
    // Each sensor is changed under its own bus lock, one at a time, so no two bus locks are held
    // at once.
    for (int p = 0; p <= 6; ++p) {
        if (tk820ClockSource(p) != source) continue;
        PipeParts pp = parts(p);
        if (!pp.sensor) continue;
        std::lock_guard<std::mutex> lk(pp.bus->lock());
        fn(*pp.sensor);
    }
}

}  // namespace

void tk820SensorClock(int source, bool on) {
    forSource(source, [on](Tk820Sensor &s) { s.setClock(on); });
    Jrec("board", "sensor-clock").num("source", source).num("on", on).commit();
}

void tk820SensorReset(int source, bool asserted) {
    forSource(source, [asserted](Tk820Sensor &s) { s.setReset(asserted); });
    Jrec("board", "sensor-reset").num("source", source).num("asserted", asserted).commit();
}

Tk820SensorState tk820Sensor(int pipe) {
    PipeParts pp = parts(pipe);
    // Without a sensor, the default state is returned, with present left unset.
    if (!pp.sensor) return {};
    std::lock_guard<std::mutex> lk(pp.bus->lock());
    Tk820SensorState s = pp.sensor->stateLocked();
    if (pp.fpga) s.fpgaEnabled = pp.fpga->enabledLocked();
    return s;
}

Tk820Latched tk820FrameStart(int pipe) {
    PipeParts pp = parts(pipe);
    if (!pp.sensor) return {};
    std::lock_guard<std::mutex> lk(pp.bus->lock());
    // Advances the one-frame stage and records the latch; tk820Peek below computes the same values
    // without doing either.
    return pp.sensor->frameStartLocked();
}

Tk820Latched tk820Peek(int pipe) {
    PipeParts pp = parts(pipe);
    if (!pp.sensor) return {};
    std::lock_guard<std::mutex> lk(pp.bus->lock());
    return pp.sensor->peekLocked();
}

Tk820Registers tk820Registers(int pipe) {
    PipeParts pp = parts(pipe);
    Tk820Registers r;
    if (!pp.sensor) return r;
    std::lock_guard<std::mutex> lk(pp.bus->lock());
    r.latched = pp.sensor->lastLatchedLocked();
    r.written.assign(pp.sensor->writtenLocked().begin(), pp.sensor->writtenLocked().end());
    if (pp.fpga)
        for (int i = 0; i < 3; ++i) r.fpga[i] = pp.fpga->regLocked(static_cast<uint8_t>(i + 1));
    return r;
}

int platformI2cWrite(int bus, int addr, uint16_t reg, uint8_t value, int pipe, uint64_t frame) {
    auto b = board().bus(bus);
    // An unknown bus returns -ENOENT without a journal entry.
    if (!b) return -ENOENT;
    // The message is the register's high byte, its low byte, then the value.
    uint8_t msg[3] = {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg), value};
    FailHit hit;
    int rc;
    // An injected failure skips the bus, its lock and its time accounting. Both outcomes are
    // journaled with origin "platform".
    if (failCheck(b->name(), "write", addr, &hit)) {
        rc = -hit.err;
    } else {
        std::lock_guard<std::mutex> lk(b->lock());
        b->busTime(3, 1);
        rc = b->messageLocked(addr, false, msg, 3);
    }
    Jrec(b->name(), "write").num("addr", addr).num("reg", reg).num("value", value).str("origin", "platform")
        .num("pipe", pipe).num("frame", static_cast<long long>(frame)).result(rc < 0 ? -1 : 3, -rc).commit();
    return rc;
}

namespace {
// NULL off the TK820 board, so every GPIO wrapper below does nothing or returns -1 or 0.
GpioNode *gpio() {
    Tk820Devices *d = board().tk820();
    return d ? d->gpio.get() : nullptr;
}
}  // namespace

void gpioEdge(GpioEdge which, int count) {
    if (GpioNode *g = gpio()) g->edge(static_cast<unsigned>(which), count);
}

void gpioSetPps(uint32_t periodMs) {
    if (GpioNode *g = gpio()) g->setPps(periodMs);
}

int gpioLineLevel(int line) {
    GpioNode *g = gpio();
    return g ? g->level(line) : -1;
}

uint32_t gpioWord() {
    GpioNode *g = gpio();
    return g ? g->word() : 0;
}

uint64_t gpioSigioSends() {
    GpioNode *g = gpio();
    return g ? g->sigioSends() : 0;
}

uint64_t gpioPulses() {
    GpioNode *g = gpio();
    return g ? g->pulses() : 0;
}

void gpioFlushJournal() {
    if (GpioNode *g = gpio()) g->flushRing();
}

void setGpioLineListener(GpioLineListener fn) {
    std::lock_guard<std::mutex> lk(listenerMutex);
    lineListener = std::move(fn);
}

// ---------------------------------------------------------------- CPU temperature node

namespace {

class TempFile : public OpenFile {
public:
    TempFile(std::shared_ptr<TempNode> node, int fd) : node_(std::move(node)), fd_(fd) {}
    int fd() const override { return fd_; }
    // Only request 0 with a non-NULL arg succeeds; arg is used as the address of a 4-byte buffer.
    int ioctl(unsigned long request, uintptr_t arg) override {
        int err = 0;
        if (request != 0) {
            err = ENOTTY;
        } else if (arg == 0) {
            err = EFAULT;
        } else {
            const uint32_t raw = node_->raw.load();
            memcpy(reinterpret_cast<void *>(arg), &raw, sizeof raw);
        }
        Jrec("temp", "ioctl", fd_).num("request", static_cast<long long>(request)).result(err ? -1 : 0, err).commit();
        return err ? fail(err) : 0;
    }

private:
    std::shared_ptr<TempNode> node_;
    int fd_;
};

std::shared_ptr<TempNode> tempNode() {
    const Tk820Devices *d = board().tk820();
    return d != nullptr ? d->temp : nullptr;
}

}  // namespace

std::unique_ptr<OpenFile> TempNode::open(int flags) {
    const int fd = eventfd(0, (flags & O_CLOEXEC) ? EFD_CLOEXEC : 0);
    if (fd < 0) return nullptr;
    return std::make_unique<TempFile>(shared_from_this(), fd);
}

int setCpuTempRaw(uint32_t raw) {
    const std::shared_ptr<TempNode> n = tempNode();
    if (!n) return -1;
    n->raw.store(raw);
    return 0;
}

int setCpuTempCelsius(double celsius) {
    // The negated range test also rejects NaN. The raw value is round((c + 40) / 165 * 806 + 116):
    // -40 maps to 116, 125 to 922, and 44.96 to 531, the power-on value.
    if (!(celsius >= -40.0 && celsius <= 125.0)) return -1;
    return setCpuTempRaw(static_cast<uint32_t>(std::lround((celsius + 40.0) / 165.0 * 806.0 + 116.0)));
}

void setImx577Temperature(uint8_t raw) {
    PipeParts pp = parts(0);
    if (!pp.sensor) return;
    std::lock_guard<std::mutex> lk(pp.bus->lock());
    // The cast relies on buildTk820 putting an Imx577 on pipe 0. The write takes the bus lock, as
    // a poke at 0x013A would.
    static_cast<Imx577 &>(*pp.sensor).temperature = raw;
}

}  // namespace zeldev
