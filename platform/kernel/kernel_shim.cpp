// Host stand-in of the kernel calls the GPIO module makes: GPIO lines by number with a level
// timeline, interrupt lines whose handlers a test fires, misc devices and open files, fasync
// lists, user copies, device-memory mappings, sleeps on a simulated clock and printk.
#include "kernel_shim.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/uaccess.h>

// openDevice and closeFile raise and lower refcnt; kshim::reset sets it back to 0.
struct module __this_module;

namespace {

// Legacy GPIO numbers of the board stay below this; their interrupts follow from kIrqBase.
constexpr unsigned kGpioCount = 512;
// Line numbers are kIrqBase plus the GPIO number, so GPIO 17 becomes interrupt 1017. request_irq
// accepts only 1000 through 1511.
constexpr unsigned kIrqBase = 1000;
// msleep records its upper bound as the requested time plus this slack; the clock moves by the
// requested time only.
constexpr unsigned long kMsleepSlackUs = 20000;

struct Gpio {
    std::string label;
    bool output = false;
    int level = 0;
};

struct Action {
    irq_handler_t handler;
    unsigned long flags;
    const char *name;
    void *devId;
};

// depth counts nested disable_irq calls. Any number of edges held while depth is above zero
// collapse into one pending delivery.
struct Irq {
    std::vector<Action> actions;
    int depth = 0;
    bool pending = false;
};

// dynamic records that misc_register chose the minor, so misc_deregister can put
// MISC_DYNAMIC_MINOR back.
struct Misc {
    miscdevice *dev;
    bool dynamic;
};

struct MappingState {
    uint64_t phys;
    std::unique_ptr<uint8_t[]> cells;
    size_t size;
};

// All shim state lives in this one record. clockUs moves only through sleeps. levels is the
// history of output levels, the failure maps and fields inject errors, and mappings keeps every
// ioremap even after iounmap, while live holds only current ones.
struct State {
    uint64_t clockUs = 0;
    bool inIrq = false;
    std::map<unsigned, Gpio> gpios;
    std::vector<kshim::LevelChange> levels;
    std::map<unsigned, int> gpioFailures;
    std::map<unsigned, Irq> irqs;
    std::map<unsigned, int> irqFailures;
    int unhandled = 0;
    std::vector<Misc> miscs;
    int miscFailure = 0;
    int nextMinor = 60;
    std::set<fasync_struct **> fasyncLists;
    std::vector<kshim::Signal> signals;
    const uint8_t *faultBegin = nullptr;
    size_t faultLen = 0;
    std::function<void()> copyHook;
    std::vector<MappingState> live;
    std::vector<kshim::Mapping> mappings;
    std::vector<kshim::MmioWrite> writes;
    std::set<uint64_t> ioremapFailures;
    std::vector<kshim::Sleep> sleeps;
    std::vector<kshim::LogLine> log;
    std::vector<std::string> warnings;
};

State &state()
{
    // One instance for the process; kshim::reset replaces its contents rather than the object.
    static State s;
    return s;
}

void warn(const std::string &what)
{
    state().warnings.push_back(what);
}

// Calls that could sleep only record a warning when made from a handler, then carry on.
void mightSleep(const char *fn)
{
    if (state().inIrq)
        warn(std::string(fn) + " called in interrupt context");
}

Misc *findMisc(const std::string &name)
{
    for (Misc &m : state().miscs)
        if (name == m.dev->name)
            return &m;
    return nullptr;
}

void runHandlers(unsigned irq)
{
    State &s = state();
    // A handler may not free its own line, so the list stays put while they run.
    const std::vector<Action> actions = s.irqs[irq].actions;
    // Each handler that returns anything other than IRQ_HANDLED, IRQ_WAKE_THREAD included, counts
    // as unhandled.
    s.inIrq = true;
    for (const Action &a : actions)
        if (a.handler(static_cast<int>(irq), a.devId) != IRQ_HANDLED)
            s.unhandled++;
    s.inIrq = false;
}

// Every sleep is logged with its requested range, and the clock advances by the minimum, so timing
// stays deterministic.
void advance(unsigned long minUs, unsigned long maxUs)
{
    State &s = state();
    s.sleeps.push_back({s.clockUs, minUs, maxUs});
    s.clockUs += minUs;
}

}  // namespace

int printk(const char *fmt, ...)
{
    // Output past 1023 characters is cut off, but the return value is the full formatted length.
    // For "\0013oops" the level is '3' and the text "oops"; with no SOH prefix the level is 'd'.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    char level = 'd';
    const char *text = buf;
    if (text[0] == KERN_SOH[0] && text[1] != '\0') {
        level = text[1];
        text += 2;
    }
    state().log.push_back({level, text});
    return n;
}

int gpio_request_one(unsigned gpio, unsigned long flags, const char *label)
{
    State &s = state();
    mightSleep(__func__);
    // Checks run in order: range, injected failure, then already requested.
    if (gpio >= kGpioCount)
        return -EINVAL;
    if (auto f = s.gpioFailures.find(gpio); f != s.gpioFailures.end())
        return f->second;
    if (s.gpios.count(gpio))
        return -EBUSY;
    Gpio &g = s.gpios[gpio];
    g.label = label ? label : "?";
    g.output = !(flags & GPIOF_DIR_IN);
    // Only outputs get an entry in the level timeline; inputs keep level 0.
    if (g.output) {
        g.level = (flags & GPIOF_INIT_HIGH) ? 1 : 0;
        s.levels.push_back({s.clockUs, gpio, g.level});
    }
    return 0;
}

void gpio_free(unsigned gpio)
{
    State &s = state();
    if (!s.gpios.erase(gpio))
        warn("gpio_free of unrequested gpio " + std::to_string(gpio));
    if (s.irqs.count(kIrqBase + gpio))
        warn("gpio " + std::to_string(gpio) + " freed with its interrupt still requested");
}

void gpio_set_value(unsigned gpio, int value)
{
    State &s = state();
    auto g = s.gpios.find(gpio);
    if (g == s.gpios.end() || !g->second.output) {
        warn("gpio_set_value on gpio " + std::to_string(gpio) + " that is not a requested output");
        return;
    }
    // Any nonzero value becomes 1. Every call is recorded, even when the level is unchanged.
    g->second.level = value ? 1 : 0;
    s.levels.push_back({s.clockUs, gpio, g->second.level});
}

int gpio_to_irq(unsigned gpio)
{
    return gpio < kGpioCount ? static_cast<int>(kIrqBase + gpio) : -EINVAL;
}

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                void *dev)
{
    State &s = state();
    mightSleep(__func__);
    // A shared request needs a dev cookie, because free_irq finds actions by it.
    if (irq < kIrqBase || irq >= kIrqBase + kGpioCount || !handler)
        return -EINVAL;
    if ((flags & IRQF_SHARED) && !dev)
        return -EINVAL;
    if (auto f = s.irqFailures.find(irq); f != s.irqFailures.end())
        return f->second;
    Irq &line = s.irqs[irq];
    for (const Action &a : line.actions) {
        const unsigned long trigger = IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING;
        // Adding to a busy line needs both the existing and the new action to be shared, with
        // identical trigger bits.
        if (!(a.flags & flags & IRQF_SHARED) || (a.flags & trigger) != (flags & trigger))
            return -EBUSY;
    }
    // A line with no actions may still exist, since disable_irq creates entries. Its stale depth
    // and pending are cleared when the first action arrives.
    if (line.actions.empty()) {
        line.depth = 0;
        line.pending = false;
    }
    line.actions.push_back({handler, flags, name, dev});
    return 0;
}

const void *free_irq(unsigned int irq, void *dev_id)
{
    State &s = state();
    mightSleep(__func__);
    // The first action with a matching devId is removed. When none remain, the whole line, with
    // its depth and pending edge, goes too.
    auto line = s.irqs.find(irq);
    if (line != s.irqs.end()) {
        auto &actions = line->second.actions;
        auto a = std::find_if(actions.begin(), actions.end(),
                              [&](const Action &x) { return x.devId == dev_id; });
        if (a != actions.end()) {
            const char *name = a->name;
            actions.erase(a);
            if (actions.empty())
                s.irqs.erase(line);
            return name;
        }
    }
    warn("free_irq of already-free irq " + std::to_string(irq));
    return nullptr;
}

void disable_irq(unsigned int irq)
{
    mightSleep(__func__);
    // An unknown line is created by this call, so a later enable_irq balances it without a
    // warning.
    state().irqs[irq].depth++;
}

void enable_irq(unsigned int irq)
{
    State &s = state();
    Irq &line = s.irqs[irq];
    if (line.depth == 0) {
        warn("unbalanced enable for irq " + std::to_string(irq));
        return;
    }
    // Only the enable that brings depth to zero delivers a held edge, and it runs the handlers
    // once.
    if (--line.depth == 0 && line.pending) {
        line.pending = false;
        runHandlers(irq);
    }
}

int misc_register(miscdevice *misc)
{
    State &s = state();
    mightSleep(__func__);
    // An injected failure wins over every other check.
    if (s.miscFailure)
        return s.miscFailure;
    if (!misc->name || findMisc(misc->name))
        return -EBUSY;
    const bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
    // Dynamic minors count up from 60 and are never reused within one reset.
    if (dynamic)
        misc->minor = s.nextMinor++;
    s.miscs.push_back({misc, dynamic});
    return 0;
}

void misc_deregister(miscdevice *misc)
{
    State &s = state();
    auto m = std::find_if(s.miscs.begin(), s.miscs.end(), [&](const Misc &x) { return x.dev == misc; });
    if (m == s.miscs.end()) {
        warn("misc_deregister of a device not registered");
        return;
    }
    // A real load gets fresh module data; here the same record is registered again by the next load.
    if (m->dynamic)
        misc->minor = MISC_DYNAMIC_MINOR;
    s.miscs.erase(m);
}

// Turning on a file already on the list only updates its fd and returns 0. Turning one off unlinks
// it and returns 1, or returns 0 if it was absent. A new file goes to the head and returns 1.
// Every list head passed in is remembered for fasyncEntries.
int fasync_helper(int fd, file *filp, int on, fasync_struct **fapp)
{
    State &s = state();
    mightSleep(__func__);
    s.fasyncLists.insert(fapp);
    for (fasync_struct **p = fapp; *p; p = &(*p)->fa_next) {
        if ((*p)->fa_file != filp)
            continue;
        if (on) {
            (*p)->fa_fd = fd;
            return 0;
        }
        fasync_struct *gone = *p;
        *p = gone->fa_next;
        delete gone;
        return 1;
    }
    if (!on)
        return 0;
    *fapp = new fasync_struct{0x4601, fd, *fapp, filp};
    return 1;
}

void kill_fasync(fasync_struct **fp, int sig, int band)
{
    // One signal is recorded per entry, newest registration first, because entries are added at
    // the head.
    for (fasync_struct *fa = *fp; fa; fa = fa->fa_next)
        state().signals.push_back({fa->fa_fd, fa->fa_file, sig, band});
}

unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
    State &s = state();
    mightSleep(__func__);
    if (s.copyHook) {
        // The hook is taken out before it runs, so it fires once and may install another for the
        // next copy.
        auto hook = std::move(s.copyHook);
        s.copyHook = nullptr;
        hook();
    }
    auto *dst = static_cast<uint8_t *>(to);
    const auto *src = static_cast<const uint8_t *>(from);
    unsigned long done = 0;
    // Copying stops at the first byte inside the fault range. With n 10 and a fault starting at to
    // + 4, 4 bytes are copied and 6 is returned.
    for (; done < n; done++) {
        if (s.faultLen && dst + done >= s.faultBegin && dst + done < s.faultBegin + s.faultLen)
            break;
        dst[done] = src[done];
    }
    return n - done;
}

void *ioremap(phys_addr_t offset, size_t size)
{
    State &s = state();
    mightSleep(__func__);
    // A zero size, or an address marked by failIoremap, yields nullptr and records nothing.
    if (size == 0 || s.ioremapFailures.count(offset))
        return nullptr;
    s.mappings.push_back({offset, size});
    // The buffer starts zeroed. Growing live moves only the owning pointers, so addresses already
    // returned stay valid.
    s.live.push_back({offset, std::make_unique<uint8_t[]>(size), size});
    return s.live.back().cells.get();
}

void iounmap(volatile void *addr)
{
    State &s = state();
    auto m = std::find_if(s.live.begin(), s.live.end(),
                          [&](const MappingState &x) { return x.cells.get() == addr; });
    if (m == s.live.end()) {
        warn("iounmap of an address not mapped");
        return;
    }
    s.live.erase(m);
}

void writel(u32 value, volatile void *addr)
{
    State &s = state();
    const auto *p = static_cast<const volatile uint8_t *>(addr);
    for (MappingState &m : s.live) {
        const uint8_t *base = m.cells.get();
        // All four bytes must lie in one live mapping. A mapping at phys 0x1000 written at its
        // base plus 8 is logged as phys 0x1008.
        if (p >= base && p + 4 <= base + m.size) {
            std::memcpy(const_cast<uint8_t *>(p), &value, 4);
            s.writes.push_back({m.phys + static_cast<uint64_t>(p - base), value});
            return;
        }
    }
    warn("writel outside every mapping");
}

void msleep(unsigned int msecs)
{
    mightSleep(__func__);
    advance(msecs * 1000UL, msecs * 1000UL + kMsleepSlackUs);
}

void usleep_range(unsigned long min, unsigned long max)
{
    mightSleep(__func__);
    if (min > max)
        warn("usleep_range with min above max");
    advance(min, max);
}

namespace kshim {

void reset()
{
    // Entries still on a module's fasync list stay its own: a test closes its files first.
    state() = State{};
    // The clock also returns to 0, and every log, warning and injected failure is gone.
    __this_module.refcnt = 0;
}

int moduleRefs() { return __this_module.refcnt; }
uint64_t nowUs() { return state().clockUs; }

bool gpioRequested(unsigned gpio) { return state().gpios.count(gpio) != 0; }

std::string gpioLabel(unsigned gpio)
{
    auto g = state().gpios.find(gpio);
    return g == state().gpios.end() ? std::string() : g->second.label;
}

bool gpioIsOutput(unsigned gpio)
{
    auto g = state().gpios.find(gpio);
    return g != state().gpios.end() && g->second.output;
}

int gpioLevel(unsigned gpio)
{
    auto g = state().gpios.find(gpio);
    // Returns -1 for a line that is not requested.
    return g == state().gpios.end() ? -1 : g->second.level;
}

const std::vector<LevelChange> &levelChanges() { return state().levels; }
void failGpioRequest(unsigned gpio, int err) { state().gpioFailures[gpio] = err; }

// Clears injected failures and the user fault range, but a pending onNextUserCopy hook stays.
void clearFailures()
{
    State &s = state();
    s.gpioFailures.clear();
    s.irqFailures.clear();
    s.miscFailure = 0;
    s.ioremapFailures.clear();
    s.faultBegin = nullptr;
    s.faultLen = 0;
}

int irqOfGpio(unsigned gpio) { return gpio_to_irq(gpio); }

std::vector<IrqAction> irqActions()
{
    std::vector<IrqAction> out;
    for (const auto &[irq, line] : state().irqs)
        for (const Action &a : line.actions)
            out.push_back({irq, (a.flags & IRQF_SHARED) != 0, (a.flags & IRQF_TRIGGER_RISING) != 0,
                           (a.flags & IRQF_TRIGGER_FALLING) != 0, a.name ? a.name : "", a.devId});
    return out;
}

bool irqDisabled(unsigned irq)
{
    auto line = state().irqs.find(irq);
    return line != state().irqs.end() && line->second.depth > 0;
}

void failRequestIrq(unsigned irq, int err) { state().irqFailures[irq] = err; }

// Only the first action's rising-edge flag decides whether an edge counts. A disabled line holds
// the edge as pending instead of running handlers.
Edge risingEdge(unsigned gpio)
{
    State &s = state();
    const unsigned irq = kIrqBase + gpio;
    auto line = s.irqs.find(irq);
    if (line == s.irqs.end() || line->second.actions.empty() ||
        !(line->second.actions.front().flags & IRQF_TRIGGER_RISING))
        return Edge::NoHandler;
    if (line->second.depth > 0) {
        line->second.pending = true;
        return Edge::Held;
    }
    runHandlers(irq);
    return Edge::Delivered;
}

int unhandledIrqs() { return state().unhandled; }

bool miscRegistered(const std::string &name) { return findMisc(name) != nullptr; }

bool miscDynamicMinor(const std::string &name)
{
    const Misc *m = findMisc(name);
    return m && m->dynamic;
}

void failMiscRegister(int err) { state().miscFailure = err; }

file *openDevice(const std::string &name)
{
    const Misc *m = findMisc(name);
    if (!m)
        return nullptr;
    auto *f = new file{};
    f->f_op = m->dev->fops;
    // The module reference is taken before open and given back if open fails, as a failed open in
    // the kernel would.
    if (f->f_op->owner)
        f->f_op->owner->refcnt++;
    if (f->f_op->open) {
        // private_data is preset to the miscdevice only when the device has an open method.
        f->private_data = m->dev;
        if (f->f_op->open(nullptr, f) != 0) {
            if (f->f_op->owner)
                f->f_op->owner->refcnt--;
            delete f;
            return nullptr;
        }
    }
    return f;
}

FopsInfo fopsOf(const file *f)
{
    const file_operations *o = f->f_op;
    return {o->owner == &__this_module, o->read != nullptr, o->write != nullptr,
            o->poll != nullptr, o->llseek != nullptr, o->unlocked_ioctl != nullptr,
            o->compat_ioctl != nullptr, o->open != nullptr, o->release != nullptr,
            o->fasync != nullptr};
}

int setAsync(file *f, int fd, bool on)
{
    const bool now = (f->f_flags & FASYNC) != 0;
    // The driver's fasync runs only on a real change of state. If it fails, the FASYNC flag is
    // left as it was.
    if (now != on && f->f_op->fasync) {
        const int err = f->f_op->fasync(fd, f, on ? 1 : 0);
        if (err < 0)
            return err;
    }
    f->f_flags = on ? (f->f_flags | FASYNC) : (f->f_flags & ~FASYNC);
    return 0;
}

void closeFile(file *f)
{
    // As the last fput: off the fasync list first, then release, then drop the module.
    if ((f->f_flags & FASYNC) && f->f_op->fasync)
        f->f_op->fasync(-1, f, 0);
    if (f->f_op->release)
        f->f_op->release(nullptr, f);
    if (f->f_op->owner)
        f->f_op->owner->refcnt--;
    delete f;
}

ssize_t readFile(file *f, void *buf, size_t count)
{
    if (!f->f_op->read)
        return -EINVAL;
    // f_pos is passed so that successive reads continue where the last one ended.
    return f->f_op->read(f, static_cast<char *>(buf), count, &f->f_pos);
}

long ioctlFile(file *f, unsigned cmd, unsigned long arg)
{
    // A device without an ioctl method gives -ENOTTY.
    if (!f->f_op->unlocked_ioctl)
        return -ENOTTY;
    return f->f_op->unlocked_ioctl(f, cmd, arg);
}

const std::vector<Signal> &signals() { return state().signals; }

// Counts entries on every list ever handed to fasync_helper since the last reset.
int fasyncEntries()
{
    int n = 0;
    for (fasync_struct **head : state().fasyncLists)
        for (const fasync_struct *fa = *head; fa; fa = fa->fa_next)
            n++;
    return n;
}

// A length of 0 turns fault injection off; clearFailures does the same.
void setUserFault(const void *begin, size_t len)
{
    state().faultBegin = static_cast<const uint8_t *>(begin);
    state().faultLen = len;
}

void onNextUserCopy(std::function<void()> hook) { state().copyHook = std::move(hook); }

const std::vector<MmioWrite> &mmioWrites() { return state().writes; }
const std::vector<Mapping> &mappingsMade() { return state().mappings; }
int liveMappings() { return static_cast<int>(state().live.size()); }
void failIoremap(uint64_t phys) { state().ioremapFailures.insert(phys); }

const std::vector<Sleep> &sleeps() { return state().sleeps; }
const std::vector<LogLine> &log() { return state().log; }

// The text of every line is joined with no level and no separator.
std::string logText()
{
    std::string out;
    for (const LogLine &l : state().log)
        out += l.text;
    return out;
}

const std::vector<std::string> &warnings() { return state().warnings; }

}  // namespace kshim
