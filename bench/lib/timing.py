"""Running the tools: every run through the small launcher (wall time and peak
RSS), rounds interleaved across tools, medians and spread."""
import os
import statistics
import subprocess
import sys
import tempfile

from .common import HERE, Unavailable, last_line, log


RUN_TIMEOUT = 180  # seconds; a run that takes longer is killed and counts as failed


class Run:
    def __init__(self, seconds, rss_kib, status, stdout, stderr, cpu_seconds):
        self.seconds = seconds
        self.cpu_seconds = cpu_seconds  # user + system, the process and its reaped children
        self.rss_kib = rss_kib
        self.status = status
        self.stdout = stdout
        self.stderr = stderr


def build_launcher(work):
    """bench/floor/run_measured.cpp, through which every run is made."""
    source = os.path.join(HERE, "floor", "run_measured.cpp")
    binary = os.path.join(work, "floor", "run_measured")
    if not os.path.exists(binary) or os.path.getmtime(binary) < os.path.getmtime(source):
        os.makedirs(os.path.dirname(binary), exist_ok=True)
        try:
            done = subprocess.run(["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror",
                                   source, "-o", binary], capture_output=True, text=True)
        except OSError as error:
            sys.exit("report: cannot build the launcher: %s" % error)
        if done.returncode != 0:
            sys.exit("report: cannot build the launcher: " + last_line(done.stderr))
    return binary


def spawn(launcher, argv, env):
    """Runs argv once through the launcher, with stdin from /dev/null: the wall time
    from fork to reaping, and the peak RSS and CPU time of the process (and the
    children it waited for), as wait4 reports them to a parent that is small itself."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile("r") as result:
        stdin = os.open(os.devnull, os.O_RDONLY)
        actions = [(os.POSIX_SPAWN_DUP2, stdin, 0), (os.POSIX_SPAWN_DUP2, out.fileno(), 1),
                   (os.POSIX_SPAWN_DUP2, err.fileno(), 2)]
        try:
            pid = os.posix_spawn(launcher, [launcher, result.name, str(RUN_TIMEOUT)] + argv, env,
                                 file_actions=actions)
        finally:
            os.close(stdin)
        _, status = os.waitpid(pid, 0)
        out.seek(0)
        err.seek(0)
        stdout = out.read().decode("utf-8", "replace")
        stderr = err.read().decode("utf-8", "replace")
        fields = result.read().split()
    if os.waitstatus_to_exitcode(status) != 0 or len(fields) != 4:
        raise OSError("launcher failed: " + last_line(stderr))
    nanoseconds, rss_kib, code, cpu_us = map(int, fields)
    if code == 137:
        stderr += "\nkilled (timed out after %d s?)" % RUN_TIMEOUT
    return Run(nanoseconds / 1e9, rss_kib, code, stdout, stderr, cpu_us / 1e6)


class Measured:
    """One tool on one pair."""

    def __init__(self):
        self.seconds = []
        self.rss_kib = []
        self.score = None
        self.failed = None

    @property
    def ok(self):
        return self.failed is None and bool(self.seconds)

    @property
    def median_ms(self):
        return statistics.median(self.seconds) * 1000

    @property
    def rss_mib(self):
        return max(self.rss_kib) / 1024


def measure(pairs, tools, runs, env, launcher, loads=None):
    """Every tool on every pair, `runs` interleaved rounds after a warm-up one; the
    1-minute load average after each round is appended to `loads` (when given)."""
    results = {}
    for pair in pairs:
        log("measuring %s" % pair.label)
        row = {tool.key: Measured() for tool in tools}
        for round_index in range(runs + 1):
            if loads is not None and round_index > 0:
                loads.append(one_minute_load())
            # The order rotates so that no tool always runs right after the same other one.
            shift = round_index % len(tools)
            for tool in tools[shift:] + tools[:shift]:
                m = row[tool.key]
                if m.failed:
                    continue
                if tool.unavailable:
                    m.failed = tool.unavailable
                    continue
                try:
                    argv = tool.argv(pair)
                except Unavailable as missing:
                    m.failed = str(missing)
                    continue
                try:
                    run = spawn(launcher, argv, env)
                except OSError as error:
                    m.failed = "cannot start: %s" % error
                    continue
                if run.status != 0:
                    m.failed = "exit status %d: %s" % (run.status, last_line(run.stderr))
                    continue
                if tool.scores:
                    try:
                        score = tool.score(run.stdout, run.stderr)
                    except ValueError as error:
                        m.failed = "%s (%s)" % (error, last_line(run.stdout + "\n" + run.stderr))
                        continue
                    if m.score is not None and score != m.score:
                        m.failed = "score changed between runs: %s, then %s" % (m.score, score)
                        continue
                    m.score = score
                if round_index > 0:  # round 0 warms the caches
                    m.seconds.append(run.seconds)
                    m.rss_kib.append(run.rss_kib)
        results[pair.label] = row
    return results


def one_minute_load():
    """The 1-minute load average, or None where /proc does not tell it."""
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"
