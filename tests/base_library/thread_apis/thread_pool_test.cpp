/*
 * Exercises the process-wide thread pool held in the global `pool`: pool_init creates it,
 * pool_add_worker queues jobs, get_thread_pool_state and the queue counter report activity, and
 * pool_destroy tears it down and clears `pool`. Bench jobs block on a condition variable until the
 * test releases them one at a time, so the test decides how many jobs run at once and reads the
 * queue length between steps. Because only one pool may exist per process, each test must call
 * pool_init before adding jobs and pool_destroy before it ends.
 */
#include "thread_apis/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using zeltest::CaptureStdout;
using zeltest::waitFor;

namespace {

// Jobs that record when they start and wait until the test releases them one by one.
struct Bench {
    // The argument handed to the pool. It points back at its Bench so that run, a plain function
    // pointer, can reach the shared state. Pointers into `jobs` stay valid because the vector is
    // filled only in the constructor.
    struct Job {
        Bench *bench;
        int id;
    };
    explicit Bench(int n) {
        for (int i = 0; i < n; ++i) jobs.push_back({this, i});
        // Indexed by job id. Every flag starts false, so every job blocks until release(id) is
        // called for it.
        released.assign(static_cast<size_t>(n), false);
    }
    // Worker entry point. Under `m` it records the start and raises `running`, then waits with the
    // lock dropped until its flag is set. It lowers `running` and records the finish only after
    // that.
    static void *run(void *arg) {
        auto *job = static_cast<Job *>(arg);
        Bench &b = *job->bench;
        std::unique_lock<std::mutex> lock(b.m);
        b.started.push_back(job->id);
        // Keeps the peak number of jobs inside run at the same moment. With two workers and five
        // jobs it should reach 2 and no higher.
        b.maxRunning = std::max(b.maxRunning, ++b.running);
        // The predicate guards against spurious wakeups. It also lets a job released before it
        // arrives here pass straight through, as in the binding test.
        b.cv.wait(lock, [&] { return b.released[static_cast<size_t>(job->id)]; });
        --b.running;
        b.finished.push_back(job->id);
        return nullptr;
    }
    void release(int id) {
        std::lock_guard<std::mutex> lock(m);
        released[static_cast<size_t>(id)] = true;
        // Every waiting job shares this one condition variable, so notify_all is needed; each job
        // re-checks only its own flag.
        cv.notify_all();
    }
    // Runs f under `m` and returns its result, so the test reads started, finished and maxRunning
    // without racing the workers.
    template <class F>
    auto locked(F f) {
        std::lock_guard<std::mutex> lock(m);
        return f();
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<Job> jobs;
    std::vector<bool> released;
    std::vector<int> started, finished;
    int running = 0, maxRunning = 0;
};

// Reads the pool's queue length under its queue_lock. It dereferences `pool`, so it is valid only
// between pool_init and pool_destroy.
int queued() {
    pthread_mutex_lock(&pool->queue_lock);
    int n = pool->cur_queue_size;
    pthread_mutex_unlock(&pool->queue_lock);
    return n;
}

}  // namespace

TEST(ThreadPool, NothingWorksWithoutAPool) {
    std::string out;
    {
        CaptureStdout cap;
        // With no pool, adding a job returns -1 and prints the null-pool line captured below.
        EXPECT_EQ(pool_add_worker(Bench::run, nullptr), -1);
        out = cap.text();
    }
    EXPECT_NE(out.find("*******pool is NULL"), std::string::npos);
    EXPECT_EQ(pool_destroy(), -1);
    // A request for zero workers is refused as well.
    EXPECT_EQ(pool_init(0), -1);
}

TEST(ThreadPool, TwoWorkersRunAtMostTwoJobsInTheOrderAdded) {
    zeltest::ScaledSettings use(vex2207Settings, 1);
    ASSERT_EQ(pool_init(2), 0);
    EXPECT_EQ(pool_init(2), -1);  // one pool per process
    Bench b(5);
    for (Bench::Job &j : b.jobs) ASSERT_EQ(pool_add_worker(Bench::run, &j), 0);

    // The first two run together while three wait; each finished job lets exactly the next one in.
    ASSERT_TRUE(waitFor([&] { return b.locked([&] { return b.started.size() == 2; }); }));
    // Five jobs were added and two are running, so three are left in the queue.
    EXPECT_EQ(queued(), 3);
    EXPECT_EQ(get_thread_pool_state(), 1);
    // Compared as a set because the two workers may take jobs 0 and 1 in either order.
    EXPECT_EQ(b.locked([&] { return std::set<int>(b.started.begin(), b.started.end()); }), (std::set<int>{0, 1}));
    // Trace: next=2 releases job 0, waits for a third start, expects job 2 to be last started and
    // 2 still queued. next=4 releases job 2, expects job 4 and an empty queue.
    for (int next = 2; next < 5; ++next) {
        b.release(next - 2);
        ASSERT_TRUE(waitFor([&] { return b.locked([&] { return b.started.size() == static_cast<size_t>(next + 1); }); }));
        EXPECT_EQ(b.locked([&] { return b.started.back(); }), next);
        EXPECT_EQ(queued(), 4 - next);
    }
    b.release(3);
    b.release(4);
    ASSERT_TRUE(waitFor([&] { return b.locked([&] { return b.finished.size() == 5; }); }));
    EXPECT_EQ(b.locked([&] { return b.maxRunning; }), 2);
    // Polled, because the state may drop to 0 only after the last job has already returned.
    EXPECT_TRUE(waitFor([] { return get_thread_pool_state() == 0; }));

    EXPECT_EQ(pool_destroy(), 0);
    // A successful destroy also clears the global, which is why the second destroy fails.
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(pool_destroy(), -1);
}

TEST(ThreadPool, DestroyLetsTheRunningJobFinishAndDropsTheQueue) {
    zeltest::ScaledSettings use(vex2207Settings, 1);
    ASSERT_EQ(pool_init(1), 0);
    Bench b(3);
    for (Bench::Job &j : b.jobs) ASSERT_EQ(pool_add_worker(Bench::run, &j), 0);
    ASSERT_TRUE(waitFor([&] { return b.locked([&] { return b.started.size() == 1; }); }));

    std::atomic<int> result{99};
    // pool_destroy blocks while a job is running, so it is called on its own thread. The value 99
    // marks "not returned yet".
    std::thread destroyer([&] { result = pool_destroy(); });
    // Taken before destroy clears `pool`, so the poll below keeps reading the same object while
    // destroy is in progress.
    CThread_pool *p = pool;
    ASSERT_TRUE(waitFor([&] {
        pthread_mutex_lock(&p->queue_lock);
        int down = p->shutdown;
        pthread_mutex_unlock(&p->queue_lock);
        return down == 1;
    }));
    EXPECT_EQ(result, 99);  // still waiting for the running job
    b.release(0);
    destroyer.join();
    EXPECT_EQ(result, 0);
    // Jobs 1 and 2 were queued when shutdown began and never started, so destroy drops the queue
    // rather than draining it.
    EXPECT_EQ(b.started, std::vector<int>{0});
    EXPECT_EQ(b.finished, std::vector<int>{0});
}

// TK820 binds its workers to cores 2 and 3 (on a host without them, to the program's own cores) and
// prints each binding's result.
TEST(ThreadPool, WorkersAreBoundWhereTheProgramAsks) {
    for (const ZelProgramSettings *s : zeltest::bothPrograms()) {
        SCOPED_TRACE(s->programName);
        zeltest::ScaledSettings use(*s, 1);
        std::string out;
        {
            CaptureStdout cap;
            ASSERT_EQ(pool_init(2), 0);
            out = cap.text();
        }
        size_t lines = 0;
        for (size_t at = out.find("pthread_setaffinity_np "); at != std::string::npos;
             at = out.find("pthread_setaffinity_np ", at + 1))
            ++lines;
        // Counts the affinity lines printed during init. A program whose threadPool->onA73 is set
        // prints one per worker (2 here); the other prints none.
        EXPECT_EQ(lines, s->threadPool->onA73 ? 2u : 0u) << out;
        Bench b(1);
        // Released before it is queued, so the job finishes at once and proves the bound workers
        // still run jobs.
        b.release(0);
        ASSERT_EQ(pool_add_worker(Bench::run, &b.jobs[0]), 0);
        EXPECT_TRUE(waitFor([&] { return b.locked([&] { return b.finished.size() == 1; }); }));
        EXPECT_EQ(pool_destroy(), 0);
    }
}
