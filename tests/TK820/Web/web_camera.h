// A simulated TK820 with its web backend and shared status block, for test processes in which the
// server and the block's publisher run until the process ends: made once by the first test that needs
// it, with a semaphore key of the process's own; runTestsAndEnd removes the block, the set and the root.
#pragma once

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "Database/config.h"
#include "Web/web_server.h"
#include "camera_root.h"
#include "shareMem/share_mem.h"
#include "test_support.h"
#include "thread_apis/semset.h"

namespace tkweb {

struct WebCamera {
    zeltest::ScopedRoot root;
    zeltest::SettingsCopy settings{tk820Settings};
    m_share_msg *block = nullptr;
    int semKey = 0;

    // keyTag: the top byte of the semaphore set's key, one per test program; the pid fills the rest,
    // so parallel test processes never share a set (the block's key comes from the root).
    explicit WebCamera(int keyTag, const std::vector<std::string> &sets = {}) {
        semKey = keyTag << 24 | (getpid() & 0xFFFFFF);
        settings.edit(&ZelProgramSettings::semset).key = semKey;
        EXPECT_EQ(zeltest::buildCameraRoot(root.path(), "TK820", sets).status, 0);
        zeltest::registerSettingsDbs(tk820Settings);
        loadSqliteConfigTable();
        loadSqliteInfoTable();
        block = init_share_mem();
        updateShareMemory(block);
        setWebBackendPort(0);
        startWebCommunicationThread();
        EXPECT_TRUE(zeltest::waitFor([] { return getWebBackendBoundPort() != 0; }));
    }
    void removeIpcObjects() const {
        const int shmid = shmget(ftok(root.path().c_str(), SHARE_MEM_PROJ_ID), 0, 0);
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
        Destory(block->signalId);
    }

    std::string webClient() const { return zeltest::sourceDir() + "/tools/web_client/web_client.py"; }

    // The answers to the requests, one per request, sent one after the other on one connection by the
    // web client ("" where none came within wait seconds).
    std::vector<std::string> ask(const std::vector<std::string> &requests, double wait = 2) const {
        std::vector<std::string> argv = {"/usr/bin/python3", webClient(), "request", "--port",
                                         std::to_string(getWebBackendBoundPort()), "--wait", std::to_string(wait)};
        argv.insert(argv.end(), requests.begin(), requests.end());
        const zeltest::ToolResult r = zeltest::runTool(argv, true);
        EXPECT_EQ(r.status, 0) << r.out;
        std::vector<std::string> answers;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) answers.push_back(line);
        EXPECT_EQ(answers.size(), requests.size()) << r.out;
        answers.resize(requests.size());
        return answers;
    }
    std::string ask1(const std::string &request, double wait = 2) const { return ask({request}, wait)[0]; }

    // The block as the web client reads it, one JSON object.
    zeltest::ToolResult readBlock() const {
        return zeltest::runTool({"/usr/bin/python3", webClient(), "block", root.path(), "--program", "TK820", "--sem-key",
                                 std::to_string(semKey)},
                                true);
    }
};

// Runs the tests, then removes what the camera made (when one was made) and ends the process at once:
// threads started for it still run, so no destructor may run under them.
[[noreturn]] inline void runTestsAndEnd(int argc, char **argv, WebCamera *const &camera) {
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

}  // namespace tkweb
