// Test doubles of functions whose modules are not built yet: one journal of their calls and the
// answers a test gives them. Each call is one JSON line in $ZEL_ROOT/sim/journal/doubles.jsonl,
// written whole as the stand-ins write theirs, and kept in memory for in-process tests:
//   {"function":"vencStreamControl","seq":3,"args":{"ch":5,"en":0}}
// A double answers what the test set in process (setDoubleAnswer), else the "result" of its entry
// in $ZEL_ROOT/sim/doubles.json ({"closeVenc": {"result": 0}}, read when the root is first
// seen, for a program run as a process), else its own default.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zeltest {

// One journaled call; the arguments keep their JSON texts.
struct DoubleCall {
    std::string function;
    std::vector<std::pair<std::string, std::string>> args;

    // The argument as a number (0 when absent) or as a string (quotes removed; "" when absent).
    long long num(std::string_view key) const;
    double real(std::string_view key) const;
    std::string str(std::string_view key) const;
};

// Builds one journal entry; record() writes it.
class DoubleEntry {
public:
    explicit DoubleEntry(std::string_view function);
    DoubleEntry &num(const char *key, long long v);
    DoubleEntry &real(const char *key, double v);
    DoubleEntry &str(const char *key, std::string_view v);
    void record();

private:
    DoubleCall call_;
};

// The answer of a double: the in-process one, else sim/doubles.json's, else fallback.
long long doubleAnswer(std::string_view function, long long fallback);

// Sets the in-process answer of a double until clearDoubles.
void setDoubleAnswer(std::string_view function, long long value);

// Calls journaled in this process since the last clearDoubles, in order; all, or one function's.
std::vector<DoubleCall> doubleCalls(std::string_view function = {});

// Forgets the in-process calls and answers (the journal file stays).
void clearDoubles();

}  // namespace zeltest
