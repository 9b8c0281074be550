// The pool keeps a queue of the jobs that still have tasks to hand out; each
// job lives on its caller's stack until the caller has seen every worker leave
// it. Workers sleep on the pool's condition variable and take tasks from the
// oldest job that wants more help. The pool is never destroyed: its threads
// block in the kernel and end with the process, and nothing at exit waits for
// them.
#include "backend/ssim/worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace ssim {

namespace {

constexpr std::size_t kWorkerStack = 256 * 1024;

// Holds a mutex for as long as it lives (POSIX's own: nothing here may throw).
class Lock {
  public:
    explicit Lock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
    ~Lock() { pthread_mutex_unlock(mutex_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    void wait(pthread_cond_t* condition) { pthread_cond_wait(condition, mutex_); }

  private:
    pthread_mutex_t* mutex_;
};

// Lets go of a held mutex for as long as it lives.
class Unlock {
  public:
    explicit Unlock(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_unlock(mutex_); }
    ~Unlock() { pthread_mutex_lock(mutex_); }
    Unlock(const Unlock&) = delete;
    Unlock& operator=(const Unlock&) = delete;

  private:
    pthread_mutex_t* mutex_;
};

// One run_tasks call. `next` hands out the indices; the rest is guarded by the
// pool's mutex.
struct Job {
    Task task = nullptr;
    void* context = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    int most_helpers = 0;
    int helping = 0;
    Job* later = nullptr;
    pthread_cond_t no_helpers = PTHREAD_COND_INITIALIZER;

    Job() = default;
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() { pthread_cond_destroy(&no_helpers); }
};

struct Pool {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t work = PTHREAD_COND_INITIALIZER;
    Job* queue = nullptr;
    int cpus = 1;
    int workers = 0;
    int idle = 0;
    // A pool a forked child left behind, kept reachable.
    Pool* forgotten = nullptr;
};

std::atomic<Pool*> g_pool{nullptr};
// Kernels running now: calls on their callers' threads and workers' tasks.
std::atomic<int> g_running{0};
Pool* g_forgotten = nullptr;
std::atomic<bool> g_fork_hook{false};

// A forked child holds only the thread that forked, which was in no kernel:
// the parent's workers are gone and their mutex may be held by one of them, so
// the pool is left as it is and a new one is made on first use.
void forget_pool_in_child() {
    Pool* const parents = g_pool.exchange(nullptr);
    if (parents != nullptr) {
        parents->forgotten = g_forgotten;
        g_forgotten = parents;
    }
    g_running.store(0);
}

// The oldest job that has tasks left and wants another helper, while fewer
// kernels run than there are CPUs.
Job* job_to_help(Pool* pool) {
    if (g_running.load() >= pool->cpus) return nullptr;
    for (Job* job = pool->queue; job != nullptr; job = job->later) {
        if (job->helping < job->most_helpers && job->next.load() < job->count) return job;
    }
    return nullptr;
}

void run_claimed(Job* job) {
    for (int i = job->next.fetch_add(1); i < job->count; i = job->next.fetch_add(1)) {
        job->task(job->context, i);
    }
}

void* worker_main(void* argument) {
    Pool* const pool = static_cast<Pool*>(argument);
    Lock lock(&pool->mutex);
    for (;;) {
        Job* const job = job_to_help(pool);
        if (job == nullptr) {
            ++pool->idle;
            lock.wait(&pool->work);
            --pool->idle;
            continue;
        }
        ++job->helping;
        {
            const Unlock unlock(&pool->mutex);
            const RunningKernel running;
            run_claimed(job);
        }
        if (--job->helping == 0) pthread_cond_signal(&job->no_helpers);
    }
    return nullptr;
}

// Starts workers until there are `wanted`; called with the pool's mutex held.
void grow(Pool* pool, int wanted) {
    if (pool->workers >= wanted) return;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    // Workers take no signals: the interpreter expects them on its own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    while (pool->workers < wanted) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, worker_main, pool) != 0) break;
        ++pool->workers;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
}

// The process's pool, made (without threads) on first use; null when the fork
// hook that keeps a child safe cannot be registered.
Pool* the_pool() {
    Pool* pool = g_pool.load();
    if (pool != nullptr) return pool;
    bool expected = false;
    if (g_fork_hook.compare_exchange_strong(expected, true) &&
        pthread_atfork(nullptr, nullptr, forget_pool_in_child) != 0) {
        return nullptr;
    }
    Pool* const fresh = new (std::nothrow) Pool;
    if (fresh == nullptr) return nullptr;
    fresh->cpus = usable_cpus();
    if (g_pool.compare_exchange_strong(pool, fresh)) return fresh;
    delete fresh;
    return pool;
}

}  // namespace

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    // More CPUs than a cpu_set_t holds: count the online ones instead.
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

int started_workers() {
    Pool* const pool = g_pool.load();
    if (pool == nullptr) return 0;
    const Lock lock(&pool->mutex);
    return pool->workers;
}

RunningKernel::RunningKernel() {
    g_running.fetch_add(1);
}

RunningKernel::~RunningKernel() {
    g_running.fetch_sub(1);
}

void run_tasks(Task task, void* context, int count, int helpers) {
    Pool* const pool = count > 1 && helpers > 0 ? the_pool() : nullptr;
    if (pool == nullptr) {
        for (int i = 0; i < count; ++i) task(context, i);
        return;
    }
    Job job;
    job.task = task;
    job.context = context;
    job.count = count;
    {
        const Lock lock(&pool->mutex);
        job.most_helpers = std::min({helpers, count - 1, pool->cpus - 1});
        grow(pool, job.most_helpers);
        Job** end = &pool->queue;
        while (*end != nullptr) end = &(*end)->later;
        *end = &job;
        // Workers just started look at the queue by themselves.
        for (int k = std::min(job.most_helpers, pool->idle); k > 0; --k) {
            pthread_cond_signal(&pool->work);
        }
    }
    run_claimed(&job);
    Lock lock(&pool->mutex);
    for (Job** at = &pool->queue; *at != nullptr; at = &(*at)->later) {
        if (*at == &job) {
            *at = job.later;
            break;
        }
    }
    while (job.helping > 0) lock.wait(&job.no_helpers);
    // This kernel's CPU is free: a job still waiting for help may have it.
    if (pool->queue != nullptr) pthread_cond_signal(&pool->work);
}

}  // namespace ssim
