// The line sensor's FPGA (VEX2207, address 0x78 on bus 3): its register file, the start and stop of
// the sensor through the standby and reset bits, and the configuration latched at each start, which
// the line producer of "/dev/video0" follows.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "devsim.h"
#include "sim_i2c.h"

namespace zeldev {

class LineFpga : public Reg16Slave {
public:
    static constexpr int kAddress = 0x78;
    static constexpr int kBus = 3;

    LineFpga();

    int poke(uint16_t reg, uint8_t value) override;
    int peek(uint16_t reg) override;
    LineFpgaState state();
    // The registers as the bring-up leaves them, then a start.
    void startBroughtUp(int x, int y, uint16_t maxExptime, uint16_t roi1Pos);

    // The producer's side; everything below is called with mutex() held.
    std::mutex &mutex() { return m_; }
    // Notified on every start, stop, pause and resume, and by wake().
    std::condition_variable &changed() { return changed_; }
    bool runningLocked() const { return running_; }
    bool externalLocked() const { return external_; }
    uint32_t periodCountLocked() const { return periodCount_; }
    // Programs' clock time at which line n is due (one period after the start for line 0).
    uint64_t dueUsLocked(uint64_t n) const;
    uint64_t nextLineLocked() const { return n_; }
    // Takes the next line: fills info (all but the content), applies its exposure and gain, and
    // advances the line counter. False when the output is paused (the line is lost).
    bool takeLineLocked(uint64_t clockUs, LineInfo *info);
    // Skips k lines (lost), as a producer far behind its deadlines does.
    void skipLinesLocked(uint64_t k) { n_ += k; }
    void setMeanLocked(uint16_t mean) { mean_ = mean; }

    // Wakes the producer after a change outside the FPGA (line mode, stall, shutdown).
    void wake();

protected:
    uint8_t readReg(uint16_t reg) override;
    void writeReg(uint16_t reg, uint8_t value) override;

private:
    uint8_t readLocked(uint16_t reg);
    void writeMode(uint8_t value);
    void start();
    void stop(const char *why);
    void restoreDefaults(bool keepMode);
    uint16_t reg16(uint16_t high) const;
    // Exposure and gain counts a line would get now.
    void exposureNow(uint16_t *time, uint16_t *gain) const;

    std::mutex m_;
    std::condition_variable changed_;
    std::array<uint8_t, 0x54> regs_{};  // 0x300A-0x305D

    bool running_ = false;
    bool paused_ = false;
    bool external_ = false;
    uint32_t starts_ = 0;
    int binX_ = 0, binY_ = 0;
    uint64_t startUs_ = 0;
    uint32_t periodCount_ = 0;
    uint64_t n_ = 0;
    LineInfo latched_;
    bool lineTaken_ = false;  // a line since the start: CURRENT_* show what it got
    uint16_t appliedTime_ = 0, appliedGain_ = 0;
    uint16_t mean_ = 0;
    uint64_t standbyOnNs_ = 0;
};

// Settings at power-on; no board needed.
void fpgaSettingsInit(const FpgaSettings &s);

// Line geometry and period of the binning exponents (x spatial, y spectral) and a MAX_EXPTIME count.
int lineSamples(int x);
int lineBands(int y);
uint32_t minPeriodCount(int y);

}  // namespace zeldev
