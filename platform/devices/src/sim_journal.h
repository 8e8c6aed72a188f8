// The simulated board's journal: entries kept in memory for in-process tests and appended whole, one
// JSON line each, to $ZEL_ROOT/sim/journal/devices.jsonl, so that it survives a killed program.
#pragma once

#include <string>
#include <string_view>

#include "devsim.h"

namespace zeldev {

// Builds one entry and adds it on commit().
class Jrec {
public:
    Jrec(std::string_view device, std::string_view event, int fd = -1);
    Jrec &num(const char *key, long long v);
    Jrec &str(const char *key, std::string_view v);
    Jrec &result(long r, int err);
    void commit();

private:
    JournalEntry e_;
};

// Opens the journal file under the root ("" keeps the journal in memory only).
void journalOpenFile(const std::string &root);
// Closes the file and drops the entries in memory.
void journalReset();

}  // namespace zeldev
