"""With the real backend under the debug interpreter: thousands of failed imports
of tarvex on real image files, and hundreds of rounds of direct calls of imread,
resize and compare_ssim, keep no object, no heap memory, thread or file, and no
steady growth of resident memory; a successful import holds exactly its globals;
memcheck finds nothing in either."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import zlib

import cv2
import numpy as np

from .holdings import assert_holds_steady, driver_environment

HERE = os.path.dirname(os.path.abspath(__file__))
DEBUG_PYTHON = "/usr/bin/python2.7-dbg"
DRIVER = os.path.join(HERE, "backend_leak_driver.py")

# Every path at least 500 times (each import fails at one of 7 statements in turn),
# measured at 21 points.
ROUNDS = {"imports": 3500, "calls": 700}
SAMPLES = 21
# Unmeasured rounds first: caches, free lists and the threads' arenas fill up.
WARM_UP = 140
SUCCESS_GLOBALS = {"__builtins__", "sys", "cv2", "compare_ssim", "img_file_1", "img_file_2",
                   "im_inp_1", "im_inp_2", "im_resize_1", "im_resize_2", "ssim", "__test__"}


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def write_images(folder):
    """good, other, bad, huge: two small photos, a non-image, a too-large header."""
    rng = np.random.default_rng(11)
    paths = [os.path.join(folder, name) for name in ("good.png", "other.jpg", "bad.png", "huge.png")]
    cv2.imwrite(paths[0], rng.integers(0, 256, (30, 40, 3), dtype=np.uint8))
    cv2.imwrite(paths[1], rng.integers(0, 256, (50, 20, 3), dtype=np.uint8))
    with open(paths[2], "wb") as f:
        f.write(b"not an image\n")
    header = struct.pack(">IIBBBBB", 100000, 100000, 8, 2, 0, 0, 0)
    with open(paths[3], "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
                png_chunk(b"IDAT", zlib.compress(b"\0" * 16)) + png_chunk(b"IEND", b""))
    return paths


class RealBackendLeaksNothing(unittest.TestCase):
    def setUp(self):
        self.build = os.path.join(os.environ["TARVEX_BUILD_DIR"], "dbg")
        for part in ("tarvex_d.so", "backend/lib/cv2_d.so", "backend/lib/skimage/measure_d.so"):
            if not os.path.exists(os.path.join(self.build, part)):
                self.skipTest("no debug-interpreter build of %s in %s (TARVEX_DEBUG_BUILD=0?)"
                              % (part, self.build))
        folder = tempfile.mkdtemp(prefix="tarvex-leak-")
        self.addCleanup(shutil.rmtree, folder)
        self.images = write_images(folder)

    def start_driver(self, mode, rounds, warm_up, samples, prefix=()):
        arguments = [mode, str(rounds), str(warm_up), str(samples)] + self.images
        driver = subprocess.Popen(list(prefix) + [DEBUG_PYTHON, DRIVER, self.build] + arguments,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                  env=driver_environment())
        self.addCleanup(self.end_driver, driver)
        return driver

    @staticmethod
    def end_driver(driver):
        # Only a driver whose report was never read (a test that failed early) runs on.
        if driver.poll() is None:
            driver.kill()
            driver.communicate()

    def driver_report(self, driver):
        stdout, stderr = driver.communicate(timeout=900)
        self.assertEqual(driver.returncode, 0, stderr[-4000:])
        report = json.loads(stdout)
        self.assertEqual(report["wrong"], [], "rounds that did not end as they should")
        return report, stderr

    def assert_flat(self, mode):
        report = self.driver_report(self.start_driver(mode, ROUNDS[mode], WARM_UP, SAMPLES))[0]
        self.assertGreaterEqual(report["rounds"], ROUNDS[mode] * 0.95)
        assert_holds_steady(self, report)
        return report

    def test_thousands_of_failed_imports_then_a_success(self):
        report = self.assert_flat("imports")
        self.assertEqual(set(report["globals"]) - {"__doc__", "__file__", "__name__", "__package__"},
                         SUCCESS_GLOBALS)
        # Held by the module's dictionary and the interpreter's copy of it, nothing else.
        self.assertEqual(report["value_refs"], {name: 3 for name in report["value_refs"]})

    def test_hundreds_of_rounds_of_backend_calls(self):
        self.assert_flat("calls")

    def test_memcheck_clean(self):
        memcheck = ["valgrind", "--suppressions=" + os.path.join(HERE, "python2.7-dbg.supp"),
                    "--error-exitcode=97", "--leak-check=full", "--errors-for-leak-kinds=definite",
                    "--show-leak-kinds=definite"]
        # One import failing at each statement the real backend can make fail, then a
        # success; two rounds of calls, the second with every cache filled. No warm-up:
        # memcheck looks at every round. Both at once, each on its own process.
        drivers = {mode: self.start_driver(mode, rounds, 0, 2, prefix=memcheck)
                   for mode, rounds in (("imports", 7), ("calls", 2))}
        for mode, driver in drivers.items():
            with self.subTest(mode):
                report, stderr = self.driver_report(driver)
                self.assertGreaterEqual(report["rounds"], {"imports": 7, "calls": 2}[mode])
                self.assertIn("ERROR SUMMARY: 0 errors", stderr)
                self.assertIn("definitely lost: 0 bytes", stderr)


if __name__ == "__main__":
    unittest.main()
