#include "backend/cv2/interruptible.h"

#include <Python.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "backend/cv2/background_decodes.h"
#include "backend/cv2/read_cancellation.h"
#include "backend/cv2/signal_free_thread.h"
#include "backend/cv2/unlocked.h"

namespace {

// How long the main thread waits between looks at the signals: a fraction of a
// second to the user, nothing to the machine.
constexpr std::chrono::milliseconds kSignalLook(20);

// The name of the threads that run the work, as ps and debuggers show it.
constexpr char kThreadName[] = "tarvex-decode";

struct Task {
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    // Set when the caller returned on a signal before the end: nobody wants
    // the result, and the work's reads fail from then on.
    std::atomic<bool> cancelled{false};
    std::exception_ptr failure;
    BackgroundDecode counted;  // moved to the thread that performs it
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
// child has neither the thread nor its task, and starts afresh.
Worker* g_worker = nullptr;  // made on first use

void after_fork_in_child() {
    g_worker = nullptr;
}

void perform(Task& task) {
    const BackgroundDecode running = std::move(task.counted);
    CancellableReads reads(&task.cancelled);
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
    task.finished_changed.notify_all();
}

void serve(Worker* worker) {
    pthread_setname_np(pthread_self(), kThreadName);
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
            pthread_setname_np(pthread_self(), kThreadName);
            perform(*own);
            finish(*own);
        },
        task);
}

}  // namespace

bool run_interruptible(std::function<void()> work) {
    if (!on_main_thread() || !background_decodes_allowed()) return run_unlocked(work);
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
            task->cancelled = true;
            return false;
        }
    }
    if (!task->failure) return true;
    raise_cpp_exception(task->failure);
    return false;
}
