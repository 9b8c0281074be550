"""Where tarvex's time goes on one pair: the job's steps timed inside one Python
2.7 process, and a sampling profile of whole runs."""
import os
import re
import shutil
import subprocess
import tempfile

from .common import PYTHON2, ROOT, last_line
from .peers import tarvex_python_flags
from .timing import spawn


PHASES_SCRIPT = """\
import os, resource, sys, time
build, first, second, repeat = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
sys.path[:0] = [build, os.path.join(build, "backend", "lib")]
clock = time.time


def peak():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


names = ["python2.7 started", "import cv2", "import compare_ssim", "imread x2", "resize x2", "compare_ssim"]
peaks = [peak()]
marks = [clock()]
import cv2
marks.append(clock())
peaks.append(peak())
from skimage.measure import compare_ssim
marks.append(clock())
peaks.append(peak())
# bin/tarvex has the backend decode both files ahead, on threads, when it can.
prefetch = getattr(cv2, "_tarvex_prefetch", None)
if prefetch is not None:
    names[3] = "imread x2 (ahead)"
best = [0, marks[1] - marks[0], marks[2] - marks[1], 1e9, 1e9, 1e9]
for round in range(repeat):
    steps = [clock()]
    if prefetch is not None:
        prefetch(first, second)
    a, b = cv2.imread(first), cv2.imread(second)
    steps.append(clock())
    high = [peak()]
    c, d = cv2.resize(a, (256, 256)), cv2.resize(b, (256, 256))
    steps.append(clock())
    high.append(peak())
    compare_ssim(c, d, multichannel=True)
    steps.append(clock())
    high.append(peak())
    for i in range(3):
        best[3 + i] = min(best[3 + i], steps[i + 1] - steps[i])
    if round == 0:
        peaks += high
print("%-20s %9s %14s" % ("step", "ms", "peak RSS MiB"))
for name, spent, high in zip(names, best, peaks):
    print("%-20s %9.2f %14.1f" % (name, spent * 1000, high))
"""


def phases(pair, build, env, launcher):
    """The statements of the job timed one by one inside one Python 2.7 process
    (started with bin/tarvex's options) with the native backend: imports once,
    the image steps at their best of 5. Started through the launcher, so that
    its peak RSS is its own."""
    try:
        done = spawn(launcher, [PYTHON2] + tarvex_python_flags() +
                     ["-c", PHASES_SCRIPT, build, pair.first, pair.second, "5"], env)
    except OSError as error:
        return ["failed: %s" % error]
    if done.status != 0:
        return ["failed: " + last_line(done.stderr)]
    return ["the job's steps in one Python 2.7 process with the native backend (imports once, image "
            "steps best of 5; peak RSS of the process after each step, first round):"] + \
        done.stdout.rstrip().splitlines()


def perf_works():
    perf = shutil.which("perf")
    if perf is None:
        return False
    done = subprocess.run([perf, "record", "-q", "-e", "cpu-clock", "-o", os.devnull, "true"],
                          capture_output=True)
    return done.returncode == 0


def profile(pair, env, repeat=30):
    """Where the time of bin/tarvex goes on one pair: a cpu-clock sampling profile
    (perf) over several runs, by shared object and by function; callgrind's top
    functions of one run when perf cannot sample here."""
    tarvex = os.path.join(ROOT, "bin", "tarvex")
    with tempfile.TemporaryDirectory() as tmp:
        if perf_works():
            data = os.path.join(tmp, "perf.data")
            loop = 'for i in $(seq %d); do "$0" "$1" "$2" >/dev/null 2>&1; done' % repeat
            done = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "20000", "-o", data, "--",
                                   "/bin/sh", "-c", loop, tarvex, pair.first, pair.second],
                                  env=env, capture_output=True, text=True)
            if done.returncode != 0:
                return ["failed: perf record: " + last_line(done.stderr)]
            lines = ["perf record -e cpu-clock over %d runs of bin/tarvex on %s" % (repeat, pair.label)]
            for sort, count in (("dso", 10), ("dso,sym", 18)):
                shown = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "-q",
                                        "--sort", sort, "--percent-limit", "0.5"],
                                       capture_output=True, text=True)
                rows = [r.rstrip() for r in shown.stdout.splitlines() if r.strip() and "%" in r][:count]
                lines += ["", "by %s:" % ("shared object" if sort == "dso" else "function")] + rows
            return lines
        out = os.path.join(tmp, "callgrind.out")
        done = subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes",
                               "--callgrind-out-file=" + out + ".%p", tarvex, pair.first, pair.second],
                              env=env, capture_output=True, text=True)
        files = sorted(f for f in os.listdir(tmp) if f.startswith("callgrind.out"))
        if not files:
            return ["failed: callgrind: " + last_line(done.stderr)]
        shown = subprocess.run(["callgrind_annotate", os.path.join(tmp, files[-1])], capture_output=True, text=True)
        rows = [r for r in shown.stdout.splitlines() if re.match(r"\s*[\d,]+ \(", r)][:18]
        return ["callgrind, instructions of one run of bin/tarvex on %s" % pair.label, ""] + rows
