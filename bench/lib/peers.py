"""The tools measured beside tarvex (the Python 3 reference, FFmpeg, ssim.js) and
the floors (Python 2.7's start, the decode+scale programs), with what they need
installed."""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import tempfile

from .common import HERE, NODE, PYTHON2, PYTHON3, ROOT, Unavailable, first_line, last_line, log


# Debian packages the report itself needs, beyond what scripts/setup installs;
# nodejs and npm only where no node or npm is on the machine.
PEER_PACKAGES = ["ffmpeg", "libopencv-dev", "python3-matplotlib", "python3-opencv", "python3-skimage", "g++",
                 "linux-perf", "valgrind", "findutils"]
OPENCV_HEADER = "/usr/include/opencv4/opencv2/imgcodecs.hpp"
PT_DYNAMIC, PT_INTERP = 2, 3  # ELF program header types


REFERENCE_SCRIPT = """\
import sys
import cv2
from skimage.metrics import structural_similarity
im_resize_1 = cv2.resize(cv2.imread(sys.argv[1]), (256, 256))
im_resize_2 = cv2.resize(cv2.imread(sys.argv[2]), (256, 256))
print(repr(structural_similarity(im_resize_1, im_resize_2, multichannel=True)))
"""

FFMPEG_GRAPH = "[0]scale=256:256[a];[1]scale=256:256[b];[a][b]ssim"


def installed(package):
    done = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], capture_output=True, text=True)
    return done.stdout.strip() == "install ok installed"


def ensure_packages():
    missing = [p for p in PEER_PACKAGES if not installed(p)]
    if not os.path.exists(NODE):
        missing.append("nodejs")
    if shutil.which("npm") is None:
        missing.append("npm")
    if not missing:
        return
    if os.geteuid() != 0:
        log("missing packages (run as root to install them): " + " ".join(missing))
        return
    log("installing " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    install = ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing
    with open(os.path.join(tempfile.gettempdir(), "tarvex-report-apt.log"), "w") as out:
        if subprocess.run(install, env=env, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
            # A machine whose package lists are stale or missing.
            subprocess.run(["apt-get", "update", "-qq"], env=env, stdout=out, stderr=subprocess.STDOUT)
            if subprocess.run(install, env=env, stdout=out, stderr=subprocess.STDOUT).returncode != 0:
                log("apt-get install failed; see " + out.name)


def ensure_node_modules():
    """`npm ci` in bench/js when node_modules is missing or older than the lock."""
    js = os.path.join(HERE, "js")
    lock = os.path.join(js, "package-lock.json")
    installed = os.path.join(js, "node_modules", ".package-lock.json")
    if os.path.exists(installed) and os.path.getmtime(installed) >= os.path.getmtime(lock):
        return None
    npm = shutil.which("npm")
    if npm is None:
        return "npm not found"
    log("npm ci in bench/js")
    done = subprocess.run([npm, "ci", "--no-audit", "--no-fund"], cwd=js, capture_output=True, text=True)
    if done.returncode != 0:
        return "npm ci: " + last_line(done.stderr)
    return None


def lean_opencv_prefix(build):
    """Where scripts/build-opencv left the static OpenCV for this build tree."""
    return os.environ.get("TARVEX_OPENCV_PREFIX") or os.path.join(build, "opencv", "install")


def build_floor(work, variant, build):
    """Compiles bench/floor/decode_scale.cpp against one OpenCV; returns the binary."""
    if variant == "lean":
        return lean_floor_program(work, build, "decode_scale")
    source = os.path.join(HERE, "floor", "decode_scale.cpp")
    sources = [source, os.path.join(HERE, "floor", "scaled_image.h")]
    binary = os.path.join(work, "floor", "decode_scale-" + variant)
    if not os.path.exists(OPENCV_HEADER):
        raise Unavailable("libopencv-dev is not installed")
    command = ["g++", "-std=c++17", "-O2", "-Wall", "-Wextra", "-Wpedantic", "-Werror", "-I/usr/include/opencv4",
               source, "-o", binary, "-lopencv_imgcodecs", "-lopencv_imgproc", "-lopencv_core", "-lz"]
    if os.path.exists(binary) and all(os.path.getmtime(binary) >= os.path.getmtime(s) for s in sources):
        return binary
    os.makedirs(os.path.dirname(binary), exist_ok=True)
    done = subprocess.run(command, capture_output=True, text=True)
    if done.returncode != 0:
        raise Unavailable("build failed: " + last_line(done.stderr))
    return binary


def lean_floor_program(work, build, name):
    """One of the statically linked floor programs (bench/floor/CMakeLists.txt) with
    the lean OpenCV, built in WORK/floor once for each OpenCV install (CMake keeps
    the OpenCV it found in its cache); its path."""
    prefix = os.path.realpath(lean_opencv_prefix(build))
    if not os.path.exists(os.path.join(prefix, "lib", "cmake", "opencv4", "OpenCVConfig.cmake")):
        raise Unavailable("no lean static OpenCV in " + prefix)
    key = hashlib.sha256(prefix.encode()).hexdigest()[:12]
    folder = os.path.join(work, "floor", "lean-" + key)
    steps = [["cmake", "--build", folder]]
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        steps.insert(0, ["cmake", "-S", os.path.join(HERE, "floor"), "-B", folder] + generator
                     + ["-DTARVEX_OPENCV_PREFIX=" + prefix])
    for command in steps:
        try:
            done = subprocess.run(command, capture_output=True, text=True)
        except OSError as error:
            raise Unavailable("build failed: %s" % error)
        if done.returncode != 0:
            raise Unavailable("build failed: " + last_line(done.stdout + done.stderr))
    binary = os.path.join(folder, name)
    if links_dynamically(binary):
        raise Unavailable("%s is not statically linked" % binary)
    return binary


def links_dynamically(path):
    """Whether the ELF file at PATH asks for a dynamic loader or has a dynamic
    section (shared objects to load or symbols to bind at start)."""
    with open(path, "rb") as f:
        header = f.read(64)
        if header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
            raise ValueError("%s is not a 64-bit little-endian ELF file" % path)
        (table,) = struct.unpack_from("<Q", header, 32)  # e_phoff
        entry_size, entries = struct.unpack_from("<HH", header, 54)  # e_phentsize, e_phnum
        f.seek(table)
        kinds = [struct.unpack_from("<I", f.read(entry_size))[0] for _ in range(entries)]
    return PT_INTERP in kinds or PT_DYNAMIC in kinds


def install_build(work, build):
    """The build installed as users install it, under WORK, and the path of its
    command (<prefix>/bin/tarvex: a link to the start file that Python 2.7 runs
    directly, from its #! line).
    Naming the (only) component writes install_manifest_Unspecified.txt, so the build
    tree's install_manifest.txt still names the user's own last install."""
    destdir = os.path.join(work, "installed")
    shutil.rmtree(destdir, ignore_errors=True)
    try:
        done = subprocess.run(["cmake", "--install", build, "--prefix", "/usr", "--component", "Unspecified"],
                              env=dict(os.environ, DESTDIR=destdir), capture_output=True, text=True)
    except OSError as error:
        raise Unavailable("cmake --install: %s" % error)
    if done.returncode != 0:
        raise Unavailable("cmake --install failed: " + last_line(done.stdout + done.stderr))
    command = os.path.join(destdir, "usr", "bin", "tarvex")
    if not os.access(command, os.X_OK):
        raise Unavailable("cmake --install put no bin/tarvex in place")
    return command


class Tool:
    def __init__(self, key, name, argv, score=None, about=""):
        self.key = key
        self.name = name
        self._argv = argv  # (first, second) -> argv, may raise Unavailable
        self._score = score  # (stdout, stderr) -> score text, or None for floors
        self.about = about
        self.unavailable = None
        self.floor = False  # the interpreter start that the floor target adds

    @property
    def scores(self):
        return self._score is not None

    def argv(self, pair):
        return self._argv(pair.first, pair.second)

    def score(self, stdout, stderr):
        return self._score(stdout, stderr)


def printed_number(stdout, _stderr):
    lines = stdout.strip().splitlines()
    if len(lines) != 1:
        raise ValueError("expected one line on stdout, got %d" % len(lines))
    float(lines[0])
    return lines[0].strip()


def ffmpeg_all(_stdout, stderr):
    found = re.findall(r"SSIM .*All:([0-9.]+)", stderr)
    if not found:
        raise ValueError("no SSIM line in its output")
    return found[-1]


def tarvex_python_flags():
    """The interpreter options bin/tarvex starts Python 2.7 with, as far as its text tells."""
    try:
        with open(os.path.join(ROOT, "bin", "tarvex")) as f:
            text = f.read()
    except OSError:
        return []
    # A flag may be quoted, as sh words are ("-S").
    return [flag for flag in ("-S", "-E", "-s", "-B")
            if re.search(r"""python2\.7\S*[^\n]*\s["']?%s["']?(\s|$)""" % flag, text)]


def make_tools(work, build):
    tarvex = os.path.join(ROOT, "bin", "tarvex")
    reference = os.path.join(work, "reference.py")
    with open(reference, "w") as f:
        f.write(REFERENCE_SCRIPT)
    ffmpeg = shutil.which("ffmpeg") or "/usr/bin/ffmpeg"
    node_script = os.path.join(HERE, "js", "ssim-pair.js")

    def need(path, what):
        if not os.access(path, os.X_OK if not path.endswith(".js") else os.R_OK):
            raise Unavailable("%s: %s not found" % (what, path))

    def tarvex_argv(a, b):
        need(tarvex, "bin/tarvex")
        return [tarvex, a, b]

    install_state = {}

    def installed_argv(a, b):
        if "command" not in install_state:
            try:
                install_state["command"] = install_build(work, build)
            except Unavailable as missing:
                install_state["command"] = missing
        if isinstance(install_state["command"], Unavailable):
            raise install_state["command"]
        return [install_state["command"], a, b]

    def ffmpeg_argv(a, b):
        need(ffmpeg, "ffmpeg")
        return [ffmpeg, "-nostdin", "-hide_banner", "-nostats", "-i", a, "-i", b, "-lavfi", FFMPEG_GRAPH,
                "-f", "null", "-"]

    def node_argv(a, b):
        need(NODE, "node")
        return [NODE, node_script, a, b]

    def floor_argv(variant, options=()):
        state = {}

        def argv(a, b):
            if "binary" not in state:
                try:
                    state["binary"] = build_floor(work, variant, build)
                except Unavailable as missing:
                    state["binary"] = missing
            if isinstance(state["binary"], Unavailable):
                raise state["binary"]
            return [state["binary"]] + list(options) + [a, b]
        return argv

    flags = tarvex_python_flags()
    tools = [
        Tool("tarvex", "tarvex", tarvex_argv, printed_number,
             "bin/tarvex A B: sh starts Python 2.7 on the command's own file, which imports the module "
             "with the native cv2 and skimage.measure of the build tree"),
        Tool("installed", "tarvex, installed", installed_argv, printed_number,
             "the command as `cmake --install` puts it in place (DESTDIR under the bench's build folder), as "
             "users run it: `<prefix>/bin/tarvex`, a link to the start file `lib/tarvex/tarvex-python2.7`, "
             "which Python 2.7 -S runs directly from its `#!` line, with no shell in between; the start-up beside "
             "its floor and the steps of a small pair are this command's"),
        Tool("reference", "reference (Python 3)", lambda a, b: [PYTHON3, reference, a, b], printed_number,
             "python3-opencv + python3-skimage script: cv2.imread, cv2.resize to 256x256, "
             "structural_similarity(multichannel=True), print repr"),
        Tool("ffmpeg", "FFmpeg ssim", ffmpeg_argv, ffmpeg_all,
             "ffmpeg -lavfi \"%s\" -f null -; its All: value (decodes, scales with swscale's default "
             "bicubic, SSIM of 8x8 blocks per plane)" % FFMPEG_GRAPH),
        Tool("ssimjs", "ssim.js (node)", node_argv, printed_number,
             "node bench/js/ssim-pair.js A B: pure-JS decode (pngjs/jpeg-js), bilinear scale to 256x256 "
             "in JS, ssim.js defaults (grey, 11x11 Gaussian window, 'weber'); the timing includes node's "
             "start and module loading"),
        Tool("py2", "python2.7 -c pass", lambda a, b: [PYTHON2, "-c", "pass"], None,
             "interpreter start and exit"),
        Tool("py2bare", "python2.7 -S -E -c pass", lambda a, b: [PYTHON2, "-S", "-E", "-c", "pass"], None,
             "start and exit without the site module and environment variables: the least a start costs"),
    ]
    # The start in the floor is the one bin/tarvex makes.
    if sorted(flags) == ["-E", "-S"]:
        tools[-1].floor = True
    elif flags:
        tools.append(Tool("py2flags", "python2.7 %s -c pass" % " ".join(flags),
                          lambda a, b: [PYTHON2] + flags + ["-c", "pass"], None,
                          "start and exit with bin/tarvex's interpreter options"))
        tools[-1].floor = True
    else:
        tools[-2].floor = True
    tools += [
        Tool("lean", "decode+scale, lean OpenCV", floor_argv("lean"), None,
             "bench/floor/decode_scale.cpp linked fully statically (no shared object at all) with the "
             "project's static core/imgproc/imgcodecs and the static libjpeg-turbo, libpng and zlib"),
        Tool("lean2", "decode+scale, lean OpenCV, 2 threads", floor_argv("lean", ["--parallel"]), None,
             "the same program decoding and scaling the two images on two threads at once"),
        Tool("debian", "decode+scale, Debian OpenCV", floor_argv("debian"), None,
             "bench/floor/decode_scale.cpp linked with Debian's shared libopencv (and what it loads)"),
    ]
    return tools


def floor_key(tools):
    """The interpreter start that counts in the floor."""
    return next(t.key for t in tools if t.floor)


def versions():
    skimage = first_line([PYTHON3, "-c", "import cv2, skimage; print('OpenCV %s, scikit-image %s' % "
                                         "(cv2.__version__, skimage.__version__))"])
    ssimjs = "unknown"
    try:
        with open(os.path.join(HERE, "js", "node_modules", "ssim.js", "package.json")) as f:
            ssimjs = re.search(r'"version":\s*"([^"]+)"', f.read()).group(1)
    except (OSError, AttributeError):
        pass
    return [
        "Python 2.7: " + first_line([PYTHON2, "--version"]),
        "reference: " + first_line([PYTHON3, "--version"]) + ", " + skimage,
        "FFmpeg: " + first_line(["ffmpeg", "-hide_banner", "-version"]).split(" Copyright")[0],
        "Node.js: " + first_line([NODE, "--version"]) + ", ssim.js " + ssimjs,
    ]
