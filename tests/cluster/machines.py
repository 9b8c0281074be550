"""Machines on this machine, for the cluster recipes' tests: each one a process
tree in its own PID, UTS and mount namespaces (and network namespace, where
asked), started by a shell script with a clean environment. Its first process
is the namespace's init: killing it makes the kernel end every other process
of the machine, so none outlives a test, whatever the test did.

Inside, a machine mounts what makes it another machine over the real one's
files (its own /run, an /etc/passwd or /etc/hosts of its own, tarvex installed
in /usr/local); the mounts are private to its mount namespace, and the real
system's files and services are left as they are."""
import contextlib
import os
import shutil
import signal
import subprocess
import time

import sanitizers
from backend.runner import ROOT, build_dir
from install.test_install import users_manifest

# What the daemons get, whatever the test process has (the sanitizer run preloads
# its runtimes into every process, and the daemons are no part of what it checks).
CLEAN_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C"}
# How the sanitizer run makes an instrumented module loadable and reports: what a
# machine's jobs need to run this build's tarvex, as its environment.
sanitizer_environment = sanitizers.their_environment


def wait_until(condition, timeout, what):
    """Polls condition() until it returns something true, which it returns; fails
    after timeout seconds, naming what it waited for."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("gave up after %g s waiting for %s" % (timeout, what))
        time.sleep(0.02)


def namespace_skip_reason(*programs, net=False):
    """Why machines cannot be made here, or None: missing programs (named with
    the package that has them), or namespaces this process may not create."""
    missing = ["%s (%s)" % (path, package) for path, package in programs if not os.access(path, os.X_OK)]
    if missing:
        return "not installed: %s; scripts/setup --test installs them" % ", ".join(missing)
    if os.geteuid() != 0:
        return "making PID, UTS and mount namespaces needs root"
    flags = ["--pid", "--fork", "--mount-proc", "--uts", "--mount"] + (["--net"] if net else [])
    probe = subprocess.run(["unshare"] + flags + ["true"], capture_output=True, text=True,
                           env=CLEAN_ENV, timeout=30)
    if probe.returncode != 0:
        return "cannot make namespaces here (unshare %s: %s)" % (" ".join(flags), probe.stderr.strip())
    return None


def pid_namespace(pid):
    try:
        return os.readlink("/proc/%d/ns/pid" % pid)
    except OSError:  # gone, or a kernel thread
        return None


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
    except OSError:
        return None


def processes():
    """{pid: command line} of every process now running (those still there once read)."""
    found = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            line = command_line(int(name))
            if line is not None:
                found[int(name)] = line
    return found


def processes_naming(text):
    """The processes whose command line contains text (a test's own folder: the ssh
    clients, parallel, anything started on its files), other than this one."""
    return {pid: line for pid, line in processes().items() if text in line and pid != os.getpid()}


class Machine:
    """One machine: `script` run by sh -e as the init of fresh namespaces, with
    the machine's name as its host name and `log` receiving its output."""

    def __init__(self, name, script, log, net=False):
        self.name = name
        flags = ["--pid", "--fork", "--kill-child", "--mount-proc", "--uts", "--mount"]
        if net:
            flags.append("--net")
        with open(log, "ab") as out:
            self.process = subprocess.Popen(
                ["unshare"] + flags + ["sh", "-ec", 'hostname "$0"\n' + script, name],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=CLEAN_ENV,
                start_new_session=True)
        self.log = log
        self.init = wait_until(self._first_child, 10, "the first process of " + name)
        self.namespace = pid_namespace(self.init)

    def _first_child(self):
        try:
            with open("/proc/%d/task/%d/children" % ((self.process.pid,) * 2)) as f:
                children = f.read().split()
        except OSError:
            children = []
        if not children and self.process.poll() is not None:
            raise AssertionError("%s ended at once (status %s): %s"
                                 % (self.name, self.process.returncode, self.log_text()))
        return int(children[0]) if children else None

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def alive(self):
        return self.process.poll() is None

    def processes(self):
        """{pid: command line} of the machine's processes."""
        return {pid: line for pid, line in processes().items() if pid_namespace(pid) == self.namespace}

    def run(self, argv, cwd, **options):
        """Runs argv on the machine, in folder cwd: in its namespaces (its addresses,
        its /run and /etc files), as one of its processes, which end with it. --root:
        entering a mount namespace sets the root to the namespace's own, which is not
        the machine's where the suite runs in a chroot."""
        enter = ["nsenter", "--target", str(self.init), "--pid", "--net", "--mount", "--root",
                 "--wd=" + cwd]
        return subprocess.run(enter + list(argv), **options)

    def stop(self):
        """Ends the machine: its init killed, the kernel ends the rest. Returns the
        processes still found in its namespace after that (none, unless broken)."""
        if self.alive():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.init, signal.SIGKILL)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(30)
        deadline = time.monotonic() + 10
        while self.processes() and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.processes()


def install_tarvex(folder):
    """The build tree installed into folder as into /usr/local (cmake --install with
    DESTDIR, as tests/install does it); returns that tree's usr/local, which the
    machines mount as their /usr/local."""
    with users_manifest():
        subprocess.run(["cmake", "--install", build_dir(), "--prefix", "/usr/local",
                        "--component", "Unspecified"], env=dict(os.environ, DESTDIR=folder),
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
    return os.path.join(folder, "usr", "local")


def single_run(pairs):
    """`tarvex --pairs FILE` in one process (the source tree's command)."""
    env = dict(os.environ, TARVEX_BUILD_DIR=build_dir())
    env.pop("PYTHONPATH", None)
    return subprocess.run([os.path.join(ROOT, "bin", "tarvex"), "--pairs", pairs], env=env,
                          capture_output=True, text=True, timeout=120)


def remove_folder(folder):
    shutil.rmtree(folder, ignore_errors=True)
