// The simulated aircraft's bookkeeping: simulated time, the journal with its counted families, the
// conformance findings, the failure rules and the output files under "sim/psdk/".
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "sim_internal.h"
#include "util/zel_clock.h"
#include "util/zel_path.h"

namespace psdksim {

namespace {

// Counted operations keep their first 20 calls in the journal; after that only calls with a
// nonzero result are kept, unless the full journal is on.
constexpr size_t kCountedWritten = 20;
// The windows kept in memory for in-process queries; the journal file keeps every entry.
constexpr size_t kMemoryEntries = 50000;
// 16 MiB cap on the estimated heap use of the in-memory entries. It works alongside the entry
// count, and whichever limit is passed first triggers eviction.
constexpr size_t kMemoryBytes = 16u << 20;
// Caps on the in-memory log lines and findings. Past a cap the oldest item is dropped on each
// push, so the newest 20000 of each stay queryable.
constexpr size_t kMemoryLogLines = 20000;
constexpr size_t kMemoryFindings = 20000;

// Counts a string's heap buffer only when its capacity is above 15, treating shorter strings as
// held inside the object. For example, capacity 30 counts 31 bytes including the terminator, and
// capacity 10 counts 0.
size_t heapBytes(const std::string &s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// Estimates an entry's memory as the struct itself plus the heap buffers of its four strings.
// Eviction adds and subtracts exactly this value, so it must stay the same for an entry while it
// is in the deque.
size_t memoryBytes(const JournalEntry &e) {
    return sizeof e + heapBytes(e.thread) + heapBytes(e.op) + heapBytes(e.args) + heapBytes(e.note);
}

// One mutex guards the journal entries, the per-op counts, the findings and the log lines. All
// readers copy out under it.
struct JournalState {
    std::mutex m;
    uint64_t seq = 0;
    std::deque<JournalEntry> entries;
    size_t bytes = 0;  // memoryBytes of the entries
    // Counts every call of each op, including calls that journalCall then drops from memory and
    // file. std::less<> lets find() take a string_view without building a string.
    std::map<std::string, uint64_t, std::less<>> counts;
    std::deque<Finding> findings;
    std::deque<LogLine> logLines;
};

// Allocated once and never destroyed, so calls made while the process exits still find a live
// object.
JournalState &J() {
    static JournalState &j = *new JournalState;
    return j;
}

// Thread names hold at most 15 characters plus the terminator. If the lookup fails, the zeroed
// buffer yields an empty name.
std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

struct OutputState {
    std::mutex m;
    std::map<std::string, int> fds;  // by full path
};

OutputState &O() {
    static OutputState &o = *new OutputState;
    return o;
}

// The caller must hold O().m. A descriptor is opened once per path and reused until closeOutputs.
// A failed open is not cached, so the next append tries again.
int openOutput(const std::string &path) {
    OutputState &o = O();
    auto it = o.fds.find(path);
    if (it != o.fds.end()) return it->second;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) o.fds.emplace(path, fd);
    return fd;
}

// One whole write, so that a killed process never leaves half a line.
uint64_t appendTo(const std::string &path, std::string_view bytes) {
    std::lock_guard<std::mutex> lk(O().m);
    int fd = openOutput(path);
    if (fd < 0) return 0;
    struct stat st {};
    // Returns the file size seen before writing, which is the offset where these bytes begin. It
    // is 0 both for an empty file and when fstat fails.
    uint64_t before = fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        // An interrupted write is retried. A zero-length write or any other error ends the loop,
        // and the remaining bytes are dropped.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return before;
}

// The fixed numeric fields go through snprintf. The strings go through jsonString. args is spliced
// in raw because Args already holds comma-separated "key":value pairs.
std::string entryLine(const char *event, const JournalEntry &e) {
    char head[160];
    snprintf(head, sizeof head,
             "{\"event\":\"%s\",\"seq\":%" PRIu64 ",\"simUs\":%" PRIu64 ",\"hostUs\":%" PRIu64, event, e.seq,
             e.simUs, e.hostUs);
    std::string line = head;
    line += ",\"thread\":" + jsonString(e.thread);
    line += std::string(",\"dir\":\"") + (e.outgoing ? "out" : "in") + "\"";
    line += ",\"op\":" + jsonString(e.op);
    if (!e.args.empty()) line += "," + e.args;
    line += ",\"result\":" + std::to_string(e.result);
    if (!e.note.empty()) line += ",\"note\":" + jsonString(e.note);
    line += "}\n";
    return line;
}

void writeJournalLine(const std::string &line) {
    if (outputDir().empty()) return;
    // The journal lives under "/sim/journal" rather than the output directory, but it is written
    // only while the output directory exists. mkdir failing because the directory is already there
    // is ignored.
    std::string dir = zelPath("/sim/journal");
    mkdir(dir.c_str(), 0755);
    appendTo(dir + "/psdk.jsonl", line);
}

// One failure or delay rule from ruleLine. A rule fires a result code or a delay for calls to op
// that match its arg filter and its When condition.
struct Rule {
    std::string op;
    bool delay = false;
    uint64_t value = 0;  // code, or delay in ms
    enum When { ALWAYS, NTH, NEXT, WINDOW } when = ALWAYS;
    // For NTH and NEXT, a is the call count. For WINDOW, a and b are the start and end of the
    // window in whole seconds of simulated time.
    uint64_t a = 0;
    uint64_t b = 0;
    // When set, the rule matches only calls that pass exactly this argument. Calls without an
    // argument never match it.
    std::optional<int64_t> arg;
    // Number of matching calls seen by an NTH or NEXT rule. The rule mutates it while R().m is
    // held.
    uint64_t matched = 0;
};

struct RuleState {
    std::mutex m;
    std::vector<Rule> rules;
};

RuleState &R() {
    static RuleState &r = *new RuleState;
    return r;
}

// parseInt with negatives refused. parseInt's base detection still applies, so "0x10" gives 16.
bool parseU64(std::string_view text, uint64_t &v) {
    int64_t s = 0;
    if (!parseInt(text, s) || s < 0) return false;
    v = static_cast<uint64_t>(s);
    return true;
}

}  // namespace

// Uses the monotonic clock, so host time never steps back when the wall clock is changed.
uint64_t hostNowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Separates pairs with a comma, so the text is a bare list of JSON members ready to splice into an
// object.
void Args::key(const char *k) {
    if (!text_.empty()) text_ += ',';
    text_ += '"';
    text_ += k;
    text_ += "\":";
}

Args &Args::i(const char *k, int64_t v) {
    key(k);
    text_ += std::to_string(v);
    return *this;
}

Args &Args::u(const char *k, uint64_t v) {
    key(k);
    text_ += std::to_string(v);
    return *this;
}

// JSON has no NaN or infinity, so those are written as the strings "nan", "inf" or "-inf". Finite
// values use nine significant digits.
Args &Args::f(const char *k, double v) {
    key(k);
    if (!std::isfinite(v)) {
        text_ += jsonString(std::isnan(v) ? "nan" : (v > 0 ? "inf" : "-inf"));
        return *this;
    }
    char buf[40];
    snprintf(buf, sizeof buf, "%.9g", v);
    text_ += buf;
    return *this;
}

Args &Args::b(const char *k, bool v) {
    key(k);
    text_ += v ? "true" : "false";
    return *this;
}

Args &Args::s(const char *k, std::string_view v) {
    key(k);
    text_ += jsonString(v);
    return *this;
}

Args &Args::null(const char *k) {
    key(k);
    text_ += "null";
    return *this;
}

// Records the full length under k, and at most the first 32 bytes as lowercase hex under k +
// "Hex". For example, key "buf" with 100 bytes gives "buf":100 and 64 hex digits. A null data
// pointer gives an empty hex string.
Args &Args::bytes(const char *k, const uint8_t *data, size_t n) {
    u(k, n);
    std::string hexKey = std::string(k) + "Hex";
    std::string hex;
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; data != nullptr && i < n && i < 32; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 15];
    }
    return s(hexKey.c_str(), hex);
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    char esc[8];
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // Pass a whole valid UTF-8 sequence; escape a stray byte.
            size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
            bool ok = len != 0 && i + len <= n;
            for (size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
            if (ok) {
                out.append(text.substr(i, len));
                i += len;
            } else {
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
                ++i;
            }
        }
    }
    out += '"';
    return out;
}

// Every call bumps the op's count. The entry is kept in memory and written to the journal file
// unless it is a counted, successful call past the 20th one.
void journalCall(bool outgoing, std::string_view op, const Args &args, uint64_t result, bool counted,
                 std::string_view note) {
    JournalEntry e;
    e.simUs = simNowUs();
    e.hostUs = hostNowUs();
    e.thread = threadName();
    e.outgoing = outgoing;
    e.op = op;
    e.args = args.text();
    e.result = result;
    e.note = note;
    // Read before taking the journal lock, because the first config() call loads the settings and
    // may report findings, which take the same non-recursive mutex.
    const bool full = config().fullJournal;
    std::string line;
    {
        JournalState &j = J();
        std::lock_guard<std::mutex> lk(j.m);
        auto it = j.counts.find(op);
        if (it == j.counts.end()) it = j.counts.emplace(std::string(op), 0).first;
        uint64_t n = ++it->second;
        // For example, the 21st successful call of a counted op is counted but gets no seq, no
        // memory entry and no file line. Its failures are still recorded.
        if (counted && n > kCountedWritten && result == 0 && !full) return;
        e.seq = ++j.seq;
        j.entries.push_back(e);
        j.bytes += memoryBytes(j.entries.back());
        // Evicts the oldest entries until the window is within both caps. One entry always stays,
        // even if it alone is over the byte cap.
        while (j.entries.size() > kMemoryEntries || (j.bytes > kMemoryBytes && j.entries.size() > 1)) {
            j.bytes -= memoryBytes(j.entries.front());
            j.entries.pop_front();
        }
        line = entryLine("call", e);
    }
    // The file is written after the lock is released, so lines from different threads can reach
    // the file out of seq order.
    writeJournalLine(line);
}

// A finding is always kept in memory, and it goes to findings.jsonl under the output directory
// only when that directory exists.
void finding(std::string_view check, const std::string &detail) {
    Finding f{simNowUs(), std::string(check), detail};
    {
        std::lock_guard<std::mutex> lk(J().m);
        J().findings.push_back(f);
        if (J().findings.size() > kMemoryFindings) J().findings.pop_front();
    }
    std::string line = "{\"event\":\"finding\",\"simUs\":" + std::to_string(f.simUs) +
                       ",\"check\":" + jsonString(f.check) + ",\"detail\":" + jsonString(f.detail) + "}\n";
    std::string dir = outputDir();
    if (!dir.empty()) appendTo(dir + "/findings.jsonl", line);
}

void recordLogLine(int level, const std::string &text) {
    std::lock_guard<std::mutex> lk(J().m);
    J().logLines.push_back({level, text});
    if (J().logLines.size() > kMemoryLogLines) J().logLines.pop_front();
}

// Empties the in-memory windows and counts but leaves seq running, so later entries continue the
// numbering. Rules and files are untouched.
void clearJournal() {
    std::lock_guard<std::mutex> lk(J().m);
    J().entries.clear();
    J().bytes = 0;
    J().counts.clear();
    J().findings.clear();
    J().logLines.clear();
}

std::vector<JournalEntry> journal(std::string_view op) {
    std::lock_guard<std::mutex> lk(J().m);
    std::vector<JournalEntry> out;
    for (const JournalEntry &e : J().entries)
        if (op.empty() || e.op == op) out.push_back(e);
    return out;
}

// Includes calls that were counted but dropped from the journal, so it can be larger than
// journal(op).size().
uint64_t callCount(std::string_view op) {
    std::lock_guard<std::mutex> lk(J().m);
    auto it = J().counts.find(op);
    return it == J().counts.end() ? 0 : it->second;
}

std::vector<Finding> findings() {
    std::lock_guard<std::mutex> lk(J().m);
    return {J().findings.begin(), J().findings.end()};
}

std::vector<LogLine> logLines() {
    std::lock_guard<std::mutex> lk(J().m);
    return {J().logLines.begin(), J().logLines.end()};
}

// Sums the delays of every firing rule, and takes the code from the first firing code rule in the
// order the rules were added.
std::optional<uint64_t> failRule(std::string_view op, std::optional<int64_t> arg) {
    uint64_t delayMs = 0;
    std::optional<uint64_t> code;
    {
        RuleState &r = R();
        std::lock_guard<std::mutex> lk(r.m);
        for (Rule &rule : r.rules) {
            // A rule without an arg filter matches every call to its op. A rule with a filter
            // needs an equal argument.
            if (rule.op != op || (rule.arg && (!arg || *rule.arg != *arg))) continue;
            bool fires = false;
            switch (rule.when) {
                case Rule::ALWAYS:
                    fires = true;
                    break;
                case Rule::NTH:
                    // Counts every matching call and fires on only one of them. With "nth 3", the
                    // third matching call fires and the rest pass.
                    fires = ++rule.matched == rule.a;
                    break;
                case Rule::NEXT:
                    // Fires on each of the first a matching calls. matched stops growing at a, so
                    // the rule stays spent.
                    fires = rule.matched < rule.a && ++rule.matched > 0;
                    break;
                case Rule::WINDOW: {
                    uint64_t now = simNowUs();
                    // Fires while simulated time is in [a, b) seconds. For example, "window 10 20"
                    // covers 10000000 to 19999999 µs.
                    fires = now >= rule.a * 1000000u && now < rule.b * 1000000u;
                    break;
                }
            }
            if (!fires) continue;
            if (rule.delay)
                delayMs += rule.value;
            else if (!code)
                code = rule.value;
        }
    }
    // A firing rule is journalled as a "rule" entry carrying the total delay and the code, or 0
    // when there is only a delay.
    if (delayMs == 0 && !code) return std::nullopt;
    Args a;
    a.s("target", op);
    if (arg) a.i("match", *arg);
    if (delayMs) a.u("delayMs", delayMs);
    journalCall(false, "rule", a, code.value_or(0));
    // The sleep happens after the rule lock is released, so other threads can still evaluate rules
    // meanwhile. A delay-only result still returns no code.
    if (delayMs) zelSleepMs(delayMs);
    return code;
}

// When a rule yields a code, the call itself is journalled as an incoming, uncounted entry noted
// "rule", with that code as its result.
std::optional<uint64_t> ruledCall(std::string_view op, const Args &args, std::optional<int64_t> arg) {
    std::optional<uint64_t> code = failRule(op, arg);
    if (code) journalCall(false, op, args, *code, false, "rule");
    return code;
}

// Parses "clear [op]" or "fail op [delay] value [always | nth N | next N | window A B | arg
// N]...". It returns "" on success or an error text. A later condition word replaces an earlier
// one.
std::string ruleLine(std::string_view line) {
    std::string_view rest = line;
    std::string_view verb = nextWord(rest);
    if (verb == "clear") {
        std::string_view op = nextWord(rest);
        std::lock_guard<std::mutex> lk(R().m);
        // "clear" with no op removes every rule. With an op, it removes only that op's rules.
        std::erase_if(R().rules, [&](const Rule &r) { return op.empty() || r.op == op; });
        return "";
    }
    if (verb != "fail") return "not a rule";
    Rule rule;
    rule.op = nextWord(rest);
    if (rule.op.empty()) return "fail needs an operation";
    std::string_view what = nextWord(rest);
    if (what == "delay") {
        rule.delay = true;
        what = nextWord(rest);
    }
    if (!parseU64(what, rule.value)) return "bad code or delay";
    for (std::string_view w = nextWord(rest); !w.empty(); w = nextWord(rest)) {
        if (w == "always") {
            rule.when = Rule::ALWAYS;
        } else if (w == "nth" || w == "next") {
            rule.when = w == "nth" ? Rule::NTH : Rule::NEXT;
            // A zero count is refused, because "nth 0" could never fire and "next 0" would be
            // inert.
            if (!parseU64(nextWord(rest), rule.a) || rule.a == 0) return "bad count";
        } else if (w == "window") {
            rule.when = Rule::WINDOW;
            if (!parseU64(nextWord(rest), rule.a) || !parseU64(nextWord(rest), rule.b) || rule.b <= rule.a)
                return "bad window";
        } else if (w == "arg") {
            int64_t v = 0;
            if (!parseInt(nextWord(rest), v)) return "bad arg";
            rule.arg = v;
        } else {
            return "unknown word " + std::string(w);
        }
    }
    // The rule is stored only after every word has parsed, so a bad line adds nothing.
    std::lock_guard<std::mutex> lk(R().m);
    R().rules.push_back(rule);
    return "";
}

void clearAllRules() {
    std::lock_guard<std::mutex> lk(R().m);
    R().rules.clear();
}

std::string outputDir() {
    std::string dir = zelPath("/sim/psdk");
    // On the board (no root) the stand-in writes nothing.
    if (zelRoot().empty()) return "";
    struct stat st {};
    // Output is enabled only when a root is set and "sim/psdk" already exists as a directory. The
    // directory is never created here.
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
    return dir;
}

// Returns the offset at which the bytes begin in the named file, or 0 when output is off.
uint64_t appendOutput(const char *name, std::string_view bytes) {
    std::string dir = outputDir();
    if (dir.empty()) return 0;
    return appendTo(dir + "/" + name, bytes);
}

// Closes and forgets every cached descriptor. The next append to any path reopens it.
void closeOutputs() {
    std::lock_guard<std::mutex> lk(O().m);
    for (auto &kv : O().fds) close(kv.second);
    O().fds.clear();
}

// The master is non-blocking and close-on-exec. On any failure the master is closed, -1 is
// returned, and slave is left unchanged.
int openPty(std::string &slave) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128] = {};
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0) {
        if (master >= 0) close(master);
        return -1;
    }
    slave = name;
    return master;
}

// Skips leading blanks and returns the next run of non-blank characters, then advances rest past
// it. At the end of the text both the word and rest become empty.
std::string_view nextWord(std::string_view &rest) {
    size_t b = rest.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(b);
    size_t e = rest.find_first_of(" \t\r\n");
    std::string_view w = rest.substr(0, e);
    rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
    return w;
}

// Blanks between digits are ignored, and case does not matter. For example, "0a 1B" gives the two
// bytes 0x0a and 0x1b.
bool parseHex(std::string_view text, std::string &out) {
    out.clear();
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == '\t') continue;
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) return false;
        if (hi < 0) {
            hi = v;
        } else {
            out += static_cast<char>(hi << 4 | v);
            hi = -1;
        }
    }
    // An odd number of digits fails. out then holds the bytes decoded so far.
    return hi < 0;
}

// strtoll with base 0 accepts decimal, "0x" hex and leading-zero octal, so "010" gives 8. Trailing
// characters or a range error fail.
bool parseInt(std::string_view text, int64_t &v) {
    if (text.empty() || text.size() > 24) return false;
    std::string s(text);
    char *end = nullptr;
    errno = 0;
    long long r = strtoll(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0') return false;
    v = r;
    return true;
}

// The whole text must be a number, so "1.5x" fails.
bool parseDouble(std::string_view text, double &v) {
    if (text.empty() || text.size() > 40) return false;
    std::string s(text);
    char *end = nullptr;
    double r = strtod(s.c_str(), &end);
    if (end == s.c_str() || *end != '\0') return false;
    v = r;
    return true;
}

}  // namespace psdksim
