"""Runs import cases of tarvex in fresh Python 2.7 processes and reads their reports.

A case is a list of import attempts made in one process (see driver.py for the
settings each attempt takes). `run` returns an `Outcome` with the process's
stdout and stderr and the driver's JSON report.
"""
import json
import os
import re
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DRIVER = os.path.join(HERE, "driver.py")
STANDINS = os.path.join(HERE, "standins")
PYTHON2 = "/usr/bin/python2.7"
# -B: no .pyc files in the source tree; -S, -E: nothing from site or the environment.
PYTHON2_FLAGS = ["-B", "-S", "-E"]
# Guards against a hung interpreter only; no test measures time.
HANG_GUARD_SECONDS = 120


def build_dir():
    return os.environ.get("TARVEX_BUILD_DIR", os.path.join(ROOT, "build"))


def module_path():
    return os.path.join(build_dir(), "tarvex.so")


def version_host_path():
    return os.path.join(build_dir(), "tests", "host", "version_host")


def runtime_support_name():
    """The runtime-support module's name, read from the one place the module keeps it."""
    with open(os.path.join(ROOT, "module", "state.h")) as header:
        match = re.search(r'kRuntimeSupportModuleName\s*=\s*"([^"]+)"', header.read())
    if not match:
        raise AssertionError("module/state.h no longer names the runtime-support module")
    return match.group(1)


def require_module(test):
    if not os.path.exists(module_path()):
        test.fail("%s is missing: build first (TARVEX_BUILD_DIR=%s scripts/setup)" % (module_path(), build_dir()))


DEFAULT_ARGV = ["prog", "first.png", "second.png"]

# Statement lines of the module's script, and the globals each one binds.
BOUND_BY_LINE = [
    (1, ["sys"]),
    (2, ["cv2"]),
    (3, ["compare_ssim"]),
    (5, ["img_file_1"]),
    (6, ["img_file_2"]),
    (8, ["im_inp_1"]),
    (9, ["im_inp_2"]),
    (11, ["im_resize_1"]),
    (12, ["im_resize_2"]),
    (14, ["ssim"]),
    (15, []),
]


def globals_bound_before(line):
    """The module's own globals that statements before `line` have stored."""
    names = {"__builtins__"}
    for statement_line, bound in BOUND_BY_LINE:
        if statement_line < line:
            names.update(bound)
    return names


ALL_OWN_GLOBALS = globals_bound_before(16) | {"__test__"}


class Outcome:
    def __init__(self, stdout, stderr, report):
        self.stdout = stdout
        self.stderr = stderr
        self.report = report
        self.attempts = report["attempts"]

    def attempt(self, index=0):
        return self.attempts[index]

    def calls(self, attempt=0, callee=None):
        return [c for c in self.report["calls"]
                if c["attempt"] == attempt and (callee is None or c["callee"] == callee)]

    def library_calls(self, attempt=0):
        """(callee, number of positional arguments) of the stand-in library calls, in order."""
        return [(c["callee"], len(c["args"])) for c in self.calls(attempt) if not c["callee"].startswith("argv.")]

    def probe(self, name):
        return self.report["probes"][name]


class Probe:
    """An expected message that the interpreter itself produces for the same operation,
    evaluated in the case's process after its import attempts."""

    def __init__(self, expression):
        self.expression = expression


def probes_for(*values):
    """The probes among `values` (others are ignored), ready for `run`."""
    return {v.expression: v.expression for v in values if isinstance(v, Probe)}


def run(attempts, probes=None, host_version=None):
    """Runs the attempts in one fresh interpreter; with host_version, inside the
    embedding host that reports that text as the interpreter's version."""
    case = {"attempts": attempts, "probes": probes or {}, "runtime_support": runtime_support_name()}
    with tempfile.TemporaryDirectory(prefix="tarvex-case-") as work:
        case_path = os.path.join(work, "case.json")
        report_path = os.path.join(work, "report.json")
        with open(case_path, "w") as case_file:
            json.dump(case, case_file)
        # The environment passes through (a sanitizer run preloads its runtimes);
        # -E keeps the interpreter from reading its PYTHON* variables.
        env = dict(os.environ, TARVEX_BUILD_DIR=build_dir())
        env.pop("TARVEX_HOST_VERSION", None)
        if host_version is None:
            command = [PYTHON2] + PYTHON2_FLAGS
        else:
            command = [version_host_path()] + PYTHON2_FLAGS
            env["TARVEX_HOST_VERSION"] = host_version
        proc = subprocess.run(command + [DRIVER, case_path, report_path], cwd=work, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=HANG_GUARD_SECONDS)
        if proc.returncode != 0 or not os.path.exists(report_path):
            raise AssertionError("driver exited with %d\nstdout: %s\nstderr: %s"
                                 % (proc.returncode, proc.stdout.decode(errors="replace"),
                                    proc.stderr.decode(errors="replace")))
        with open(report_path) as report_file:
            report = json.load(report_file)
    for attempt in report["attempts"]:
        for name, path in attempt["library_files"].items():
            # Anything else on the path (a real cv2, say) would make every check meaningless.
            if not (path or "").startswith(STANDINS + os.sep):
                raise AssertionError("%s was imported from %s, not from the stand-ins" % (name, path))
    return Outcome(proc.stdout.decode(), proc.stderr.decode(), report)


def run_one(probes=None, host_version=None, **settings):
    return run([settings], probes, host_version)


class ImportCase(unittest.TestCase):
    """Base of the import tests: checks shared by many tables."""

    maxDiff = None

    def setUp(self):
        require_module(self)

    def assertEntry(self, outcome, attempt, line, name="init tarvex", library_frames=False):
        """Right below the driver's import statement the traceback has the module's one
        entry: file "tarvex", `line`, `name`. Below it come only the frames of the
        library code that raised (with `library_frames`), else nothing."""
        self.assertFalse(attempt["ok"], "the import succeeded")
        entries = attempt["traceback"]
        importing = [outcome.report["driver"], attempt["import_line"], "_import_tarvex"]
        self.assertIn(importing, entries)
        below = entries[entries.index(importing) + 1:]
        while below and below[0][0] == DRIVER and below[0][2] == "__call__":
            below.pop(0)  # the recording __import__ that the import statement went through
        self.assertEqual(below[:1], [["tarvex", line, name]])
        if library_frames:
            self.assertTrue(below[1:], "no frame of the library that raised")
            for file_name, _, _ in below[1:]:
                self.assertTrue(file_name.startswith(STANDINS + os.sep) or file_name == DRIVER, file_name)
        else:
            self.assertEqual(below[1:], [])
        entry = attempt["entry"]
        self.assertEqual((entry["file"], entry["name"], entry["line"], entry["frame_line"], entry["first_line"]),
                         ("tarvex", name, line, line, line))
        # An empty code object, in a frame on top of the importing one.
        self.assertEqual(entry["code"], {"argcount": 0, "nlocals": 0, "stacksize": 0, "flags": 0, "code": "",
                                         "lnotab": "", "tuples": [0, 0, 0, 0, 0]})
        self.assertEqual(entry["caller"], entries[len(entries) - len(below) - 1][2])

    def assertFailure(self, outcome, attempt, kind, message, line, library_frames=False):
        """`message` is the exact text, or a Probe run in the same process."""
        self.assertFalse(attempt["ok"], "the import succeeded")
        if isinstance(message, Probe):
            probe = outcome.probe(message.expression)
            self.assertEqual(probe.get("type"), kind, probe)
            message = probe["message"]
        self.assertEqual((attempt["exception"]["type"], attempt["exception"]["message"]), (kind, message))
        self.assertEntry(outcome, attempt, line, library_frames=library_frames)

    def assertOwnGlobals(self, outcome, attempt, expected_own, may_be_none=()):
        """The module dictionary holds exactly what the interpreter puts into a new
        module plus `expected_own`, and none of the values has been cleared to None
        (except those in `may_be_none`, which a library returned as None)."""
        interpreter = set(outcome.report["new_module_keys"])
        if attempt["ok"]:
            interpreter.add("__file__")  # set by the loader after a successful entry function
        self.assertEqual(set(attempt["globals"]), interpreter | set(expected_own))
        for name in expected_own:
            kind = attempt["globals"][name]["type"]
            if name in may_be_none:
                self.assertEqual(kind, "NoneType", name)
            else:
                self.assertNotEqual(kind, "NoneType", name)
