// Shared test fixtures.
#include "test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zeltest {

TempDir::TempDir() {
    char tmpl[] = "/tmp/zeltest.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

ScopedRoot::ScopedRoot() {
    if (const char *old = getenv("ZEL_ROOT")) {
        saved_ = old;
        hadSaved_ = true;
    }
    setenv("ZEL_ROOT", dir_.path().c_str(), 1);
}

ScopedRoot::~ScopedRoot() {
    if (hadSaved_)
        setenv("ZEL_ROOT", saved_.c_str(), 1);
    else
        unsetenv("ZEL_ROOT");
}

std::string ScopedRoot::makeDirs(const std::string &boardDir) const {
    std::string p = dir_.path() + boardDir;
    std::filesystem::create_directories(p);
    return p;
}

CaptureStdout::CaptureStdout() : file_(dir_ / "stdout") {
    fflush(stdout);
    savedFd_ = dup(STDOUT_FILENO);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

CaptureStdout::~CaptureStdout() {
    fflush(stdout);
    dup2(savedFd_, STDOUT_FILENO);
    close(savedFd_);
}

std::string CaptureStdout::text() {
    fflush(stdout);
    return readFile(file_);
}

ScaledSettings::ScaledSettings(const ZelProgramSettings &base, uint32_t maxBlocks)
    : pools_(base.pools, base.pools + base.poolCount), settings_(base), previous_(&zelSettings()) {
    for (MempPoolDef &p : pools_) p.count = std::min(p.count, maxBlocks);
    settings_.pools = pools_.data();
    zelUseSettings(&settings_);
}

ScaledSettings::~ScaledSettings() { zelUseSettings(previous_); }

const std::vector<const ZelProgramSettings *> &bothPrograms() {
    static const std::vector<const ZelProgramSettings *> both{&tk820Settings, &vex2207Settings};
    return both;
}

bool waitFor(const std::function<bool()> &pred, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path) { return std::filesystem::exists(path); }

}  // namespace zeltest
