"""bin/tarvex's many-pair modes end to end: one reference against many
candidates, pair lists, --json, --min-score, --jobs, progress, signals and GNU
parallel.
Scores must be the two-path form's and the reference stack's; every pair gives
exactly one result line, failures included."""
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import threading

import cv2
import numpy as np
import pytest

from backend import fixtures
from backend.fixtures import reference_score
from backend.runner import build_dir

from .runner import MANY_PAIR_USAGE, SAMPLES, TARVEX, run_tarvex, write_fake_libraries

# Stand-ins for OpenCV's and scikit-image's Python 2.7 packages (bin/tarvex uses
# them when importable) that log every decode and can be slow on purpose.
FAKE_CV2 = '''
import os, time
class Image(object):
    def __init__(self, path): self.path = path
def imread(path):
    log = os.environ.get("FAKE_CV2_LOG")
    if log:
        with open(log, "a") as f:
            f.write(path + "\\n")
    time.sleep(float(os.environ.get("FAKE_CV2_DELAY", "0")))
    return None if "undecodable" in path else Image(path)
def resize(image, size):
    return image
'''
FAKE_MEASURE = '''
import os, time
def compare_ssim(a, b, multichannel=False):
    time.sleep(float(os.environ.get("FAKE_SSIM_DELAY", "0")))
    if "odd" in a.path or "odd" in b.path:
        raise ValueError("Input images must have the same dimensions.")
    same = os.path.basename(a.path) == os.path.basename(b.path)
    return 1.0 if same else 0.5
'''


def two_path_score(first, second):
    out = run_tarvex(first, second)
    assert out.returncode == 0, out.stderr
    return out.stdout.rstrip("\n")


def end(process):
    """Kills the process if it still runs and closes its pipes."""
    process.kill()
    process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        try:
            stream.close()
        except (OSError, ValueError):
            pass


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


class Images:
    """Real images: the samples, two of python3-skimage's photos, and bad files;
    score() gives a pair's two-path score, checked against the reference stack's."""

    def __init__(self, folder):
        self.folder = folder
        photos = fixtures.skimage_photos()
        pick = [p for p in photos if os.path.basename(p) in ("astronaut.png", "coffee.png")]
        self.good = [os.path.join(SAMPLES, name) for name in
                     ("landscape.png", "landscape-evening.jpg", "rings.png")] + pick
        self.missing = os.path.join(folder, "missing.png")
        self.text = os.path.join(folder, "notes.png")
        write(self.text, "not an image\n")
        self.gray = os.path.join(folder, "gray.pfm")
        # OpenCV decodes a grayscale PFM to one channel: it scales, and cannot be
        # compared with a colour image.
        if not cv2.imwrite(self.gray, fixtures.gray_image().astype(np.float32) / 255):
            raise AssertionError("python3-opencv could not write " + self.gray)
        self.scores = {}
        self.lists = 0

    def score(self, first, second):
        key = (first, second)
        if key not in self.scores:
            score = two_path_score(first, second)
            assert score == reference_score(first, second)
            self.scores[key] = score
        return self.scores[key]

    def pair_list(self, lines):
        # Each list a file of its own: some are read by several tests.
        path = os.path.join(self.folder, "pairs-%d.txt" % self.lists)
        self.lists += 1
        write(path, "".join(lines))
        return path


@pytest.fixture(scope="module")
def images(tmp_path_factory):
    return Images(str(tmp_path_factory.mktemp("tarvex-batch-")))


def test_one_against_many(images):
    reference = images.good[0]
    candidates = [images.good[1], images.missing, images.good[2], images.text, images.good[0],
                  images.gray, images.good[3]]
    out = run_tarvex(reference, *candidates)
    assert out.returncode == 1
    expected = ["%s\t%s" % (images.score(reference, c), c)
                for c in candidates if c in images.good]
    assert out.stdout.splitlines() == expected
    assert out.stderr.splitlines() == [
        "tarvex: %s: cannot read image %r: no such file" % (images.missing, images.missing),
        "tarvex: %s: cannot read image %r: not an image format it can decode"
        % (images.text, images.text),
        "tarvex: %s: cannot compare the images: Input images must have the same dimensions."
        % images.gray,
    ]


def test_a_reference_that_fails_fails_every_candidate(images):
    out = run_tarvex(images.missing, *images.good[:3])
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr.splitlines() == [
        "tarvex: %s: cannot read image %r: no such file" % (c, images.missing)
        for c in images.good[:3]]


@pytest.mark.parametrize("source", ["file", "stdin"])
def test_pair_lists(images, source):
    a, b, c = images.good[:3]
    lines = [
        "# screenshots of the login page\n",
        "%s\t%s\n" % (a, b),
        "\n",
        "   \n",
        "%s\t%s\r\n" % (b, c),  # written on Windows
        "no tab here\n",
        "%s\t%s\t%s\n" % (a, b, c),
        "%s\t\n" % a,
        "  # an indented comment\n",
        "%s\t%s\n" % (a, images.missing),
        "%s\t%s\n" % (images.gray, c),
        "%s\t%s" % (c, a),  # no newline at the end
    ]
    listed = images.pair_list(lines)
    expected_out = ["%s\t%s\t%s" % (images.score(x, y), x, y) for x, y in ((a, b), (b, c), (c, a))]
    malformed = "not a pair: expected two paths separated by a tab, found "
    expected_err = [
        "tarvex: %s:6: %sno tab" % (listed, malformed),
        "tarvex: %s:7: %s2 tabs" % (listed, malformed),
        "tarvex: %s:8: %san empty path" % (listed, malformed),
        "tarvex: %s:10: cannot read image %r: no such file" % (listed, images.missing),
        "tarvex: %s:11: cannot compare the images: Input images must have the same "
        "dimensions." % listed,
    ]
    if source == "file":
        out, name = run_tarvex("--pairs", listed), listed
    else:
        out, name = run_tarvex("--pairs", "-", input="".join(lines)), "stdin"
    assert out.returncode == 1
    assert out.stdout.splitlines() == expected_out
    assert out.stderr.splitlines() == [line.replace(listed, name, 1) for line in expected_err]


# Each case: images -> (arguments after --json, status, the objects printed).
JSON_CASES = {
    "two-paths": lambda images: ((images.good[0], images.good[1]), 0, [
        {"a": images.good[0], "b": images.good[1],
         "ssim": images.score(images.good[0], images.good[1])}]),
    "two-paths-one-missing": lambda images: ((images.good[0], images.missing), 1, [
        {"a": images.good[0], "b": images.missing,
         "error": "cannot read image %r: no such file" % images.missing}]),
    "one-against-many": lambda images: ((images.good[0], images.good[1], images.text), 1, [
        {"a": images.good[0], "b": images.good[1],
         "ssim": images.score(images.good[0], images.good[1])},
        {"a": images.good[0], "b": images.text,
         "error": "cannot read image %r: not an image format it can decode" % images.text}]),
    "pair-list": lambda images: json_pair_list_case(images),
}


def json_pair_list_case(images):
    a, b = images.good[:2]
    listed = images.pair_list(["%s\t%s\n" % (b, a), "one path only\n"])
    return ("--pairs", listed), 1, [
        {"a": b, "b": a, "ssim": images.score(b, a)},
        {"a": None, "b": None, "error": "%s:2: not a pair: expected two paths separated "
                                        "by a tab, found no tab" % listed}]


@pytest.mark.parametrize("case", JSON_CASES)
def test_json(images, case):
    args, status, objects = JSON_CASES[case](images)
    out = run_tarvex("--json", *args)
    assert (out.returncode, out.stderr.splitlines()) == (status, [])
    lines = out.stdout.splitlines()
    # The score is a JSON number with exactly the text form's digits.
    for line, expected in zip(lines, objects):
        if "ssim" in expected:
            assert '"ssim": %s}' % expected["ssim"] in line
            expected = dict(expected, ssim=float(expected["ssim"]))
        assert json.loads(line) == expected
    assert len(lines) == len(objects)


@pytest.fixture
def name_not_utf8(images):
    name = os.path.join(images.folder.encode(), b"caf\xe9 \x1b[31m.png")
    shutil.copyfile(images.good[0], name)
    yield name
    os.remove(name)


def test_json_names_that_are_not_utf8(images, name_not_utf8):
    out = subprocess.run([TARVEX, "--json", images.good[0].encode(), name_not_utf8], timeout=120,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, TARVEX_BUILD_DIR=build_dir()))
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout)
    assert os.fsencode(result["b"]) == name_not_utf8
    assert result["ssim"] == float(images.score(images.good[0], images.good[0]))


def test_text_form_of_names_that_are_not_utf8(images, name_not_utf8):
    out = subprocess.run([TARVEX, images.good[0].encode(), name_not_utf8, name_not_utf8],
                         timeout=120, stdout=subprocess.PIPE,
                         env=dict(os.environ, TARVEX_BUILD_DIR=build_dir()))
    # Shown as in the command's messages: the escape character is not sent to the
    # terminal, nor a byte that is not UTF-8 (--json has the name).
    assert out.stdout.splitlines()[0].split(b"\t")[1] == os.path.join(
        images.folder.encode(), b"caf\\xe9 \\x1b[31m.png")


# Each case: (images, the pair's score) -> arguments; then the status and how many
# result lines stdout gets.
MIN_SCORE_CASES = {
    "at-the-score": (lambda i, score: ("--min-score", str(score), i.good[0], i.good[1]), 0, 1),
    "just-above-the-score": (lambda i, score: ("--min-score=%r" % (score + 1e-9), i.good[0],
                                               i.good[1]), 3, 1),
    "zero-two-candidates": (lambda i, score: ("--min-score", "0", i.good[0], i.good[1],
                                              i.good[0]), 0, 2),
    "one-two-candidates": (lambda i, score: ("--min-score", "1", i.good[0], i.good[1],
                                             i.good[0]), 3, 2),
    "one-identical-candidates": (lambda i, score: ("--min-score", "1", i.good[0], i.good[0],
                                                   i.good[0]), 0, 2),
    # A failure takes precedence over a low score.
    "a-failure-wins": (lambda i, score: ("--min-score", "1", i.good[0], i.good[1],
                                         i.missing), 1, 1),
    "with-json": (lambda i, score: ("--min-score", "1", "--json", i.good[0], i.good[1]), 3, 1),
}


@pytest.mark.parametrize("arguments, status, printed", MIN_SCORE_CASES.values(),
                         ids=MIN_SCORE_CASES.keys())
def test_min_score(images, arguments, status, printed):
    score = float(images.score(images.good[0], images.good[1]))
    out = run_tarvex(*arguments(images, score))
    assert (out.returncode, len(out.stdout.splitlines())) == (status, printed), out.stderr


@pytest.fixture(scope="module")
def every_pair(images):
    """A list of every pair of the images (good and bad), and a run of it on one thread."""
    files = images.good + [images.missing, images.text, images.gray]
    lines = ["%s\t%s\n" % (x, y) for x in files for y in files]
    listed = images.pair_list(lines)
    return lines, listed, run_tarvex("-j", "1", "--pairs", listed)


def test_one_thread_gives_every_pair_its_score(images, every_pair):
    lines, _, one_thread = every_pair
    assert len(one_thread.stdout.splitlines()) + len(one_thread.stderr.splitlines()) == len(lines)
    for line in one_thread.stdout.splitlines():
        score, first, second = line.split("\t")
        assert score == images.score(first, second)


@pytest.mark.parametrize("jobs", [("-j", "8"), ()], ids=["8-threads", "default"])
def test_jobs_change_nothing_but_speed(every_pair, jobs):
    _, listed, one_thread = every_pair
    out = run_tarvex(*(jobs + ("--pairs", listed)))
    assert (out.returncode, out.stdout, out.stderr.splitlines()) == (
        1, one_thread.stdout, one_thread.stderr.splitlines())
    assert one_thread.returncode == 1


def test_streams_before_the_list_ends(images):
    a, b = images.good[:2]
    process = subprocess.Popen([TARVEX, "--pairs", "-"], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=dict(os.environ, TARVEX_BUILD_DIR=build_dir()))
    try:
        process.stdin.write(("%s\t%s\n" % (a, b)).encode())
        process.stdin.flush()
        ready = select.select([process.stdout], [], [], 60)[0]
        assert ready, "no result while the list is still open"
        assert process.stdout.readline().decode() == "%s\t%s\t%s\n" % (images.score(a, b), a, b)
        assert process.poll() is None
        process.stdin.write(("%s\t%s\n" % (b, a)).encode())
        process.stdin.close()
        assert process.wait(60) == 0
        assert process.stdout.read().decode() == "%s\t%s\t%s\n" % (images.score(b, a), b, a)
    finally:
        end(process)


USAGE_ERRORS = {
    "no-threads": (("-j", "0", "A", "A"),
                   "tarvex: --jobs takes a number of threads from 1 to 256, not '0'"),
    "threads-not-a-number": (("--jobs=many", "A", "A"),
                             "tarvex: --jobs takes a number of threads from 1 to 256, not 'many'"),
    "threshold-not-a-number": (("--min-score", "high", "A", "A"),
                               "tarvex: --min-score takes a number, not 'high'"),
    "threshold-nan": (("--min-score", "nan", "A", "A"),
                      "tarvex: --min-score takes a number, not 'nan'"),
    "value-missing": (("--json", "A", "A", "--pairs"), "tarvex: --pairs needs a value"),
    "pairs-and-paths": (("--pairs", "-", "A"),
                        "tarvex: --pairs takes its pairs from the list, not from image paths"),
    "one-path": (("--json", "A"), "tarvex: expected two or more image paths, got 1"),
    "unknown-option": (("--json", "A", "A", "--fast"), "tarvex: unknown option '--fast'"),
}


@pytest.mark.parametrize("args, message", USAGE_ERRORS.values(), ids=USAGE_ERRORS.keys())
def test_usage_errors(images, args, message):
    # A: an image that exists.
    out = run_tarvex(*[images.good[0] if arg == "A" else arg for arg in args])
    assert (out.returncode, out.stdout, out.stderr.splitlines()) == (
        2, "", [message, MANY_PAIR_USAGE])


@pytest.mark.parametrize("which, reason", [("missing", "no such file"),
                                           ("folder", "it is a folder")],
                         ids=["no-such-file", "a-folder"])
def test_pair_lists_that_cannot_be_read(images, which, reason):
    path = getattr(images, which)
    out = run_tarvex("--pairs", path)
    assert (out.returncode, out.stdout, out.stderr) == (
        1, "", "tarvex: cannot read the pair list %r: %s\n" % (path, reason))


class StandIns:
    """The many-pair modes over stand-in libraries that log each decode."""

    def __init__(self, folder):
        self.folder = folder
        write_fake_libraries(folder, FAKE_CV2, FAKE_MEASURE)
        self.log = os.path.join(folder, "decodes.log")
        self.images = os.path.join(folder, "images")
        os.mkdir(self.images)
        for name in ("a.png", "b.png", "c.png", "undecodable.png", "odd.png"):
            write(os.path.join(self.images, name), "")

    def run(self, *args, delay=0, stderr=subprocess.PIPE, stdout=subprocess.PIPE, **options):
        env = dict(os.environ, TARVEX_BUILD_DIR=build_dir(), PYTHONPATH=self.folder,
                   FAKE_CV2_LOG=self.log, FAKE_CV2_DELAY=str(delay))
        return subprocess.run([TARVEX] + list(args), env=env, cwd=self.images, text=True,
                              stdout=stdout, stderr=stderr, timeout=120, **options)

    def decodes(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def run_on_terminal(self, *args, stdout_too=False, **options):
        """Runs with stderr (and stdout_too) on a terminal; returns the process's
        result and what the terminal was sent."""
        controller, terminal = pty.openpty()
        shown = []

        def read():
            while True:
                try:
                    chunk = os.read(controller, 65536)
                except OSError:  # EIO: every end of the terminal closed
                    break
                if not chunk:
                    break
                shown.append(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        try:
            out = self.run(*args, delay=0.02, stderr=terminal,
                           stdout=terminal if stdout_too else subprocess.PIPE, **options)
        finally:
            os.close(terminal)
            reader.join(60)
            os.close(controller)
        return out, b"".join(shown).decode()


@pytest.fixture
def standins(tmp_path):
    return StandIns(str(tmp_path))


def test_each_file_is_decoded_once(standins):
    # a.png under three names, named by every pair; the others by many.
    names = ["a.png", "./a.png", os.path.join(standins.images, "a.png")]
    lines = []
    for index in range(300):
        other = ("b.png", "c.png", "undecodable.png", "odd.png", "missing.png")[index % 5]
        lines.append("%s\t%s\n" % (names[index % 3], other))
    out = standins.run("-j", "8", "--pairs", "-", input="".join(lines))
    assert out.returncode == 1
    assert len(out.stdout.splitlines()) + len(out.stderr.splitlines()) == 300
    decodes = standins.decodes()
    counts = {name: sum(os.path.basename(d) == name for d in decodes)
              for name in ("a.png", "b.png", "c.png", "undecodable.png", "odd.png")}
    assert counts == dict.fromkeys(counts, 1)
    # A path the system refuses is simply tried again: nothing to keep.
    assert len(decodes) == 5 + 60
    assert out.stdout.splitlines()[:2] == ["0.5\ta.png\tb.png", "0.5\t./a.png\tc.png"]


def test_the_reference_is_decoded_once(standins):
    out = standins.run("a.png", "b.png", "c.png", "a.png", "b.png")
    assert (out.returncode, out.stdout) == (0, "0.5\tb.png\n0.5\tc.png\n1.0\ta.png\n0.5\tb.png\n")
    assert sorted(standins.decodes()) == ["a.png", "b.png", "c.png"]


PROGRESS = r"\rtarvex: \d+/60 pairs, [\d.]+ pairs/s, \d+:\d\d left\x1b\[K"
# The line the progress ends as, taken away first (the terminal sends \n as \r\n).
SUMMARY = r"\r\x1b\[Ktarvex: 60 pairs, 0 failed, in [\d.]+ s\r\n"


@pytest.fixture
def listed_60(standins):
    """A list file of 60 pairs over the stand-ins, and its text."""
    lines = "".join("a.png\t%s.png\n" % index for index in range(60))
    for index in range(60):
        write(os.path.join(standins.images, "%d.png" % index), "")
    listed = os.path.join(standins.images, "list.txt")
    write(listed, lines)
    return listed, lines


def test_no_progress_off_a_terminal(standins, listed_60):
    out = standins.run("-j", "1", "--pairs", listed_60[0], delay=0.02)
    assert (out.returncode, out.stderr, len(out.stdout.splitlines())) == (0, "", 60)


def test_progress_on_a_terminal(standins, listed_60):
    out, shown = standins.run_on_terminal("-j", "1", "--pairs", listed_60[0])
    assert (out.returncode, len(out.stdout.splitlines())) == (0, 60)
    # The total comes from counting the list; the line ends as the summary.
    assert re.search("^(%s)+%s$" % (PROGRESS, SUMMARY), shown)


def test_progress_of_a_list_through_a_pipe(standins, listed_60):
    # Read once, by the run: the total comes when the list has ended.
    read_end, write_end = os.pipe()
    os.write(write_end, listed_60[1].encode())
    os.close(write_end)
    try:
        out, shown = standins.run_on_terminal("-j", "1", "--pairs", "/dev/fd/%d" % read_end,
                                              pass_fds=(read_end,))
    finally:
        os.close(read_end)
    assert (out.returncode, len(out.stdout.splitlines())) == (0, 60)
    assert re.search("^(%s)+%s$" % (PROGRESS, SUMMARY), shown)


def test_progress_with_the_results_on_the_terminal_too(standins, listed_60):
    out, shown = standins.run_on_terminal("-j", "1", "--pairs", listed_60[0], stdout_too=True)
    assert out.returncode == 0
    assert re.search(PROGRESS, shown)
    # The progress line is taken away before each result (a result never follows it
    # on its row), and the results are whole.
    assert re.findall("(?:%s)(?!\\r)" % PROGRESS, shown) == []
    assert re.search(SUMMARY + "$", shown)
    results = re.sub(PROGRESS + "|" + SUMMARY + "|\r\x1b\\[K", "", shown)
    assert results.split("\r\n") == ["0.5\ta.png\t%d.png" % index for index in range(60)] + [""]


@pytest.mark.parametrize("signum, reads, status, message", [
    (signal.SIGINT, True, 130, b"tarvex: interrupted\n"),
    (signal.SIGINT, False, 130, b"tarvex: interrupted\n"),
    (signal.SIGTERM, False, 143, b"tarvex: terminated\n"),
], ids=["sigint-output-read", "sigint-output-unread", "sigterm-output-unread"])
def test_ctrl_c_ends_promptly_on_a_complete_line(standins, signum, reads, status, message):
    lines = "".join("a.png\tb.png\n" for _ in range(20000)).encode()
    env = dict(os.environ, TARVEX_BUILD_DIR=build_dir(), PYTHONPATH=standins.folder,
               FAKE_SSIM_DELAY="0.002")
    process = subprocess.Popen(
        [TARVEX, "-j", "2", "--pairs", "-"], stdin=subprocess.PIPE,
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=standins.images, env=env,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        def feed():
            try:
                process.stdin.write(lines)
                process.stdin.close()
            except (BrokenPipeError, ValueError):
                pass

        threading.Thread(target=feed, daemon=True).start()
        first = process.stdout.readline()
        assert first == b"0.5\ta.png\tb.png\n"
        if reads:
            rest = []
            reader = threading.Thread(target=lambda: rest.append(process.stdout.read()))
            reader.start()
        process.send_signal(signum)
        # No hang: the run ends at once, also with nobody reading its output.
        assert process.wait(30) == status
        if reads:
            reader.join(30)
            output = first + rest[0]
        else:
            output = first + process.stdout.read()
        assert output.endswith(b"\n")
        assert set(output.splitlines()) == {b"0.5\ta.png\tb.png"}
        assert len(output.splitlines()) < 20000
        assert process.stderr.read() == message
    finally:
        end(process)


def test_chunks_over_parallel_give_a_single_runs_output(images):
    parallel = shutil.which("parallel")
    if parallel is None:
        pytest.skip("GNU parallel is not installed (scripts/setup installs it)")
    files = images.good + [images.missing]
    lines = ["%s\t%s\n" % (x, y) for x in files for y in files]
    lines[5:5] = ["# a comment\n", "\n"]
    listed = images.pair_list(lines)
    single = run_tarvex("--pairs", listed)
    with open(listed) as f:
        spread = run_tarvex("--will-cite", "--pipe", "--keep-order", "-N", "7", "-j", "4",
                            TARVEX, "-j", "2", "--pairs", "-", stdin=f, command=(parallel,))
    assert single.returncode == 1
    assert spread.stdout == single.stdout
    assert len(single.stdout.splitlines()) == len(images.good) ** 2

    def reasons(stderr):
        return [line.split(": ", 2)[2] for line in stderr.splitlines()
                if line.startswith("tarvex: ")]

    # GNU parallel says what it met on the machine on the same stderr: a loaded
    # one that refuses it a process makes it warn ("parallel: Warning: No more
    # processes: ...") and run fewer jobs at once, which changes nothing of the
    # runs' output.
    assert all(line.startswith(("tarvex: ", "parallel: Warning: "))
               for line in spread.stderr.splitlines()), spread.stderr
    assert reasons(spread.stderr) == reasons(single.stderr)
    assert len(reasons(single.stderr)) == 2 * len(files) - 1
