"""Bad input end to end, with the real backend: through bin/tarvex each bad file
or argument list fails with a non-zero status, nothing on stdout and one line on
stderr naming the cause and the file, while odd but valid images and paths give
the reference stack's score; through `import tarvex` each bad file fails with
what OpenCV's own binding does with it, at the statement that makes the call."""
import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest
import warnings
import zlib

import cv2
import numpy as np

cv2.setLogLevel(2)  # errors only: the reference's imread of a missing file warns

from backend.fixtures import reference_score
from backend.runner import PYTHON2, ROOT, backend_lib, build_dir

TARVEX = os.path.join(ROOT, "bin", "tarvex")
USAGE = ("usage: tarvex [--traceback] [--verbose] [--map OUT.png] IMAGE1 IMAGE2 "
         "(tarvex --help for more)")
UNDECODABLE = "not an image format it can decode"


def png_chunk(kind, payload):
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def png_claiming(width, height):
    """A well-formed PNG whose header declares width x height RGB pixels."""
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"IDAT", zlib.compress(b"\0" * 16)) + png_chunk(b"IEND", b""))


# A 1 x 1 GIF (header, palette, image descriptor, LZW data): a format OpenCV 4.6
# has no decoder for.
GIF = (b"GIF89a" + bytes.fromhex("0100 0100 80 00 00") + bytes.fromhex("000000 ffffff") +
       bytes.fromhex("2c 0000 0000 0100 0100 00") + bytes.fromhex("02 02 4401 00") + b";")


def noisy_image(height, width, seed):
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)


def encoded(extension, image):
    ok, data = cv2.imencode(extension, image)
    assert ok, extension
    return data.tobytes()


def start_of_scan(jpeg):
    return jpeg.index(b"\xff\xda")


def make_fixtures(folder):
    """name -> path of every fixture file, written into folder."""
    photo = noisy_image(48, 40, 1)
    jpeg, png = encoded(".jpg", photo), encoded(".png", photo)
    contents = {
        "good.png": png,
        "empty.png": b"",
        # Cut inside the header: no image at all.
        "header-cut.jpg": jpeg[:start_of_scan(jpeg) // 2],
        # Cut inside the compressed pixels: libjpeg warns and fills in the rest.
        "scan-cut.jpg": jpeg[:(start_of_scan(jpeg) + len(jpeg)) // 2],
        "truncated.png": png[:len(png) // 2],
        "random.bin": np.random.default_rng(2).bytes(4096),
        "image.gif": GIF,
        "huge.png": png_claiming(100000, 100000),
        # OpenCV 4.6 decodes a grayscale PFM to one channel, IMREAD_COLOR or not.
        "gray.pfm": encoded(".pfm", photo[:, :, 0].astype(np.float32) / 255),
        "one-pixel.png": encoded(".png", noisy_image(1, 1, 3)),
        "thin.png": encoded(".png", noisy_image(1, 5000, 4)),
        "with space.png": png,
        "\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c.png": png,
        "new\nline.png": png,
        "-dash \u00fc\nall.png": png,
    }
    paths = {}
    for name, data in contents.items():
        paths[name] = os.path.join(folder, name)
        with open(paths[name], "wb") as f:
            f.write(data)
    return paths


def reference_failure(first, second):
    """How the reference stack's comparison of the two files fails: "Type: message"."""
    from skimage.metrics import structural_similarity

    a = cv2.resize(cv2.imread(first), (256, 256))
    b = cv2.resize(cv2.imread(second), (256, 256))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            structural_similarity(a, b, multichannel=True)
    except Exception as error:
        return "%s: %s" % (type(error).__name__, error)
    return None


def reference_imread(path):
    """What OpenCV's own binding does with the file: "image", "None" or its error."""
    try:
        image = cv2.imread(path)
    except cv2.error as error:
        return str(error).strip()
    return "None" if image is None else "image"


def run_tarvex(args, cwd=None, preexec=(), command=TARVEX, build=None):
    env = dict(os.environ, TARVEX_BUILD_DIR=build or build_dir())
    env.pop("PYTHONPATH", None)
    return subprocess.run(list(preexec) + [command] + list(args), env=env, cwd=cwd,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)


def readable_copy(folder):
    """The command and the build tree's module and backend for Python 2.7, copied
    into folder: (command, build tree), for a user who cannot reach the project
    (a clone under /root, whose mode is 0700, run as nobody)."""
    shutil.copytree(os.path.join(ROOT, "bin"), os.path.join(folder, "bin"), symlinks=True)
    build = os.path.join(folder, "build")
    os.makedirs(os.path.join(build, "backend"))
    shutil.copy2(os.path.join(build_dir(), "tarvex.so"), build)
    shutil.copytree(os.path.join(build_dir(), "backend", "lib"), os.path.join(build, "backend", "lib"))
    return os.path.join(folder, "bin", "tarvex"), build


def own_lines(stderr):
    """The lines of stderr: the command's own, since the decoders' diagnostics
    are not printed."""
    return stderr.decode("utf-8", "replace").splitlines()


def quoted(path):
    """The file's name as the command quotes it: as typed, in single quotes."""
    return "'%s'" % path


class Fixtures(unittest.TestCase):
    def setUp(self):
        # Readable by anyone, so that a run without privileges still reaches the files.
        self.folder = tempfile.mkdtemp(prefix="tarvex-bad-")
        os.chmod(self.folder, 0o755)
        self.addCleanup(shutil.rmtree, self.folder)
        self.paths = make_fixtures(self.folder)
        self.good = self.paths["good.png"]


class ThroughTheCommand(Fixtures):
    def assert_fails(self, out, status, message):
        self.assertEqual(out.stdout, b"")
        self.assertEqual(out.returncode, status)
        self.assertEqual(own_lines(out.stderr), [message] if status == 1 else message)

    def test_bad_files(self):
        huge = self.paths["huge.png"]
        cases = [
            ("empty.png", "the file is empty"),
            ("header-cut.jpg", "truncated or corrupt JPEG"),
            ("truncated.png", "truncated or corrupt PNG"),
            ("random.bin", UNDECODABLE),
            ("image.gif", UNDECODABLE),
            # OpenCV refuses the header itself, with its own message.
            ("huge.png", reference_imread(huge).splitlines()[0]),
        ]
        self.assertIn("CV_IO_MAX_IMAGE_PIXELS", cases[-1][1])
        for name, cause in cases:
            path = self.paths[name]
            for position in (0, 1):
                with self.subTest(name, position=position + 1):
                    args = [path, self.good] if position == 0 else [self.good, path]
                    self.assert_fails(run_tarvex(args), 1,
                                      "tarvex: cannot read image %s: %s" % (quoted(path), cause))

    def test_one_channel_against_colour(self):
        gray = self.paths["gray.pfm"]
        reference = reference_failure(gray, self.good)
        self.assertEqual(reference, "ValueError: Input images must have the same dimensions.")
        for args in ([gray, self.good], [self.good, gray]):
            with self.subTest(first=os.path.basename(args[0])):
                self.assert_fails(run_tarvex(args), 1, "tarvex: cannot compare the images: %s"
                                  % reference.split(": ", 1)[1])

    def test_odd_images_and_paths_that_work(self):
        cases = [
            ("one-pixel.png", None),
            ("thin.png", None),
            # What OpenCV decodes of a cut-off scan is what the reference scores too.
            ("scan-cut.jpg", None),
            ("with space.png", None),
            ("\u00fcn\u00efc\u00f6d\u00e9 \u65e5\u672c.png", None),
            ("new\nline.png", None),
            ("-dash \u00fc\nall.png", "--"),
        ]
        for name, separator in cases:
            with self.subTest(name):
                path = self.paths[name]
                if name == "scan-cut.jpg":
                    self.assertEqual(reference_imread(path), "image")
                relative = os.path.basename(path)
                args = [separator] if separator else []
                out = run_tarvex(args + [relative, self.good], cwd=self.folder)
                # The rows the cut scan lacks are grey in both: scored, and said.
                told = (["tarvex: warning: scan-cut.jpg: Premature end of JPEG file"]
                        if name == "scan-cut.jpg" else [])
                self.assertEqual((out.returncode, own_lines(out.stderr)), (0, told))
                self.assertEqual(out.stdout.decode(), reference_score(path, self.good) + "\n")

    def test_no_arguments(self):
        self.assert_fails(run_tarvex([]), 2, ["tarvex: expected two image paths, got 0", USAGE])

    def test_paths_the_system_refuses(self):
        loop = os.path.join(self.folder, "loop.png")
        os.symlink(loop, loop)
        cases = [
            (loop, "too many levels of symbolic links"),
            (os.path.join(self.good, "inside.png"), "not a directory"),
            (os.path.join(self.folder, "n" * 300 + ".png"), "file name too long"),
            (os.path.join(self.folder, "gone.png"), "no such file"),
        ]
        for path, cause in cases:
            with self.subTest(cause):
                self.assert_fails(run_tarvex([path, self.good]), 1,
                                  "tarvex: cannot read image %s: %s" % (quoted(path), cause))

    def test_unreadable_files(self):
        locked = os.path.join(self.folder, "locked.png")
        shutil.copyfile(self.good, locked)
        os.chmod(locked, 0)
        closed = os.path.join(self.folder, "closed")
        os.mkdir(closed)
        inside = os.path.join(closed, "inside.png")
        shutil.copyfile(self.good, inside)
        os.chmod(closed, 0o700 if os.geteuid() == 0 else 0)
        self.addCleanup(os.chmod, closed, 0o700)
        preexec, command, build = (), TARVEX, None
        if os.geteuid() == 0:
            setpriv = shutil.which("setpriv")
            if setpriv is None:
                self.skipTest("root reads every file and setpriv (util-linux) is missing to "
                              "drop privileges")
            preexec = (setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups")
            reach = subprocess.run(preexec + ("test", "-r", TARVEX, "-a", "-r",
                                              os.path.join(build_dir(), "tarvex.so")))
            if reach.returncode != 0:
                command, build = readable_copy(os.path.join(self.folder, "project"))
            # The unprivileged user can run the command at all.
            out = run_tarvex([self.good, self.good], preexec=preexec, command=command, build=build)
            self.assertEqual((out.returncode, out.stdout), (0, b"1.0\n"), out.stderr)
        for label, path in (("file", locked), ("folder on the way", inside)):
            with self.subTest(label):
                self.assert_fails(run_tarvex([path, self.good], preexec=preexec, command=command,
                                             build=build), 1,
                                  "tarvex: cannot read image %s: permission denied" % quoted(path))


# Imports tarvex with the real backend and the given argv; reports how it ended.
IMPORT_DRIVER = r'''
import json, sys
sys.path[:0] = [%(build)r, %(lib)r]
sys.argv = json.loads(sys.argv[1])
report = {}
try:
    import tarvex
    report["ended"] = "ok"
except Exception as error:
    entry = sys.exc_info()[2]
    while entry is not None and entry.tb_frame.f_code.co_filename != "tarvex":
        entry = entry.tb_next
    module = entry.tb_frame.f_globals if entry is not None else {}
    report = {"ended": "%%s.%%s" %% (type(error).__module__, type(error).__name__),
              "message": str(error).strip(), "line": entry.tb_lineno if entry else None,
              "read": dict((name, None if module[name] is None else "image")
                           for name in ("im_inp_1", "im_inp_2") if name in module)}
sys.stdout.flush()
sys.stderr.write("\n" + json.dumps(report) + "\n")
'''


class ThroughTheImport(Fixtures):
    def import_tarvex(self, argv):
        source = IMPORT_DRIVER % {"build": build_dir(), "lib": backend_lib()}
        out = subprocess.run([PYTHON2, "-c", source, json.dumps(argv)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout, json.loads(out.stderr.splitlines()[-1])

    def test_failures_are_the_libraries(self):
        with self.assertRaises(cv2.error) as caught:
            cv2.resize(None, (256, 256))
        resize_of_none = str(caught.exception).strip()
        cases = [
            # argv, the reference's imread of the bad file, line, exception, images read
            ("empty.png", "None", 11, resize_of_none, {"im_inp_1": None, "im_inp_2": "image"}),
            ("header-cut.jpg", "None", 11, resize_of_none, {"im_inp_1": None, "im_inp_2": "image"}),
            ("truncated.png", "None", 11, resize_of_none, {"im_inp_1": None, "im_inp_2": "image"}),
            ("random.bin", "None", 11, resize_of_none, {"im_inp_1": None, "im_inp_2": "image"}),
            ("image.gif", "None", 11, resize_of_none, {"im_inp_1": None, "im_inp_2": "image"}),
            ("missing.png", "None", 11, resize_of_none, {"im_inp_1": None, "im_inp_2": "image"}),
            ("huge.png", "raises", 8, None, {}),
        ]
        for name, imread, line, message, read in cases:
            with self.subTest(name):
                path = os.path.join(self.folder, name)
                reference = reference_imread(path)
                self.assertEqual("raises" if reference not in ("None", "image") else reference,
                                 imread)
                stdout, report = self.import_tarvex(["prog", path, self.good])
                self.assertEqual(stdout, "")
                self.assertEqual(report, {"ended": "cv2.error", "line": line,
                                          "message": message or reference, "read": read})
        with self.subTest("one channel against colour"):
            _, report = self.import_tarvex(["prog", self.paths["gray.pfm"], self.good])
            self.assertEqual(report, {"ended": "exceptions.ValueError", "line": 14,
                                      "message": "Input images must have the same dimensions.",
                                      "read": {"im_inp_1": "image", "im_inp_2": "image"}})
        with self.subTest("second path bad"):
            _, report = self.import_tarvex(["prog", self.good, self.paths["random.bin"]])
            self.assertEqual((report["ended"], report["line"], report["read"]),
                             ("cv2.error", 12, {"im_inp_1": "image", "im_inp_2": None}))

    def test_too_few_arguments(self):
        for argv, line in ((["prog"], 5), (["prog", self.good], 6)):
            with self.subTest(argc=len(argv)):
                stdout, report = self.import_tarvex(argv)
                self.assertEqual((stdout, report["ended"], report["line"]),
                                 ("", "exceptions.IndexError", line))

    def test_odd_images_score(self):
        for name in ("one-pixel.png", "thin.png", "scan-cut.jpg", "new\nline.png"):
            with self.subTest(name):
                path = self.paths[name]
                stdout, report = self.import_tarvex(["prog", path, self.good])
                self.assertEqual((report, stdout), ({"ended": "ok"},
                                                    reference_score(path, self.good) + "\n"))


if __name__ == "__main__":
    unittest.main()
