"""Repeated failed imports in one debug-interpreter process leave no references,
heap memory, threads or files behind and no steady growth of resident memory, and
a successful import holds exactly its globals; and the same in Python 3 (its
release build), by the objects its allocator holds."""
import json
import os
import subprocess
import unittest

from backend.runner import sanitized_build
from .holdings import assert_holds_steady, driver_environment

HERE = os.path.dirname(os.path.abspath(__file__))
DEBUG_PYTHON = "/usr/bin/python2.7-dbg"
PYTHON3 = "/usr/bin/python3"
GLOBALS = {"__builtins__", "sys", "cv2", "compare_ssim", "img_file_1", "img_file_2", "im_inp_1", "im_inp_2",
           "im_resize_1", "im_resize_2", "ssim", "__test__"}
ATTEMPTS = 10000
SAMPLES = 21


class FailedImportsLeakNothing(unittest.TestCase):
    def setUp(self):
        self.build = os.path.join(os.environ["TARVEX_BUILD_DIR"], "dbg")
        if not os.path.exists(os.path.join(self.build, "tarvex_d.so")):
            self.skipTest("no debug-interpreter build in %s (TARVEX_DEBUG_BUILD=0?)" % self.build)

    def test_ten_thousand_failures_then_a_success(self):
        out = subprocess.run(
            [DEBUG_PYTHON, os.path.join(HERE, "leak_driver.py"), self.build, str(ATTEMPTS),
             str(SAMPLES)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600, env=driver_environment())
        self.assertEqual(out.returncode, 0, out.stderr)
        report = json.loads(out.stdout)
        self.assertGreaterEqual(report["attempts"], ATTEMPTS * 0.95)
        self.assertEqual(report["wrong"], [], "attempts that did not fail at their line")
        assert_holds_steady(self, report)
        self.assertEqual(set(report["globals"]) - {"__doc__", "__file__", "__name__", "__package__"}, GLOBALS)
        # Held by the module's dictionary and the interpreter's copy of it, nothing else.
        self.assertEqual(report["value_refs"], {name: 3 for name in report["value_refs"]})

    def test_memcheck_clean_on_every_failure_and_a_success(self):
        out = subprocess.run(
            ["valgrind", "--suppressions=" + os.path.join(HERE, "python2.7-dbg.supp"),
             "--error-exitcode=97", "--leak-check=full", "--errors-for-leak-kinds=definite",
             "--show-leak-kinds=definite", DEBUG_PYTHON, os.path.join(HERE, "leak_driver.py"),
             self.build, "11", "2"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
        self.assertEqual(out.returncode, 0, out.stderr[-4000:])
        self.assertEqual(json.loads(out.stdout)["wrong"], [])
        self.assertIn("ERROR SUMMARY: 0 errors", out.stderr)



class FailedImportsLeakNothingOnPython3(unittest.TestCase):
    def test_ten_thousand_failures_then_a_success(self):
        build = os.environ["TARVEX_BUILD_DIR"]
        out = subprocess.run(
            [PYTHON3, "-S", "-E", os.path.join(HERE, "leak_driver.py"), build, str(ATTEMPTS), str(SAMPLES)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600, env=driver_environment())
        self.assertEqual(out.returncode, 0, out.stderr)
        report = json.loads(out.stdout)
        self.assertGreaterEqual(report["attempts"], ATTEMPTS * 0.95)
        self.assertEqual(report["wrong"], [], "attempts that did not fail at their line")
        assert_holds_steady(self, report, settling=True, resident=not sanitized_build())
        self.assertEqual(set(report["globals"]) - {"__doc__", "__file__", "__name__", "__package__",
                                                   "__loader__", "__spec__"}, GLOBALS)
        self.assertEqual(report["value_refs"], {name: 3 for name in report["value_refs"]})


if __name__ == "__main__":
    unittest.main()
