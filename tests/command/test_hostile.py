"""bin/tarvex against what a hostile caller or system gives it, each case in a
fresh process: closed standard streams, a signal at any moment of the run (from
the interpreter's start on, and while a FIFO waits for a writer), names that are
no clean text, pair lists with a byte-order mark or a NUL byte, an interpreter
that cannot run the command, and output that must leave in whole lines. No
outcome may be a hang or a traceback; every wait here is bounded."""
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time

import pytest

from backend.runner import PYTHON2, build_dir, current

from .runner import SAMPLES, TARVEX, command_python, run_tarvex

GOOD = os.path.join(SAMPLES, "landscape.png")
OTHER = os.path.join(SAMPLES, "landscape-evening.jpg")
MISSING = os.path.join(SAMPLES, "no-such-image.png")
WAIT = 60  # seconds: the bound on any one process here


def tarvex_env(**more):
    env = dict(os.environ, TARVEX_BUILD_DIR=build_dir())
    env.pop("PYTHONPATH", None)
    env.update(more)
    return env


def start(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
          **options):
    """Popen with Ctrl-C's default action, whatever the test runner's is."""
    return subprocess.Popen(command, stdin=stdin, stdout=stdout, stderr=stderr, env=tarvex_env(),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                            **options)


def finish(process):
    """(status, stdout, stderr) of a process that must end by itself within WAIT."""
    try:
        out, err = process.communicate(timeout=WAIT)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        raise AssertionError("still running after %d s" % WAIT)
    return process.returncode, out, err


@pytest.fixture(scope="module")
def lists(tmp_path_factory):
    """A pair list of two good pairs and a failing one, as a file and as text."""
    folder = tmp_path_factory.mktemp("hostile-lists")
    text = "%s\t%s\n%s\t%s\n%s\t%s\n" % (GOOD, OTHER, OTHER, GOOD, GOOD, MISSING)
    path = folder / "pairs.txt"
    path.write_text(text)
    return {"file": str(path), "text": text, "map": str(folder / "map.png")}


# Each mode: (arguments, what it reads on stdin); its status and output come from
# a run with every stream open.
MODES = {
    "two-paths": lambda l: ((GOOD, OTHER), None),
    "two-paths-failing": lambda l: ((GOOD, MISSING), None),
    "map": lambda l: (("--map", l["map"], GOOD, OTHER), None),
    "candidates": lambda l: ((GOOD, OTHER, MISSING, GOOD), None),
    "json": lambda l: (("--json", GOOD, OTHER, MISSING), None),
    "pairs-file": lambda l: (("--pairs", l["file"]), None),
    "pairs-stdin": lambda l: (("--pairs", "-"), l["text"]),
    "help": lambda l: (("--help",), None),
    "version": lambda l: (("--version",), None),
    "usage-error": lambda l: (("--no-such-option", GOOD, OTHER), None),
}
CLOSE = {"stdin": "<&-", "stdout": ">&-", "stderr": "2>&-", "stdout-and-stderr": ">&- 2>&-"}


def run_with(args, stdin_text, redirection=""):
    process = start(["/bin/sh", "-c", 'exec "$0" "$@" %s' % redirection, TARVEX] + list(args),
                    stdin=subprocess.PIPE if stdin_text is not None else subprocess.DEVNULL)
    if stdin_text is not None:
        try:
            process.stdin.write(stdin_text.encode())
            process.stdin.close()
        except BrokenPipeError:
            pass  # stdin was closed for the command: it read nothing
        process.stdin = None
    status, out, err = finish(process)
    return status, out.decode(), err.decode()


@pytest.mark.parametrize("closed", CLOSE)
@pytest.mark.parametrize("mode", MODES)
def test_a_closed_standard_stream(lists, mode, closed):
    args, stdin_text = MODES[mode](lists)
    status, out, err = run_with(args, stdin_text)
    assert "Traceback" not in err and status in (0, 1, 2)
    closed_status, closed_out, closed_err = run_with(args, stdin_text, CLOSE[closed])
    if closed == "stdin":
        if mode == "pairs-stdin":
            # Nothing to read, which is not an empty list.
            assert (closed_status, closed_out, closed_err) == (
                1, "", "tarvex: cannot read the pair list: standard input is closed\n")
        else:
            assert (closed_status, closed_out, closed_err) == (status, out, err)
    elif closed == "stderr":
        # No descriptor of the command's own took stderr's number: the failures'
        # lines went nowhere, and the run ended as it would have.
        assert (closed_status, closed_out) == (status, out)
    elif mode == "usage-error":
        assert (closed_status, closed_err) == (2, err if closed == "stdout" else "")
    else:
        expected = "tarvex: standard output is closed\n" if closed == "stdout" else ""
        assert (closed_status, closed_err) == (1, expected)


# The launcher, run in a Python that sends the run a signal at its AT-th trace
# event (a line, call, return or exception of its Python code), so that every
# moment of the start-up can be hit, in order; with AT 0 it says at which event
# main() had its handler of SIGINT and SIGTERM and how many events the run has.
# No event is counted before a SETUP_FINALLY, where Python never runs a handler.
SIGNAL_AT = r'''
import dis, os, signal, sys
launcher, at, signum, told = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
sys.argv = [launcher] + sys.argv[5:]
sys.path[0] = os.path.dirname(os.path.realpath(launcher))
code = compile(open(launcher).read(), launcher, "exec")
SETUP_FINALLY = chr(dis.opmap["SETUP_FINALLY"])
state = {"seen": 0, "handled": None}

def tracer(frame, event, arg):
    if frame.f_code.co_code[max(frame.f_lasti, 0)] != SETUP_FINALLY:
        state["seen"] += 1
        if (event == "return" and frame.f_code.co_name == "handle_stop_signals"
                and state["handled"] is None):
            state["handled"] = state["seen"]
        if state["seen"] == at:
            sys.settrace(None)
            os.write(told, "sent\n")
            os.kill(os.getpid(), signum)
            return None
    return tracer

if at == 0:
    import posix
    real_exit = posix._exit
    def tell(status):
        os.write(told, "%d %d\n" % (state["handled"], state["seen"]))
        real_exit(status)
    posix._exit = tell
sys.settrace(tracer)
eval(code, {"__name__": "__main__"})
'''
STOP_LINES = {signal.SIGINT: "tarvex: interrupted\n", signal.SIGTERM: "tarvex: terminated\n"}
SIGNAL_MODES = {"two-paths": (GOOD, OTHER), "candidates": (GOOD, OTHER, GOOD)}


def signal_at(args, at, signum):
    read_end, write_end = os.pipe()
    try:
        process = start([PYTHON2, "-S", "-c", SIGNAL_AT, TARVEX, str(at), str(int(signum)),
                         str(write_end)] + list(args), pass_fds=(write_end,))
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as told:
        status, out, err = finish(process)
        counts = told.read()
    return status, out.decode(), err.decode(), counts


def moments(args):
    """The events to send a signal at: each of the first 40 (the launcher, the
    package's start and main()), then 30 spread over the rest of the run; and the
    event at which main() has its handler."""
    status, out, err, counts = signal_at(args, 0, signal.SIGINT)
    assert status == 0, err
    handled, total = map(int, counts.split())
    spread = range(41, total, max(1, (total - 41) // 30))
    return handled, list(range(1, 41)) + list(spread)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
@pytest.mark.parametrize("mode", SIGNAL_MODES)
def test_a_signal_at_any_moment_of_the_run(mode, signum):
    args = SIGNAL_MODES[mode]
    handled, events = moments(args)
    for at in events:
        status, out, err, told = signal_at(args, at, signum)
        where = "signal at event %d (main's handler from %d)" % (at, handled)
        assert "Traceback" not in err, where + "\n" + err
        if told != "sent\n":
            assert (status, err) == (0, ""), where  # the run ended before that event
            continue
        if signum == signal.SIGTERM and at < handled:
            # Python leaves SIGTERM's default action until main() takes it over.
            assert (status, out, err) == (-signum, "", ""), where
            continue
        assert (status, err) == (128 + signum, STOP_LINES[signum]), where
        # Whatever was printed is whole lines.
        assert out == "" or out.endswith("\n"), where


# The launcher under Python 3, which sends the run SIGINT from inside the AT-th
# call of the import system's module-lock callback (run as each module's import
# ends), where Python prints an exception and drops it; with AT 0 it says how many
# calls the run makes.
SIGINT_IN_LOCK_CALLBACK = r'''
import os, signal, sys
launcher, at, told = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
sys.argv = [launcher] + sys.argv[4:]
sys.path[0] = os.path.dirname(os.path.realpath(launcher))
code = compile(open(launcher).read(), launcher, "exec")
calls = [0]

def tracer(frame, event, arg):
    if (event == "call" and frame.f_code.co_name == "cb"
            and frame.f_code.co_filename == "<frozen importlib._bootstrap>"):
        calls[0] += 1
        if calls[0] == at:
            sys.settrace(None)
            os.write(told, b"sent\n")
            os.kill(os.getpid(), signal.SIGINT)
            return None
    return tracer

if at == 0:
    import posix
    real_exit = posix._exit
    def tell(status):
        os.write(told, b"%d\n" % calls[0])
        real_exit(status)
    posix._exit = tell
sys.settrace(tracer)
eval(code, {"__name__": "__main__"})
'''


def sigint_in_lock_callback(args, at):
    read_end, write_end = os.pipe()
    try:
        process = start([command_python(current()), "-S", "-c", SIGINT_IN_LOCK_CALLBACK, TARVEX,
                         str(at), str(write_end)] + list(args), pass_fds=(write_end,))
    finally:
        os.close(write_end)
    with os.fdopen(read_end) as told:
        status, out, err = finish(process)
        return status, out.decode(), err.decode(), told.read()


@pytest.mark.parametrize("mode", SIGNAL_MODES)
def test_a_ctrl_c_in_the_import_systems_callbacks(mode):
    # Before main() has its handler a Ctrl-C raises KeyboardInterrupt, which
    # Python 3 drops when it comes in such a callback: the run went on to print
    # its results and end with status 0.
    if not current().py3:
        pytest.skip("Python 2.7's import system runs no Python code")
    args = SIGNAL_MODES[mode]
    status, out, err, told = sigint_in_lock_callback(args, 0)
    assert status == 0, err
    calls = int(told)
    assert calls > 0
    for at in range(1, calls + 1):
        status, out, err, told = sigint_in_lock_callback(args, at)
        where = "SIGINT in the callback's call %d of %d" % (at, calls)
        assert told == "sent\n", where
        assert (status, err) == (130, STOP_LINES[signal.SIGINT]), where
        assert out == "" or out.endswith("\n"), where


def test_a_ctrl_c_waiting_at_the_first_instruction():
    # A Ctrl-C that came while the interpreter started is waiting when the
    # launcher's code begins: Python runs its handler before the first
    # instruction that may be interrupted. (The tracer above cannot stand for
    # this moment: a trace event comes before the instruction Python spares.)
    code = r'''
import os, signal, sys
launcher = sys.argv[1]
sys.argv = [launcher] + sys.argv[2:]
sys.path[0] = os.path.dirname(os.path.realpath(launcher))
code = compile(open(launcher).read(), launcher, "exec")
map(apply, [os.kill, eval], [(os.getpid(), signal.SIGINT), (code, {"__name__": "__main__"})])
'''
    status, out, err = finish(start([PYTHON2, "-S", "-c", code, TARVEX, GOOD, OTHER]))
    assert (status, out, err) == (130, b"", b"tarvex: interrupted\n")


# Real runs signalled after each delay: before the interpreter has its handler
# the signal's default action ends the process (nothing printed, the status the
# shell shows as 128 + the signal); from the launcher's first instruction on, the
# run ends in one line; a run that was done has its results. In between, for a
# fraction of a millisecond, the interpreter's own start runs Python code of its
# library (the encodings package and what it imports, while it sets itself up)
# with its handler of SIGINT, before any file of the command is read: a Ctrl-C
# there gives the interpreter's traceback, in none of whose frames is the
# command's code (a plain python2.7 -S on a script of its own does the same).
# Python 3 says first that its start failed, and runs the modules it has frozen
# into itself there too. Its first instruction of a file (RESUME, at line 0) runs
# a pending handler too, before the launcher's try: a Ctrl-C in that instant gives
# its traceback at the launcher's line 0, and it ends by the signal, as Python 3
# ends on a KeyboardInterrupt. One that comes while it looks whether the
# launcher's path is a zip archive is printed and let go, and the run goes on.
DELAYS = [0, 0.001, 0.002, 0.004, 0.006, 0.009, 0.013, 0.02, 0.03, 0.05, 0.08]
PYTHON3_START_FAILED = re.compile(br"\AFatal Python error: \w+: .*\nPython runtime state: .*\n")


@pytest.fixture
def interpreter_library():
    """The library folder of the interpreter the command runs on."""
    return subprocess.run(
        [os.environ.get("TARVEX_PYTHON", PYTHON2), "-S", "-c",
         "import os, sys; sys.stdout.write(os.path.dirname(os.__file__))"],
        stdout=subprocess.PIPE, text=True, check=True, timeout=WAIT).stdout


def in_the_interpreters_start(outcome, library):
    status, out, err = outcome
    if (status, out, err) == (1, b"", b"KeyboardInterrupt\n"):
        return True  # raised where the interpreter ran no Python code at all
    if current().py3 and (status, out, err) == (-signal.SIGINT, b"", (
            'Traceback (most recent call last):\n  File "%s", line 0, in <module>\n'
            'KeyboardInterrupt\n' % TARVEX).encode()):
        return True
    # zipimport's look at argv[0] stopped, and Python's start going on to the run; the
    # signal may come while zipimport handles its cache's KeyError (a chained traceback).
    frozen_frames = br'Traceback \(most recent call last\):\n(  File "<frozen [^"]*", line \d+, in .*\n)+'
    if current().py3 and re.match(br"Failed checking if argv\[0\] is an import path entry\n"
                                  br"(" + frozen_frames + br"KeyError: .*\n\n"
                                  br"During handling of the above exception, another exception occurred:\n\n)?"
                                  + frozen_frames + br"KeyboardInterrupt\n\Z", err):
        return True
    files = re.findall(r'^  File "([^"]*)"', err.decode(), re.M)
    if current().py3:
        err = PYTHON3_START_FAILED.sub(b"", err)
        files = [f for f in files if not f.startswith("<frozen ")]
    return (status == 1 and out == b"" and err.startswith(b"Traceback (most recent call last):\n")
            and err.endswith(b"\nKeyboardInterrupt\n")
            and (not files or files[0].startswith(library + "/encodings/") or current().py3)
            and all(f.startswith(library + "/") for f in files))


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
@pytest.mark.parametrize("mode", SIGNAL_MODES)
def test_a_signal_after_a_sweep_of_delays(interpreter_library, mode, signum):
    args = SIGNAL_MODES[mode]
    done = finish(start([TARVEX] + list(args)))
    assert done[0] == 0
    for delay in DELAYS:
        process = start([TARVEX] + list(args))
        time.sleep(delay)
        process.send_signal(signum)
        outcome = status, out, err = finish(process)
        where = "signal after %.3f s" % delay
        if signum == signal.SIGINT and in_the_interpreters_start(outcome, interpreter_library):
            continue
        assert outcome in [(-signum, b"", b""), done] or (
            status == 128 + signum and err == STOP_LINES[signum].encode()
            and (out == b"" or out.endswith(b"\n"))), (where, outcome)


def wchan(pid, task):
    """Where in the kernel a thread waits."""
    try:
        with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
            return f.read()
    except OSError:
        return None  # the thread has ended


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["sigint", "sigterm"])
@pytest.mark.parametrize("args", [("--pairs", "{fifo}"), ("{fifo}", GOOD), (GOOD, "{fifo}", GOOD)],
                         ids=["pair-list", "two-paths-image", "candidate-image"])
def test_a_signal_while_a_fifo_waits_for_a_writer(tmp_path, args, signum):
    fifo = str(tmp_path / "fifo")
    os.mkfifo(fifo)
    process = start([TARVEX] + [arg.format(fifo=fifo) for arg in args])
    try:
        # Until some thread of the run waits in the FIFO's open (bounded).
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and process.poll() is None:
            tasks = os.listdir("/proc/%d/task" % process.pid)
            if "wait_for_partner" in [wchan(process.pid, task) for task in tasks]:
                break
            time.sleep(0.01)
        else:
            raise AssertionError("the run never waited for the FIFO's writer")
        process.send_signal(signum)
        assert finish(process) == (128 + signum, b"", STOP_LINES[signum].encode())
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()


def unescaped(text):
    """The name a result line's text form shows, read back by the rules the man
    page gives: \\\\, \\t, \\n, \\r; \\xNN an ASCII control below 80 and a byte that
    is not UTF-8 from 80 on; \\uNNNN a character, written in UTF-8."""
    out, at = bytearray(), 0
    while at < len(text):
        c = text[at]
        if c != "\\":
            out += c.encode()
            at += 1
            continue
        kind = text[at + 1]
        if kind in "\\tnr":
            out += {"\\": b"\\", "t": b"\t", "n": b"\n", "r": b"\r"}[kind]
            at += 2
        elif kind == "x":
            out.append(int(text[at + 2:at + 4], 16))
            at += 4
        else:
            assert kind == "u", text
            out += chr(int(text[at + 2:at + 6], 16)).encode()
            at += 6
    return bytes(out)


# Names that are no clean text. A name cannot hold a NUL byte (nor "/", here).
NAMES = {
    "plain-utf8": "caf\u00e9 \U0001f600".encode(),
    "invalid-byte": b"caf\xe9",
    "lone-continuation": b"\x80\xbf",
    "encoded-surrogate": b"\xed\xb2\x80.png",  # U+DC80 in UTF-8: strict UTF-8 refuses it
    "encoded-surrogate-pair": b"\xed\xa0\x80\xed\xb0\x80",
    "overlong-slash": b"\xc0\xaf",
    "overlong-three-bytes": b"\xe0\x80\xaf",
    "above-u10ffff": b"\xf4\x90\x80\x80",
    "truncated-sequence": b"\xe2\x82(\xe2\x82\xac)",
    "escape-sequence": b"\x1b[31mred",
    "other-controls": b"\x01\x7f",
    "tab": b"a\tb",
    "backslash-t": b"a\\tb",
    "newline-and-cr": b"a\nb\rc",
    "backslashes": b"\\\\x41\\",
    "quotes": b"it's \"quoted\"",
    "c1-control": "\u0085".encode(),  # looks like the byte 0x85 unless told apart
    "byte-85": b"\x85",
    "line-separator": "a\u2028b\u2029".encode(),
    "bidi-override": "\u202eevil".encode(),
}


@pytest.fixture(scope="module")
def named(tmp_path_factory):
    """A copy of OTHER under each name of NAMES."""
    folder = os.fsencode(str(tmp_path_factory.mktemp("hostile-names")))
    paths = {}
    with open(OTHER, "rb") as f:
        data = f.read()
    for key, name in NAMES.items():
        paths[key] = os.path.join(folder, name)
        with open(paths[key], "wb") as f:
            f.write(data)
    return paths


def run_bytes(*args):
    process = start([os.fsencode(TARVEX)] + list(args))
    return finish(process)


def text_form(path):
    """How the text form shows path (a file that exists)."""
    status, out, err = run_bytes(os.fsencode(GOOD), path, path)
    assert (status, err) == (0, b"")
    lines = out.decode("utf-8").splitlines()
    assert len(lines) == 2 and all(len(line.split("\t")) == 2 for line in lines), lines
    return lines[0].split("\t")[1]


@pytest.mark.parametrize("key", NAMES)
def test_json_gives_each_name_back_exactly(named, key):
    path, missing = named[key], named[key] + b".missing"
    status, out, err = run_bytes(b"--json", os.fsencode(GOOD), path, missing)
    assert (status, err) == (1, b"")
    scored, failed = [json.loads(line) for line in out.decode("ascii").splitlines()]
    assert os.fsencode(scored["b"]) == path and "ssim" in scored
    assert os.fsencode(failed["b"]) == missing
    # The reason, a string JSON kept whole whatever it holds, names the file as
    # the messages show it.
    match = re.match(r"cannot read image '(.*)': no such file\Z", failed["error"], re.S)
    assert match and unescaped(match.group(1)) == missing, failed["error"]


@pytest.mark.parametrize("key", NAMES)
def test_the_text_form_reads_back_as_each_name(named, key):
    shown = text_form(named[key])
    # Nothing a terminal acts on, and one way only to read the name back.
    assert shown.isprintable(), shown
    assert unescaped(shown) == named[key]


def test_names_alike_in_the_text_form_before_are_told_apart(named):
    shown = {key: text_form(named[key]) for key in ("tab", "backslash-t", "c1-control", "byte-85")}
    assert len(set(shown.values())) == len(shown), shown


LIST_CASES = {
    # (the list's bytes, the pairs' results: "ok" or the reason)
    "byte-order-mark": (b"\xef\xbb\xbf{a}\t{b}\n", ["ok"]),
    "byte-order-mark-before-a-comment": (b"\xef\xbb\xbf# exported\r\n{a}\t{b}\r\n", ["ok"]),
    "nul-in-a-name": (b"{a}\t{b}\x00x\n{b}\t{a}\n", [
        "{list}:1: not a pair: the line holds a NUL byte, which no path can", "ok"]),
    "nul-in-a-comment": (b"# \x00\n{a}\t{b}\n", ["ok"]),
}


@pytest.mark.parametrize("source", ["file", "stdin-byte-by-byte"])
@pytest.mark.parametrize("case", LIST_CASES)
def test_pair_lists_with_a_byte_order_mark_or_a_nul(tmp_path, case, source):
    data, results = LIST_CASES[case]
    data = data.replace(b"{a}", GOOD.encode()).replace(b"{b}", OTHER.encode())
    listed = tmp_path / "list.txt"
    listed.write_bytes(data)
    name = str(listed) if source == "file" else "stdin"
    if source == "file":
        process = start([TARVEX, "--json", "--pairs", str(listed)])
    else:
        # Each byte its own write: the mark arrives in three reads.
        process = start([TARVEX, "--json", "--pairs", "-"], stdin=subprocess.PIPE)

        def feed():
            for byte in data:
                process.stdin.write(bytes([byte]))
                process.stdin.flush()
            process.stdin.close()

        feeder = threading.Thread(target=feed)
        feeder.start()
        feeder.join(WAIT)
        process.stdin = None
    status, out, err = finish(process)
    got = [json.loads(line) for line in out.decode().splitlines()]
    assert [("ok" if "ssim" in r else r["error"]) for r in got] == [
        r.format(list=name) for r in results]
    assert (status, err) == (1 if set(results) != {"ok"} else 0, b"")


NO_LIBRARY = ("tarvex: no Python 2.7 standard library under PYTHONHOME '/nonexistent' "
              "(No module named __future__)")
SETTINGS = {
    "pythonhome-two-paths": ({"PYTHONHOME": "/nonexistent"}, (GOOD, OTHER), NO_LIBRARY),
    "pythonhome-candidates": ({"PYTHONHOME": "/nonexistent"}, (GOOD, OTHER, GOOD), NO_LIBRARY),
    "pythonhome-pairs": ({"PYTHONHOME": "/nonexistent"}, ("--json", "--pairs", "-"), NO_LIBRARY),
}


@pytest.mark.parametrize("case", SETTINGS)
def test_an_interpreter_that_cannot_run_the_command(case):
    env, args, line = SETTINGS[case]
    out = run_tarvex(*args, env=env, input="")
    assert (out.returncode, out.stdout) == (1, "")
    if current().py3:
        # Python 3 stops before any of the command's code, in words of its own.
        assert "PYTHONHOME = '/nonexistent'" in out.stderr, out.stderr
    else:
        assert out.stderr.startswith(line) and out.stderr.count("\n") == 1, out.stderr


# What each write() to stdout carries, seen through a socket that keeps each
# write a message of its own: every one must be whole lines, so that runs sharing
# a pipe (xargs -P, parallel) never cut each other's lines.
WRITE_CASES = {
    "two-paths": ((GOOD, OTHER), 1),
    "map": (("--map", "{map}", GOOD, OTHER), 1),
    "candidates": ((GOOD, OTHER, GOOD, MISSING), None),
    "json": (("--json", GOOD, OTHER, GOOD), None),
}


def writes_of(command, stream):
    """The status and each write() the command made to stream (1 or 2)."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    try:
        process = start(command, **{"stdout" if stream == 1 else "stderr": theirs})
    finally:
        theirs.close()
    messages = []
    ours.settimeout(WAIT)
    with ours:
        while True:
            message = ours.recv(1 << 20)
            if not message:
                break
            messages.append(message)
    return finish(process)[0], messages


@pytest.mark.parametrize("case", WRITE_CASES)
def test_each_write_to_stdout_is_whole_lines(tmp_path, case):
    args, writes = WRITE_CASES[case]
    args = [arg.format(map=str(tmp_path / "map.png")) for arg in args]
    status, messages = writes_of([TARVEX] + args, 1)
    assert messages and all(m.endswith(b"\n") for m in messages), messages
    if writes is not None:
        assert len(messages) == writes, messages


def test_a_failure_is_one_write_to_stderr():
    status, messages = writes_of([TARVEX, GOOD, MISSING], 2)
    assert (status, messages) == (1, [b"tarvex: cannot read image '%s': no such file\n"
                                      % MISSING.encode()])
