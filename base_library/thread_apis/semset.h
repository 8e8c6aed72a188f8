// System V semaphore set shared with the on-device web server: semaphore 0 guards the shared status
// block. The key is the program's setting (3737 on both).
#pragma once

// The set's System V key, and what P and V return on failure.
struct SemSetDef {
    int key;
    int opFail;
};

// The set with the settings' key and nums semaphores, created with mode 0666 when absent; its id or -1.
int CreatSemid(int nums);
// The same, created without permission bits when absent.
int GetSemid(int nums);

// Sets semaphore which to _val. 0, or -1 after perror("InitSem").
int InitSem(int semid, int which, int _val);

// One blocking wait (-1) or signal (+1) on semaphore which, without undo. 0, or on failure the
// program's value (-1 in VEX2207, 1 in TK820).
int P(int semid, int which);
int V(int semid, int which);

// Removes the set. 0, or -1 after perror("Destory").
int Destory(int semid);
