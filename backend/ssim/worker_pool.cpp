// The workers wait on a futex and are woken per call; each spins a little after
// its last task, so the next batch of tasks of the same call (or the next call
// in a loop) finds it awake. Tasks are claimed from one 64-bit ticket holding
// the batch number, the task count and the next index, so a worker that wakes
// late can never take a task of a batch that is already over.
//
// The pool is never destroyed: its threads block in the kernel and end with the
// process, and nothing at exit waits for them. A forked child has no workers,
// so it forgets the parent's pool and starts its own on first use.
#include "backend/ssim/worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <new>

namespace ssim {

namespace {

// Up to seven workers and the caller, and never more than half the cores: a
// 256 x 256 colour image still gains from the eighth thread (0.8 ms with four
// threads, 0.5 ms with eight, measured on 15 cores), and half the machine stays
// free for whatever else runs on it.
constexpr int kMaxWorkers = kMaxThreads - 1;
// How long a worker stays awake after its last task.
constexpr std::chrono::microseconds kSpin(300);
constexpr std::size_t kWorkerStack = 256 * 1024;

constexpr std::uint64_t kIndexMask = 0xFFFF;
constexpr int kCountShift = 16;
constexpr int kBatchShift = 32;

struct Pool {
    // batch << 32 | count << 16 | next index.
    std::atomic<std::uint64_t> ticket{0};
    // Bumped for every batch; the futex word the workers sleep on.
    std::atomic<std::uint32_t> epoch{0};
    std::atomic<int> sleepers{0};
    std::atomic<int> finished{0};
    // Set while one call owns the workers; a concurrent call runs alone.
    std::atomic<bool> busy{false};
    Task task = nullptr;
    void* context = nullptr;
    std::uint64_t batch = 0;
    // The batch is one task nobody waits for: its worker releases the pool.
    bool detached = false;
    int workers = 0;
    // Pools a forked child left behind, kept reachable.
    Pool* forgotten = nullptr;
};

enum State { kNotStarted, kStarting, kStarted };

std::atomic<int> g_state{kNotStarted};
std::atomic<Pool*> g_pool{nullptr};
Pool* g_forgotten = nullptr;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void futex_wait(std::atomic<std::uint32_t>* word, std::uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

bool has_task(std::uint64_t ticket) {
    return (ticket & kIndexMask) < ((ticket >> kCountShift) & kIndexMask);
}

// Takes the next index of the current batch, if one is left.
bool claim(Pool* pool, int* index) {
    std::uint64_t ticket = pool->ticket.load();
    while (has_task(ticket)) {
        if (pool->ticket.compare_exchange_weak(ticket, ticket + 1)) {
            *index = static_cast<int>(ticket & kIndexMask);
            return true;
        }
    }
    return false;
}

// Spins for a while, then sleeps until a batch is published.
void wait_for_batch(Pool* pool) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    do {
        for (int k = 0; k < 64; ++k) {
            if (has_task(pool->ticket.load(std::memory_order_relaxed))) return;
            cpu_relax();
        }
    } while (std::chrono::steady_clock::now() < until);
    // Counted as a sleeper before the last look: a publisher that sees no
    // sleepers has bumped the epoch first, so the futex wait returns at once.
    pool->sleepers.fetch_add(1);
    const std::uint32_t epoch = pool->epoch.load();
    if (!has_task(pool->ticket.load())) futex_wait(&pool->epoch, epoch);
    pool->sleepers.fetch_sub(1);
}

void* worker_main(void* argument) {
    Pool* const pool = static_cast<Pool*>(argument);
    for (;;) {
        int index = 0;
        if (claim(pool, &index)) {
            // The batch cannot end before this task is counted, so its task
            // and context are still the ones published with it.
            pool->task(pool->context, index);
            const bool detached = pool->detached;
            pool->finished.fetch_add(1);
            if (detached) pool->busy.store(false, std::memory_order_release);
        } else {
            wait_for_batch(pool);
        }
    }
    return nullptr;
}

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// A forked child holds only the thread that forked: the parent's workers are
// not there, and their pool (left allocated) must not be waited on.
void forget_pool_in_child() {
    Pool* const parents = g_pool.exchange(nullptr);
    if (parents != nullptr) {
        parents->forgotten = g_forgotten;
        g_forgotten = parents;
    }
    g_state.store(kNotStarted);
}

Pool* start_pool() {
    const int cores = usable_cores();
    const int workers = std::min({kMaxWorkers, cores / 2, cores - 1});
    if (workers < 1) return nullptr;
    Pool* const pool = new (std::nothrow) Pool;
    if (pool == nullptr) return nullptr;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete pool;
        return nullptr;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attributes, kWorkerStack);
    // Workers take no signals: the interpreter expects them on its own threads.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    for (int w = 0; w < workers; ++w) {
        pthread_t thread;
        if (pthread_create(&thread, &attributes, worker_main, pool) != 0) break;
        ++pool->workers;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    // Threads that did start keep the pool; with none it is not needed.
    if (pool->workers == 0) {
        delete pool;
        return nullptr;
    }
    return pool;
}

}  // namespace

void start_workers() {
    int expected = kNotStarted;
    if (!g_state.compare_exchange_strong(expected, kStarting)) return;
    static const bool registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;
    if (!registered) {
        // Without the fork hook a child would wait for workers it does not have.
        g_state.store(kStarted);
        return;
    }
    g_pool.store(start_pool());
    g_state.store(kStarted);
}

int worker_count() {
    const Pool* pool = g_pool.load();
    return pool == nullptr ? 0 : pool->workers;
}

namespace {

// Publishes a batch of `count` tasks; the caller owns the pool (busy is set).
void publish(Pool* pool, Task task, void* context, int count, bool detached) {
    pool->task = task;
    pool->context = context;
    pool->detached = detached;
    pool->finished.store(0);
    ++pool->batch;
    pool->ticket.store(pool->batch << kBatchShift | static_cast<std::uint64_t>(count)
                                                        << kCountShift);
    pool->epoch.fetch_add(1);
    if (pool->sleepers.load() > 0) futex_wake_all(&pool->epoch);
}

// The pool, if it exists and this call may have it to itself.
Pool* own_pool() {
    Pool* const pool = g_pool.load();
    if (pool == nullptr || pool->busy.exchange(true, std::memory_order_acquire)) return nullptr;
    return pool;
}

}  // namespace

void run_tasks(Task task, void* context, int count) {
    if (count > 1 && g_state.load() == kNotStarted) start_workers();
    Pool* const pool = count > 1 && count <= static_cast<int>(kIndexMask) ? own_pool() : nullptr;
    if (pool == nullptr) {
        for (int i = 0; i < count; ++i) task(context, i);
        return;
    }
    publish(pool, task, context, count, false);
    int mine = 0;
    int index = 0;
    while (claim(pool, &index)) {
        task(context, index);
        ++mine;
    }
    while (pool->finished.load() < count - mine) cpu_relax();
    pool->busy.store(false, std::memory_order_release);
}

void run_in_background(Task task, void* context) {
    Pool* const pool = own_pool();
    if (pool == nullptr) {
        task(context, 0);
        return;
    }
    publish(pool, task, context, 1, true);
}

}  // namespace ssim
