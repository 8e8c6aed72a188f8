// Semaphore set over semget/semop.
#include "thread_apis/semset.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "util/program_settings.h"

namespace {

// The caller defines this union for semctl (the C library does not).
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

int semOp(int semid, int which, short delta) {
    struct sembuf op{};
    op.sem_num = static_cast<unsigned short>(which);
    op.sem_op = delta;
    op.sem_flg = 0;
    for (;;) {
        if (semop(semid, &op, 1) == 0) return 0;
        if (errno != EINTR) return zelSettings().semset->opFail;
    }
}

// The set's key: the settings', unless a simulated camera's run names its own in ZEL_SEM_KEY (a
// decimal or 0x number), so that runs side by side on one host never share a set. Unset on the board.
key_t semKey() {
    if (const char *env = getenv("ZEL_SEM_KEY")) {
        char *end = nullptr;
        const long long v = strtoll(env, &end, 0);
        if (end != env && *end == '\0' && v > 0 && v <= 0x7FFFFFFF) return static_cast<key_t>(v);
    }
    return static_cast<key_t>(zelSettings().semset->key);
}

}  // namespace

int CreatSemid(int nums) { return semget(semKey(), nums, IPC_CREAT | 0666); }

int GetSemid(int nums) { return semget(semKey(), nums, IPC_CREAT); }

int InitSem(int semid, int which, int _val) {
    union semun arg{};
    arg.val = _val;
    if (semctl(semid, which, SETVAL, arg) < 0) {
        perror("InitSem");
        return -1;
    }
    return 0;
}

int P(int semid, int which) { return semOp(semid, which, -1); }

int V(int semid, int which) { return semOp(semid, which, 1); }

int Destory(int semid) {
    if (semctl(semid, 0, IPC_RMID) < 0) {
        perror("Destory");
        return -1;
    }
    return 0;
}
