// The simulated board's journal.
#include "sim_journal.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include "standin_json.h"

namespace zeldev {

namespace {

// The window kept in memory for in-process queries; the file keeps every entry. A line of the
// capture takes about 600 bytes, so the byte budget rarely bites before the count.
constexpr size_t kMemoryEntries = 50000;
// 32 MiB.
constexpr size_t kMemoryBytes = 32u << 20;

// Estimates a string's heap use. A capacity of 15 or less is counted as held inline (0 bytes),
// otherwise the capacity plus the terminator.
size_t heapBytes(const std::string &s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Uses capacities rather than sizes, which is why commit shrinks the field vector before counting.
size_t memoryBytes(const JournalEntry &e) {
    size_t n = sizeof e + heapBytes(e.thread) + heapBytes(e.device) + heapBytes(e.event) +
               e.fields.capacity() * sizeof e.fields[0];
    for (const auto &[k, v] : e.fields) n += heapBytes(k) + heapBytes(v);
    return n;
}

struct Journal {
    std::mutex m;
    std::deque<JournalEntry> entries;
    size_t bytes = 0;  // memoryBytes of the entries
    // Last sequence number given out; the first entry gets 1. Neither journalReset nor
    // journalClear resets it.
    uint64_t seq = 0;
    int fileFd = -1;
};

// Function-local static, built on first use.
Journal &theJournal() {
    static Journal j;
    return j;
}

using zelstandin::jsonString;

// Values are stored already JSON-encoded (digits from num, quoted strings from str) and are
// appended as they are. fd appears only when it is 0 or more, result and errno only after
// result().
std::string toLine(const JournalEntry &e) {
    std::string s = "{\"event\":" + jsonString(e.event) + ",\"seq\":" + std::to_string(e.seq) +
                    ",\"t_ns\":" + std::to_string(e.tNs) + ",\"tid\":" + std::to_string(e.tid) +
                    ",\"thread\":" + jsonString(e.thread) + ",\"device\":" + jsonString(e.device);
    if (e.fd >= 0) s += ",\"fd\":" + std::to_string(e.fd);
    for (const auto &[k, v] : e.fields) s += "," + jsonString(k) + ":" + v;
    if (e.hasResult) s += ",\"result\":" + std::to_string(e.result) + ",\"errno\":" + std::to_string(e.err);
    return s + "}\n";
}

}  // namespace

bool JournalEntry::has(std::string_view key) const {
    for (const auto &f : fields)
        if (f.first == key) return true;
    return false;
}

// The first field with the key wins. Parsing stops at a non-digit, so a quoted string value gives
// 0; missing is returned only when the key is absent.
long long JournalEntry::num(std::string_view key, long long missing) const {
    for (const auto &f : fields)
        if (f.first == key) return strtoll(f.second.c_str(), nullptr, 10);
    return missing;
}

std::string JournalEntry::str(std::string_view key) const {
    for (const auto &f : fields)
        if (f.first == key) {
            const std::string &v = f.second;
            // Strips the surrounding quotes only; escapes inside stay as jsonString wrote them.
            // Numeric fields come back as their digits.
            return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
        }
    return {};
}

Jrec::Jrec(std::string_view device, std::string_view event, int fd) {
    e_.device = device;
    e_.event = event;
    e_.fd = fd;
}

Jrec &Jrec::num(const char *key, long long v) {
    e_.fields.emplace_back(key, std::to_string(v));
    return *this;
}

Jrec &Jrec::str(const char *key, std::string_view v) {
    e_.fields.emplace_back(key, jsonString(v));
    return *this;
}

// errno is kept only for a negative result, e.g. result(4, EIO) records errno 0.
Jrec &Jrec::result(long r, int err) {
    e_.hasResult = true;
    e_.result = r;
    e_.err = r < 0 ? err : 0;
    return *this;
}

// Moves e_ into the journal, so each Jrec is committed once.
void Jrec::commit() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    e_.tNs = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    e_.tid = static_cast<int>(syscall(SYS_gettid));
    char name[32] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    e_.thread = name;

    Journal &j = theJournal();
    std::lock_guard<std::mutex> lk(j.m);
    // The number is given out under the journal lock, so sequence order is the same in the file
    // and in memory.
    e_.seq = ++j.seq;
    if (j.fileFd >= 0) {
        std::string line = toLine(e_);
        // One write per entry (O_APPEND): a killed program never leaves half a line.
        if (write(j.fileFd, line.data(), line.size()) < 0) {
            // After a failed write the file is closed and later entries stay in memory only, until
            // journalOpenFile is called again.
            close(j.fileFd);
            j.fileFd = -1;
        }
    }
    // Shrinks before counting so the byte estimate matches what the entry holds.
    e_.fields.shrink_to_fit();
    j.entries.push_back(std::move(e_));
    j.bytes += memoryBytes(j.entries.back());
    // Drops the oldest entries until both limits hold; the newest entry stays even when it alone
    // exceeds the byte budget.
    while (j.entries.size() > kMemoryEntries || (j.bytes > kMemoryBytes && j.entries.size() > 1)) {
        j.bytes -= memoryBytes(j.entries.front());
        j.entries.pop_front();
    }
}

void journalOpenFile(const std::string &root) {
    Journal &j = theJournal();
    std::lock_guard<std::mutex> lk(j.m);
    if (j.fileFd >= 0) close(j.fileFd);
    j.fileFd = -1;
    if (root.empty()) return;
    std::string dir = root + "/sim/journal";
    std::error_code ec;
    // Errors are ignored; if open fails, fileFd stays -1 and the journal is kept in memory only.
    std::filesystem::create_directories(dir, ec);
    j.fileFd = open((dir + "/devices.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Closes the file and empties memory; sequence numbers keep counting.
void journalReset() {
    journalOpenFile("");
    Journal &j = theJournal();
    std::lock_guard<std::mutex> lk(j.m);
    j.entries.clear();
    j.bytes = 0;
}

// An empty device or event matches every entry; the matches are returned as copies.
std::vector<JournalEntry> journal(std::string_view device, std::string_view event) {
    Journal &j = theJournal();
    std::lock_guard<std::mutex> lk(j.m);
    std::vector<JournalEntry> out;
    for (const JournalEntry &e : j.entries)
        if ((device.empty() || e.device == device) && (event.empty() || e.event == event)) out.push_back(e);
    return out;
}

void journalClear() {
    Journal &j = theJournal();
    std::lock_guard<std::mutex> lk(j.m);
    j.entries.clear();
    j.bytes = 0;
}

}  // namespace zeldev
