// Host settings: the run's root and listening ports from the environment, checked at start.
#include "util/zel_host_env.h"

#include <sys/stat.h>

#include <cstdlib>

#include "logger/logger.h"
#include "util/zel_path.h"

// Unset gives board and "8080" gives 8080; "", "80x", "-1" and "70000" are each logged and give
// board, since end must move, stop at the terminator, and the value must be in range.
int zelHostPort(const char *name, int board) {
    const char *text = getenv(name);
    if (text == nullptr) return board;
    char *end = nullptr;
    const long value = strtol(text, &end, 10);
    if (end != text && *end == '\0' && value >= 0 && value <= 65535) return static_cast<int>(value);
    kx_printf(KX_LOG_ERROR, "%s=%s is not a port (0-65535): listening on %d instead\n", name, text, board);
    return board;
}

std::string zelRootFault(const char *boardFile) {
    const std::string root(zelRoot());
    // Also "" when ZEL_ROOT is "/", which zelRoot turns into an empty root.
    if (root.empty() || boardFile == nullptr) return "";
    struct stat st {};
    if (stat(root.c_str(), &st) != 0)
        return "ZEL_ROOT " + root + " does not exist: no camera root there (lay one out with tools/camera_root)";
    if (!S_ISDIR(st.st_mode)) return "ZEL_ROOT " + root + " is not a directory";
    // boardFile + 1 leaves out the first character, so "/opt/x" is named as "opt/x", relative to
    // the root.
    if (stat(zelPath(boardFile).c_str(), &st) != 0)
        return "ZEL_ROOT " + root + " is not a camera root: it has no " + std::string(boardFile + 1) +
               " (lay one out with tools/camera_root)";
    return "";
}
