#!/usr/bin/python3
"""Runs the whole test suite: every tests/**/test_*.py (unittest) and the C++ unit tests
registered with CTest, then prints one closing line "N passed, N failed[, N skipped]".

    tests/run.py [-k PATTERN] [-j JOBS]

TARVEX_BUILD_DIR names the build tree (default: build/ beside this folder).
"""
import argparse
import concurrent.futures
import io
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


def run_case(case):
    stream = io.StringIO()
    result = unittest.TextTestRunner(stream=stream, verbosity=0).run(unittest.TestSuite([case]))
    return case, result, stream.getvalue()


def run_python_tests(pattern, jobs):
    loader = unittest.defaultTestLoader
    suite = loader.discover(TESTS, pattern="test_*.py", top_level_dir=TESTS)
    cases = [c for c in iter_cases(suite) if not pattern or re.search(pattern, c.id())]
    passed = failed = skipped = 0
    # Cases start their own interpreters and wait on them, so threads overlap well.
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for case, result, text in pool.map(run_case, cases):
            problems = result.failures + result.errors + [(c, "unexpected success") for c in result.unexpectedSuccesses]
            if problems:
                failed += 1
                print("FAIL %s\n%s" % (case.id(), text), flush=True)
            elif result.skipped:
                skipped += 1
                print("skip %s: %s" % (case.id(), result.skipped[0][1]), flush=True)
            else:
                passed += 1
    return passed, failed, skipped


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
