// Threads that help one SSIM call with its bands of rows. None exists until a
// call asks for helpers, and then only as many as it can use (never more than
// the CPUs the process may run on, less one for the caller). Idle workers
// sleep on a condition variable; nothing spins.
//
// The calling thread always works on its own tasks, so a call finishes whether
// or not any worker takes part: results never depend on the workers, and
// concurrent callers cannot deadlock. Workers take a task only while fewer
// kernels run than there are CPUs, counting the callers' own, so many callers
// at once (one per image pair) are not joined by workers that would only
// compete with them. A forked child has none of its parent's workers: it
// forgets them and starts its own when it first needs help.
#pragma once

namespace ssim {

using Task = void (*)(void* context, int index);

// The CPUs this process may run on (its affinity mask), at least 1.
int usable_cpus();

// Runs task(context, i) for every i in [0, count) and returns when all are
// done. The calling thread runs tasks itself; up to `helpers` workers (started
// here if need be) may run others at the same time. Each task runs exactly
// once, in any order, on any of these threads. With helpers < 1 or count < 2
// everything runs on the calling thread and no worker is started.
void run_tasks(Task task, void* context, int count, int helpers);

// Workers started so far in this process (a forked child counts its own).
int started_workers();

// Marks a kernel running on the calling thread for as long as it lives, so
// that workers hold back while the CPUs are all busy.
class RunningKernel {
  public:
    RunningKernel();
    ~RunningKernel();
    RunningKernel(const RunningKernel&) = delete;
    RunningKernel& operator=(const RunningKernel&) = delete;
};

}  // namespace ssim
