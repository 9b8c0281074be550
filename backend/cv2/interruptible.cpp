#include "backend/cv2/interruptible.h"

#include <Python.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/cv2/signal_free_thread.h"
#include "backend/cv2/unlocked.h"

namespace {

// How long the main thread waits between looks at the signals: a fraction of a
// second to the user, nothing to the machine.
constexpr std::chrono::milliseconds kSignalLook(20);

struct Task {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    bool abandoned = false;  // the caller returned on a signal before the end
    std::exception_ptr failure;
};

// Tasks whose callers were interrupted, still running.
struct Abandoned {
    std::mutex mutex;
    std::condition_variable count_changed;
    int running = 0;
};

// The thread that runs the tasks, one at a time, kept for the next: a thread
// made per call would leave the allocator's arenas and stacks a little larger
// each time.
struct Worker {
    std::mutex mutex;
    std::condition_variable task_changed;
    std::shared_ptr<Task> next;
    bool busy = false;  // from a task's hand-over to the end of its work
};

// Never destroyed: a decode may still run while the process exits. A forked
// child has neither the threads nor their tasks, and starts afresh.
Abandoned* g_abandoned = new Abandoned;
Worker* g_worker = nullptr;  // made on first use

void after_fork_in_child() {
    g_abandoned = new Abandoned;
    g_worker = nullptr;
}

// At the interpreter's exit, before the C++ library's own objects (which a
// running decode may use) are destroyed.
void wait_for_abandoned() {
    Abandoned& tasks = *g_abandoned;
    std::unique_lock<std::mutex> lock(tasks.mutex);
    tasks.count_changed.wait(lock, [&] { return tasks.running == 0; });
}

void perform(Task& task) {
    try {
        task.work();
    } catch (...) {
        task.failure = std::current_exception();
    }
    // What work holds is released here, on this thread, whoever waits.
    task.work = nullptr;
}

void finish(Task& task) {
    std::lock_guard<std::mutex> lock(task.mutex);
    task.finished = true;
    if (task.abandoned) {
        Abandoned& tasks = *g_abandoned;
        std::lock_guard<std::mutex> count_lock(tasks.mutex);
        --tasks.running;
        tasks.count_changed.notify_all();
    }
    task.finished_changed.notify_all();
}

void serve(Worker* worker) {
    for (;;) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock<std::mutex> lock(worker->mutex);
            worker->task_changed.wait(lock, [&] { return worker->next != nullptr; });
            task = std::move(worker->next);
        }
        perform(*task);
        {
            // Free before the caller hears of the end, so that its next call finds it so.
            std::lock_guard<std::mutex> lock(worker->mutex);
            worker->busy = false;
        }
        finish(*task);
    }
}

bool on_main_thread() {
    // Signal handlers run on the process's first thread, the interpreter's main one.
    return syscall(SYS_gettid) == getpid();
}

// Starts a detached thread that takes no signals. False when no thread could be made.
template <class Function, class Argument>
bool start_thread(Function function, Argument argument) {
    std::thread thread = signal_free_thread(function, std::move(argument));
    if (!thread.joinable()) return false;
    thread.detach();
    return true;
}

// Gives the task to the kept thread, made on first use; while that one still
// runs an abandoned task, to a thread of its own. False when no thread could be made.
bool hand_over(const std::shared_ptr<Task>& task) {
    if (g_worker == nullptr) {
        static bool fork_hook = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0;
        if (!fork_hook) return false;
        auto* worker = new Worker;
        if (!start_thread(serve, worker)) {
            delete worker;
            return false;
        }
        g_worker = worker;
    }
    {
        std::lock_guard<std::mutex> lock(g_worker->mutex);
        if (!g_worker->busy) {
            g_worker->busy = true;
            g_worker->next = task;
            g_worker->task_changed.notify_one();
            return true;
        }
    }
    return start_thread(
        [](std::shared_ptr<Task> own) {
            perform(*own);
            finish(*own);
        },
        task);
}

}  // namespace

bool run_interruptible(std::function<void()> work) {
    if (!on_main_thread()) return run_unlocked(work);
    static bool exit_hook = Py_AtExit(wait_for_abandoned) == 0;
    if (!exit_hook) return run_unlocked(work);
    auto task = std::make_shared<Task>();
    task->work = std::move(work);
    if (!hand_over(task)) return run_unlocked(task->work);
    for (;;) {
        bool finished = false;
        Py_BEGIN_ALLOW_THREADS;
        {
            std::unique_lock<std::mutex> lock(task->mutex);
            finished =
                task->finished_changed.wait_for(lock, kSignalLook, [&] { return task->finished; });
        }
        Py_END_ALLOW_THREADS;
        if (finished) break;
        if (PyErr_CheckSignals() < 0) {
            std::lock_guard<std::mutex> lock(task->mutex);
            if (!task->finished) {
                task->abandoned = true;
                std::lock_guard<std::mutex> count_lock(g_abandoned->mutex);
                ++g_abandoned->running;
            }
            return false;
        }
    }
    if (!task->failure) return true;
    raise_cpp_exception(task->failure);
    return false;
}
