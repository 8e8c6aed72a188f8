// Thread pool: a mutex-guarded FIFO of jobs and a condition the idle workers wait on; jobs run outside
// the lock, so several run at once.
#include "thread_apis/thread_pool.h"

#include <cstdio>
#include <cstdlib>

#include "thread_apis/thread_util.h"
#include "util/program_settings.h"

// Runs queued jobs on a fixed set of worker threads. pool_init starts every worker on a newly
// built pool and only then publishes it in pool. pool_add_worker appends a job to the tail of the
// list under queue_lock and wakes one waiter. Each worker in thread_routine pops the head job and
// runs it with the lock released. pool_destroy sets shutdown, wakes and joins all workers, and
// then frees the jobs that never ran.
CThread_pool *pool = nullptr;
char thread_pool_state = 0;

namespace {

// Relaxed ordering is enough because the flag guards no other data; workers race to set it and the
// last store stands.
void setState(char s) { __atomic_store_n(&thread_pool_state, s, __ATOMIC_RELAXED); }

void freeJobs(CThread_worker *head) {
    while (head != nullptr) {
        CThread_worker *next = head->next;
        free(head);
        head = next;
    }
}

// Ends and joins the first count workers of a pool that never became the process's pool.
void stopWorkers(CThread_pool *p, int count) {
    pthread_mutex_lock(&p->queue_lock);
    p->shutdown = 1;
    pthread_mutex_unlock(&p->queue_lock);
    // Broadcast rather than signal, so every idle worker rechecks shutdown and exits.
    pthread_cond_broadcast(&p->queue_ready);
    // Only the first count entries of threadid hold started threads, so only those are joined.
    for (int i = 0; i < count; ++i) pthread_join(p->threadid[i], nullptr);
}

void freePool(CThread_pool *p) {
    freeJobs(p->queue_head);
    pthread_mutex_destroy(&p->queue_lock);
    pthread_cond_destroy(&p->queue_ready);
    free(p->threadid);
    free(p);
}

}  // namespace

int pool_init(int max_thread_num) {
    // At most one pool exists; a second call fails and leaves the current pool untouched.
    if (pool != nullptr || max_thread_num < 1) return -1;
    auto *p = static_cast<CThread_pool *>(calloc(1, sizeof(CThread_pool)));
    if (p == nullptr) return -1;
    pthread_mutex_init(&p->queue_lock, nullptr);
    pthread_cond_init(&p->queue_ready, nullptr);
    p->max_thread_num = max_thread_num;
    p->threadid = static_cast<pthread_t *>(calloc(static_cast<size_t>(max_thread_num), sizeof(pthread_t)));
    if (p->threadid == nullptr) {
        freePool(p);
        return -1;
    }
    for (int i = 0; i < max_thread_num; ++i) {
        if (pthread_create(&p->threadid[i], nullptr, thread_routine, p) != 0) {
            // Workers 0 to i-1 already use p, so they are joined before its memory is freed.
            stopWorkers(p, i);
            freePool(p);
            return -1;
        }
        if (zelSettings().threadPool->onA73) cpuSetThreadOnA73(p->threadid[i]);
    }
    pool = p;
    return 0;
}

int pool_add_worker(void *(*process)(void *arg), void *arg) {
    if (pool == nullptr) {
        printf("*******pool is NULL\n");
        return -1;
    }
    auto *job = static_cast<CThread_worker *>(malloc(sizeof(CThread_worker)));
    if (job == nullptr) return -1;
    job->process = process;
    job->arg = arg;
    job->next = nullptr;

    pthread_mutex_lock(&pool->queue_lock);
    // Walks to the last next pointer so the new job runs after every queued one.
    CThread_worker **tail = &pool->queue_head;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = job;
    ++pool->cur_queue_size;
    pthread_mutex_unlock(&pool->queue_lock);
    pthread_cond_signal(&pool->queue_ready);
    return 0;
}

int pool_destroy() {
    CThread_pool *p = pool;
    if (p == nullptr) return -1;
    pthread_mutex_lock(&p->queue_lock);
    // A repeated destroy returns -1 instead of joining the workers twice.
    if (p->shutdown) {
        pthread_mutex_unlock(&p->queue_lock);
        return -1;
    }
    p->shutdown = 1;
    pthread_mutex_unlock(&p->queue_lock);
    pthread_cond_broadcast(&p->queue_ready);
    for (int i = 0; i < p->max_thread_num; ++i) pthread_join(p->threadid[i], nullptr);
    pool = nullptr;
    freePool(p);
    return 0;
}

char get_thread_pool_state() { return __atomic_load_n(&thread_pool_state, __ATOMIC_RELAXED); }

void *thread_routine(void *arg) {
    // The pool is handed in, so a worker never depends on the global while its pool is built or freed.
    auto *p = static_cast<CThread_pool *>(arg);
    for (;;) {
        pthread_mutex_lock(&p->queue_lock);
        // The loop makes a worker woken without a job go back to waiting.
        while (p->cur_queue_size == 0 && !p->shutdown) {
            setState(0);
            pthread_cond_wait(&p->queue_ready, &p->queue_lock);
        }
        // Shutdown takes priority over queued jobs; freePool frees the ones left.
        if (p->shutdown) {
            pthread_mutex_unlock(&p->queue_lock);
            return nullptr;
        }
        CThread_worker *job = p->queue_head;
        p->queue_head = job->next;
        --p->cur_queue_size;
        setState(1);
        pthread_mutex_unlock(&p->queue_lock);
        job->process(job->arg);
        // Only the job node is freed; arg remains the caller's.
        free(job);
    }
}
