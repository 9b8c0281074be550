"""tarvex's figures beside their floors: the start-up on a small pair, the large
JPEG and PNG pairs, the SSIM kernel on one thread; and where the time of a
small pair goes, step by step, in fresh processes.

The floor of a pair is the least a tool doing the job can spend: Python 2.7
starting and exiting as bin/tarvex starts it, plus a C++ program that decodes
both images on two threads with the lean OpenCV and scales them, linked fully
statically (the C++ runtime, libjpeg-turbo, libpng and zlib included: it loads
no shared object, so loading none is the floor's start too). The start-up rows
and the steps of a small pair time the installed command (`cmake --install` under
the bench's build folder), as users run it: a start file that the interpreter runs
directly, from its #! line, with no shell in between (bin/tarvex, in the main
table, is sh starting the interpreter on itself)."""
import os
import statistics
import subprocess
import tempfile

from .common import PYTHON2, PYTHON3, Unavailable, last_line, log
from .inputs import SYNTHETIC_SIZES
from .peers import floor_key, links_dynamically, tarvex_python_flags
from .timing import spawn

STARTUP_FACTOR = 1.10  # a small pair, against the floor
LARGE_JPEG_FACTOR = 0.90  # the 4000x3000 JPEG pair against the floor, which decodes in full
LARGE_RSS_MIB = 25.0  # the 4000x3000 JPEG and PNG pairs
KERNEL_MS = 2.5  # SSIM of 256x256x3 on one thread
KERNEL_CALLS = 200

# The job's statements in a fresh Python 2.7 process, in the command's order
# (the backend begins both decodes ahead when it can); prints the score, then
# the seconds since the first statement after each step. posix, not os, as in
# bin/tarvex: importing os costs more than importing cv2, and it would be
# counted in cv2's step.
STEPS_SCRIPT = """\
import time
clock = time.time
begin = clock()
import posix, sys
build, first, second = sys.argv[1:4]
sys.path[:0] = [build, build + "/backend/lib"]
marks = []
import cv2
marks.append(clock())
prefetch = getattr(cv2, "_tarvex_prefetch", None)
if prefetch is not None:
    prefetch(first, second)
from skimage.measure import compare_ssim
marks.append(clock())
a, b = cv2.imread(first), cv2.imread(second)
marks.append(clock())
c, d = cv2.resize(a, (256, 256)), cv2.resize(b, (256, 256))
marks.append(clock())
score = compare_ssim(c, d, multichannel=True)
marks.append(clock())
print score
sys.stdout.flush()
marks.append(clock())
sys.stdout.write(" ".join("%.9f" % (m - begin) for m in marks) + "\\n")
sys.stdout.flush()
posix._exit(0)
"""
STEP_NAMES = ["import cv2 (the backend)", "import compare_ssim (skimage.measure)",
              "decode x2 (begun ahead on threads)", "scale x2", "SSIM", "print the score"]

# Writes the pair scaled by the reference stack as raw bytes for ssim_tool, and
# times structural_similarity on it: prints its median seconds per call.
KERNEL_INPUTS = """\
import statistics, sys, timeit, warnings
warnings.simplefilter("ignore")
import cv2
from skimage.metrics import structural_similarity
a = cv2.resize(cv2.imread(sys.argv[1]), (256, 256))
b = cv2.resize(cv2.imread(sys.argv[2]), (256, 256))
a.tofile(sys.argv[3])
b.tofile(sys.argv[4])
times = timeit.repeat(lambda: structural_similarity(a, b, multichannel=True), number=1, repeat=int(sys.argv[5]))
print(statistics.median(times))
"""


def small_pairs(pairs):
    side = SYNTHETIC_SIZES[0]
    return [p for p in pairs if p.kind in ("jpg", "png") and p.pixels == side[0] * side[1]]


def large_pairs(pairs):
    side = SYNTHETIC_SIZES[-1]
    return [p for p in pairs if p.kind in ("jpg", "png") and p.pixels == side[0] * side[1]]


def floor_ms(row, py2):
    if row[py2].ok and row["lean2"].ok:
        return row[py2].median_ms + row["lean2"].median_ms
    return None


class Kernel:
    def __init__(self):
        self.one_thread = []
        self.all_threads = []
        self.reference = None
        self.failed = None


def measure_kernel(pair, build, rounds, env, launcher):
    """ssim_tool on the pair scaled by the reference, on one thread and with the
    backend's workers, `rounds` processes each, interleaved; each process gives
    its median over KERNEL_CALLS calls."""
    kernel = Kernel()
    tool = os.path.join(build, "backend", "bin", "ssim_tool")
    if not os.access(tool, os.X_OK):
        kernel.failed = "%s not found" % tool
        return kernel
    log("timing the SSIM kernel on %s" % pair.label)
    with tempfile.TemporaryDirectory(prefix="tarvex-kernel-") as folder:
        raw = [os.path.join(folder, n) for n in ("a.raw", "b.raw")]
        done = subprocess.run([PYTHON3, "-c", KERNEL_INPUTS, pair.first, pair.second] + raw + ["50"],
                              capture_output=True, text=True)
        if done.returncode != 0:
            kernel.failed = "reference: " + last_line(done.stderr)
            return kernel
        kernel.reference = float(done.stdout.split()[-1])
        forms = ((kernel.one_thread, ["--threads", "1"]), (kernel.all_threads, []))
        for _ in range(rounds):
            for seconds, options in forms:
                run = spawn(launcher, [tool] + options + ["--repeat", str(KERNEL_CALLS), "256", "256", "3"] + raw,
                            env)
                if run.status != 0 or "median_seconds" not in run.stdout:
                    kernel.failed = "ssim_tool: " + last_line(run.stderr or run.stdout)
                    return kernel
                seconds.append(float(run.stdout.split("median_seconds")[1].split()[0]))
    return kernel


class Steps:
    def __init__(self):
        self.tarvex = []  # wall of the installed command
        self.process = []  # wall of the steps process
        self.start = []  # python2.7 with bin/tarvex's options, -c pass
        self.marks = []  # seconds after each step, per process
        self.failed = None


def measure_steps(pair, build, rounds, env, launcher, installed):
    """The installed command (the Tool `installed`), the job's statements timed one
    by one and the bare interpreter start, each in fresh processes, `rounds` rounds
    interleaved."""
    steps = Steps()
    log("timing the steps of %s" % pair.label)
    flags = tarvex_python_flags()
    try:
        command = installed.argv(pair)
    except Unavailable as missing:
        steps.failed = "the installed command: %s" % missing
        return steps
    forms = [
        ("tarvex", command),
        ("process", [PYTHON2] + flags + ["-c", STEPS_SCRIPT, build, pair.first, pair.second]),
        ("start", [PYTHON2] + flags + ["-c", "pass"]),
    ]
    for round_index in range(rounds + 1):
        shift = round_index % len(forms)
        for key, argv in forms[shift:] + forms[:shift]:
            try:
                run = spawn(launcher, argv, env)
            except OSError as error:
                steps.failed = "cannot start: %s" % error
                return steps
            if run.status != 0:
                steps.failed = "%s: exit status %d: %s" % (key, run.status, last_line(run.stderr))
                return steps
            if round_index == 0:
                continue
            getattr(steps, key).append(run.seconds)
            if key == "process":
                lines = run.stdout.split("\n")
                steps.marks.append([float(v) for v in lines[1].split()])
    return steps


def step_rows(steps, row, py2, kernel):
    """The per-step table: median ms of each step, its share of the installed
    command's wall, and the floor's counterpart where there is one."""
    header = ["step", "median ms", "share of the installed command", "floor or counterpart"]
    if steps.failed:
        return header, [["failed: " + steps.failed, "", "", ""]]
    total = statistics.median(steps.tarvex) * 1000
    durations = [[m[0]] + [m[i] - m[i - 1] for i in range(1, len(m))] for m in steps.marks]
    inside = [m[-1] for m in steps.marks]
    start = [p - i for p, i in zip(steps.process, inside)]
    own = [t - p for t, p in zip(steps.tarvex, steps.process)]

    def ms(values):
        return statistics.median(values) * 1000

    def cells(name, value, counterpart=""):
        return [name, "%.2f" % value, "%.0f%%" % (100 * value / total), counterpart]

    lean2 = "decode+scale floor program (2 threads), whole process: %.2f ms" % row["lean2"].median_ms \
        if row["lean2"].ok else ""
    kernel_text = "ssim_tool, one thread: %.2f ms" % ms(kernel.one_thread) \
        if kernel is not None and not kernel.failed and kernel.one_thread else ""
    rows = [cells("python2.7 %s start, and exit by os._exit" % " ".join(tarvex_python_flags()), ms(start),
                  "python2.7 %s -c pass: %.2f ms" % (" ".join(tarvex_python_flags()), ms(steps.start)))]
    for index, name in enumerate(STEP_NAMES):
        counterpart = lean2 if index == 2 else (kernel_text if index == 4 else "")
        rows.append(cells(name, ms([d[index] for d in durations]), counterpart))
    # A part this small can come out below zero on a busy machine: the two
    # processes' walls differ by less than their spread.
    own_ms = ms(own)
    rows.append(cells("the command's own part (its start file, tarvex_cli)", own_ms,
                      "below zero: smaller than the spread between processes" if own_ms < 0 else ""))
    floor = floor_ms(row, py2)
    rows.append(["total: the installed command", "%.2f" % total, "100%",
                 "the floor: %.2f ms" % floor if floor is not None else ""])
    return header, rows


def beside_floors(pairs, tools, results, kernel):
    """(header, rows): each figure, its floor, the ratio and the goal."""
    py2 = floor_key(tools)
    header = ["figure", "tarvex", "floor", "tarvex / floor", "goal", "meets goal"]
    rows = []

    def verdict(holds):
        return "yes" if holds else "NO"

    # The start-up is the installed command's, which users run and which starts the
    # interpreter directly; bin/tarvex's own start through sh is in the main table.
    for pair in small_pairs(pairs):
        row = results[pair.label]
        floor = floor_ms(row, py2)
        if not row["installed"].ok or floor is None:
            rows.append(["start-up, %s, installed command" % pair.label,
                         "failed: the installed command or a floor did not run", "", "", "", ""])
            continue
        ratio = row["installed"].median_ms / floor
        rows.append(["start-up, %s, installed command (ms)" % pair.label, "%.1f" % row["installed"].median_ms,
                     "%.1f" % floor, "%.2f" % ratio, "<= %.2fx" % STARTUP_FACTOR, verdict(ratio <= STARTUP_FACTOR)])
    large = large_pairs(pairs)
    if not large:
        rows.append(["large pairs (4000x3000)", "not measured (--quick)", "", "", "", ""])
    for pair in large:
        row = results[pair.label]
        floor = floor_ms(row, py2)
        if not row["tarvex"].ok or floor is None:
            rows.append([pair.label, "failed: tarvex or a floor did not run", "", "", "", ""])
            continue
        ratio = row["tarvex"].median_ms / floor
        jpeg = pair.kind == "jpg"
        rows.append(["%s, wall (ms)" % pair.label, "%.1f" % row["tarvex"].median_ms, "%.1f" % floor,
                     "%.2f" % ratio, "<= %.2fx" % LARGE_JPEG_FACTOR if jpeg else "-",
                     verdict(ratio <= LARGE_JPEG_FACTOR) if jpeg else "-"])
        rss = row["tarvex"].rss_mib
        rows.append(["%s, peak RSS (MiB)" % pair.label, "%.1f" % rss, "%.1f" % row["lean2"].rss_mib,
                     "%.2f" % (rss / row["lean2"].rss_mib), "<= %g MiB" % LARGE_RSS_MIB,
                     verdict(rss <= LARGE_RSS_MIB)])
    if kernel is None:
        rows.append(["SSIM kernel, one thread", "not measured", "", "", "", ""])
    elif kernel.failed:
        rows.append(["SSIM kernel, one thread", "failed: " + kernel.failed, "", "", "", ""])
    else:
        one = statistics.median(kernel.one_thread) * 1000
        rows.append(["SSIM kernel, 256x256x3, one thread (ms)", "%.2f" % one, "-", "-", "<= %g ms" % KERNEL_MS,
                     verdict(one <= KERNEL_MS)])
    return header, rows


def kernel_note(kernel, pair):
    if kernel is None or kernel.failed:
        return []
    return ["The kernel: `ssim_tool --threads 1 --repeat %d` on %s as the reference scales it, median per call "
            "over %d processes; with the backend's worker threads %.2f ms; scikit-image's "
            "structural_similarity on the same arrays %.1f ms per call (timeit)."
            % (KERNEL_CALLS, pair.label, len(kernel.one_thread), statistics.median(kernel.all_threads) * 1000,
               kernel.reference * 1000)]


def shared_objects(path):
    """How many shared objects the dynamic loader maps for PATH (ldd's lines), or None."""
    try:
        done = subprocess.run(["ldd", path], capture_output=True, text=True)
    except OSError:
        return None
    return len(done.stdout.splitlines()) if done.returncode == 0 else None


def linking_note(floor_binary, build):
    """What the floor program and the backend's modules load at start."""
    if not floor_binary:
        return []
    if links_dynamically(floor_binary):
        return ["The floor program is linked dynamically (%s): its figures are not the floor's." % floor_binary]
    loaded = []
    for name in ("cv2.so", "skimage/measure.so"):
        count = shared_objects(os.path.join(build, "backend", "lib", name))
        if count is not None:
            loaded.append("the backend's %s %d" % (name, count))
    return ["The floor programs are statically linked: they map no shared object and bind no symbol at start. "
            "For comparison, the shared objects mapped with their dependencies (ldd, the loader and the vDSO "
            "included): %s." % ", ".join(loaded)]
