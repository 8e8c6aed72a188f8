// The media stand-ins' journal file and memory window.
#include "standin_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>

namespace zelstandin {

void LineJournal::openFile(const std::string &root, const char *name) {
    std::lock_guard<std::mutex> lk(m_);
    // A second call closes the earlier file first, so calling again switches files.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (root.empty()) return;
    std::error_code ec;
    // Errors are ignored here; open then fails, fd_ stays -1 and entries reach only the memory
    // window.
    std::filesystem::create_directories(root + "/sim/journal", ec);
    const std::string path = root + "/sim/journal/" + name + ".jsonl";
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void LineJournal::add(std::string_view event, const std::string &fields) {
    char name[32] = "";
    // Thread name, id and time are taken before the lock, so the lock covers only the numbering,
    // the write and the window.
    pthread_getname_np(pthread_self(), name, sizeof name);
    const long tid = syscall(SYS_gettid);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const long long us = static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
    std::lock_guard<std::mutex> lk(m_);
    // seq_ advances under the lock, so sequence numbers start at 1 and rise in the file's order.
    std::string line = "{\"event\":" + jsonString(event) + ",\"seq\":" + std::to_string(++seq_) +
                       ",\"t_us\":" + std::to_string(us) + ",\"tid\":" + std::to_string(tid) +
                       ",\"thread\":" + jsonString(name) + fields + "}\n";
    // One write per entry (O_APPEND): a killed program never leaves half a line.
    if (fd_ >= 0 && write(fd_, line.data(), line.size()) < 0) {
        // After a failed write the file stays closed until openFile is called again; the window
        // keeps taking entries.
        close(fd_);
        fd_ = -1;
    }
    // The window keeps each entry without its line end.
    line.pop_back();
    lines_.push_back(std::move(line));
    // Counting capacity measures the memory held, which can exceed the text length.
    bytes_ += lines_.back().capacity();
    // Oldest entries go first; the newest always stays, even when it alone is over the byte limit.
    while (lines_.size() > kMemoryLines || (bytes_ > kMemoryBytes && lines_.size() > 1)) {
        bytes_ -= lines_.front().capacity();
        lines_.pop_front();
    }
}

std::vector<std::string> LineJournal::lines() const {
    std::lock_guard<std::mutex> lk(m_);
    return {lines_.begin(), lines_.end()};
}

void LineJournal::clear() {
    std::lock_guard<std::mutex> lk(m_);
    lines_.clear();
    bytes_ = 0;
}

void LineJournal::reset() {
    // seq_ is not reset, so numbering continues after a reset.
    clear();
    openFile("", "");
}

}  // namespace zelstandin
