// Camera-root builder and sqlite3 tool runners for tests.
#include "camera_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char **environ;

namespace zeltest {

ToolResult runTool(const std::vector<std::string> &argv) {
    ToolResult r;
    if (argv.empty()) return r;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (rc != 0) return r;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return r;
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

ToolResult buildCameraRoot(const std::string &root, const std::string &program, const std::vector<std::string> &sets) {
    const char *src = getenv("ZEL_SOURCE_DIR");
    std::vector<std::string> argv{std::string(src ? src : ".") + "/tools/camera_root/camera_root.py", root, program};
    for (const std::string &s : sets) {
        argv.push_back("--set");
        argv.push_back(s);
    }
    return runTool(argv);
}

ToolResult sqlite(const std::string &db, const std::string &sql) { return runTool({"sqlite3", "-batch", db, sql}); }

std::string configDb(const std::string &root) { return root + "/opt/zel/config/config.db"; }
std::string infoDb(const std::string &root) { return root + "/opt/zel/config/product_info.db"; }

}  // namespace zeltest
