// The line sensor's FPGA: register file, start and stop, latched configuration, and the exposure
// and gain each line gets.
#include "sim_line_fpga.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "sim_board.h"
#include "sim_journal.h"
#include "util/zel_clock.h"

namespace zeldev {

namespace {

// The register window is kFirst up to but not including kEnd: 0x54 bytes, the size of the mask
// table.
constexpr uint16_t kFirst = 0x300A;
constexpr uint16_t kEnd = 0x305E;
constexpr uint16_t kMode = 0x301A;
constexpr uint16_t kFunc = 0x301B;
constexpr uint16_t kBinning = 0x301C;
constexpr uint16_t kMipi = 0x301D;
constexpr uint16_t kMaxExp = 0x301E;
constexpr uint16_t kManualTime = 0x3020;
constexpr uint16_t kCurrentTime = 0x3022;
constexpr uint16_t kManualGain = 0x3024;
constexpr uint16_t kCurrentGain = 0x3026;
constexpr uint16_t kBlackLevel = 0x3028;
constexpr uint16_t kRoiHorPos = 0x302A;
constexpr uint16_t kRoiHorWidth = 0x302C;
constexpr uint16_t kRoi1VerPos = 0x302E;
constexpr uint16_t kRoi1VerHeight = 0x3030;
constexpr uint16_t kTemp = 0x304E;
constexpr uint16_t kStatus = 0x3050;
constexpr uint16_t kVersion = 0x3052;
constexpr uint16_t kMean = 0x3054;
constexpr uint16_t kOutPoint = 0x3059;
constexpr uint16_t kPreOutPoint = 0x305B;

// Microseconds per count of exposure time and line period, e.g. a period of 2134 counts lasts 2134
// * 7.6 = 16218.4 µs.
constexpr double kUnitUs = 7.6;
// 13-bit exposure time and 9-bit gain.
constexpr uint16_t kMaxTime = 8191;
constexpr uint16_t kMaxGain = 511;
constexpr int kSensorSamples = 4096;
constexpr int kSensorBands = 2080;

// Offset into the register and mask arrays; valid only for kFirst <= reg < kEnd.
constexpr size_t idx(uint16_t reg) { return reg - kFirst; }

// Width of each writable register's content: the high register of a 13-bit value keeps 5 bits,
// of a 12-bit value 4, of the 9-bit gain 1.
constexpr std::array<uint8_t, 0x54> makeMasks() {
    // Masks are applied on writes and pokes; low bytes and every other register keep all 8 bits.
    std::array<uint8_t, 0x54> m{};
    for (auto &b : m) b = 0xFF;
    m[idx(kManualTime)] = 0x1F;
    m[idx(kCurrentTime)] = 0x1F;
    m[idx(kManualGain)] = 0x01;
    m[idx(kCurrentGain)] = 0x01;
    m[idx(kBlackLevel)] = 0x0F;
    m[idx(kRoiHorPos)] = 0x1F;
    m[idx(kRoiHorWidth)] = 0x1F;
    // The eight ROIs sit 4 registers apart, a position pair and then a height pair, e.g. ROI8's
    // height at 0x3030 + 28 = 0x304C, as the static_assert checks.
    for (int n = 0; n < 8; ++n) {
        m[idx(static_cast<uint16_t>(kRoi1VerPos + 4 * n))] = 0x1F;
        m[idx(static_cast<uint16_t>(kRoi1VerHeight + 4 * n))] = 0x0F;
    }
    return m;
}
constexpr auto kMasks = makeMasks();
static_assert(kMasks[idx(0x304C)] == 0x0F && kMasks[idx(0x304D)] == 0xFF);  // ROI8 height H and L

// Read-only: the EEPROM bytes below MODE, both CURRENT pairs, 0x304E through 0x3055 and 0x3059
// through 0x305C. 0x3056 to 0x3058 and 0x305D stay writable.
bool readOnly(uint16_t reg) {
    return reg < kMode || reg == kCurrentTime || reg == kCurrentTime + 1 || reg == kCurrentGain ||
           reg == kCurrentGain + 1 || (reg >= kTemp && reg <= kMean + 1) || (reg >= kOutPoint && reg <= kPreOutPoint + 1);
}

std::mutex settingsMutex;
FpgaSettings settings;

FpgaSettings currentSettings() {
    std::lock_guard<std::mutex> lk(settingsMutex);
    return settings;
}

uint64_t monoNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Names in address order; pair adds NAME_H at high and NAME_L at high + 1.
std::vector<FpgaRegister> makeRegisterMap() {
    std::vector<FpgaRegister> r;
    for (int i = 1; i <= 16; ++i) r.push_back({"EEPROM_BYTE" + std::to_string(i), static_cast<uint16_t>(kFirst + i - 1)});
    auto pair = [&r](const std::string &name, uint16_t high) {
        r.push_back({name + "_H", high});
        r.push_back({name + "_L", static_cast<uint16_t>(high + 1)});
    };
    r.push_back({"MODE_CONTROL", kMode});
    r.push_back({"FUNC_CONTROL", kFunc});
    r.push_back({"BENNING_CONTROL", kBinning});
    r.push_back({"MIPI_CONTROL", kMipi});
    pair("MAX_EXPTIME", kMaxExp);
    pair("MANUAL_TIME", kManualTime);
    pair("CURRENT_TIME", kCurrentTime);
    pair("MANUAL_GAIN", kManualGain);
    pair("CURRENT_GAIN", kCurrentGain);
    pair("BLKLEVEL", kBlackLevel);
    pair("ROI_HOR_POS", kRoiHorPos);
    pair("ROI_HOR_WIDTH", kRoiHorWidth);
    for (int n = 1; n <= 8; ++n) {
        pair("ROI" + std::to_string(n) + "_VER_POS", static_cast<uint16_t>(kRoi1VerPos + 4 * (n - 1)));
        pair("ROI" + std::to_string(n) + "_VER_HEIGHT", static_cast<uint16_t>(kRoi1VerHeight + 4 * (n - 1)));
    }
    pair("SENSOR_TEMP", kTemp);
    pair("STATUS_REG", kStatus);
    pair("FIRMWARE_VER", kVersion);
    pair("IMAGE_MEAN", kMean);
    r.push_back({"AE_OUT_POINT", 0x3056});
    r.push_back({"AE_MAX_MEAN", 0x3057});
    r.push_back({"AE_MIN_MEAN", 0x3058});
    pair("IMAGE_OUT_POINT", kOutPoint);
    pair("IMAGE_PRE_OUT_POINT", kPreOutPoint);
    r.push_back({"RESERVED", 0x305D});
    r.push_back({"FPGA_REG_END", kEnd});
    return r;
}

}  // namespace

// 4096 halved once per X factor, with the shift capped at 12: x 1 gives 2048, x 12 gives 1.
int lineSamples(int x) { return kSensorSamples >> std::min(x, 12); }
// y 1 gives 1040; y 12 would shift 2080 to 0 and is raised to 1.
int lineBands(int y) { return std::max(kSensorBands >> std::min(y, 12), 1); }

// Two rows of the sensor are read per line period at full spectral resolution; from factor 2 on one.
uint32_t minPeriodCount(int y) { return static_cast<uint32_t>(kSensorBands / (y > 0 ? 2 : 1) + 54); }

const std::vector<FpgaRegister> &lineFpgaRegisters() {
    static const std::vector<FpgaRegister> map = makeRegisterMap();
    return map;
}

LineFpga::LineFpga() { restoreDefaults(false); }

// keepMode keeps the mode register through a reset. The defaults are FUNC 0x01 (auto exposure, bit
// 3 clear so external trigger), black level 64, width 0x1000 = 4096 and ROI1 height 0x0820 = 2080.
void LineFpga::restoreDefaults(bool keepMode) {
    uint8_t mode = regs_[idx(kMode)];
    regs_.fill(0);
    if (keepMode) regs_[idx(kMode)] = mode;
    regs_[idx(kFunc)] = 0x01;
    regs_[idx(kBlackLevel + 1)] = 64;
    regs_[idx(kRoiHorWidth)] = 0x10;            // 4096
    regs_[idx(kRoi1VerHeight)] = 2080 >> 8;     // 2080
    regs_[idx(kRoi1VerHeight + 1)] = 2080 & 0xFF;
}

// Raw big-endian pair from regs_, without the overrides that readLocked applies.
uint16_t LineFpga::reg16(uint16_t high) const {
    return static_cast<uint16_t>(regs_[idx(high)] << 8 | regs_[idx(high + 1)]);
}

// When stopped, the period is worked out from the registers the same way start() does. Example:
// MAX_EXPTIME 3000 with y 0 gives max(3000, 2134) = 3000 and a ceiling of 2977. Auto mode with 10
// ms gives 10000 / 7.6 = 1315 counts.
void LineFpga::exposureNow(uint16_t *time, uint16_t *gain) const {
    uint32_t period = running_ ? periodCount_ : 0;
    if (!running_) {
        uint16_t maxExp = reg16(kMaxExp);
        period = maxExp == 0 ? 0 : std::max<uint32_t>(maxExp, minPeriodCount(regs_[idx(kBinning)] & 0xF));
    }
    // Exposure fits in the line period less the read-out; with no period set only the register width bounds it.
    uint32_t ceiling = period == 0 ? kMaxTime : std::clamp<int64_t>(static_cast<int64_t>(period) - 23, 1, kMaxTime);
    uint32_t t, g;
    if (regs_[idx(kFunc)] & 0x01) {
        FpgaSettings s = currentSettings();
        // A negative time counts as 0, which the clamp below then raises to 1.
        t = static_cast<uint32_t>(std::max(0.0, s.autoExposureMs) * 1000.0 / kUnitUs);
        g = s.autoGain;
    } else {
        t = reg16(kManualTime) & kMaxTime;
        g = reg16(kManualGain) & kMaxGain;
    }
    *time = static_cast<uint16_t>(std::clamp<uint32_t>(t, 1, ceiling));
    *gain = static_cast<uint16_t>(std::min<uint32_t>(g, kMaxGain));
}

uint8_t LineFpga::readReg(uint16_t reg) {
    std::lock_guard<std::mutex> lk(m_);
    return readLocked(reg);
}

// Reads outside the window return 0. CURRENT_TIME and CURRENT_GAIN show the last applied values
// once a line has been taken while running, and otherwise what the next line would get.
uint8_t LineFpga::readLocked(uint16_t reg) {
    if (reg < kFirst || reg >= kEnd) return 0;
    // Picks the high byte of v when reg is at, otherwise the low byte.
    auto high = [reg](uint16_t v, uint16_t at) { return static_cast<uint8_t>(reg == at ? v >> 8 : v & 0xFF); };
    if (reg == kCurrentTime || reg == kCurrentTime + 1 || reg == kCurrentGain || reg == kCurrentGain + 1) {
        uint16_t t, g;
        if (running_ && lineTaken_) {
            t = appliedTime_;
            g = appliedGain_;
        } else {
            exposureNow(&t, &g);
        }
        return reg < kCurrentGain ? high(t, kCurrentTime) : high(g, kCurrentGain);
    }
    // These registers come from the settings, not from regs_. 0x305D matches none of the branches
    // and falls through to the register array.
    if (reg < kMode || (reg >= kTemp && reg <= kVersion + 1) || reg >= kOutPoint) {
        FpgaSettings s = currentSettings();
        if (reg < kMode) return s.eeprom[reg - kFirst];
        if (reg <= kTemp + 1) return high(s.temperatureRaw, kTemp);
        if (reg <= kStatus + 1) return high(s.status, kStatus);
        if (reg <= kVersion + 1) return high(s.version, kVersion);
        if (reg <= kOutPoint + 1) return high(s.outPoint, kOutPoint);
        if (reg <= kPreOutPoint + 1) return high(s.preOutPoint, kPreOutPoint);
    }
    // mean_ changes only through poke.
    if (reg == kMean || reg == kMean + 1) return high(mean_, kMean);
    return regs_[idx(reg)];
}

// Reached through Reg16Slave with the bus lock held; takes the FPGA's own lock. The value is
// masked before it is stored, e.g. 0xFF written to MANUAL_TIME_H keeps 0x1F.
void LineFpga::writeReg(uint16_t reg, uint8_t value) {
    std::lock_guard<std::mutex> lk(m_);
    if (reg < kFirst || reg >= kEnd || readOnly(reg)) {
        Jrec("fpga", "ignored").num("reg", reg).num("value", value).str("note", reg < kFirst || reg >= kEnd ? "unmapped" : "read-only").commit();
        return;
    }
    value &= kMasks[idx(reg)];
    if (reg == kMode) return writeMode(value);
    uint8_t old = regs_[idx(reg)];
    regs_[idx(reg)] = value;
    // Only while running: MIPI 1 means output; any other value pauses. Lines are still numbered
    // while paused, because takeLineLocked advances n_ and returns false.
    if (reg == kMipi && running_ && (old == 1) != (value == 1)) {
        paused_ = value != 1;
        Jrec("fpga", paused_ ? "pause" : "resume").num("line", static_cast<long long>(n_)).commit();
        changed_.notify_all();
    }
    // Checked when the low byte is written, so a high-then-low write is judged on its finished
    // value.
    if (reg == kRoiHorWidth + 1 && reg16(kRoiHorWidth) != kSensorSamples)
        Jrec("fpga", "unexpected").str("note", "ROI_HOR_WIDTH").num("value", reg16(kRoiHorWidth)).commit();
}

// Bit 0x02 resets, bit 0x01 is standby. Writing standby again while already in standby changes
// nothing else.
void LineFpga::writeMode(uint8_t value) {
    uint8_t old = regs_[idx(kMode)];
    if (value & 0x02) {
        // The reset bit clears itself: the setters read-modify-write this register, and a bit that
        // stayed set would be written again by every later standby change.
        regs_[idx(kMode)] = value & ~0x02;
        // Reset with restore returns every register to its default but keeps the mode, with the
        // reset bit already cleared. stop does nothing when no lines are running.
        bool restore = currentSettings().resetRestoresDefaults;
        if (restore) restoreDefaults(true);
        Jrec("fpga", "reset").num("defaults", restore).commit();
        stop("reset");
        return;
    }
    regs_[idx(kMode)] = value;
    bool wasStandby = old & 0x01, standby = value & 0x01;
    if (!wasStandby && standby) {
        standbyOnNs_ = monoNs();
        Jrec("fpga", "standby").num("on", 1).commit();
        stop("standby");
    } else if (wasStandby && !standby) {
        uint64_t pulseUs = (monoNs() - standbyOnNs_) / 1000u;
        uint32_t minPulse = currentSettings().minStandbyPulseUs;
        Jrec("fpga", "standby").num("on", 0).num("pulse_us", static_cast<long long>(pulseUs)).commit();
        if (regs_[idx(kMipi)] != 1)
            Jrec("fpga", "refused").str("note", "standby exit with MIPI output disabled").commit();
        else if (pulseUs < minPulse)
            Jrec("fpga", "refused").str("note", "standby pulse too short").num("pulse_us", static_cast<long long>(pulseUs)).commit();
        else
            start();
    }
}

// Latches binning, mirrors, ROI positions, trigger and period, so register writes made while
// running change the line geometry only at the next start. FUNC bit 0x02 mirrors H, 0x04 mirrors
// V, and bit 0x08 clear means an external trigger.
void LineFpga::start() {
    uint8_t bin = regs_[idx(kBinning)];
    int x = bin >> 4, y = bin & 0xF;
    binX_ = x;
    binY_ = y;
    uint8_t func = regs_[idx(kFunc)];
    latched_ = LineInfo{};
    latched_.samples = lineSamples(x);
    latched_.bands = lineBands(y);
    latched_.mirrorH = func & 0x02;
    latched_.mirrorV = func & 0x04;
    latched_.funcControl = func;
    latched_.roiHorPos = reg16(kRoiHorPos);
    latched_.roiVerPos = reg16(kRoi1VerPos);
    external_ = !(func & 0x08);
    uint16_t maxExp = reg16(kMaxExp);
    // No frame-rate register: the line period is MAX_EXPTIME, with 0 the sensor gives no lines.
    periodCount_ = maxExp == 0 ? 0 : std::max<uint32_t>(maxExp, minPeriodCount(y));
    running_ = true;
    paused_ = false;
    lineTaken_ = false;
    n_ = 0;
    ++starts_;
    startUs_ = zelClockUs();
    Jrec r("fpga", "start");
    r.num("x", x).num("y", y).num("samples", latched_.samples).num("bands", latched_.bands)
        .num("max_exptime", maxExp).num("period_count", periodCount_).num("mirror_h", latched_.mirrorH)
        .num("mirror_v", latched_.mirrorV).num("roi1_pos", latched_.roiVerPos).num("external", external_);
    uint16_t height = reg16(kRoi1VerHeight);
    r.num("roi1_height", height);
    if (height != (y == 0 ? 2080 : 1040)) r.str("note", "ROI1 height differs from the bring-up's rule");
    if (maxExp != 0 && maxExp < periodCount_) r.str("clamped", "MAX_EXPTIME below the minimum period");
    if (maxExp == 0) r.str("clamped", "MAX_EXPTIME 0: no lines");
    r.commit();
    changed_.notify_all();
}

// Does nothing when not running, so a reset or standby while stopped journals no stop.
void LineFpga::stop(const char *why) {
    if (!running_) return;
    running_ = false;
    paused_ = false;
    Jrec("fpga", "stop").str("note", why).num("lines", static_cast<long long>(n_)).commit();
    changed_.notify_all();
}

uint64_t LineFpga::dueUsLocked(uint64_t n) const {
    return startUs_ + static_cast<uint64_t>(static_cast<double>(n + 1) * periodCount_ * kUnitUs);
}

// Exposure and gain are worked out when each line is taken, so manual register writes apply from
// the next line. Returns false while paused, but the line number is still used up.
bool LineFpga::takeLineLocked(uint64_t clockUs, LineInfo *info) {
    exposureNow(&appliedTime_, &appliedGain_);
    lineTaken_ = true;
    *info = latched_;
    info->n = n_++;
    info->exposure = appliedTime_;
    info->gain = appliedGain_;
    info->blackLevel = reg16(kBlackLevel);
    info->clockUs = clockUs;
    return !paused_;
}

void LineFpga::wake() {
    std::lock_guard<std::mutex> lk(m_);
    changed_.notify_all();
}

// Writes that bypass the read-only rule and the journal. The mean is checked first because it lies
// in the read-only range but lives in mean_. Read-only registers change the shared settings
// instead.
int LineFpga::poke(uint16_t reg, uint8_t value) {
    if (reg < kFirst || reg >= kEnd) return -1;
    std::lock_guard<std::mutex> lk(m_);
    if (reg == kMean || reg == kMean + 1) {
        mean_ = static_cast<uint16_t>(reg == kMean ? (mean_ & 0xFF) | value << 8 : (mean_ & 0xFF00) | value);
        return 0;
    }
    if (readOnly(reg)) {
        // Taken while m_ is held, the same order in which exposureNow and readLocked take it
        // through currentSettings.
        std::lock_guard<std::mutex> sk(settingsMutex);
        auto set16 = [reg, value](uint16_t &v, uint16_t at) {
            v = static_cast<uint16_t>(reg == at ? (v & 0xFF) | value << 8 : (v & 0xFF00) | value);
        };
        if (reg < kMode) settings.eeprom[reg - kFirst] = value;
        else if (reg <= kTemp + 1 && reg >= kTemp) set16(settings.temperatureRaw, kTemp);
        else if (reg >= kStatus && reg <= kStatus + 1) set16(settings.status, kStatus);
        else if (reg >= kVersion && reg <= kVersion + 1) set16(settings.version, kVersion);
        else if (reg >= kOutPoint && reg <= kOutPoint + 1) set16(settings.outPoint, kOutPoint);
        else if (reg >= kPreOutPoint && reg <= kPreOutPoint + 1) set16(settings.preOutPoint, kPreOutPoint);
        else return -1;  // CURRENT_TIME and CURRENT_GAIN follow the mode and the manual registers
        return 0;
    }
    // MODE is stored here without writeMode, so poking standby or reset neither starts nor stops
    // lines.
    regs_[idx(reg)] = value & kMasks[idx(reg)];
    return 0;
}

// The same view as a bus read, without bus time, failures or the journal.
int LineFpga::peek(uint16_t reg) {
    if (reg < kFirst || reg >= kEnd) return -1;
    std::lock_guard<std::mutex> lk(m_);
    return readLocked(reg);
}

// Sets the registers as the bring-up leaves them and starts at once, without the standby pulse
// check. FUNC gains bits 0x0E (both mirrors, internal trigger), loses 0xA0 and keeps bit 0 (auto
// exposure). ROI1 height is 2080 for y 0, otherwise 1040.
void LineFpga::startBroughtUp(int x, int y, uint16_t maxExptime, uint16_t roi1Pos) {
    std::lock_guard<std::mutex> lk(m_);
    regs_[idx(kMode)] = 0;
    regs_[idx(kFunc)] = static_cast<uint8_t>((regs_[idx(kFunc)] | 0x0E) & ~0xA0);
    regs_[idx(kBinning)] = static_cast<uint8_t>(x << 4 | (y & 0xF));
    regs_[idx(kMipi)] = 1;
    regs_[idx(kMaxExp)] = static_cast<uint8_t>(maxExptime >> 8);
    regs_[idx(kMaxExp + 1)] = static_cast<uint8_t>(maxExptime);
    regs_[idx(kRoi1VerPos)] = static_cast<uint8_t>((roi1Pos >> 8) & 0x1F);
    regs_[idx(kRoi1VerPos + 1)] = static_cast<uint8_t>(roi1Pos);
    regs_[idx(kRoi1VerHeight)] = y == 0 ? 2080 >> 8 : 1040 >> 8;
    regs_[idx(kRoi1VerHeight + 1)] = y == 0 ? 2080 & 0xFF : 1040 & 0xFF;
    start();
}

void startLineSensor(int x, int y, uint16_t maxExptime, uint16_t roi1Pos) {
    if (auto f = board().lineFpga()) f->startBroughtUp(x, y, maxExptime, roi1Pos);
}

// When stopped, binning comes from the registers, and the period and next due time are 0. Example:
// a period of 1094 counts gives 8314.4 µs.
LineFpgaState LineFpga::state() {
    std::lock_guard<std::mutex> lk(m_);
    LineFpgaState s;
    s.running = running_;
    s.paused = paused_;
    s.externalTrigger = external_;
    uint8_t bin = regs_[idx(kBinning)];
    s.binX = running_ ? binX_ : bin >> 4;
    s.binY = running_ ? binY_ : bin & 0xF;
    s.samples = lineSamples(s.binX);
    s.bands = lineBands(s.binY);
    s.periodCount = running_ ? periodCount_ : 0;
    s.periodUs = s.periodCount * kUnitUs;
    s.nextLine = n_;
    s.nextDueUs = running_ && periodCount_ != 0 ? dueUsLocked(n_) : 0;
    s.starts = starts_;
    return s;
}

FpgaSettings fpgaSettings() {
    board();
    return currentSettings();
}

void setFpgaSettings(const FpgaSettings &s) {
    board();
    std::lock_guard<std::mutex> lk(settingsMutex);
    settings = s;
}

void fpgaSettingsInit(const FpgaSettings &s) {
    std::lock_guard<std::mutex> lk(settingsMutex);
    settings = s;
}

// A default state when the board has no line FPGA.
LineFpgaState lineFpgaState() {
    auto f = board().lineFpga();
    return f ? f->state() : LineFpgaState{};
}

}  // namespace zeldev
