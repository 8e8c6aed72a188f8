// Journal and answers of the test doubles.
#include "doubles.h"

#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "util/zel_path.h"
#include "standin_json.h"

namespace zeltest {

namespace {

// Process-wide state under one mutex m. std::less<> lets the maps look up a string_view key
// without building a string.
struct Doubles {
    std::mutex m;
    std::vector<DoubleCall> calls;
    std::map<std::string, long long, std::less<>> answers;
    uint64_t seq = 0;
    std::string settingsRoot;  // root whose sim/doubles.json was read
    std::map<std::string, long long, std::less<>> fileAnswers;
};

// A function-local static, built on first use and shared by every double in the process.
Doubles &theDoubles() {
    static Doubles d;
    return d;
}

using zelstandin::jsonString;

// A linear scan where the first matching key wins if one was added twice; null when absent, which
// num, real and str turn into 0 or "".
const std::string *argText(const DoubleCall &c, std::string_view key) {
    for (const auto &a : c.args)
        if (a.first == key) return &a.second;
    return nullptr;
}

// Reads sim/doubles.json of the current root once per root; a missing or bad file means no answers.
void readSettings(Doubles &d) {
    std::string root(zelRoot());
    // The root is recorded before the file is read, so a missing or bad file is not read again for
    // that root; a changed ZEL_ROOT drops the old answers and reads the new root's file.
    if (root == d.settingsRoot) return;
    d.settingsRoot = root;
    d.fileAnswers.clear();
    if (root.empty()) return;
    std::ifstream in(root + "/sim/doubles.json");
    if (!in) return;
    std::stringstream text;
    text << in.rdbuf();
    cJSON *json = cJSON_Parse(text.str().c_str());
    if (json == nullptr) {
        fprintf(stderr, "doubles: %s/sim/doubles.json is not JSON; no answers taken from it\n", root.c_str());
        return;
    }
    // Each top-level member is a function's name; only numeric "result" values are taken,
    // truncated to an integer, e.g. {"closeVenc": {"result": 0}} sets closeVenc to 0.
    for (const cJSON *e = json->child; e != nullptr; e = e->next) {
        const cJSON *result = cJSON_GetObjectItemCaseSensitive(e, "result");
        if (e->string != nullptr && cJSON_IsNumber(result))
            d.fileAnswers[e->string] = static_cast<long long>(result->valuedouble);
    }
    cJSON_Delete(json);
}

}  // namespace

long long DoubleCall::num(std::string_view key) const {
    const std::string *t = argText(*this, key);
    // The stored text is JSON, so a string argument such as "\"5\"" gives 0: the opening quote
    // stops strtoll.
    return t != nullptr ? strtoll(t->c_str(), nullptr, 10) : 0;
}

double DoubleCall::real(std::string_view key) const {
    const std::string *t = argText(*this, key);
    return t != nullptr ? strtod(t->c_str(), nullptr) : 0;
}

std::string DoubleCall::str(std::string_view key) const {
    const std::string *t = argText(*this, key);
    if (t == nullptr) return {};
    // Only the outer quotes are removed; escapes written by jsonString stay as they are.
    return t->size() >= 2 && t->front() == '"' ? t->substr(1, t->size() - 2) : *t;
}

DoubleEntry::DoubleEntry(std::string_view function) { call_.function = function; }

DoubleEntry &DoubleEntry::num(const char *key, long long v) {
    call_.args.emplace_back(key, std::to_string(v));
    return *this;
}

DoubleEntry &DoubleEntry::real(const char *key, double v) {
    char text[32];
    // Seventeen significant digits are enough for real() to read back the same double.
    snprintf(text, sizeof text, "%.17g", v);
    call_.args.emplace_back(key, text);
    return *this;
}

DoubleEntry &DoubleEntry::str(const char *key, std::string_view v) {
    call_.args.emplace_back(key, jsonString(v));
    return *this;
}

void DoubleEntry::record() {
    Doubles &d = theDoubles();
    std::lock_guard<std::mutex> lk(d.m);
    // seq rises under the lock, so entries from any thread are numbered 1, 2, 3 in journal order;
    // clearDoubles never resets it.
    std::string line = "{\"function\":" + jsonString(call_.function) + ",\"seq\":" + std::to_string(++d.seq) +
                       ",\"args\":{";
    for (size_t i = 0; i < call_.args.size(); ++i)
        line += (i ? "," : "") + jsonString(call_.args[i].first) + ":" + call_.args[i].second;
    line += "}}\n";
    std::string_view root = zelRoot();
    // Without a root the entry is kept only in memory.
    if (!root.empty()) {
        std::string dir = std::string(root) + "/sim/journal";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        // One write per entry (O_APPEND): a killed program never leaves half a line.
        int fd = open((dir + "/doubles.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // A short write is reported, but the entry is still kept in memory below.
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                fprintf(stderr, "doubles: journal entry of %s not written whole\n", call_.function.c_str());
            close(fd);
        }
    }
    d.calls.push_back(std::move(call_));
}

long long doubleAnswer(std::string_view function, long long fallback) {
    Doubles &d = theDoubles();
    std::lock_guard<std::mutex> lk(d.m);
    // The in-process answer comes first; the file is read only when there is none.
    if (auto it = d.answers.find(function); it != d.answers.end()) return it->second;
    readSettings(d);
    if (auto it = d.fileAnswers.find(function); it != d.fileAnswers.end()) return it->second;
    return fallback;
}

void setDoubleAnswer(std::string_view function, long long value) {
    Doubles &d = theDoubles();
    std::lock_guard<std::mutex> lk(d.m);
    d.answers[std::string(function)] = value;
}

std::vector<DoubleCall> doubleCalls(std::string_view function) {
    Doubles &d = theDoubles();
    std::lock_guard<std::mutex> lk(d.m);
    std::vector<DoubleCall> out;
    for (const DoubleCall &c : d.calls)
        if (function.empty() || c.function == function) out.push_back(c);
    return out;
}

void clearDoubles() {
    Doubles &d = theDoubles();
    std::lock_guard<std::mutex> lk(d.m);
    // The sequence counter and the answers read from the file stay.
    d.calls.clear();
    d.answers.clear();
}

}  // namespace zeltest
