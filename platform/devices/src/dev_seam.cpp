// The device seam on the host: opens of registered board paths reach the simulated board, whose
// descriptors are real; every other descriptor gets the system call.
#include "dev_seam.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>

#include "sim_board.h"
#include "sim_failures.h"
#include "sim_journal.h"
#include "util/zel_path.h"

using zeldev::OpenFile;

namespace {

// A fixed table indexed by descriptor: lookups take no lock, so a signal handler may use them.
constexpr int kSlots = 16384;

struct Slot {
    std::atomic<OpenFile *> file{nullptr};
    std::atomic<int> users{0};
};
Slot slots[kSlots];

// The simulated open behind fd for the length of one call, or NULL for a descriptor of the host.
class Use {
public:
    explicit Use(int fd) : slot_(fd >= 0 && fd < kSlots ? &slots[fd] : nullptr) {
        if (slot_ == nullptr) return;
        // Counted before the load: close waits for every call that may have seen the file.
        slot_->users.fetch_add(1);
        file = slot_->file.load();
    }
    ~Use() {
        if (slot_ != nullptr) slot_->users.fetch_sub(1);
    }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    OpenFile *file = nullptr;

private:
    Slot *slot_;
};

std::mutex mapMutex;
std::map<void *, size_t> guardedMaps;  // start -> length with the guard page

}  // namespace

int devOpen(const char *path, int flags, mode_t mode) {
    if (path == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::shared_ptr<zeldev::Node> node = zeldev::board().find(path);
    if (!node) {
        // A host run never reaches the machine's own device nodes.
        if (zelRoot().empty() && std::string_view(path).substr(0, 5) == "/dev/") {
            errno = ENOENT;
            return -1;
        }
        return open(zelPath(path).c_str(), flags, mode);
    }
    const std::string &name = node->name();
    zeldev::FailHit hit;
    int err = 0;
    std::unique_ptr<OpenFile> file;
    if (zeldev::failCheck(name, "absent", -1, &hit) || zeldev::failCheck(name, "open", -1, &hit)) {
        err = hit.err;
    } else {
        file = node->open(flags);
        if (!file) err = errno;
    }
    int fd = file ? file->fd() : -1;
    if (fd >= kSlots) {
        close(fd);
        fd = -1;
        err = EMFILE;
    }
    const bool journaled = node->journalOpens();
    if (fd < 0 || journaled)
        zeldev::Jrec(name, "open", fd).str("path", path).num("flags", flags).result(fd, err).commit();
    if (fd < 0) {
        errno = err;
        return -1;
    }
    file->device = name;
    file->journalOpenClose = journaled;
    slots[fd].file.store(file.release());
    return fd;
}

int devClose(int fd) {
    if (fd >= 0 && fd < kSlots) {
        if (OpenFile *f = slots[fd].file.exchange(nullptr)) {
            f->release();
            while (slots[fd].users.load() > 0) sched_yield();
            int rc = close(fd);
            int err = errno;
            if (rc != 0 || f->journalOpenClose) zeldev::Jrec(f->device, "close", fd).result(rc, err).commit();
            delete f;
            errno = err;
            return rc;
        }
    }
    return close(fd);
}

ssize_t devRead(int fd, void *buf, size_t n) {
    Use u(fd);
    return u.file ? u.file->read(buf, n) : read(fd, buf, n);
}

ssize_t devWrite(int fd, const void *buf, size_t n) {
    Use u(fd);
    return u.file ? u.file->write(buf, n) : write(fd, buf, n);
}

int devIoctl(int fd, unsigned long request, uintptr_t arg) {
    Use u(fd);
    return u.file ? u.file->ioctl(request, arg) : ioctl(fd, request, arg);
}

void *devMmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    Use u(fd);
    if (!u.file) return mmap(addr, len, prot, flags, fd, off);
    off_t targetOff = 0;
    int target = len == 0 ? (errno = EINVAL, -1) : u.file->mapTarget(len, off, &targetOff);
    void *start = MAP_FAILED;
    int err = errno;
    if (target >= 0) {
        // Reserve the mapping and one page more, then map the buffer over the front: the page
        // behind stays inaccessible, so a read past the buffer faults.
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t total = (len + page - 1) / page * page + page;
        start = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (start != MAP_FAILED &&
            mmap(start, len, prot, (flags & ~MAP_FIXED_NOREPLACE) | MAP_FIXED, target, targetOff) == MAP_FAILED) {
            err = errno;
            munmap(start, total);
            start = MAP_FAILED;
        } else if (start != MAP_FAILED) {
            std::lock_guard<std::mutex> lk(mapMutex);
            guardedMaps[start] = total;
        } else {
            err = errno;
        }
    }
    zeldev::Jrec(u.file->device, "mmap", fd).num("length", static_cast<long long>(len)).num("offset", off)
        .result(start == MAP_FAILED ? -1 : 0, err).commit();
    errno = err;
    return start;
}

int devMunmap(void *addr, size_t len) {
    {
        std::lock_guard<std::mutex> lk(mapMutex);
        auto it = guardedMaps.find(addr);
        if (it != guardedMaps.end()) {
            len = it->second;
            guardedMaps.erase(it);
        }
    }
    return munmap(addr, len);
}
