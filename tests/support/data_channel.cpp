// In-process stand-in of the drone's low-speed data channel.
#include "data_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/zel_clock.h"

namespace zeltest {

namespace {
std::atomic<DataChannelStandIn *> current{nullptr};
}

DataChannelStandIn::DataChannelStandIn() { current.store(this); }

// The order matters. Clearing current first stops new send() calls from reaching this object, and
// the reader is joined before master_, which it polls, is closed.
DataChannelStandIn::~DataChannelStandIn() {
    current.store(nullptr);
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (!link_.empty()) unlink(link_.c_str());
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
}

int DataChannelStandIn::ready() {
    DataChannelStandIn *c = current.load();
    return c != nullptr && c->ready_.load() ? 1 : 0;
}

int DataChannelStandIn::send(const uint8_t *data, uint16_t len) {
    DataChannelStandIn *c = current.load();
    if (c == nullptr) return -1;
    Piece p{std::vector<uint8_t>(data, data + len), zelClockUs()};
    std::lock_guard<std::mutex> g(c->lock_);
    if (c->master_ >= 0) {
        for (size_t off = 0; off < len;) {
            ssize_t n = write(c->master_, data + off, len - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
    }
    c->pieces_.push_back(std::move(p));
    return 0;
}

std::vector<DataChannelStandIn::Piece> DataChannelStandIn::pieces() const {
    std::lock_guard<std::mutex> g(lock_);
    return pieces_;
}

void DataChannelStandIn::clearPieces() {
    std::lock_guard<std::mutex> g(lock_);
    pieces_.clear();
}

// A second open returns false. Raw mode passes the bytes through unchanged, and FD_CLOEXEC keeps
// child processes from inheriting the pty. A stale link at farEndPath is replaced. On failure the
// descriptors stay open until the destructor closes them.
bool DataChannelStandIn::openFarEnd(const std::string &root, Receive receive) {
    if (master_ >= 0) return false;
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0) return false;
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    link_ = farEndPath(root);
    std::filesystem::create_directories(std::filesystem::path(link_).parent_path());
    unlink(link_.c_str());
    if (symlink(ttyname(slave_), link_.c_str()) != 0) return false;
    receive_ = std::move(receive);
    thread_ = std::thread([this] { reader(); });
    return true;
}

// The 50 ms poll timeout sets how quickly stop_ is seen. Each read of up to 1024 bytes goes to
// receive_ as one chunk, on this thread.
void DataChannelStandIn::reader() {
    uint8_t buf[1024];
    while (!stop_.load()) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0 || (p.revents & POLLIN) == 0) continue;
        const ssize_t n = read(master_, buf, sizeof buf);
        if (n > 0 && receive_) receive_(buf, static_cast<uint16_t>(n));
    }
}

}  // namespace zeltest
