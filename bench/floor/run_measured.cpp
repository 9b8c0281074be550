// run_measured RESULT_FILE TIMEOUT_S PROGRAM [ARG...]: runs PROGRAM once and
// writes "<wall ns> <peak RSS KiB> <exit code> <CPU us>" to RESULT_FILE, the CPU
// time being user plus system of PROGRAM and the children it waited for.
//
// bench/report measures every tool through this small process rather than
// from Python: a child's peak RSS starts at the memory of the process that
// forked it (its copied or shared pages count until exec), so only a small
// parent reports the child's own peak. The wall time runs from fork to reaping.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

volatile sig_atomic_t child = 0;

void kill_child(int) {
    if (child > 0) kill(child, SIGKILL);
}

long long nanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: run_measured RESULT_FILE TIMEOUT_S PROGRAM [ARG...]\n");
        return 2;
    }
    const unsigned timeout = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
    std::signal(SIGALRM, kill_child);

    const long long start = nanoseconds();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("run_measured: fork");
        return 2;
    }
    if (pid == 0) {
        execv(argv[3], argv + 3);
        std::fprintf(stderr, "run_measured: cannot run %s: %s\n", argv[3], std::strerror(errno));
        _exit(127);
    }
    child = pid;
    alarm(timeout);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) {
            std::perror("run_measured: wait4");
            return 2;
        }
    const long long elapsed = nanoseconds() - start;
    alarm(0);

    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) {
        std::perror("run_measured: result file");
        return 2;
    }
    const long long cpu_us =
        (static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000LL +
        usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    std::fprintf(out, "%lld %ld %d %lld\n", elapsed, usage.ru_maxrss, code, cpu_us);
    return std::fclose(out) == 0 ? 0 : 2;
}
