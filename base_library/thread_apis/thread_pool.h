// A fixed set of worker threads running queued jobs in the order they were added; one pool per
// process. Present for both programs, started by neither.
#pragma once

#include <pthread.h>

// Whether pool_init binds its workers to CPU cores 2 and 3.
struct ThreadPoolDef {
    bool onA73;
};

typedef struct worker {
    void *(*process)(void *arg);
    void *arg;
    struct worker *next;
} CThread_worker;

typedef struct {
    pthread_mutex_t queue_lock;  // guards the queue, its size and shutdown
    pthread_cond_t queue_ready;
    CThread_worker *queue_head;  // first queued job; jobs run first in, first out
    int shutdown;
    pthread_t *threadid;
    int max_thread_num;
    int cur_queue_size;
} CThread_pool;

// The process's pool; NULL before pool_init and after pool_destroy.
extern CThread_pool *pool;

// 1 while a worker runs a job, 0 once a worker is idle again (the last worker to change it wins).
extern char thread_pool_state;

// Creates the pool with max_thread_num workers (bound to cores 2 and 3 where the program's settings
// say so). 0; -1 when a pool exists, the count is below 1 or the threads cannot be started.
int pool_init(int max_thread_num);

// Queues a job and wakes one idle worker. 0; -1 without a pool ("*******pool is NULL") or memory.
int pool_add_worker(void *(*process)(void *arg), void *arg);

// Stops the workers after their current jobs, drops the jobs that never ran and frees the pool. 0;
// -1 when there is no pool or it is already shutting down.
int pool_destroy();

char get_thread_pool_state();

// Body of each worker.
void *thread_routine(void *arg);
