// Simulated camera roots for tests: runs the camera-root builder of tools/ and the sqlite3 tool, which
// edits and reads the databases independently of the programs' own access code, and registers the
// settings databases as each program does.
#pragma once

#include <string>
#include <vector>

#include "test_support.h"

namespace zeltest {

// Lays out a simulated camera of the program ("VEX2207" or "TK820") under root; each entry of sets
// is "TABLE.ITEM=VALUE". The builder's result.
ToolResult buildCameraRoot(const std::string &root, const std::string &program,
                           const std::vector<std::string> &sets = {});

// Runs one or more SQL statements on the database file with the sqlite3 tool: "sqlite3 -batch", the
// options (such as "-noheader" or "-separator", "|"), the file and the SQL.
ToolResult sqlite(const std::string &db, const std::string &sql,
                  const std::vector<std::string> &options = {});

// The output of sqlite(); a non-zero exit status fails the running test, with the output shown.
std::string sqliteOutput(const std::string &db, const std::string &sql,
                         const std::vector<std::string> &options = {});

// Registers the settings databases (sqlite3lockInit) as the program's main does: TK820 its fixed
// paths, VEX2207 "/opt/zel/config/config.db" and "/opt/zel/config/product_info.db".
void registerSettingsDbs(const ZelProgramSettings &program);

// Lays the program's camera out under root as the builder does (without overrides), from a copy of
// one built once per test process: a fresh root for each case of a table costs a copy, not a build.
// Whatever root held before is removed first. False, with a failed check, when the build failed.
bool copyBuiltCameraRoot(const std::string &root, const std::string &program);

// The TK820 registration map of band (1 to 5) as the builder makes it, built once per build tree
// (a map is 48 MiB) and shared: tests link it into their roots and never write it in place. "" with a
// failed check when the build failed.
std::string tk820BuiltMap(int band);

// Links the five built maps into root: installed under "/opt/zel/gpuTk820/" and/or as the USB copies
// "/mnt/udisk/<serial>_Band_<n>.dat". False with a failed check when a map could not be placed.
bool placeTk820Maps(const std::string &root, bool installed, const std::string &usbSerial = "");

// The configuration and product-information databases under a camera root.
std::string configDb(const std::string &root);
std::string infoDb(const std::string &root);

}  // namespace zeltest
