// Camera-root builder and sqlite3 tool runners for tests.
#include "camera_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>

#include "database/sqlite_db.h"

namespace zeltest {

ToolResult buildCameraRoot(const std::string &root, const std::string &program, const std::vector<std::string> &sets) {
    std::vector<std::string> argv{sourceDir() + "/tools/camera_root/camera_root.py", root, program};
    for (const std::string &s : sets) {
        argv.push_back("--set");
        argv.push_back(s);
    }
    return runTool(argv);
}

ToolResult sqlite(const std::string &db, const std::string &sql, const std::vector<std::string> &options) {
    std::vector<std::string> argv{"sqlite3", "-batch"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(db);
    argv.push_back(sql);
    return runTool(argv);
}

std::string sqliteOutput(const std::string &db, const std::string &sql,
                         const std::vector<std::string> &options) {
    ToolResult r = sqlite(db, sql, options);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

void registerSettingsDbs(const ZelProgramSettings &program) {
    if (std::string_view(program.programName) == "TK820")
        sqlite3lockInit();
    else
        sqlite3lockInit("/opt/zel/config/config.db", "/opt/zel/config/product_info.db");
}

// The static map keeps one built root per program name until the process ends. A failed build is
// not stored, so the next call for that program tries the build again.
bool copyBuiltCameraRoot(const std::string &root, const std::string &program) {
    // One built root per program, kept until the process ends.
    static std::map<std::string, std::unique_ptr<TempDir>> built;
    auto it = built.find(program);
    if (it == built.end()) {
        auto dir = std::make_unique<TempDir>();
        ToolResult r = buildCameraRoot(dir->path(), program);
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0) return false;
        it = built.emplace(program, std::move(dir)).first;
    }
    namespace fs = std::filesystem;
    // Only the entries under root are removed, not root itself, so root must already exist:
    // directory_iterator throws when it does not. The recursive copy then fills the emptied
    // directory.
    for (const fs::directory_entry &e : fs::directory_iterator(root)) fs::remove_all(e.path());
    fs::copy(it->second->path(), root, fs::copy_options::recursive);
    return true;
}

// An empty cache means the maps are not built yet. A failed build leaves it empty, so a later call
// retries. The scratch root is only a place for the builder to run and goes at scope end; the maps
// are read from dir. The band is not range-checked: band 3 gives "<dir>/Band_3.dat".
std::string tk820BuiltMap(int band) {
    static std::string cache;
    if (cache.empty()) {
        const std::string dir = binaryDir() + "/tk820-maps";
        TempDir scratch;
        ToolResult r = runTool({sourceDir() + "/tools/camera_root/camera_root.py", scratch.path(), "TK820",
                                "--maps", "--map-cache", dir});
        EXPECT_EQ(r.status, 0) << r.out;
        if (r.status != 0) return "";
        cache = dir;
    }
    return cache + "/Band_" + std::to_string(band) + ".dat";
}

bool placeTk820Maps(const std::string &root, bool installed, const std::string &usbSerial) {
    namespace fs = std::filesystem;
    // With installed false and no serial there are no targets, and the loop only makes sure the
    // five maps exist.
    for (int n = 1; n <= 5; ++n) {
        const std::string source = tk820BuiltMap(n);
        if (source.empty()) return false;
        std::vector<std::string> targets;
        if (installed) targets.push_back(root + "/opt/zel/gpuTk820/Band_" + std::to_string(n) + ".dat");
        if (!usbSerial.empty()) targets.push_back(root + "/mnt/udisk/" + usbSerial + "_Band_" + std::to_string(n) + ".dat");
        for (const std::string &t : targets) {
            std::error_code ec;
            fs::create_directories(fs::path(t).parent_path(), ec);
            // The old target is removed first because create_hard_link fails on an existing file.
            fs::remove(t, ec);
            fs::create_hard_link(source, t, ec);
            // A link can fail, for example across filesystems, and a plain copy is the fallback.
            // Only the last error counts.
            if (ec) fs::copy_file(source, t, ec);
            EXPECT_FALSE(ec) << t << ": " << ec.message();
            if (ec) return false;
        }
    }
    return true;
}

std::string configDb(const std::string &root) { return root + "/opt/zel/config/config.db"; }
std::string infoDb(const std::string &root) { return root + "/opt/zel/config/product_info.db"; }

}  // namespace zeltest
