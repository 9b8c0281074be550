"""The tarvex command's two-path form, and what its many-pair modes share with
it; tarvex_main.main() parses the command line here and runs one or the other.

It lives in a module rather than in the command's own file so that the
interpreter keeps its compiled form: compiling this much source costs Python 2.7
about 4 ms, which is a fifth of a whole run on small images.
"""
HELP = """usage: tarvex [--traceback] [--verbose] [--map OUT.png] IMAGE1 IMAGE2
       tarvex [OPTIONS] REFERENCE CANDIDATE...
       tarvex [OPTIONS] --pairs FILE
       tarvex --version

Prints the structural similarity (SSIM) of two images, scaled to 256 x 256:
1.0 for identical images, lower the more they differ.

With two or more candidates, prints "SCORE<TAB>CANDIDATE" for each, in order.
With --pairs, reads lines "A<TAB>B" from FILE (- for standard input; blank lines
and lines starting with # are skipped) and prints "SCORE<TAB>A<TAB>B" for each,
in order, as the results come. A pair that fails gives one line on stderr,
"tarvex: CANDIDATE: reason" or "tarvex: FILE:LINE: reason", and the run goes on.
Each file is decoded once however many pairs name it (the last 512 files used
are kept, scaled). On a terminal, stderr shows the progress.

  --map OUT.png  also write a picture of where the images differ (two paths):
                 the SSIM map at 256 x 256, light yellow where they are alike,
                 through orange, red and purple to black where they differ
                 (identical images: all light yellow)
  --pairs FILE   compare the pairs listed in FILE
  --json         print one JSON object per pair instead: {"a": A, "b": B,
                 "ssim": SCORE}, or {"a": A, "b": B, "error": REASON}
  --min-score T  exit with status 3 when a score is below T
  --map-dir DIR  write the picture of each pair (with --min-score, of each pair
                 below it) in DIR, named after the pair: NAME1_vs_NAME2_HASH.png
  -j, --jobs N   compare on N threads (default: as many as the CPUs it may use)
  --traceback    on failure, print the full traceback before the one-line
                 message
  --version      print the version, and which cv2 and skimage.measure it uses,
                 and where from
  --verbose      print the same on stderr before the run; for two paths, also
                 what the image decoders said about each file (escaped), which
                 they otherwise keep to themselves
  -h, --help     show this help
  --             end of options: the arguments after it are paths

Environment (bin/tarvex in the source tree):
  TARVEX_PYTHON     the Python 2.7 interpreter (default /usr/bin/python2.7)
  TARVEX_BUILD_DIR  the build tree holding tarvex.so (default: build/ in the project)

Uses OpenCV's and scikit-image's own Python 2.7 packages where Python finds them,
each on its own, and tarvex's native backend for what it does not find.

Exit status: 0 when every score was printed, 1 when a comparison failed (in the
many-pair modes after all the others are done), 2 for a usage error, 3 when none
failed but a score is below --min-score (a failure takes precedence: 1), 130 or
143 when stopped by Ctrl-C or SIGTERM (which also ends a run waiting on a path
that never delivers data, such as a FIFO nobody writes; the output printed so
far ends on a complete line). On failure of the two-path form nothing is written
to standard output.
"""

import posix  # os would cost more to import than the rest of this file to run
import sys

from tarvex_basics import (PROGRAM, Failure, fail, first_line, handle_stop_signals, is_folder,
                           shown, write_stderr)

# Where the module's traceback entry says a failure happened: its script lines.
LINE_IMPORT_CV2, LINE_IMPORT_SSIM = 2, 3
LINES_READ = {8: 0, 9: 1}
LINES_SCALE = {11: 0, 12: 1}
LINE_COMPARE, LINE_PRINT = 14, 15

# What a package folder holds that site need not run for: tarvex's own files (the
# module, the backend's .pth) and the note Debian's Python 2.7 leaves there.
OWN_FILES_PREFIX, STOCK_NOTE = "tarvex", "README"
# How the installed backend's folder (<prefix>/lib/tarvex/python2.7) ends.
BACKEND_FOLDER_END = "/tarvex/python2.7"
# The mark the module's build leaves in its file, before the version.
VERSION_MARK = "@(#)tarvex "


# The settings OpenCV 4.6 reads from the environment as a size (digits, then
# nothing, KB or MB) or a switch. A malformed one makes OpenCV throw where nothing
# catches it, for many of them while the library loads, and the process aborts.
SIZE_SETTINGS = (
    "IMGCODECS_WEBP_MAX_FILE_SIZE IO_MAX_IMAGE_HEIGHT IO_MAX_IMAGE_PARAMS IO_MAX_IMAGE_PIXELS "
    "IO_MAX_IMAGE_WIDTH KMEANS_PARALLEL_GRANULARITY FOR_THREADS_NUM "
    "OPENCL_ALIGNMENT_MEM_USE_HOST_PTR OPENCL_BUFFERPOOL_LIMIT OPENCL_DEVICE_MAX_WORK_GROUP_SIZE "
    "OPENCL_HOST_PTR_BUFFERPOOL_LIMIT OPENCL_PROGRAM_CACHE OPENCL_SVM_BUFFERPOOL_LIMIT "
    "THREAD_POOL_ACTIVE_WAIT_MAIN THREAD_POOL_ACTIVE_WAIT_PAUSE_LIMIT "
    "THREAD_POOL_ACTIVE_WAIT_THREADS_LIMIT THREAD_POOL_ACTIVE_WAIT_WORKER TRACE_DEPTH_OPENCV "
    "TRACE_MAX_CHILDREN TRACE_MAX_CHILDREN_OPENCV").split()
SWITCH_SETTINGS = (
    "BUFFER_AREA_ALWAYS_SAFE CACHE_SHOW_CLEANUP_MESSAGE DUMP_ERRORS ENABLE_MEMALIGN "
    "FOR_OPENMP_DYNAMIC_DISABLE GAUSSIANBLUR_CHECK_BITEXACT_KERNELS IO_ENABLE_JASPER "
    "IO_ENABLE_OPENEXR LOG_TIMESTAMP LOG_TIMESTAMP_NS OPENCL_ABORT_ON_BUILD_ERROR "
    "OPENCL_BUFFER_FORCE_COPYING OPENCL_BUFFER_FORCE_MAPPING OPENCL_CACHE_CLEANUP "
    "OPENCL_CACHE_ENABLE OPENCL_CACHE_LOCK_ENABLE OPENCL_CACHE_WRITE "
    "OPENCL_DISABLE_BUFFER_RECT_OPERATIONS OPENCL_ENABLE_MEM_USE_HOST_PTR OPENCL_FORCE "
    "OPENCL_IMGPROC_MORPH_SPECIAL_KERNEL OPENCL_PERF_CHECK_BYPASS OPENCL_RAISE_ERROR "
    "OPENCL_RAISE_ERROR_REUSE_ASYNC_KERNEL OPENCL_SVM_DISABLE OPENCL_SVM_DISABLE_UMAT_USAGE "
    "OPENCL_SVM_FORCE_UMAT_USAGE OPENCL_VALIDATE_BINARY_PROGRAMS SETUP_TERMINATE_HANDLER TRACE "
    "TRACE_ITT_ENABLE TRACE_ITT_PARENT TRACE_ITT_SET_THREAD_NAME TRACE_SYNC_OPENCL").split()
SWITCH_VALUES = ("1", "True", "true", "TRUE", "0", "False", "false", "FALSE")
SIZE_SUFFIXES = ("", "KB", "Kb", "kb", "MB", "Mb", "mb")

# Signatures of the formats OpenCV decodes: a file that has one and does not
# decode is a damaged file of that format, not one of an unknown format.
SIGNATURES = (
    ("\x89PNG\r\n\x1a\n", "PNG"), ("\xff\xd8\xff", "JPEG"), ("II*\0", "TIFF"),
    ("MM\0*", "TIFF"), ("BM", "BMP"), ("\0\0\0\x0cjP  \r\n\x87\n", "JPEG 2000"),
    ("\xffO\xffQ", "JPEG 2000"), ("#?RADIANCE", "Radiance HDR"), ("#?RGBE", "Radiance HDR"),
    ("\x59\xa6\x6a\x95", "Sun raster"), ("PF", "PFM"), ("Pf", "PFM"),
) + tuple(("P%d" % kind, "PNM") for kind in range(1, 8))

def malformed_setting():
    """The first OpenCV setting in the environment that OpenCV cannot parse, as a
    message, or None."""
    for name in sorted(posix.environ):
        if not name.startswith("OPENCV_"):
            continue
        value = posix.environ[name]
        if name[7:] in SWITCH_SETTINGS and value not in SWITCH_VALUES:
            return "%s is set to %s: OpenCV takes 1, 0, true or false" % (name, shown(value))
        if name[7:] in SIZE_SETTINGS:
            digits = len(value) - len(value.lstrip("0123456789"))
            if not digits or value[digits:] not in SIZE_SUFFIXES or int(value[:digits]) >= 1 << 64:
                return ("%s is set to %s: OpenCV takes a whole number, with KB or MB after it "
                        "if wanted" % (name, shown(value)))
    return None


USAGE = ("usage: tarvex [--traceback] [--verbose] [--map OUT.png] IMAGE1 IMAGE2 "
         "(tarvex --help for more)")


def usage_error(message):
    fail("%s\n%s" % (message, USAGE), 2)


def check_stdout():
    """Fails in one line when standard output is closed, before any work is done
    for what it would print."""
    try:
        posix.fstat(sys.stdout.fileno())
    except (OSError, ValueError):
        fail("standard output is closed")


def print_and_exit(text, what):
    """Prints text on standard output and exits 0; a closed or full standard
    output fails in one line, as the score does."""
    check_stdout()
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except (IOError, OSError) as error:
        fail("cannot print the %s: %s" % (what, error.strerror or error))
    posix._exit(0)


# Options of the many-pair modes, which bin/tarvex_batch.py runs; the two-path form
# never imports it.
BATCH_OPTIONS = ("--pairs", "--jobs", "-j", "--json", "--min-score", "--map-dir")


def batch_option(arg):
    return arg.split("=", 1)[0] in BATCH_OPTIONS or (arg.startswith("-j") and arg[2:3] != "-")


def parse(argv):
    """(show_traceback, paths, map_path) of a two-path run, or None when a many-pair
    option or more than two paths make it tarvex_batch's."""
    global verbose
    show_traceback = False
    map_path = None
    paths = []
    options_done = False
    args = iter(argv)
    for arg in args:
        if options_done or arg == "-" or not arg.startswith("-"):
            paths.append(arg)
        elif arg == "--":
            options_done = True
        elif arg in ("-h", "--help"):
            print_and_exit(HELP, "help")
        elif arg == "--traceback":
            show_traceback = True
        elif arg == "--version":
            print_version()
        elif arg == "--verbose":
            verbose = True
        elif arg == "--map" or arg.startswith("--map="):
            map_path = arg[6:] if arg.startswith("--map=") else next(args, None)
            if not map_path:
                usage_error("--map needs the path of the picture to write")
        elif batch_option(arg):
            return None
        else:
            usage_error("unknown option %s" % shown(arg))
    if len(paths) > 2:
        return None
    if len(paths) != 2:
        usage_error("expected two image paths, got %d" % len(paths))
    return show_traceback, paths, map_path


def plain_absolute(path):
    """Whether the path is absolute with nothing for normalising to change."""
    parts = path.split("/")
    return path.startswith("/") and all(part not in ("", ".", "..") for part in parts[1:])


def absolute(path):
    """os.path.abspath(path), without importing os in the usual case."""
    try:
        joined = path if path.startswith("/") else posix.getcwd().rstrip("/") + "/" + path
    except OSError as error:
        # A folder removed while a shell was in it: nothing relative can be found.
        fail("cannot find %s, relative to the current folder: %s" % (
            shown(path), "it no longer exists" if error.errno == 2 else error.strerror.lower()))
    if plain_absolute(joined):
        return joined
    import os

    return os.path.abspath(path)


def script_path():
    """The real path of this file, the way the kernel resolved it on opening."""
    try:
        opened = posix.open(__file__, posix.O_RDONLY)
        try:
            path = posix.readlink("/proc/self/fd/%d" % opened)
        finally:
            posix.close(opened)
        if plain_absolute(path):
            return path
    except OSError:
        pass
    import os

    return os.path.realpath(__file__)


def build_tree():
    """The build tree bin/tarvex uses: TARVEX_BUILD_DIR, or build/ in the project."""
    build = posix.environ.get("TARVEX_BUILD_DIR")
    if not build:
        project = script_path().rsplit("/", 2)[0] or "/"
        build = project.rstrip("/") + "/build"
    return absolute(build)


def find_module(name, folders=None):
    """The path of the module that an import would load, or None."""
    import imp

    try:
        found = imp.find_module(name, folders)
    except ImportError:
        return None
    if found[0] is not None:
        found[0].close()
    return found[1]


def home():
    """The home folder as os.path.expanduser sees it, without the final slash."""
    folder = posix.environ.get("HOME")
    if folder is None:
        import pwd

        folder = pwd.getpwuid(posix.getuid()).pw_dir
    return folder.rstrip("/")


def site_folders():
    """The package folders that site adds to sys.path, those that exist: under the
    interpreter's own prefixes, by Debian's names and by Python's, and the user's."""
    version = "python%d.%d" % sys.version_info[:2]
    user_base = posix.environ.get("PYTHONUSERBASE") or home() + "/.local"
    folders = []
    for prefix in (sys.prefix, sys.exec_prefix):
        folders += ["%s/local/lib/%s/dist-packages" % (prefix, version),
                    "%s/lib/%s/dist-packages" % (prefix, version),
                    "%s/lib/%s/site-packages" % (prefix, version),
                    "%s/lib/site-python" % prefix]
    folders.append("%s/lib/%s/site-packages" % (user_base, version))
    unique = []
    for folder in folders:
        if folder not in unique and is_folder(folder):
            unique.append(folder)
    return unique


def site_needed():
    """Whether site, had it run, could change what the job imports or runs: a
    package folder it adds holds anything but tarvex's own files (a library the
    job may import, or one that a library found elsewhere needs; a .pth file; a
    usercustomize)."""
    for folder in site_folders():
        try:
            names = posix.listdir(folder)
        except OSError:
            return True
        if any(not name.startswith(OWN_FILES_PREFIX) and name != STOCK_NOTE for name in names):
            return True
    return False


def use_libraries():
    """Puts the module's folder first on the path and the backend's last, after
    every folder Python itself would look in: a real cv2 or skimage found anywhere
    else is the one imported, each decided on its own."""
    sys.path.insert(0, layout.module_folder)
    if site_needed():
        import site  # noqa: F401  (does what a start with site does)

        # An installed backend that site put on the path through its .pth file:
        # in the middle of the site folders when installed under /usr/local, or
        # another install's, seen from the source tree. This command's own goes last.
        sys.path[:] = [folder for folder in sys.path if not folder.endswith(BACKEND_FOLDER_END)]
    sys.path.append(layout.backend)


class Layout(object):
    """Where the command finds the module and the backend: the installed
    command's own folders, or the build tree's (bin/tarvex in the source tree)."""

    def __init__(self, module_folder=None, backend=None):
        if module_folder is None:
            module_folder = build_tree()
            backend = module_folder + "/backend/lib"
            self.remedy = "build it with scripts/setup"
        else:
            self.remedy = "reinstall tarvex"
        self.module_folder, self.backend = module_folder, backend


installed = (None, None)  # the installed command's module and backend folders, from tarvex_main
verbose = False  # --verbose
layout = None  # the Layout, once the run needs it


def find_layout():
    global layout
    layout = Layout(*installed)


def module_version(path):
    """The version the module's build marked its file with, or None."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except (IOError, OSError, TypeError):
        return None
    at = data.find(VERSION_MARK)
    if at < 0:
        return None
    return data[at + len(VERSION_MARK):data.find("\0", at)]


def describe_library(name):
    """Which library an import of name gives: its version where it has one, its
    file, and whether it is tarvex's backend."""
    try:
        library = __import__(name, fromlist=["__name__"])
    except Exception as error:
        # A module whose start failed stays imported, and would hide the failure.
        sys.modules.pop(name, None)
        return "%s: cannot import it: %s" % (name, first_line(error))
    version = getattr(sys.modules[name.split(".")[0]], "__version__", None)
    where = getattr(library, "__file__", "built in")
    origin = "tarvex's native backend" if where.startswith(layout.backend + "/") else "not tarvex's"
    return "%s%s: %s (%s)" % (name, " " + version if version else "", where, origin)


def print_version():
    find_layout()
    use_libraries()
    print_and_exit(version_lines(), "version")


def version_lines():
    module = find_module("tarvex", [layout.module_folder])
    version = module_version(module)
    lines = ["tarvex %s" % (version or "(version unknown)"),
             "module: %s" % (module or "none in %s (%s)" % (layout.module_folder, layout.remedy))]
    lines += [describe_library(name) for name in ("cv2", "skimage.measure")]
    return "\n".join(lines) + "\n"


def prefetch(paths):
    """Starts decoding both images on the backend's threads, before the module
    asks for the first. A failure here is left for the module to meet."""
    try:
        import cv2
    except Exception:
        # A module whose start failed stays imported, and would hide the failure.
        sys.modules.pop("cv2", None)
        return
    start = getattr(cv2, "_tarvex_prefetch", None)
    try:
        if start is not None:
            start(*paths)
    except Exception:
        pass  # the module then decodes each image itself


def file_kind(mode):
    kind = mode & 0o170000
    if kind == 0o040000:
        return "it is a folder"
    if kind == 0o010000:
        return "it is a pipe (FIFO), which OpenCV cannot read: it opens the file twice"
    if kind in (0o020000, 0o060000):
        return "it is a device, not a regular file"
    if kind == 0o140000:
        return "it is a socket, not a regular file"
    return None


def describe_content(path):
    """What the start of a regular file says about why it did not decode."""
    try:
        with open(path, "rb") as f:
            start = f.read(16)
    except (IOError, OSError) as error:
        return error.strerror[:1].lower() + error.strerror[1:]
    if not start:
        return "the file is empty"
    for signature, name in SIGNATURES:
        if start.startswith(signature):
            return "truncated or corrupt %s" % name
    if start[:4] == "RIFF" and start[8:12] == "WEBP":
        return "truncated or corrupt WebP"
    return "not an image format it can decode"


def describe_unreadable(path):
    try:
        mode = posix.stat(path).st_mode
    except OSError as error:
        import errno

        if error.errno == errno.ENOENT:
            return "no such file"
        # The system's own reason: permission denied on a folder on the way, too
        # many levels of symbolic links, not a directory, file name too long, ...
        return error.strerror[:1].lower() + error.strerror[1:]
    kind = file_kind(mode)
    if kind is not None:
        return kind
    if not posix.access(path, posix.R_OK):
        return "permission denied"
    import tarvex_messages

    return tarvex_messages.reason(path) or describe_content(path)


# The reasons a pair fails, shared with the many-pair modes.
def read_failure(path, error=None):
    """imread raised error, or (error None) returned None."""
    if error is None:
        return "cannot read image %s: %s" % (shown(path), describe_unreadable(path))
    import tarvex_messages

    return "cannot read image %s: %s" % (
        shown(path), tarvex_messages.reason_in(str(error)) or first_line(error))


def scale_failure(path, error):
    return "cannot scale image %s: %s" % (shown(path), first_line(error))


def compare_failure(error):
    return "cannot compare the images: %s" % first_line(error)


def module_entry(traceback):
    """The module's own traceback entry (script line, globals), or (None, {})."""
    while traceback is not None:
        frame = traceback.tb_frame
        if frame.f_code.co_filename == "tarvex":
            return traceback.tb_lineno, frame.f_globals
        traceback = traceback.tb_next
    return None, {}


def explain(error, traceback, paths):
    """The one-line message for a failed import of the module."""
    line, module_globals = module_entry(traceback)
    if isinstance(error, MemoryError):
        return "out of memory"
    if line is None:
        if isinstance(error, ImportError) and "tarvex" in str(error):
            return "cannot load the tarvex module from %s (%s): %s" % (
                layout.module_folder, layout.remedy, first_line(error))
        return "%s: %s" % (type(error).__name__, first_line(error))
    if line == LINE_IMPORT_CV2:
        return "cannot import cv2: %s" % first_line(error)
    if line == LINE_IMPORT_SSIM:
        return "cannot import compare_ssim from skimage.measure: %s" % first_line(error)
    if line in LINES_READ:
        return read_failure(paths[LINES_READ[line]], error)
    if line in LINES_SCALE:
        index = LINES_SCALE[line]
        path = paths[index]
        if module_globals.get("im_inp_%d" % (index + 1), 0) is None:
            return read_failure(path)
        return scale_failure(path, error)
    if line == LINE_COMPARE:
        return compare_failure(error)
    if line == LINE_PRINT:
        if isinstance(error, EnvironmentError) and error.strerror:
            return "cannot print the score: %s" % error.strerror
        return "cannot print the score: %s" % first_line(error)
    return "%s: %s (tarvex line %d)" % (type(error).__name__, first_line(error), line)


def run(show_traceback, paths, map_path=None):
    handle_stop_signals()
    setting = malformed_setting()
    if setting is not None:
        fail(setting)
    find_layout()
    check_stdout()
    use_libraries()
    if verbose:
        write_stderr(version_lines())
    sys.argv = [PROGRAM] + paths
    if (find_module("cv2") or "").startswith(layout.backend + "/"):
        try:
            prefetch(paths)
        except KeyboardInterrupt:
            fail("interrupted", 130)
    if map_path is not None:
        # The score waits until the map is written: a run that fails prints none.
        import cStringIO

        stdout, sys.stdout = sys.stdout, cStringIO.StringIO()
    try:
        import tarvex  # noqa: F401  (the import does the whole job)
    except KeyboardInterrupt:
        fail("interrupted", 130)
    except BaseException as error:
        message = explain(error, sys.exc_info()[2], paths)
        show_decoder_messages()
        report(show_traceback, message)
    if map_path is not None:
        write_map(show_traceback, map_path)
        score, sys.stdout = sys.stdout.getvalue(), stdout
        try:
            sys.stdout.write(score)
        except (IOError, OSError) as error:
            report(show_traceback, "cannot print the score: %s" % (error.strerror or error))
    show_decoder_messages()
    try:
        sys.stdout.flush()
    except (IOError, OSError) as error:
        report(show_traceback, "cannot print the score: %s" % (error.strerror or error))
    posix._exit(0)


def show_decoder_messages():
    """--verbose: what the decoders said, before the score or the failure's line."""
    if verbose:
        import tarvex_messages

        tarvex_messages.show()


def write_map(show_traceback, path):
    """--map: the picture of the pair just compared (the score is printed after it)."""
    import tarvex_map

    try:
        tarvex_map.write_for_module(sys.modules["tarvex"], path)
    except KeyboardInterrupt:
        fail("interrupted", 130)
    except Failure as failure:
        report(show_traceback, str(failure))


def report(show_traceback, message):
    if show_traceback:
        import linecache
        import traceback

        # The module's entry names the script "tarvex", and linecache would find
        # this command's own file of that name on the path: show no line for it.
        linecache.cache[PROGRAM] = (0, None, [], PROGRAM)
        try:
            traceback.print_exc(file=sys.stderr)
        except (IOError, OSError, ValueError):
            pass
    fail(message)
