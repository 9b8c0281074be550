#!/usr/bin/python3
"""Runs the whole test suite: every tests/**/test_*.py (unittest) and the C++ unit tests
registered with CTest, then prints one closing line "N passed, N failed[, N skipped]".

    tests/run.py [-k PATTERN] [-j JOBS]

TARVEX_BUILD_DIR names the build tree (default: build/ beside this folder).
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import unittest

TESTS = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(TESTS)


def iter_cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iter_cases(item)
        else:
            yield item


class Outcomes(unittest.TestResult):
    """Keeps each case's outcome: "pass", "fail" (with its report) or "skip" (with why)."""

    def __init__(self):
        super().__init__()
        self.by_case = {}

    def _mark(self, test, outcome, detail=""):
        # A failed subtest fails its case; a later success does not undo that.
        if self.by_case.get(test.id(), ("pass",))[0] != "fail":
            self.by_case[test.id()] = (outcome, detail)

    def addSuccess(self, test):
        self.by_case.setdefault(test.id(), ("pass", ""))

    def addFailure(self, test, err):
        self._mark(test, "fail", self._exc_info_to_string(err, test))

    addError = addFailure

    def addSubTest(self, test, subtest, err):
        if err is not None:
            self._mark(test, "fail", "%s\n%s" % (subtest.id(), self._exc_info_to_string(err, subtest)))

    def addSkip(self, test, reason):
        self._mark(test, "skip", reason)

    def addExpectedFailure(self, test, err):
        self._mark(test, "pass")

    def addUnexpectedSuccess(self, test):
        self._mark(test, "fail", "unexpected success")


def run_class(cases):
    # The cases of one class run in order in one suite, so that class-level
    # fixtures are set up once and torn down after the last of them.
    outcomes = Outcomes()
    unittest.TestSuite(cases).run(outcomes)
    for error in outcomes.errors:  # setUpClass / tearDownClass failures
        if not hasattr(error[0], "id") or error[0].id() not in outcomes.by_case:
            outcomes.by_case[str(error[0])] = ("fail", error[1])
    return outcomes.by_case


def run_python_tests(pattern, jobs):
    loader = unittest.defaultTestLoader
    suite = loader.discover(TESTS, pattern="test_*.py", top_level_dir=TESTS)
    classes = {}
    for case in iter_cases(suite):
        if not pattern or re.search(pattern, case.id()):
            classes.setdefault(type(case), []).append(case)
    counts = {"pass": 0, "fail": 0, "skip": 0}
    # Cases start their own interpreters and wait on them, so threads overlap well.
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for by_case in pool.map(run_class, classes.values()):
            for case_id, (outcome, detail) in sorted(by_case.items()):
                counts[outcome] += 1
                if outcome == "fail":
                    print("FAIL %s\n%s" % (case_id, detail), flush=True)
                elif outcome == "skip":
                    print("skip %s: %s" % (case_id, detail), flush=True)
    return counts["pass"], counts["fail"], counts["skip"]


def run_ctest(build, pattern, jobs):
    if not os.path.exists(os.path.join(build, "CTestTestfile.cmake")):
        return 0, 0
    cmd = ["ctest", "--test-dir", build, "--output-on-failure", "-j", str(jobs)]
    if pattern:
        cmd += ["-R", pattern]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    match = re.search(r"(\d+)% tests passed, (\d+) tests? failed out of (\d+)", proc.stdout)
    if not match:
        if "No tests were found" in proc.stdout:
            return 0, 0
        print(proc.stdout)
        return 0, 1
    failed, total = int(match.group(2)), int(match.group(3))
    if failed:
        print(proc.stdout)
    return total - failed, failed


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-k", dest="pattern", help="run only tests whose id matches this regular expression")
    parser.add_argument("-j", dest="jobs", type=int, default=os.cpu_count() or 2)
    args = parser.parse_args()
    os.environ.setdefault("TARVEX_BUILD_DIR", os.path.join(ROOT, "build"))
    py_passed, py_failed, skipped = run_python_tests(args.pattern, args.jobs)
    cc_passed, cc_failed = run_ctest(os.environ["TARVEX_BUILD_DIR"], args.pattern, args.jobs)
    passed, failed = py_passed + cc_passed, py_failed + cc_failed
    line = "%d passed, %d failed" % (passed, failed)
    if skipped:
        line += ", %d skipped" % skipped
    print(line)
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
