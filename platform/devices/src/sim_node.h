// What a simulated device node offers the seam: opening it, and the calls on one open of it.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zeldev {

// One open of a simulated node. It owns the real descriptor it hands out until the seam closes it.
// The calls follow the system-call convention: a value >= 0, or -1 with errno set.
class OpenFile {
public:
    virtual ~OpenFile() = default;
    virtual int fd() const = 0;
    virtual ssize_t read(void *, size_t) { return fail(EINVAL); }
    virtual ssize_t write(const void *, size_t) { return fail(EINVAL); }
    virtual int ioctl(unsigned long, uintptr_t) { return fail(ENOTTY); }
    // What a mapping of len bytes at offset off shows: a descriptor of the backing memory (owned by
    // the device) and the offset in it. The seam maps it and puts the guard page behind.
    virtual int mapTarget(size_t /*len*/, off_t /*off*/, off_t * /*targetOff*/) { return fail(ENODEV); }
    // Called by close before the descriptor goes: drop the per-open state and wake this open's
    // blocked callers. Other calls may still be running on other threads.
    virtual void release() {}

    std::string device;         // the node's journal name, set by the seam
    bool journalOpenClose = true;  // whether the seam journals this open and its close

protected:
    static int fail(int err) {
        errno = err;
        return -1;
    }
};

class Node {
public:
    virtual ~Node() = default;
    // The journal's device name ("i2c-3", "video0").
    virtual const std::string &name() const = 0;
    // A new open, or NULL with errno set.
    virtual std::unique_ptr<OpenFile> open(int flags) = 0;
    // Whether opens and closes that succeed are journaled.
    virtual bool journalOpens() const { return true; }
};

}  // namespace zeldev
