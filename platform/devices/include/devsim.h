// The simulated board behind the device seam on the host: how tests and simulations set up, steer
// and watch its devices. Product code never includes this header; it sees only the seam.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeldev {

// Which board is simulated: it decides the registered nodes and the devices on each I2C bus.
enum class Profile { None, Tk820, Vex2207 };

// The profile of the next power-on. Unset, the first seam use takes "profile" of
// $ZEL_ROOT/sim/devices.json, else the name in the installed program settings.
void setProfile(Profile p);
Profile profile();

// Power-on: ends the simulation's threads (line producer, control socket), drops every device's
// state, the in-memory journal and the failure switches, and reads the settings file again at the
// next seam use (do it after changing ZEL_ROOT). Every simulated descriptor must be closed first.
void resetBoard();

// ---- Journal: every call to a simulated device and every state change of one.
struct JournalEntry {
    uint64_t seq = 0;
    uint64_t tNs = 0;  // CLOCK_MONOTONIC
    int tid = 0;
    std::string thread;
    std::string device;  // "i2c-3", "fpga", "video0", "board"
    std::string event;   // "open", "write", "rdwr", "ioctl", "line", "start", "fail" ...
    int fd = -1;
    bool hasResult = false;
    long result = 0;
    int err = 0;
    // Decoded fields in order, each value as JSON text (numbers in decimal, strings quoted).
    std::vector<std::pair<std::string, std::string>> fields;

    bool has(std::string_view key) const;
    long long num(std::string_view key, long long missing = -1) const;
    std::string str(std::string_view key) const;  // a string field unquoted; "" when missing
};

// The entries kept in memory (the newest 50000, at most 32 MiB; the journal file keeps all), oldest
// first; only those of the device (and event) when given.
std::vector<JournalEntry> journal(std::string_view device = {}, std::string_view event = {});
void journalClear();

// ---- Failure switches. Each matches calls of one device and operation, lets `after` of them
// through, then makes `count` of them fail (0: every one from then on), and is journaled when it
// fires.
struct FailSpec {
    std::string device;  // "i2c-3", "video0", or the node's board path
    // Any node: "absent" (open: ENOENT), "open" (EACCES). I2C: "select" (EBUSY), "write", "read" (EIO; "read" is the I2C_RDWR and
    // read() transfers), "short" (I2C_RDWR returns `result`, default 1). V4L2: the request names
    // "querycap", "s_fmt", "g_fmt", "reqbufs", "querybuf", "expbuf", "qbuf", "dqbuf", "streamon",
    // "streamoff" (EINVAL or EIO), and "mmap" (ENOMEM).
    std::string op;
    int err = 0;       // errno to give; 0: the default above
    long result = -1;  // "short": what the transfer returns
    int after = 0;
    int count = 1;
    int addr = -1;  // I2C: only transfers to this address (-1: any)
};
void failAdd(const FailSpec &f);
void failClear();

// ---- I2C
// Sets or reads a register of the device at addr on bus as the device itself holds it (read-only
// registers included), without bus traffic. -1 when there is no such device or register.
int i2cPoke(int bus, int addr, uint16_t reg, uint8_t value);
int i2cPeek(int bus, int addr, uint16_t reg);
// An absent device leaves every transfer to it unacknowledged (ENXIO).
void i2cSetAbsent(int bus, int addr, bool absent);

struct I2cSettings {
    uint32_t clockHz = 400000;  // bus time of each transfer (9 bit-times a byte, plus start/stop); 0: none
    // false: combined transfers, and the opens, selects and closes around every access, are counted
    // instead of journaled (long runs, benchmarks); writes and failures are still journaled.
    bool journalReads = true;
};
I2cSettings i2cSettings();
void setI2cSettings(const I2cSettings &s);
// Combined transfers (I2C_RDWR) since power-on, journaled or not.
uint64_t i2cTransferCount();

// ---- Line-sensor FPGA (VEX2207: address 0x78 on bus 3)
struct FpgaSettings {
    double autoExposureMs = 5.0;  // exposure and gain (count) in automatic mode
    uint16_t autoGain = 0;
    uint16_t temperatureRaw = 0x0C80;  // SENSOR_TEMP, 1/128 degC, two's complement
    uint16_t status = 0;
    uint16_t version = 0x0100;
    uint16_t outPoint = 0;
    uint16_t preOutPoint = 0;
    std::array<uint8_t, 16> eeprom{5};  // byte 1: the sensor type
    bool resetRestoresDefaults = false;
    uint32_t minStandbyPulseUs = 0;  // standby pulses shorter than this do not start the sensor
};
FpgaSettings fpgaSettings();
void setFpgaSettings(const FpgaSettings &s);

// The register map the model answers: every named register ("MODE_CONTROL", "MAX_EXPTIME_H",
// "ROI3_VER_POS_L", "EEPROM_BYTE16", "FPGA_REG_END") with its address.
struct FpgaRegister {
    std::string name;
    uint16_t address;
};
const std::vector<FpgaRegister> &lineFpgaRegisters();

struct LineFpgaState {
    bool running = false;  // started and not stopped by standby or reset
    bool paused = false;   // running with MIPI output disabled
    bool externalTrigger = false;  // started with FUNC_CONTROL bit 3 clear: one line per trigger
    int binX = 0, binY = 0;
    int samples = 0, bands = 0;
    uint32_t periodCount = 0;  // latched MAX_EXPTIME after the minimum; 0: no lines
    double periodUs = 0;
    uint64_t nextLine = 0;  // n of the next line
    uint64_t nextDueUs = 0;  // its due time on the programs' clock (0 while no lines come)
    uint32_t starts = 0;    // starts since power-on
};
LineFpgaState lineFpgaState();
// Leaves the registers as the program's bring-up does (binning x, y, line period maxExptime, ROI1
// start roi1Pos, both mirrors, free-running, MIPI on) and starts the sensor, without bus traffic:
// for tests and benchmarks of what comes after the bring-up.
void startLineSensor(int x, int y, uint16_t maxExptime, uint16_t roi1Pos = 0);
// External-trigger mode: k lines now (each dropped when no buffer is queued).
void triggerLines(int k);

// ---- Line source "/dev/video0"
enum class LineMode { Paced, Step };
struct V4l2Settings {
    LineMode mode = LineMode::Paced;
    unsigned grantLimit = 3;       // buffers REQBUFS grants at most
    bool multiPlanar = false;      // offer only multi-planar capture
    bool streaming = true;         // the streaming capability bit
    bool idleWait = false;         // an idle node's poll waits out the time-out instead of POLLHUP
    uint32_t stepTimeoutMs = 2000; // how long a stepped line waits for a queued buffer (real time)
};
V4l2Settings v4l2Settings();
void setV4l2Settings(const V4l2Settings &s);

// Step mode: produces k lines, each waiting for a queued buffer. The lines delivered, or -1 when
// the FPGA is not running.
int stepLines(int k);
// No line for ms of the programs' clock (the line numbers go on), then lines again.
void stallLines(uint32_t ms);

struct LineStats {
    uint64_t delivered = 0;
    uint64_t dropped = 0;     // lines with no queued buffer, while not streaming, paused or stalled
    uint64_t mismatched = 0;  // lines whose payload did not fit the node's format
};
LineStats lineStats();

// ---- Line content: the 12-bit values of one line, bands rows of samples values (row r at r *
// samples), before the camera interface aligns or packs them.
struct LineInfo {
    uint64_t n = 0;  // line number since the FPGA's start
    int samples = 0, bands = 0;
    bool mirrorH = false, mirrorV = false;
    uint16_t roiVerPos = 0;  // ROI1_VER_POS latched at start (the band file's start line)
    uint16_t roiHorPos = 0;
    uint8_t funcControl = 0;  // FUNC_CONTROL latched at start (test-pattern bits 5 and 7)
    uint16_t exposure = 0;    // CURRENT_TIME count of this line (7.6 us)
    uint16_t gain = 0;        // CURRENT_GAIN count (0.1 dB)
    uint16_t blackLevel = 0;
    uint64_t clockUs = 0;  // the line's time on the programs' clock: in paced mode its due time
};
using LineContent = std::function<void(const LineInfo &, uint16_t *values)>;
// Replaces the content function (a scene renderer, say); an empty function restores the default.
// Called on the producing thread, outside the simulation's locks.
void setLineContent(LineContent fn);
// The default: the documented test pattern (platform/devices/README.md).
void patternLineContent(const LineInfo &info, uint16_t *values);

// ---- TK820 board: the GPIO event node, the sensors and FPGA boards on the I2C buses, and what the
// media platform's stand-in needs of them.

// A node whose requests another stand-in answers: the result of the request (>= 0) or -errno. It is
// registered on every board from the next power-on (and on the board powered now), under boardPath
// ("/dev/hi_mipi") with the journal name given.
using NodeIoctl = std::function<int(unsigned long request, uintptr_t arg)>;
void registerNode(const std::string &boardPath, const std::string &name, NodeIoctl fn);
void unregisterNode(const std::string &boardPath);

// Sensor clocks and resets 0 to 3 (0: the IMX577 of pipe 0; 1: pipes 2 and 3; 2: pipes 4 and 5;
// 3: pipe 6). Power-on: clocks off, resets released. A sensor answers only while clocked and out of
// reset; asserting the reset brings back its power-on registers.
void tk820SensorClock(int source, bool on);
void tk820SensorReset(int source, bool asserted);
int tk820ClockSource(int pipe);  // -1 for a pipe without a sensor

struct Tk820SensorState {
    bool present = false;
    bool clocked = false;
    bool inReset = false;
    bool configured = false;  // the frame-length and timing (IMX577: size and format) registers written since reset
    bool outOfStandby = false;  // IMX265 0x3000 = 0; IMX577 0x0100 = 1
    bool slaveMode = false;     // IMX577: 0x3F0B = 1 and 0x3041 = 0
    bool fpgaEnabled = false;   // band pipes: line 98 high and the board's 0x03 = 1 after 0x01 and 0x02
    int mode = 0;
};
Tk820SensorState tk820Sensor(int pipe);

// The registers in force for a frame: a register written while frame k is produced holds from
// frame k + 1, the IMX265 shutter and the IMX577 frame length from frame k + 2.
struct Tk820Latched {
    uint32_t frameLines = 0;  // IMX265 V; IMX577 0x0340
    uint32_t shutter = 0;     // IMX265 S; IMX577 integration lines
    uint32_t gainCode = 0;    // IMX265 G; IMX577 analog code
    uint32_t digitalGain = 256;  // IMX577 0x020E.0x020F (x256)
    uint8_t readout = 0;      // IMX265 0x300E
    double lineUs = 0;
    double timeMs = 0;  // exposure time by the driver's read-back formula
    double gain = 1;    // gain factor
};
// Called by the media stand-in at the start of each frame the pipe's sensor produces.
Tk820Latched tk820FrameStart(int pipe);
// Without latching: what the next frame would latch now.
Tk820Latched tk820Peek(int pipe);

// For inspection: the registers in force for the frame the sensor made last, every register written
// since its last reset (address order) and, for band pipes, the FPGA board's registers 0x01-0x03
// (-1 elsewhere).
struct Tk820Registers {
    Tk820Latched latched;
    std::vector<std::pair<uint16_t, uint8_t>> written;
    std::array<int, 3> fpga{-1, -1, -1};
};
Tk820Registers tk820Registers(int pipe);

// The media platform's own I2C write (the ISP's per-frame register sets): one register of a device
// with 16-bit register addresses (addr: 7-bit), under the bus lock, NAK rules and failure switches
// of the bus, journaled with origin "platform". 0, or -errno.
int platformI2cWrite(int bus, int addr, uint16_t reg, uint8_t value, int pipe, uint64_t frame);

// GPIO node: rising edges of the trigger input (line 100, bit 0) and PPS (line 103, bit 1); each
// ORs its bit into the event word and raises SIGIO at the owner of every open.
enum class GpioEdge { Trigger = 1, Pps = 2 };
void gpioEdge(GpioEdge which, int count = 1);
void gpioSetPps(uint32_t periodMs);  // periodic PPS edges; 0: off
int gpioLineLevel(int line);         // output lines 98 and 101; -1 for others
uint32_t gpioWord();
uint64_t gpioSigioSends();
uint64_t gpioPulses();  // pulses of line 101
// Reads in signal context journal through a lock-free ring; this moves its entries to the journal
// (every other operation of the node does it too).
void gpioFlushJournal();
// Called (outside the board's locks) on each change of line 98 and each pulse of line 101.
using GpioLineListener = std::function<void(int line, int level)>;
void setGpioLineListener(GpioLineListener fn);

// The CPU temperature node "/dev/temp": its raw value (power-on 531, 44.96 degrees C), or the raw value
// nearest to a temperature of -40 to 125 degrees C (raw = (C + 40) / 165 x 806 + 116). 0, or -1 on a
// board without the node or for a temperature out of range.
int setCpuTempRaw(uint32_t raw);
int setCpuTempCelsius(double celsius);

// The IMX577's temperature byte (register 0x013A).
void setImx577Temperature(uint8_t raw);

// ---- Control: one text command as the socket $ZEL_ROOT/sim/devices.sock takes it; "ok" or
// "error <text>".
std::string control(std::string_view line);

}  // namespace zeldev
