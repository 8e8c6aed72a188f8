// Settings rows: read-only access to the settings databases and conversions of row texts.
#include "database/db_row.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "logger/logger.h"
#include "util/zel_path.h"

SettingsDb::SettingsDb(const char *boardPath) {
    std::string path = zelPath(boardPath);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        // A directory or a file that is no database opens lazily: ask for the schema now, so that
        // it takes the same path as a missing file.
        rc = sqlite3_exec(db_, "select count(*) from sqlite_master;", nullptr, nullptr, nullptr);
    }
    if (rc != SQLITE_OK) {
        kx_printf(KX_LOG_ERROR, "can't open database:%s\n", db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
    }
}

SettingsDb::~SettingsDb() { sqlite3_close(db_); }

int readDbRow(sqlite3 *db, const char *table, const char *item, DbRowText &out) {
    out.fill('\0');
    // The access layer takes non-const names; it only reads them.
    char tableName[32];
    char itemName[64];
    snprintf(tableName, sizeof tableName, "%s", table);
    snprintf(itemName, sizeof itemName, "%s", item);
    int rc = ReadDBItemByName(db, tableName, itemName, out.data());
    out.back() = '\0';
    return rc;
}

int rowToInt(const char *text) {
    // strtol, not atoi: atoi's overflow is undefined.
    long v = strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

uint64_t rowToU64(const char *text) { return strtoull(text, nullptr, 0); }

float rowToFloat(const char *text) { return strtof(text, nullptr); }

bool rowToAddress(const char *text, uint8_t (&out)[4]) {
    uint8_t parsed[4];
    const char *p = text;
    for (int i = 0; i < 4; ++i) {
        int digits = 0;
        int value = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        parsed[i] = static_cast<uint8_t>(value);
        if (i < 3 && *p++ != '.') return false;
    }
    if (*p != '\0') return false;
    memcpy(out, parsed, sizeof parsed);
    return true;
}

void rowToField(char *field, size_t size, const char *text) {
    memset(field, 0, size);
    memcpy(field, text, strnlen(text, size));
}

void rowToString(char *field, size_t size, const char *text) {
    if (size == 0) return;
    memset(field, 0, size);
    memcpy(field, text, strnlen(text, size - 1));
}

void loadDbAddress(sqlite3 *db, const char *item, const char *logName, uint8_t (&address)[4]) {
    DbRowText v;
    if (readDbRow(db, "info", item, v) != SQLITE_OK || !rowToAddress(v.data(), address)) {
        kx_printf(KX_LOG_ERROR, "load parameter error: %s\n", logName);
        return;
    }
    kx_printf(KX_LOG_WARNIG, "load parameter %s %d %d %d %d\n", logName, address[0], address[1], address[2],
              address[3]);
}
