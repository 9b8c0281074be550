"""Runs Python 2.7 code against the native backend in the build tree, and
describes images the same way on both sides, so that a Python 2.7 result and one
of the reference stack (this Python 3 with python3-opencv) compare as equal
values.

A Python 2.7 snippet gets the backend directory first on sys.path, `cv2`
imported from there, and these helpers:
    describe(image)  -> None, or {"shape", "dtype", "sha256"} of its bytes
    attempt(function) -> {"value": describe(result)} or {"error", "message"}
    report(value)    writes value as JSON on stdout (once, at the end)
"""
import hashlib
import json
import os
import subprocess

PYTHON2 = "/usr/bin/python2.7"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_dir():
    return os.path.abspath(os.environ.get("TARVEX_BUILD_DIR", os.path.join(ROOT, "build")))


def sanitized_build():
    """Whether the build under test has AddressSanitizer (reports quote source
    paths; the process needs terabytes of address space)."""
    try:
        with open(os.path.join(build_dir(), "CMakeCache.txt")) as f:
            return "TARVEX_SANITIZE:BOOL=ON" in f.read().splitlines()
    except FileNotFoundError:
        return False


def backend_lib():
    return os.path.join(build_dir(), "backend", "lib")


PRELUDE = r'''
import hashlib, json, sys
sys.path.insert(0, %(lib)r)
import cv2
if not cv2.__file__.startswith(%(lib)r):
    sys.exit("cv2 came from " + cv2.__file__)

def describe(image):
    if image is None:
        return None
    return {"shape": list(image.shape), "dtype": str(image.dtype),
            "sha256": hashlib.sha256(image.tobytes()).hexdigest()}

def attempt(function):
    try:
        return {"value": describe(function())}
    except Exception as error:
        return {"error": type(error).__name__, "message": str(error)}

def report(value):
    sys.stdout.write(json.dumps(value))
'''


def run_py2(source, env=None, check=True):
    """Runs the snippet; returns the CompletedProcess (text mode). In env, None
    removes a variable."""
    lib = backend_lib()
    if not os.path.exists(os.path.join(lib, "cv2.so")):
        raise AssertionError("the cv2 backend is not built in %s (run scripts/setup)" % lib)
    full_env = dict(os.environ, LC_ALL="C.UTF-8")
    full_env.update(env or {})
    full_env = {name: value for name, value in full_env.items() if value is not None}
    out = subprocess.run([PYTHON2, "-c", PRELUDE % {"lib": lib} + source], env=full_env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=300)
    if check and out.returncode != 0:
        raise AssertionError("python2.7 exited with %d:\n%s" % (out.returncode, out.stderr[-3000:]))
    return out


def py2_report(source, env=None):
    """Runs the snippet and returns what it reported."""
    return json.loads(run_py2(source, env).stdout)


def describe(image):
    """The Python 3 side of describe(): image is a numpy array or None."""
    if image is None:
        return None
    return {"shape": list(image.shape), "dtype": str(image.dtype),
            "sha256": hashlib.sha256(image.tobytes()).hexdigest()}


def attempt(function):
    try:
        return {"value": describe(function())}
    except Exception as error:
        return {"error": type(error).__name__, "message": str(error)}
