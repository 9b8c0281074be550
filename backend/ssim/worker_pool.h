// A few threads kept for the lifetime of the process, so that one SSIM call can
// share its rows without paying for starting threads. The calling thread works
// too; when the workers cannot help (one core, threads refused, another call
// using them, a forked child before its first call) the tasks simply run on the
// calling thread, so results never depend on whether the workers took part.
#pragma once

namespace ssim {

using Task = void (*)(void* context, int index);

// The most threads that run the tasks of one run_tasks call at once.
constexpr int kMaxThreads = 8;

// Starts the workers if they are not running yet; cheap when they are. Calling
// it well before the first run_tasks gives the threads time to come up.
void start_workers();

// Threads besides the caller that run_tasks may use (0 when there are none).
int worker_count();

// Runs task(context, i) for every i in [0, count) and returns when all are
// done. Tasks run in any order, on any of the threads, each exactly once.
void run_tasks(Task task, void* context, int count);

// Runs task(context, 0) on a worker and returns at once; runs it here when
// there are no workers. Calls that come while it runs keep to their own thread.
void run_in_background(Task task, void* context);

}  // namespace ssim
