// Simulated camera roots for tests: runs the camera-root builder of tools/ and the sqlite3 tool, which
// edits and reads the databases independently of the programs' own access code.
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
ToolResult sqlite(const std::string &db, const std::string &sql, const std::vector<std::string> &options = {});

// The configuration and product-information databases under a camera root.
std::string configDb(const std::string &root);
std::string infoDb(const std::string &root);

}  // namespace zeltest
