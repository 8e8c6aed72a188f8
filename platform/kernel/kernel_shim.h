// Control side of the kernel stand-in: a test loads the module under test, opens its device,
// fires interrupts, makes calls fail, and reads back what the module did to lines, memory and logs.
// Single-threaded by design: an interrupt handler runs in the thread that fires it.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "kernel_shim_abi.h"

struct file;

namespace kshim {

// Forgets every line, interrupt, device, mapping, record and failure switch, and restarts the clock.
void reset();
// Ends every failure switch (failed requests and mappings, faulting user memory), keeping all else.
void clearFailures();

// Module: the reference count taken by open files whose operations name the module as owner.
int moduleRefs();
inline int loadModule() { return kshim_module_init(); }
// As delete_module: refused with -EBUSY while a file holds the module.
inline int unloadModule()
{
    if (moduleRefs() > 0)
        return -EBUSY;
    kshim_module_exit();
    return 0;
}

// Simulated monotonic clock in microseconds; only sleeps advance it.
uint64_t nowUs();

// GPIO lines.
struct LevelChange {
    uint64_t atUs;
    unsigned gpio;
    int level;
};
bool gpioRequested(unsigned gpio);
std::string gpioLabel(unsigned gpio);
bool gpioIsOutput(unsigned gpio);
int gpioLevel(unsigned gpio);
const std::vector<LevelChange> &levelChanges();
void failGpioRequest(unsigned gpio, int err);

// Interrupts.
struct IrqAction {
    unsigned irq;
    bool shared, rising, falling;
    std::string name;
    const void *devId;
};
int irqOfGpio(unsigned gpio);
std::vector<IrqAction> irqActions();
bool irqDisabled(unsigned irq);
void failRequestIrq(unsigned irq, int err);
enum class Edge { Delivered, Held, NoHandler };
// A rising edge on an input line: runs the handlers of its interrupt, holds the edge while the
// line is disabled, and is ignored by a line not requested for rising edges.
Edge risingEdge(unsigned gpio);
// Handler calls that did not report IRQ_HANDLED.
int unhandledIrqs();

// Misc devices and files.
struct FopsInfo {
    bool ownerIsModule, read, write, poll, llseek, unlockedIoctl, compatIoctl, open, release, fasync;
};
bool miscRegistered(const std::string &name);
// Whether the device asked for a dynamic minor when it registered.
bool miscDynamicMinor(const std::string &name);
void failMiscRegister(int err);
// nullptr when no such device is registered.
file *openDevice(const std::string &name);
FopsInfo fopsOf(const file *f);
// F_SETFL with or without O_ASYNC: 0 or the fasync handler's error.
int setAsync(file *f, int fd, bool on);
void closeFile(file *f);
ssize_t readFile(file *f, void *buf, size_t count);
long ioctlFile(file *f, unsigned cmd, unsigned long arg);

// Signals sent by kill_fasync, one entry per receiving file.
struct Signal {
    int fd;
    const file *filp;
    int sig;
    int band;
};
const std::vector<Signal> &signals();
int fasyncEntries();

// User memory: bytes in [begin, begin + len) fault; a hook runs once inside the next copy.
void setUserFault(const void *begin, size_t len);
void onNextUserCopy(std::function<void()> hook);

// Device memory.
struct MmioWrite {
    uint64_t phys;
    uint32_t value;
};
struct Mapping {
    uint64_t phys;
    size_t size;
};
const std::vector<MmioWrite> &mmioWrites();
const std::vector<Mapping> &mappingsMade();
int liveMappings();
void failIoremap(uint64_t phys);

// Sleeps: the bounds a caller asked for; msleep's upper bound is two ticks at 100 Hz beyond it.
struct Sleep {
    uint64_t atUs;
    unsigned long minUs, maxUs;
};
const std::vector<Sleep> &sleeps();

// Kernel log: level '0'..'7', or 'd' for the default level.
struct LogLine {
    char level;
    std::string text;
};
const std::vector<LogLine> &log();
std::string logText();

// Misuse the real kernel would warn about (double free, unbalanced enable, sleeping in a
// handler, writes to unmapped memory); empty when all went well.
const std::vector<std::string> &warnings();

}  // namespace kshim
