"""cv2.imread interrupted by a signal in a long decode (Ctrl-C), and decodes the
exit finds running: the call raises at once, the decode it leaves reads nothing
more and ends, and the process's exit waits for no decode beyond a moment,
whatever the decode is doing, with its status and output as they would be.
Each case runs in a fresh process; every wait is bounded.

A decode that cannot end is made by stopping its thread (stopped_threads): it
stands for any decode that is busy between reads, or in the codecs plugin, whose
reads are not cancelled."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest

import cv2

from .runner import PRELUDE, build_dir, on_each_interpreter, run_backend
from command.runner import SAMPLES
from reliability.test_quiet_decoders import endless_png
from stopped_threads import BOUND, HoldsThreads

GOOD = os.path.join(SAMPLES, "landscape.png")
# What a decode has read when the test acts: well into the file, far from its end.
WELL_INTO = 64 << 20
# What a decode's thread has read when the test stops it: it is under way.
UNDER_WAY = 1 << 20

def backend_command(backend, source, *args):
    """argv running source after the prelude (cv2 imported) on the backend's interpreter."""
    return ([backend.python] + backend.flags + ["-c", PRELUDE % {"lib": backend.lib()} + source]
            + list(args))


def module_command(backend, *args):
    """argv importing the tarvex module of the build tree, with the backend beside it."""
    source = ("import sys\nsys.path[:0] = [%r, %r]\nsys.stdout.write('before\\n')\n"
              "import tarvex\n" % (build_dir(), backend.lib()))
    return [backend.python] + backend.flags + ["-c", source] + list(args)


@on_each_interpreter
class InterruptedRead(HoldsThreads, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="tarvex-interrupted-")
        # Too long to be read through before the test acts, however slowly it
        # runs: 32 GB, some seconds of reading, and no room on disk.
        cls.long = os.path.join(cls.folder, "long.png")
        cls.size = endless_png(cls.long, 4000)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder)

    def start(self, argv, **options):
        return super().start(argv, env=dict(os.environ, LC_ALL="C.UTF-8"), **options)

    def test_the_decode_left_behind_reads_no_more(self):
        out = run_backend(r'''
import os, signal, threading, time
def read_so_far():
    with open("/proc/self/io") as f:
        return int(dict(line.split(": ") for line in f.read().splitlines())["rchar"])
start = read_so_far()
def interrupt_well_into_the_file():
    while read_so_far() - start < %(well_into)d:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)
watcher = threading.Thread(target=interrupt_well_into_the_file)
watcher.daemon = True
watcher.start()
try:
    cv2.imread(%(long)r)
    outcome = "returned"
except KeyboardInterrupt:
    outcome = "interrupted"
deadline = time.time() + %(bound)d
while cv2._tarvex_background_decodes() and time.time() < deadline:
    time.sleep(0.001)
left = cv2._tarvex_background_decodes()
read = read_so_far() - start
image = cv2.imread(%(good)r)
report({"outcome": outcome, "left": left, "read": read, "next read": list(image.shape)})
''' % {"well_into": WELL_INTO, "long": self.long, "bound": BOUND, "good": GOOD})
        got = json.loads(out.stdout)
        self.assertEqual(got["outcome"], "interrupted")
        # The decode ended, far short of the end of the file it would have read on to.
        self.assertEqual(got["left"], 0)
        self.assertLess(got["read"], self.size // 2)
        self.assertEqual(got["next read"], list(cv2.imread(GOOD).shape))

    def test_the_import_interrupted_ends_without_its_decode(self):
        process = self.start(module_command(self.backend, self.long, GOOD))
        self.stop(process, "tarvex-decode", UNDER_WAY)
        process.send_signal(signal.SIGINT)
        out, err = self.assert_ends(process)
        # Python 3 ends itself by the signal, Python 2.7 with status 1.
        self.assertEqual(process.returncode, -signal.SIGINT if self.backend.py3 else 1, err)
        self.assertEqual(out, b"before\n")
        self.assertTrue(err.endswith(b"KeyboardInterrupt\n"), err)

    def test_the_exit_keeps_its_status_and_output_beside_a_decode_ahead(self):
        source = r'''
cv2._tarvex_prefetch(%r)
sys.stdin.read()
sys.stdout.write("done\n")
sys.exit(3)
''' % self.long
        process = self.start(backend_command(self.backend, source), stdin=subprocess.PIPE)
        self.stop(process, "tarvex-ahead", UNDER_WAY)
        out, err = self.assert_ends(process, close_stdin=True)  # the script goes on to exit
        self.assertEqual((process.returncode, out, err), (3, b"done\n", b""))

    def test_a_decode_ahead_is_counted_before_its_thread_runs(self):
        # The exit waits for the decodes it counts, so one whose thread has not
        # run yet must be among them: else it begins as OpenCV is destroyed.
        out = run_backend("cv2._tarvex_prefetch(%r)\n"
                          "report(cv2._tarvex_background_decodes())\n" % self.long)
        self.assertEqual((json.loads(out.stdout), out.stderr), (1, ""))


if __name__ == "__main__":
    unittest.main()
