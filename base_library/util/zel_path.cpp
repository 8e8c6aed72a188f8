// Path root: prefixes ZEL_ROOT to the programs' fixed absolute paths.
#include "util/zel_path.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

// setenv publishes a new string that another thread's getenv may read at once: the two meet under
// this lock. glibc never frees a string setenv made, so a view of an old root stays readable.
static std::mutex rootLock;

std::string_view zelRoot() {
    const char *root;
    {
        std::lock_guard<std::mutex> hold(rootLock);
        root = getenv("ZEL_ROOT");
    }
    if (root == nullptr) return {};
    std::string_view r(root);
    while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
    return r == "/" ? std::string_view{} : r;
}

void zelSetRoot(const char *dir) {
    std::lock_guard<std::mutex> hold(rootLock);
    setenv("ZEL_ROOT", dir != nullptr ? dir : "", 1);
}

static bool underRoot(std::string_view root, std::string_view path) {
    return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

std::string zelPath(std::string_view boardPath) {
    std::string_view root = zelRoot();
    if (root.empty() || boardPath.empty() || boardPath.front() != '/' || underRoot(root, boardPath))
        return std::string(boardPath);
    std::string out;
    out.reserve(root.size() + boardPath.size());
    out.append(root).append(boardPath);
    return out;
}

int zelRootPath(char *out, size_t outSize, const char *boardPath) {
    if (out == nullptr || boardPath == nullptr || outSize == 0) return -1;
    std::string p = zelPath(boardPath);
    if (p.size() >= outSize) return -1;
    memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}
