"""The C++ unit tests the build tree registers with CTest (tests/unit,
backend/ssim), one result each, selected with -k like every other test."""
import json
import os
import subprocess

import pytest

BUILD = os.environ["TARVEX_BUILD_DIR"]  # set by conftest.py


def registered_tests():
    """[(CTest's number of the test, its name)], or the reason there are none."""
    try:
        listing = subprocess.run(["ctest", "--test-dir", BUILD, "--show-only=json-v1"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                 timeout=120)
    except (OSError, subprocess.TimeoutExpired) as error:
        return [], "ctest could not list the tests of %s: %s" % (BUILD, error)
    tests = []
    if listing.returncode == 0:
        tests = [test["name"] for test in json.loads(listing.stdout).get("tests", [])]
    if not tests:
        return [], ("CTest lists no tests in %s (build first: scripts/setup)\n%s"
                    % (BUILD, listing.stderr))
    return list(enumerate(tests, 1)), None


TESTS, NOT_LISTED = registered_tests()


@pytest.mark.parametrize("number,name", TESTS or [(0, "listing")],
                         ids=[name for _, name in TESTS] or ["listing"])
def test_ctest(number, name):
    if NOT_LISTED:
        pytest.fail(NOT_LISTED, pytrace=False)
    # By number, not by name: ctest -R takes a regular expression.
    run = subprocess.run(["ctest", "--test-dir", BUILD, "--output-on-failure",
                          "--tests-information", "%d,%d" % (number, number)],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert run.returncode == 0, "ctest: %s failed\n%s" % (name, run.stdout)
    # A test CTest found but did not run (a missing executable, say) is no pass.
    assert "100% tests passed, 0 tests failed out of 1" in run.stdout, run.stdout
