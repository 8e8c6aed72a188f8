#include "thread_apis/semset.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"

namespace {

// The program's settings with a key of the test's own that no set holds yet, so that the test never
// touches a real status-block set; whatever set the test made is removed at the end.
struct OwnKey {
    explicit OwnKey(const ZelProgramSettings &base) : copy(base) {
        key_t key = static_cast<key_t>(0x5E000000 | ((getpid() & 0xFFFF) << 8));
        while (semget(key, 0, 0) >= 0) ++key;
        copy.edit(&ZelProgramSettings::semset).key = static_cast<int>(key);
    }
    ~OwnKey() {
        int id = semget(static_cast<key_t>(copy.settings().semset->key), 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    zeltest::SettingsCopy copy;
};

int mode(int semid) {
    struct semid_ds ds{};
    semctl(semid, 0, IPC_STAT, &ds);
    return ds.sem_perm.mode & 0777;
}

}  // namespace

TEST(SemSet, CreateInitWaitSignalAndRemove) {
    OwnKey own(tk820Settings);
    int id = CreatSemid(1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(mode(id), 0666);
    EXPECT_EQ(CreatSemid(1), id);  // the existing set is found again
    EXPECT_EQ(InitSem(id, 0, 1), 0);
    EXPECT_EQ(P(id, 0), 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
    EXPECT_EQ(V(id, 0), 0);
    EXPECT_EQ(V(id, 0), 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 2);
    EXPECT_EQ(Destory(id), 0);
    EXPECT_EQ(Destory(id), -1);
    EXPECT_EQ(InitSem(id, 0, 1), -1);
}

TEST(SemSet, GetSemidCreatesWithoutPermissionBits) {
    OwnKey own(vex2207Settings);
    int id = GetSemid(1);
    ASSERT_GE(id, 0);
    EXPECT_EQ(mode(id), 0);
}

TEST(SemSet, FailedWaitOrSignalReturnsTheProgramsValue) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        OwnKey own(*s);
        int id = CreatSemid(1);
        ASSERT_GE(id, 0);
        ASSERT_EQ(Destory(id), 0);
        const int fail = std::string(s->programName) == "TK820" ? 1 : -1;
        EXPECT_EQ(P(id, 0), fail);
        EXPECT_EQ(V(id, 0), fail);
    }
}

TEST(SemSet, WaitBlocksUntilAnotherProcessSignals) {
    OwnKey own(vex2207Settings);
    int id = CreatSemid(1);
    ASSERT_GE(id, 0);
    ASSERT_EQ(InitSem(id, 0, 0), 0);
    fflush(stdout);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(P(id, 0) == 0 ? 0 : 1);

    // The child is waiting on the semaphore, not merely slow to start.
    EXPECT_TRUE(zeltest::waitFor([&] { return semctl(id, 0, GETNCNT) == 1; }));
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
    EXPECT_EQ(V(id, 0), 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0);
}
