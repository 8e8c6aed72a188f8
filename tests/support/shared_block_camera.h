// A simulated camera with its shared status block, for test processes in which the block's publisher
// (and other threads of the web side) run until the process ends: made once by the first test that
// needs it, with a semaphore key of the process's own; main removes the block, the set and the root.
// VEX2207 and header only: only tests that link the program include it.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "camera_root.h"
#include "devsim.h"
#include "share_memory/share_memory.h"
#include "thread_apis/semset.h"

struct SharedBlockCamera {
    zeltest::ScopedRoot root;
    zeltest::SettingsCopy settings{vex2207Settings};
    m_share_msg *block = nullptr;
    int semKey = 0;

    // keyTag: the top byte of the semaphore set's key, one per test program; the pid fills the rest,
    // so parallel test processes never share a set (the block's key comes from the root).
    explicit SharedBlockCamera(int keyTag, const std::vector<std::string> &sets = {}) {
        semKey = keyTag << 24 | (getpid() & 0xFFFFFF);
        settings.edit(&ZelProgramSettings::semset).key = semKey;
        zeltest::buildCameraRoot(root.path(), "VEX2207", sets);
        zeldev::setProfile(zeldev::Profile::Vex2207);
        zeldev::resetBoard();
        block = init_share_mem();
    }
    void removeIpcObjects() const {
        const int shmid = shmget(ftok(root.path().c_str(), SHARE_MEM_PROJ_ID), 0, 0);
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
        Destory(block->signalId);
    }
};

// Runs the tests, then removes what the camera made (when one was made) and ends the process at once:
// threads started for it still run, so no destructor may run under them.
[[noreturn]] inline void runTestsAndEnd(int argc, char **argv, SharedBlockCamera *const &camera) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (camera != nullptr) {
        camera->removeIpcObjects();
        std::filesystem::remove_all(camera->root.path());
    }
    fflush(stdout);
    fflush(stderr);
    _exit(rc);
}
