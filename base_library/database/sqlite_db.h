// Settings database access: item/value rows in the configuration and product-information databases,
// one writer at a time under sq3lock, and a "sync" through the command server after every update.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <span>

struct sqlite3;

// The only table names the access layer puts into a statement, for the configuration and the
// product-information database (NULL-terminated lists).
struct SqliteDbDef {
    const char *const *configTables;
    const char *const *infoTables;
};

// Serialises every write of both databases (open, statement, close).
extern pthread_mutex_t sq3lock;

// TK820: the databases are the fixed "/opt/zel/config/config.db" and
// "/opt/zel/config/product_info.db".
void sqlite3lockInit();
// VEX2207: remembers both paths by pointer (the strings must live for the whole run); a NULL path
// stays unregistered and its updates fail.
void sqlite3lockInit(const char *configPath, const char *infoPath);

void sqlite3lockLock();
void sqlite3lockUnLock();

// Sets the value of one item in a table of the configuration (product-information) database, then
// runs "sync". The statement's SQLite result, SQLITE_NOTFOUND when no row has the item (nothing is
// stored), SQLITE_ERROR for a table outside the program's list, SQLITE_TOOBIG when the statement
// would pass 255 characters (nothing runs), -1 when the path is unregistered or the database cannot
// be opened.
int UpdateConfigDirect(char *TblName, char *ItemName, char *val);
int UpdateInfoDirect(char *TblName, char *ItemName, char *val);

// The longest text saveSetting stores.
constexpr size_t SETTING_TEXT_MAX = 63;

// The handlers' way to store a setting: the formatted value into item of a table ("info" is the
// product-information database, the others the configuration database), then "sync". 0 (SQLITE_OK)
// when stored; the database's result, or -1 when a name or the text does not fit.
int saveSetting(const char *table, const char *item, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// One item and the text it is to hold.
struct SettingValue {
    const char *item;
    const char *value;
};

// Stores several items of one table ("info" is the product-information database) in one transaction,
// then "sync": every item takes its value, or none does. 0, or the first failure as UpdateConfigDirect
// reports it; -1 also for a NULL table or no items.
int saveSettings(const char *table, std::span<const SettingValue> values);

// Largest buffer ReadDBItemByName fills: the loaders clear and pass 128 bytes, and keep the last
// byte as the terminator.
constexpr int DB_ITEM_VALUE_BUF = 128;

// Copies the value of the item's first row into val, without a terminator and cut to
// DB_ITEM_VALUE_BUF - 1 characters; val is left alone when no row has the item. No lock: reads
// rely on SQLite's file locking. The SQLite result.
int ReadDBItemByName(sqlite3 *db, char *TblName, char *ItemName, char *val);

// The update of one item on a handle the caller has open, under sq3lock, then "sync".
int UpdateParams(sqlite3 *db, char *TblName, char *ItemName, char *val);

// "update <table> set <valcondition> where <wherecondition>;" under sq3lock, then "sync". The two
// conditions are the program's own: comparisons and assignments of the columns item and value with
// quoted texts or numbers, joined by "," (assignments) or "and" (where). Anything else is refused
// with SQLITE_ERROR and runs nothing; the literals are bound, never spliced.
int UpdateParamsEx(sqlite3 *db, char *TblName, char *valcondition, char *wherecondition);

// Adds one item/value row under sq3lock. The SQLite result.
int InsertDBItem(sqlite3 *db, char *TblName, char *ItemName, char *val);

// "select value from dts;": false only when it succeeds without rows.
bool GetWholeTableValues(sqlite3 *db);
