// Settings database access: updates and reads of item/value rows. Table names come only from the
// program's fixed lists and every value or item travels as a bound parameter, so no setting text can
// change what a statement does; the rows stay the plain item/value texts the loaders expect.
#include "database/sqlite_db.h"

#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "util/program_settings.h"
#include "util/zel_exec.h"
#include "util/zel_path.h"

pthread_mutex_t sq3lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr const char *kConfigDb = "/opt/zel/config/config.db";
constexpr const char *kInfoDb = "/opt/zel/config/product_info.db";
constexpr size_t kSqlMax = 256;  // 255 characters and the terminator, as the statements have always had

const char *configFilePath = nullptr;
const char *infoFilePath = nullptr;

struct Sq3Scope {
    Sq3Scope() { sqlite3lockLock(); }
    ~Sq3Scope() { sqlite3lockUnLock(); }
    Sq3Scope(const Sq3Scope &) = delete;
    Sq3Scope &operator=(const Sq3Scope &) = delete;
};

struct Stmt {
    ~Stmt() { sqlite3_finalize(s); }
    sqlite3_stmt *s = nullptr;
};

enum class Tables { Config, Info, Either };

bool inList(const char *const *list, const char *name) {
    for (; list != nullptr && *list != nullptr; ++list)
        if (strcmp(*list, name) == 0) return true;
    return false;
}

bool tableAllowed(Tables which, const char *name) {
    if (name == nullptr) return false;
    const SqliteDbDef &s = *zelSettings().database;
    switch (which) {
        case Tables::Config: return inList(s.configTables, name);
        case Tables::Info: return inList(s.infoTables, name);
        case Tables::Either: return inList(s.configTables, name) || inList(s.infoTables, name);
    }
    return false;
}

// True when the statement, composed as the text it has always been, fits the 256-byte buffer.
template <typename... Args>
bool fitsSqlBuffer(const char *fmt, Args... args) {
    char sql[kSqlMax];
    int n = snprintf(sql, sizeof sql, fmt, args...);
    return n >= 0 && static_cast<size_t>(n) < sizeof sql;
}

// Prepares sql, binds texts to its parameters in order and steps it to the end.
int runBound(sqlite3 *db, const std::string &sql, const std::vector<std::string> &texts, std::string &err) {
    Stmt st;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st.s, nullptr);
    for (size_t i = 0; rc == SQLITE_OK && i < texts.size(); ++i)
        rc = sqlite3_bind_text(st.s, static_cast<int>(i + 1), texts[i].data(), static_cast<int>(texts[i].size()),
                               SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
        }
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    if (rc != SQLITE_OK) err = sqlite3_errmsg(db);
    return rc;
}

// The update of one item; err receives the reason of a failure.
int updateItem(sqlite3 *db, Tables which, const char *tbl, const char *item, const char *val, std::string &err) {
    if (item == nullptr || val == nullptr) {
        err = "missing item or value";
        return SQLITE_MISUSE;
    }
    if (!tableAllowed(which, tbl)) {
        err = std::string("table not allowed: ") + (tbl != nullptr ? tbl : "(null)");
        return SQLITE_ERROR;
    }
    if (!fitsSqlBuffer("update %s set value='%s' where item ='%s';", tbl, val, item)) {
        err = "statement longer than 255 characters";
        return SQLITE_TOOBIG;
    }
    const int rc = runBound(db, std::string("update ") + tbl + " set value=? where item =?;", {val, item}, err);
    // The databases are made outside the programs: an item without its row would take the value
    // nowhere, and the setting its caller acknowledged would be gone at the next start. (A row set to
    // the value it had counts as changed.)
    if (rc == SQLITE_OK && sqlite3_changes(db) == 0) {
        err = std::string("no row of item ") + item;
        return SQLITE_NOTFOUND;
    }
    return rc;
}

// Runs sql on its own, for the transaction statements.
int runPlain(sqlite3 *db, const char *sql, std::string &err) { return runBound(db, sql, {}, err); }

void syncAfterUpdate() {
    char cmd[] = "sync";
    executeManualCommand(cmd, 0);
}

// Updates the items of one table in one transaction: every one of them is stored, or none is.
int updateDirect(const char *path, bool info, const char *tbl, const SettingValue *values, size_t count) {
    if (path == nullptr) {
        kx_printf(KX_LOG_ERROR, info ? "can't open database, infoFilePath = NULL\n"
                                     : "can't open database, configFilePath = NULL\n");
        return -1;
    }
    int rc;
    {
        Sq3Scope lock;
        sqlite3 *db = nullptr;
        // Read-write without create: the databases are made outside the programs, and an empty file
        // made here would hide a missing one from the loaders.
        if (sqlite3_open_v2(zelPath(path).c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            kx_printf(KX_LOG_ERROR, "can't open database:%s\n", sqlite3_errmsg(db));
            sqlite3_close(db);
            return -1;
        }
        std::string err;
        const bool several = count > 1;
        rc = several ? runPlain(db, "begin immediate;", err) : SQLITE_OK;
        for (size_t i = 0; rc == SQLITE_OK && i < count; ++i)
            rc = updateItem(db, info ? Tables::Info : Tables::Config, tbl, values[i].item, values[i].value, err);
        if (several && rc == SQLITE_OK) rc = runPlain(db, "commit;", err);
        if (rc != SQLITE_OK) {
            if (info)
                kx_printf(KX_LOG_ERROR, "update info params err_msg = %s %s %d\n", err.c_str(), __FILE_NAME__, __LINE__);
            else
                kx_printf(KX_LOG_ERROR, "update config params err_msg = %s %s %d\n", err.c_str(), __FILE_NAME__,
                          __LINE__);
            if (several && !sqlite3_get_autocommit(db)) runPlain(db, "rollback;", err);
        }
        sqlite3_close(db);
    }
    syncAfterUpdate();
    return rc;
}

// One term of a condition at p: spaces, the column item or value in any case, '=', a quoted text
// ('' for a quote) or a decimal number ([-+]digits[.digits]), spaces. Moves p past it.
bool readTerm(const char *&p, std::string &column, std::string &literal) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto spaces = [&p] {
        while (isspace(static_cast<unsigned char>(*p))) ++p;
    };
    spaces();
    if (strncasecmp(p, "item", 4) == 0) {
        column = "item";
    } else if (strncasecmp(p, "value", 5) == 0) {
        column = "value";
    } else {
        return false;
    }
    p += column.size();
    spaces();
    if (*p != '=') return false;
    ++p;
    spaces();
    literal.clear();
    if (*p == '\'') {
        for (++p;; ++p) {
            if (*p == '\0') return false;
            if (*p == '\'' && *++p != '\'') break;
            literal += *p;
        }
    } else {
        const char *start = p;
        if (*p == '-' || *p == '+') ++p;
        if (!digit(*p)) return false;
        while (digit(*p)) ++p;
        if (*p == '.' && digit(p[1])) {
            ++p;
            while (digit(*p)) ++p;
        }
        literal.assign(start, p);
    }
    spaces();
    return true;
}

// The terms of a condition the program composed: "column = literal" as readTerm takes them, joined
// by joiner (any case). Each becomes "column=?" in sql and its literal a bound text. False, with sql
// and texts unchanged, for anything else.
bool composeTerms(const char *text, const char *joiner, std::string &sql, std::vector<std::string> &texts) {
    const size_t joinerLength = strlen(joiner);
    std::string composed = sql, column, literal;
    std::vector<std::string> bound;
    for (const char *p = text;;) {
        if (!readTerm(p, column, literal)) return false;
        composed += (composed.empty() ? "" : joiner[0] == ',' ? ", " : " and ") + column + "=?";
        bound.push_back(literal);
        if (*p == '\0') break;
        if (strncasecmp(p, joiner, joinerLength) != 0) return false;
        p += joinerLength;
    }
    sql = composed;
    texts.insert(texts.end(), bound.begin(), bound.end());
    return true;
}

}  // namespace

void sqlite3lockInit() {
    configFilePath = kConfigDb;
    infoFilePath = kInfoDb;
}

void sqlite3lockInit(const char *configPath, const char *infoPath) {
    configFilePath = configPath;
    infoFilePath = infoPath;
}

void sqlite3lockLock() { pthread_mutex_lock(&sq3lock); }

void sqlite3lockUnLock() { pthread_mutex_unlock(&sq3lock); }

int UpdateConfigDirect(char *TblName, char *ItemName, char *val) {
    const SettingValue one{ItemName, val};
    return updateDirect(configFilePath, false, TblName, &one, 1);
}

int UpdateInfoDirect(char *TblName, char *ItemName, char *val) {
    const SettingValue one{ItemName, val};
    return updateDirect(infoFilePath, true, TblName, &one, 1);
}

int saveSettings(const char *table, std::span<const SettingValue> values) {
    if (table == nullptr || values.empty()) return -1;
    const bool info = strcmp(table, "info") == 0;
    return updateDirect(info ? infoFilePath : configFilePath, info, table, values.data(), values.size());
}

int saveSetting(const char *table, const char *item, const char *fmt, ...) {
    char tableName[16];
    char itemName[32];
    char value[SETTING_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(value, sizeof value, fmt, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof value) return -1;
    if (snprintf(tableName, sizeof tableName, "%s", table) >= static_cast<int>(sizeof tableName) ||
        snprintf(itemName, sizeof itemName, "%s", item) >= static_cast<int>(sizeof itemName))
        return -1;
    return strcmp(table, "info") == 0 ? UpdateInfoDirect(tableName, itemName, value)
                                      : UpdateConfigDirect(tableName, itemName, value);
}

int ReadDBItemByName(sqlite3 *db, char *TblName, char *ItemName, char *val) {
    if (db == nullptr || ItemName == nullptr || val == nullptr) return SQLITE_MISUSE;
    if (!tableAllowed(Tables::Either, TblName)) {
        kx_printf(KX_LOG_ERROR, "read item %s: table not allowed: %s\n", ItemName, TblName != nullptr ? TblName : "(null)");
        return SQLITE_ERROR;
    }
    if (!fitsSqlBuffer("select value from %s where item='%s';", TblName, ItemName)) return SQLITE_TOOBIG;
    std::string sql = std::string("select value from ") + TblName + " where item=?;";
    Stmt st;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &st.s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_text(st.s, 1, ItemName, -1, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_step(st.s);
    if (rc == SQLITE_DONE) return SQLITE_OK;
    if (rc != SQLITE_ROW) return rc;
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st.s, 0));
    int len = sqlite3_column_bytes(st.s, 0);
    if (text == nullptr) return SQLITE_OK;
    if (len > DB_ITEM_VALUE_BUF - 1) {
        kx_printf(KX_LOG_WARNIG, "read item %s.%s: value of %d characters cut to %d\n", TblName, ItemName, len,
                  DB_ITEM_VALUE_BUF - 1);
        len = DB_ITEM_VALUE_BUF - 1;
    }
    memcpy(val, text, static_cast<size_t>(len));
    return SQLITE_OK;
}

int UpdateParams(sqlite3 *db, char *TblName, char *ItemName, char *val) {
    if (db == nullptr) return SQLITE_MISUSE;
    int rc;
    {
        Sq3Scope lock;
        std::string err;
        rc = updateItem(db, Tables::Either, TblName, ItemName, val, err);
        if (rc != SQLITE_OK) kx_printf(KX_LOG_ERROR, "update params err_msg = %s %s %d\n", err.c_str(), __FILE_NAME__, __LINE__);
    }
    syncAfterUpdate();
    return rc;
}

int UpdateParamsEx(sqlite3 *db, char *TblName, char *valcondition, char *wherecondition) {
    if (db == nullptr) return SQLITE_MISUSE;
    int rc;
    {
        Sq3Scope lock;
        std::string err, sets, wheres;
        std::vector<std::string> texts;
        if (!tableAllowed(Tables::Either, TblName)) {
            err = std::string("table not allowed: ") + (TblName != nullptr ? TblName : "(null)");
            rc = SQLITE_ERROR;
        } else if (valcondition == nullptr || wherecondition == nullptr) {
            err = "condition refused";
            rc = SQLITE_ERROR;
        } else if (!fitsSqlBuffer("update %s set %s where %s;", TblName, valcondition, wherecondition)) {
            err = "statement longer than 255 characters";
            rc = SQLITE_TOOBIG;
        } else if (!composeTerms(valcondition, ",", sets, texts) ||
                   !composeTerms(wherecondition, "and", wheres, texts)) {
            err = "condition refused";
            rc = SQLITE_ERROR;
        } else {
            const std::string sql = std::string("update ") + TblName + " set " + sets + " where " + wheres + ";";
            rc = runBound(db, sql, texts, err);
        }
        if (rc != SQLITE_OK) kx_printf(KX_LOG_ERROR, "update params err_msg = %s %s %d\n", err.c_str(), __FILE_NAME__, __LINE__);
    }
    syncAfterUpdate();
    return rc;
}

int InsertDBItem(sqlite3 *db, char *TblName, char *ItemName, char *val) {
    if (db == nullptr || ItemName == nullptr || val == nullptr) return SQLITE_MISUSE;
    Sq3Scope lock;
    std::string err;
    int rc;
    if (!tableAllowed(Tables::Either, TblName)) {
        err = std::string("table not allowed: ") + (TblName != nullptr ? TblName : "(null)");
        rc = SQLITE_ERROR;
    } else if (!fitsSqlBuffer("INSERT INTO %s (item, value) VALUES ('%s','%s');", TblName, ItemName, val)) {
        err = "statement longer than 255 characters";
        rc = SQLITE_TOOBIG;
    } else {
        rc = runBound(db, std::string("INSERT INTO ") + TblName + " (item, value) VALUES (?,?);", {ItemName, val}, err);
    }
    if (rc != SQLITE_OK) kx_printf(KX_LOG_ERROR, "update params err_msg = %s %s %d\n", err.c_str(), __FILE_NAME__, __LINE__);
    return rc;
}

bool GetWholeTableValues(sqlite3 *db) {
    if (db == nullptr) return true;
    Stmt st;
    if (sqlite3_prepare_v2(db, "select value from dts;", -1, &st.s, nullptr) != SQLITE_OK) return true;
    return sqlite3_step(st.s) != SQLITE_DONE;
}
