// The journal of the media stand-ins: each entry one JSON line
// {"event":E,"seq":n,"t_us":monotonic µs,"tid":t,"thread":name,<fields>}, appended to the journal
// file and kept in a memory window for in-process readers (the file keeps every entry).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "standin_json.h"

namespace zelstandin {

class LineJournal {
public:
    // Closes the file, then opens root/sim/journal/<name>.jsonl for appending (making its directory);
    // with an empty root the file stays closed.
    void openFile(const std::string &root, const char *name);
    // Adds the entry with its sequence number, the time and the calling thread; fields are
    // ",\"key\":value" pairs as JSON text.
    void add(std::string_view event, const std::string &fields);
    std::vector<std::string> lines() const;
    // Empties the memory window; the file keeps its entries.
    void clear();
    // Empties the window and closes the file.
    void reset();

private:
    // The window, by entries and by bytes (a running camera journals every frame call).
    static constexpr size_t kMemoryLines = 20000;
    static constexpr size_t kMemoryBytes = 8u << 20;
    mutable std::mutex m_;
    std::deque<std::string> lines_;
    size_t bytes_ = 0;  // capacity of the lines held
    uint64_t seq_ = 0;
    int fd_ = -1;
};

// One entry being built, field by field, into the stand-in's journal J; commit adds it.
template <LineJournal &(*J)()>
class JournalLine {
public:
    explicit JournalLine(std::string_view event) : event_(event) {}
    JournalLine &num(std::string_view key, long long v) { return raw(key, std::to_string(v)); }
    JournalLine &unum(std::string_view key, unsigned long long v) { return raw(key, std::to_string(v)); }
    JournalLine &hex(std::string_view key, uint32_t v) {
        char b[16];
        snprintf(b, sizeof b, "0x%08X", v);
        return str(key, b);
    }
    JournalLine &str(std::string_view key, std::string_view v) { return raw(key, jsonString(v)); }
    void commit() { J().add(event_, fields_); }

private:
    JournalLine &raw(std::string_view key, const std::string &json) {
        fields_ += "," + jsonString(key) + ":" + json;
        return *this;
    }
    std::string fields_;
    std::string event_;
};

}  // namespace zelstandin
