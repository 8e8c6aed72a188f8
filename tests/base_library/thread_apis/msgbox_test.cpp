#include "thread_apis/msgbox.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/zel_clock.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Box {
    Box() { EXPECT_GE(createMsgBox(&box), 0); }
    ~Box() {
        close(box.pipefd[0]);
        close(box.pipefd[1]);
    }
    threadMsgBoxHandleInfo box{};
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Standard input closed for the scope, so that the next descriptor made is 0; restored after it.
struct StdinClosed {
    StdinClosed() : saved(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3)) { close(STDIN_FILENO); }
    ~StdinClosed() {
        if (saved < 0) return;
        dup2(saved, STDIN_FILENO);
        close(saved);
    }
    int saved;
};

// A box as the programs declare theirs: static storage, never created.
threadMsgBoxHandleInfo staticNeverCreated;

}  // namespace

// Out of descriptors, a receiving thread cannot make its box: it says so once, then waits a second of
// the stepped clock at a time (a thread spinning on failed fetches never waits) and has its box once
// descriptors are back. Runs in a child, whose threads and descriptor limit are its own; first in the
// file, so that no other thread of the binary exists at the fork. The child's exit status: 0, or where
// it stopped.
TEST(MsgBoxRetrying, WithoutDescriptorsItSaysSoOnceAndWaitsOnTheClock) {
    zeltest::ScopedRoot root;
    std::string out;
    const int status = zeltest::runInChild(root.path() + "/thread.log", [] {
        zelClockSetStepped(true);
        static threadMsgBoxHandleInfo box{};
        // A plain thread: with no descriptor left, clang's vptr check cannot probe memory and would take
        // a std::thread's state for a bad object.
        static pthread_t receiver;
        // Three seconds without descriptors, then they are back while it waits for the fourth.
        zeltest::withoutDescriptorsFor(3, [] {
            return pthread_create(&receiver, nullptr, [](void *) -> void * {
                createMsgBoxRetrying(&box, "receiverThread");
                return nullptr;
            }, nullptr) == 0;
        });
        pthread_join(receiver, nullptr);
        if (checkMsgBoxReady(&box) < 0) _exit(4);
    }, 60s, &out);
    EXPECT_EQ(status, 0) << "-1: killed or died of a signal, 3: it never waited on the clock, 4: no box after\n" << out;
    EXPECT_EQ(zeltest::countOf(out, "receiverThread: createMsgBox failed: Too many open files"), 1u) << out;
}

TEST(MsgBox, CreateAndReadyReturnTheProgramsSuccessValue) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        zeltest::ScaledSettings use(*s, 1);
        threadMsgBoxHandleInfo box{};
        EXPECT_EQ(checkMsgBoxReady(&box), -1);
        EXPECT_EQ(createMsgBox(&box), s->msgBox->ok);
        EXPECT_EQ(checkMsgBoxReady(&box), s->msgBox->ok);
        close(box.pipefd[0]);
        close(box.pipefd[1]);
    }
}

TEST(MsgBox, PostToABoxNeverCreatedWritesNothing) {
    threadMsgBoxHandleInfo local{};
    for (threadMsgBoxHandleInfo *none : {&local, &staticNeverCreated}) {
        EXPECT_EQ(checkMsgBoxReady(none), -1);
        MsgBoxCmdMsgInfo rec{};
        EXPECT_EQ(postMsgBox(none, &rec, sizeof rec), -1);
        EXPECT_EQ(postMsgByWait(none, &rec, sizeof rec), -1);
        EXPECT_LT(fetchMsgByWait(none, &rec, sizeof rec, 0), 0);
    }
}

TEST(MsgBox, ABoxOnDescriptorZeroPostsAndFetches) {
    zeltest::ScaledSettings use(tk820Settings, 1);
    StdinClosed closed;
    threadMsgBoxHandleInfo box{};
    EXPECT_EQ(createMsgBox(&box), tk820Settings.msgBox->ok);
    ASSERT_EQ(box.pipefd[0], 0);
    EXPECT_EQ(checkMsgBoxReady(&box), tk820Settings.msgBox->ok);
    MsgBoxCmdMsgInfo rec{};
    rec.msgCmd = 0x51;
    EXPECT_EQ(postMsgBox(&box, &rec, sizeof rec), static_cast<int>(sizeof rec));
    MsgBoxCmdMsgInfo got{};
    EXPECT_EQ(fetchMsgByWait(&box, &got, sizeof got, 0), static_cast<int>(sizeof got));
    EXPECT_EQ(got.msgCmd, 0x51u);
    close(box.pipefd[0]);
    close(box.pipefd[1]);
}

TEST(MsgBox, RecordsArriveWholeAndInOrder) {
    Box b;
    for (uint32_t i = 1; i <= 3; ++i) {
        tk820::MsgBoxMsgInfo rec{};
        rec.msg_type = i;
        rec.SaveIdex = 100 + i;
        ASSERT_EQ(postMsgByWait(&b.box, &rec, sizeof rec), static_cast<int>(sizeof rec));
    }
    for (uint32_t i = 1; i <= 3; ++i) {
        tk820::MsgBoxMsgInfo rec{};
        ASSERT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, 0), static_cast<int>(sizeof rec));
        EXPECT_EQ(rec.msg_type, i);
        EXPECT_EQ(rec.SaveIdex, 100 + i);
    }
    tk820::MsgBoxMsgInfo rec{};
    EXPECT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, 0), 0);
}

TEST(MsgBox, ManyPostersNeverInterleave) {
    Box b;
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&b, t] {
            for (int i = 0; i < kEach; ++i) {
                vex2207::MsgBoxImageMsgInfo rec{};
                rec.msg_type = static_cast<uint32_t>(t);
                rec.saveIndex = static_cast<uint32_t>(i);
                rec.mp4MemLen = static_cast<uint32_t>(t * 1000 + i);
                postMsgByWait(&b.box, &rec, sizeof rec);
            }
        });
    int next[kThreads] = {};
    for (int n = 0; n < kThreads * kEach; ++n) {
        vex2207::MsgBoxImageMsgInfo rec{};
        ASSERT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, 5000), static_cast<int>(sizeof rec));
        ASSERT_LT(rec.msg_type, static_cast<uint32_t>(kThreads));
        EXPECT_EQ(rec.saveIndex, static_cast<uint32_t>(next[rec.msg_type]++));
        EXPECT_EQ(rec.mp4MemLen, rec.msg_type * 1000 + rec.saveIndex);
    }
    for (auto &t : posters) t.join();
}

// A poster that must not wait: a full box takes nothing and says so at once, and takes the record
// again once the reader has made room (the wait for room then returns). No box: -1 from both.
TEST(MsgBox, PostIfRoomNeverWaitsForAFullBox) {
    Box b;
    tk820::MsgBoxMsgInfo rec{};
    int posted = 0;
    while (postMsgIfRoom(&b.box, &rec, sizeof rec) == static_cast<int>(sizeof rec)) ++posted;
    ASSERT_GT(posted, 0);
    EXPECT_EQ(postMsgIfRoom(&b.box, &rec, sizeof rec), 0);
    for (int i = 0; i < posted; ++i)
        ASSERT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, 0), static_cast<int>(sizeof rec));
    EXPECT_EQ(waitMsgBoxRoom(&b.box), 0);
    rec.msg_type = 7;
    EXPECT_EQ(postMsgIfRoom(&b.box, &rec, sizeof rec), static_cast<int>(sizeof rec));
    tk820::MsgBoxMsgInfo got{};
    EXPECT_EQ(fetchMsgByWait(&b.box, &got, sizeof got, 0), static_cast<int>(sizeof got));
    EXPECT_EQ(got.msg_type, 7u);
    threadMsgBoxHandleInfo none{};
    EXPECT_EQ(postMsgIfRoom(&none, &rec, sizeof rec), -1);
    EXPECT_EQ(waitMsgBoxRoom(&none), -1);
}

TEST(MsgBox, ARecordOfAnotherSizeIsNotHandedOutAsARecord) {
    Box b;
    MsgBoxCmdMsgInfo small{};
    ASSERT_EQ(postMsgBox(&b.box, &small, sizeof small), 32);
    tk820::MsgBoxMsgInfo big{};
    EXPECT_EQ(fetchMsgBox(&b.box, &big, sizeof big, nullptr), 1);
}

TEST(MsgBox, WaitsOfMinusOneAndZero) {
    Box b;
    MsgBoxCmdMsgInfo rec{};
    auto t0 = Clock::now();
    EXPECT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, 0), 0);
    EXPECT_LT(msSince(t0), 100);

    // From before the poster starts: the record comes at least 200 ms after it, however late this
    // thread reaches the fetch.
    t0 = Clock::now();
    std::thread poster([&b] {
        std::this_thread::sleep_for(200ms);
        MsgBoxCmdMsgInfo r{};
        r.msgCmd = 0x51;
        postMsgBox(&b.box, &r, sizeof r);
    });
    EXPECT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, -1), 32);
    EXPECT_GE(msSince(t0), 150);
    EXPECT_EQ(rec.msgCmd, 0x51u);
    poster.join();
}

// A signal that lands while a fetch waits is no error: the fetch waits on for its record.
TEST(MsgBox, ASignalDuringTheWaitIsNoError) {
    struct sigaction quiet{}, old{};
    quiet.sa_handler = [](int) {};  // without SA_RESTART, as select is never restarted anyway
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &old), 0);
    Box b;
    const pthread_t waiter = pthread_self();
    std::thread poster([&b, waiter] {
        std::this_thread::sleep_for(100ms);
        pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(100ms);
        MsgBoxCmdMsgInfo r{};
        r.msgCmd = 0x53;
        postMsgBox(&b.box, &r, sizeof r);
    });
    MsgBoxCmdMsgInfo rec{};
    uint32_t waitMs = 10000;
    EXPECT_EQ(fetchMsgByWaitC(&b.box, &rec, sizeof rec, &waitMs), 32);
    EXPECT_EQ(rec.msgCmd, 0x53u);
    poster.join();
    sigaction(SIGUSR1, &old, nullptr);
}

TEST(MsgBox, WaitCLeavesTheTimeNotSpent) {
    Box b;
    // The poster's second starts once this thread sleeps in the fetch, so the fetch waits at least
    // that second however late either thread runs.
    const pid_t self = gettid();
    std::atomic<bool> fetching{false};
    std::thread poster([&b, &fetching, self] {
        zeltest::waitFor([&] { return fetching.load() && zeltest::threadSleeps(self); });
        std::this_thread::sleep_for(1000ms);
        MsgBoxCmdMsgInfo r{};
        postMsgBox(&b.box, &r, sizeof r);
    });
    MsgBoxCmdMsgInfo rec{};
    uint32_t waitMs = 3000;
    auto t0 = Clock::now();
    fetching = true;
    EXPECT_EQ(fetchMsgByWaitC(&b.box, &rec, sizeof rec, &waitMs), 32);
    double waited = msSince(t0);
    // About 2000 left. The fetch's wait lies inside the time measured here, so no more than that was
    // taken from it; a delay outside the fetch only makes the measured time longer.
    EXPECT_GE(waitMs, 3000 - waited - 50);
    EXPECT_LT(waitMs, 2100u);
    poster.join();

    waitMs = 50;
    EXPECT_EQ(fetchMsgByWaitC(&b.box, &rec, sizeof rec, &waitMs), 0);
    EXPECT_EQ(waitMs, 0u);
}

TEST(MsgBox, WaitUAndDrainsFollowTheProgram) {
    {
        zeltest::ScaledSettings use(tk820Settings, 1);
        Box b;
        MsgBoxCmdMsgInfo rec{};
        auto t0 = Clock::now();
        EXPECT_EQ(fetchMsgByWaitU(&b.box, &rec, sizeof rec, -5), 0);
        EXPECT_LT(msSince(t0), 100);
        for (int i = 0; i < 3; ++i) postMsgBox(&b.box, &rec, sizeof rec);
        t0 = Clock::now();
        clearMsg(&b.box);
        EXPECT_LT(msSince(t0), 100) << "TK820 returns at once when the box is empty";
        EXPECT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, 0), 0);
    }
    {
        zeltest::ScaledSettings use(vex2207Settings, 1);
        Box b;
        MsgBoxCmdMsgInfo rec{};
        auto t0 = Clock::now();
        EXPECT_EQ(fetchMsgByWaitU(&b.box, &rec, sizeof rec, 0), 0);
        EXPECT_GE(msSince(t0), 990) << "VEX2207 waits one second on top";
        for (int i = 0; i < 3; ++i) postMsgBox(&b.box, &rec, sizeof rec);
        t0 = Clock::now();
        clearImageMsg(&b.box);
        EXPECT_GE(msSince(t0), 990);
        EXPECT_EQ(fetchMsgByWait(&b.box, &rec, sizeof rec, 0), 0);
    }
}

TEST(MsgAtomic, LastConsumerFreesTheMask) {
    msgBoxAtomic *m = initMsgAtomicLock(0b101);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->msgUseModle, 0b101u);
    EXPECT_EQ(m->VencUseModle, 0b101u) << "TK820's names reach the same fields";
    EXPECT_EQ(releaseMsgAtomicLock(m, 0b001), 0);
    EXPECT_EQ(releaseMsgAtomicLock(m, 0b100), 1);  // m is gone; the sanitizer run checks it is freed
    EXPECT_EQ(releaseMsgAtomicLock(nullptr, 1), 1);
}

TEST(MsgAtomic, ConcurrentConsumersAgreeOnOneLast) {
    for (int round = 0; round < 200; ++round) {
        constexpr int kConsumers = 6;
        msgBoxAtomic *m = initMsgAtomicLock((1u << kConsumers) - 1);
        std::atomic<int> lasts{0};
        std::vector<std::thread> ts;
        for (int c = 0; c < kConsumers; ++c)
            ts.emplace_back([m, c, &lasts] { lasts += releaseMsgAtomicLock(m, 1u << c); });
        for (auto &t : ts) t.join();
        ASSERT_EQ(lasts.load(), 1);
    }
}

TEST(SemBinary, PostsBeforeAWaitWakeItOnce) {
    sem_t sem;
    ASSERT_EQ(createSemBinary(&sem), 0);
    for (int i = 0; i < 3; ++i) postSemBinary(&sem);
    EXPECT_EQ(waitSemBinary(&sem), 0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        waitSemBinary(&sem);
        woke = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(woke.load()) << "the three posts were consumed by the first wait";
    postSemBinary(&sem);
    EXPECT_TRUE(zeltest::waitFor([&] { return woke.load(); }));
    waiter.join();
    sem_destroy(&sem);
}
