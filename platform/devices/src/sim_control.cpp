// Text commands to the simulated board, in process and through the socket
// $ZEL_ROOT/sim/devices.sock (one command per line, answered "ok" or "error <text>").
#include "sim_control.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sim_board.h"
#include "sim_journal.h"
#include "standin_control.h"

namespace zeldev {

namespace {

// The symbolic names toErrno accepts, matched case-sensitively.
constexpr struct {
    const char *name;
    int value;
} kErrnos[] = {{"EIO", EIO},       {"EINVAL", EINVAL},     {"ENXIO", ENXIO},   {"ETIMEDOUT", ETIMEDOUT},
               {"EREMOTEIO", EREMOTEIO}, {"EBUSY", EBUSY}, {"ENOENT", ENOENT}, {"EACCES", EACCES},
               {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN},     {"ENODEV", ENODEV}, {"EPERM", EPERM}};

using zelstandin::splitWords;

// Base 0, so "80", "0x50" and "010" (8) all parse. The empty string, trailing characters and
// overflow are rejected.
bool toLong(const std::string &s, long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (*end != '\0' || errno != 0) return false;
    *out = v;
    return true;
}

// Overflow to infinity and "nan" are rejected by the isfinite check.
bool toDouble(const std::string &s, double *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (*end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Takes a name from kErrnos or a number from 1 to 4095: "EIO" and "110" pass, while "0" and "-5"
// fail.
bool toErrno(const std::string &s, int *out) {
    for (const auto &e : kErrnos)
        if (s == e.name) {
            *out = e.value;
            return true;
        }
    long v;
    if (!toLong(s, &v) || v <= 0 || v > 4095) return false;
    *out = static_cast<int>(v);
    return true;
}

std::string i2cCommand(const std::vector<std::string> &w) {
    long bus, addr, reg, value;
    // "i2c set 1 0x50 3 255" pokes register 3 of device 0x50 on bus 1. A non-zero return from
    // i2cPoke is reported as no such device or register.
    if (w.size() == 6 && w[1] == "set") {
        if (!toLong(w[2], &bus) || !toLong(w[3], &addr) || !toLong(w[4], &reg) || !toLong(w[5], &value) ||
            value < 0 || value > 255)
            return "error usage: i2c set <bus> <addr> <reg> <value>";
        return i2cPoke(static_cast<int>(bus), static_cast<int>(addr), static_cast<uint16_t>(reg),
                       static_cast<uint8_t>(value)) == 0
                   ? "ok"
                   : "error no such device or register";
    }
    // on/off is checked before the numbers, so "i2c absent 1 2 maybe" falls through to the general
    // usage text.
    if (w.size() == 5 && w[1] == "absent" && (w[4] == "on" || w[4] == "off")) {
        if (!toLong(w[2], &bus) || !toLong(w[3], &addr)) return "error usage: i2c absent <bus> <addr> on|off";
        i2cSetAbsent(static_cast<int>(bus), static_cast<int>(addr), w[4] == "on");
        return "ok";
    }
    // clock and reads copy the current settings, change one field and write the copy back. A clock
    // of 0 is accepted, and "reads counters" clears journalReads.
    I2cSettings s = i2cSettings();
    if (w.size() == 3 && w[1] == "clock" && toLong(w[2], &value) && value >= 0) {
        s.clockHz = static_cast<uint32_t>(value);
        setI2cSettings(s);
        return "ok";
    }
    if (w.size() == 3 && w[1] == "reads" && (w[2] == "full" || w[2] == "counters")) {
        s.journalReads = w[2] == "full";
        setI2cSettings(s);
        return "ok";
    }
    return "error usage: i2c set|absent|clock|reads ...";
}

std::string fpgaCommand(const std::vector<std::string> &w) {
    // Only a board with a line FPGA accepts these. The board() call here powers on if needed.
    if (!board().lineFpga()) return "error no line FPGA on this board";
    FpgaSettings s = fpgaSettings();
    long v;
    double d;
    // Same scaling as the file's "temperature": 25.5 degrees is stored as 3264.
    if (w.size() == 3 && w[1] == "temp" && toDouble(w[2], &d) && std::fabs(d) < 256) {
        s.temperatureRaw = static_cast<uint16_t>(static_cast<int16_t>(std::lround(d * 128)));
    } else if (w.size() == 4 && w[1] == "temp" && w[2] == "raw" && toLong(w[3], &v) && v >= 0 && v <= 0xFFFF) {
        s.temperatureRaw = static_cast<uint16_t>(v);
    } else if (w.size() == 3 && w[1] == "status" && toLong(w[2], &v) && v >= 0 && v <= 0xFFFF) {
        s.status = static_cast<uint16_t>(v);
    } else if (w.size() == 3 && w[1] == "version" && toLong(w[2], &v) && v >= 0 && v <= 0xFFFF) {
        s.version = static_cast<uint16_t>(v);
    } else if (w.size() == 4 && w[1] == "auto" && toDouble(w[2], &d) && d >= 0 && toLong(w[3], &v) && v >= 0 &&
               v <= 511) {
        s.autoExposureMs = d;
        s.autoGain = static_cast<uint16_t>(v);
    } else if (w.size() <= 3 && w.size() >= 2 && w[1] == "trigger") {
        if (w.size() == 3 && (!toLong(w[2], &v) || v < 1)) return "error usage: fpga trigger [count]";
        triggerLines(w.size() == 3 ? static_cast<int>(v) : 1);
        return "ok";
    } else {
        return "error usage: fpga temp <celsius>|temp raw <n>|status <n>|version <n>|auto <ms> <gain>|trigger [k]";
    }
    setFpgaSettings(s);
    return "ok";
}

std::string v4l2Command(const std::vector<std::string> &w) {
    // Only a board with a V4L2 line node accepts these.
    if (!board().lineNode()) return "error no line source on this board";
    V4l2Settings s = v4l2Settings();
    long v;
    if (w.size() == 3 && w[1] == "mode" && (w[2] == "paced" || w[2] == "step")) {
        s.mode = w[2] == "step" ? LineMode::Step : LineMode::Paced;
        setV4l2Settings(s);
        return "ok";
    }
    if (w.size() == 3 && w[1] == "step" && toLong(w[2], &v) && v >= 1) {
        // stepLines returns the number delivered, or a negative value when the sensor is not
        // running. "v4l2 step 10" with 7 delivered answers "error delivered 7 of 10", echoing the
        // count as typed.
        int done = stepLines(static_cast<int>(v));
        if (done < 0) return "error the sensor is not running";
        if (done < v) return "error delivered " + std::to_string(done) + " of " + w[2];
        return "ok";
    }
    // A stall takes a duration in ms; grant sets the grant limit, and 0 is accepted for both.
    if (w.size() == 3 && w[1] == "stall" && toLong(w[2], &v) && v >= 0) {
        stallLines(static_cast<uint32_t>(v));
        return "ok";
    }
    if (w.size() == 3 && w[1] == "grant" && toLong(w[2], &v) && v >= 0) {
        s.grantLimit = static_cast<unsigned>(v);
        setV4l2Settings(s);
        return "ok";
    }
    return "error usage: v4l2 mode paced|step, step <k>, stall <ms>, grant <n>";
}

// Never destroyed: a process may exit with the server running, and a joinable thread's destructor
// would end it with std::terminate.
zelstandin::ControlSocket &server() {
    static zelstandin::ControlSocket *s = new zelstandin::ControlSocket;
    return *s;
}

}  // namespace

// After the device and the operation, the words come in key/value pairs, hence the even count.
// "i2c-1 read errno EIO after 3 count 2" sets err, after and count; "count always" stores 0. Keys
// not given keep the FailSpec defaults. Numbers must be non-negative, and an unknown key fails as
// "bad <key> <value>". *out is written only on success.
bool parseFail(std::string_view args, FailSpec *out, std::string *err) {
    std::vector<std::string> w = splitWords(args);
    if (w.size() < 2 || w.size() % 2 != 0) {
        *err = "usage: fail <device> <op> [errno E] [result n] [after n] [count n|always] [addr a]";
        return false;
    }
    FailSpec f;
    f.device = w[0];
    f.op = w[1];
    for (size_t i = 2; i < w.size(); i += 2) {
        const std::string &key = w[i], &val = w[i + 1];
        long v = 0;
        bool ok;
        if (key == "errno") {
            ok = toErrno(val, &f.err);
        } else if (key == "count" && val == "always") {
            f.count = 0;
            ok = true;
        } else {
            ok = toLong(val, &v) && v >= 0;
            if (key == "result") f.result = v;
            else if (key == "after") f.after = static_cast<int>(v);
            else if (key == "count") f.count = static_cast<int>(v);
            else if (key == "addr") f.addr = static_cast<int>(v);
            else ok = false;
        }
        if (!ok) {
            *err = "bad " + key + " " + val;
            return false;
        }
    }
    *out = f;
    return true;
}

namespace {

std::string gpioCommand(const std::vector<std::string> &w) {
    long n = 1;
    // The edge count defaults to 1 and runs from 1 to 1000. The syntax is checked before the
    // profile, so only a well-formed command gets the no-GPIO answer.
    if ((w.size() == 3 || w.size() == 4) && w[1] == "edge" && (w[2] == "trigger" || w[2] == "pps") &&
        (w.size() == 3 || (toLong(w[3], &n) && n >= 1 && n <= 1000))) {
        if (profile() != Profile::Tk820) return "error no GPIO node on this board";
        gpioEdge(w[2] == "trigger" ? GpioEdge::Trigger : GpioEdge::Pps, static_cast<int>(n));
        return "ok";
    }
    // The PPS period runs from 1 ms to 3600000 ms; "off" passes 0.
    if (w.size() == 3 && w[1] == "pps" && (w[2] == "off" || (toLong(w[2], &n) && n >= 1 && n <= 3600000))) {
        if (profile() != Profile::Tk820) return "error no GPIO node on this board";
        gpioSetPps(w[2] == "off" ? 0 : static_cast<uint32_t>(n));
        return "ok";
    }
    return "error usage: gpio edge trigger|pps [count], gpio pps <ms>|off";
}

std::string imx577Command(const std::vector<std::string> &w) {
    long raw;
    // Takes a raw sensor byte from 0 to 255, checked before the profile.
    if (w.size() != 3 || w[1] != "temp" || !toLong(w[2], &raw) || raw < 0 || raw > 255)
        return "error usage: imx577 temp <raw byte>";
    if (profile() != Profile::Tk820) return "error no IMX577 on this board";
    setImx577Temperature(static_cast<uint8_t>(raw));
    return "ok";
}

std::string tempCommand(const std::vector<std::string> &w) {
    long raw;
    char *end = nullptr;
    // A non-zero return from either setter means the board has no temperature node.
    if (w.size() == 3 && w[1] == "raw" && toLong(w[2], &raw) && raw >= 0 && raw <= 0xFFFFFFFFL) {
        return setCpuTempRaw(static_cast<uint32_t>(raw)) == 0 ? "ok" : "error no temperature node on this board";
    }
    if (w.size() == 3 && w[1] == "celsius") {
        // Parsed with strtod directly. "nan" fails both range comparisons, and a value with
        // trailing characters falls to the usage text.
        const double c = strtod(w[2].c_str(), &end);
        if (end != w[2].c_str() && *end == '\0' && c >= -40.0 && c <= 125.0)
            return setCpuTempCelsius(c) == 0 ? "ok" : "error no temperature node on this board";
    }
    return "error usage: temp raw <value>, temp celsius <-40 to 125>";
}

}  // namespace

// Serves both in-process callers and the socket thread. Every command is journaled with its
// answer, errors and unknown commands included.
std::string control(std::string_view line) {
    std::vector<std::string> w = splitWords(line);
    std::string answer;
    if (w.empty()) {
        answer = "error empty command";
    } else if (w[0] == "i2c") {
        answer = i2cCommand(w);
    } else if (w[0] == "fpga") {
        answer = fpgaCommand(w);
    } else if (w[0] == "gpio") {
        answer = gpioCommand(w);
    } else if (w[0] == "imx577") {
        answer = imx577Command(w);
    } else if (w[0] == "temp") {
        answer = tempCommand(w);
    } else if (w[0] == "v4l2") {
        answer = v4l2Command(w);
    } else if (w[0] == "fail") {
        FailSpec f;
        std::string err;
        // Only the exact two words "fail clear" clear the failures; "fail clear x" is parsed as a
        // failure spec.
        if (w.size() == 2 && w[1] == "clear") {
            failClear();
            answer = "ok";
        } else if (parseFail(line.substr(line.find("fail") + 4), &f, &err)) {
            board();
            failAdd(f);
            answer = "ok";
        } else {
            answer = "error " + err;
        }
    } else if (w[0] == "journal" && w.size() == 2 && (w[1] == "flush" || w[1] == "clear")) {
        // Entries are written whole as they happen: there is nothing to flush.
        if (w[1] == "clear") journalClear();
        answer = "ok";
    } else {
        answer = "error unknown command " + w[0];
    }
    Jrec("board", "control").str("command", line).str("answer", answer).commit();
    return answer;
}

void controlStart(const std::string &root) {
    const std::string path = root + "/sim/devices.sock";
    // A socket that fails to start is journaled, never fatal. ENAMETOOLONG gets its own note
    // because Unix socket paths have a small fixed length limit.
    if (zelstandin::controlSocketStart(server(), path, "sim-devices-ctl", control) == 0) return;
    if (errno == ENAMETOOLONG)
        Jrec("board", "control").str("note", "socket path too long").str("path", path).commit();
    else
        Jrec("board", "control").str("note", "no control socket").str("error", strerror(errno)).commit();
}

void controlStop() {
    // resetBoard calls this before taking the board down.
    zelstandin::controlSocketStop(server());
}

}  // namespace zeldev
