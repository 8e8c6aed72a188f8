// Failure switches: matched per device and operation, counted, and journaled when they fire.
#include "sim_failures.h"

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "devsim.h"
#include "sim_journal.h"

namespace zeldev {

namespace {

// One armed failure. seen counts the matching calls that reached the after check, including those
// let through before it fires; fired counts the calls it failed.
struct Switch {
    FailSpec spec;
    int seen = 0;
    int fired = 0;
};

std::mutex failMutex;
std::vector<Switch> switches;

// Strips a leading "/dev/" so a switch set for "/dev/i2c-3" or "i2c-3" is stored as "i2c-3";
// failCheck compares the name as given, so callers pass the bare name.
std::string_view deviceName(std::string_view d) {
    if (d.substr(0, 5) == "/dev/") d.remove_prefix(5);
    return d;
}

int defaultErrno(std::string_view op) {
    if (op == "absent") return ENOENT;
    if (op == "open") return EACCES;
    if (op == "select") return EBUSY;
    if (op == "write" || op == "read" || op == "streamon" || op == "streamoff" || op == "dqbuf") return EIO;
    if (op == "mmap") return ENOMEM;
    return EINVAL;
}

}  // namespace

void failAdd(const FailSpec &f) {
    std::lock_guard<std::mutex> lk(failMutex);
    Switch s{f};
    s.spec.device = std::string(deviceName(f.device));
    // An err of 0 means none was given and takes the operation's default, e.g. "read" gives EIO
    // and an unknown operation EINVAL.
    if (s.spec.err == 0) s.spec.err = defaultErrno(f.op);
    if (f.op == "short" && s.spec.result < 0) s.spec.result = 1;
    switches.push_back(std::move(s));
}

void failClear() {
    std::lock_guard<std::mutex> lk(failMutex);
    switches.clear();
}

void failReset() { failClear(); }

bool failCheck(std::string_view device, std::string_view op, int addr, FailHit *hit) {
    std::unique_lock<std::mutex> lk(failMutex);
    for (Switch &s : switches) {
        if (s.spec.device != device || s.spec.op != op) continue;
        if (s.spec.addr >= 0 && s.spec.addr != addr) continue;
        // Example with after 2 and count 1: calls one and two pass (seen 0 and 1), call three
        // fires and call four is skipped by the count. A count of 0 or less fires on every later
        // call. The first switch that fires ends the loop, so switches after it are not counted
        // for this call.
        if (s.seen++ < s.spec.after) continue;
        if (s.spec.count > 0 && s.fired >= s.spec.count) continue;
        ++s.fired;
        *hit = FailHit{s.spec.err, s.spec.result};
        // Released before journaling so the journal's lock is never taken while failMutex is held.
        lk.unlock();
        Jrec(device, "fail").str("op", op).num("addr", addr).num("errno", hit->err).commit();
        return true;
    }
    return false;
}

}  // namespace zeldev
