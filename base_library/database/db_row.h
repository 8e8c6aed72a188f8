// Settings rows as both cameras' loaders read them: a settings database opened for reading, the text
// of one item, and the conversions of that text into configuration fields. Row texts come from outside
// the program (the factory, the web page, the production port), so every conversion takes any text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "database/sqlite_db.h"

struct sqlite3;

// The text of one row: at most DB_ITEM_VALUE_BUF - 1 characters, always terminated.
using DbRowText = std::array<char, DB_ITEM_VALUE_BUF>;

// A settings database opened read-only for the scope. The databases are made outside the programs,
// so a missing file is not created: it does not open, with "can't open database:%s\n" (SQLite's
// message) at level 0, and the loader keeps its defaults.
class SettingsDb {
public:
    explicit SettingsDb(const char *boardPath);
    ~SettingsDb();
    SettingsDb(const SettingsDb &) = delete;
    SettingsDb &operator=(const SettingsDb &) = delete;
    sqlite3 *get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

private:
    sqlite3 *db_ = nullptr;
};

// Reads the item's value into out, cleared first: empty when no row has the item. SQLite's result
// (SQLITE_OK also for a missing row; an error for a missing table or a database that fails).
int readDbRow(sqlite3 *db, const char *table, const char *item, DbRowText &out);

// The leading base-10 number (white space and a sign allowed), clamped to int; 0 without one.
int rowToInt(const char *text);

// The leading unsigned number in automatic base ("0x" hexadecimal, "0" octal, else decimal) as
// strtoull gives it; 0 without one.
uint64_t rowToU64(const char *text);

// The leading floating-point number; 0 without one.
float rowToFloat(const char *text);

// Four dot-separated decimal numbers of at most three digits, each at most 255, and nothing else:
// true with out set. Any other text (three numbers, a letter, an empty row) is not an address: false,
// out untouched, and the caller keeps its default as for a failed query.
bool rowToAddress(const char *text, uint8_t (&out)[4]);

// Fixed-width text field of size bytes: cleared, then at most size bytes of the text; a text that
// fills the field has no zero byte, and readers take at most size bytes.
void rowToField(char *field, size_t size, const char *text);

// Terminated text field of size bytes (size >= 1): cleared, then at most size - 1 bytes of the text.
void rowToString(char *field, size_t size, const char *text);

// Loads an address row of table "info" into address, logging "load parameter %s a b c d" (logName) at
// level 1; a failed query, a missing or empty row and a text that is no address keep the default,
// with "load parameter error: %s" at level 0.
void loadDbAddress(sqlite3 *db, const char *item, const char *logName, uint8_t (&address)[4]);
