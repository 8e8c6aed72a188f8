// Creating the shared status block: a block that cannot be had ends the process with status 1 after
// its line. Each case runs init_share_mem in a child process of its own root.
#include "shareMem/share_mem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

// init_share_mem in a child: its exit status (-1 when it did not exit) and what it printed.
int initInChild(const std::string &root, std::string *out) {
    const std::string log = root + "/child.log";
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, STDOUT_FILENO);
        init_share_mem();
        fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *out = zeltest::readFile(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Tk820ShareMem, ABlockThatCannotBeHadEndsTheProcess) {
    zeltest::ScopedRoot root;
    // A smaller block already under the key: the camera's 504 bytes cannot be had.
    const int shmid = shmget(ftok(root.path().c_str(), SHARE_MEM_PROJ_ID), 100, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(shmid, 0);
    std::string out;
    EXPECT_EQ(initInChild(root.path(), &out), 1);
    EXPECT_NE(out.find("shmget failed"), std::string::npos) << out;
    shmctl(shmid, IPC_RMID, nullptr);
}

}  // namespace
