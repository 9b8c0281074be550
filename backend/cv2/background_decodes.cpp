#include "backend/cv2/background_decodes.h"

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "backend/cv2/read_cancellation.h"
#include "capi/compat.h"

namespace {

struct Running {
    std::mutex mutex;
    std::condition_variable count_changed;
    int count = 0;
};

// Never destroyed: decodes may end after exit() began. A forked child has none
// of the parent's threads, and starts afresh.
Running* g_running = new Running;

void after_fork_in_child() {
    g_running = new Running;
}

bool decodes_ended_within(std::chrono::milliseconds wait) {
    Running& running = *g_running;
    std::unique_lock<std::mutex> lock(running.mutex);
    return running.count_changed.wait_for(lock, wait, [&] { return running.count == 0; });
}

// First of exit()'s handlers (registered last), while a decode still runs:
// ends the process without the destructors unless the decode has ended since.
void end_after_decodes(int status, void*) {
    if (decodes_ended_within(std::chrono::milliseconds(0))) return;
    // What exit() does for stdio, without waiting for the streams' locks, which
    // a decode may hold.
    fcloseall();
    _exit(status);
}

// The interpreter's last step of its exit, before exit() runs. The decodes are
// waited for here rather than in a handler of exit(): an object a decode makes
// on its first use of a function (a table held in a static) registers its
// destructor as it is made, and a handler registered later runs first.
void at_interpreter_exit() {
    cancel_every_read();
    if (decodes_ended_within(kExitWait)) return;
    on_exit(end_after_decodes, nullptr);
}

}  // namespace

BackgroundDecode::BackgroundDecode() {
    std::lock_guard<std::mutex> lock(g_running->mutex);
    ++g_running->count;
}

BackgroundDecode::~BackgroundDecode() {
    if (!counted_) return;
    Running& running = *g_running;
    std::lock_guard<std::mutex> lock(running.mutex);
    --running.count;
    running.count_changed.notify_all();
}

bool background_decodes_allowed() {
    static const bool allowed = pthread_atfork(nullptr, nullptr, after_fork_in_child) == 0 &&
                                Py_AtExit(at_interpreter_exit) == 0;
    return allowed;
}

PyObject* cv2_background_decodes(PyObject*, PyObject*) {
    int count;
    {
        std::lock_guard<std::mutex> lock(g_running->mutex);
        count = g_running->count;
    }
    return tarvex::capi::new_int(count).release();
}
