"""The tarvex command's code, which bin/tarvex (and the installed <prefix>/bin/tarvex)
starts with start(): main reads the command line and runs the two-path form
(two_paths) or one of the many-pair modes (many_pairs/, which a two-path run
never imports).

What comes before main() is here, where it costs no module of its own: the
refusal of an interpreter that cannot run the rest (whose modules need Python 2.7
or 3 and its library: their first statement imports __future__), and the end of a
run that a Ctrl-C stopped before main() set its handler.

Until then a Ctrl-C raises KeyboardInterrupt, anywhere from the interpreter's
start on. The launcher runs start() in a try whose finally calls finish(): Python
runs no signal handler before the first instruction of a try-finally, so that try
is the launcher's first instruction (bin/tarvex's line for sh compiles to
nothing). start() ends a run a Ctrl-C stopped inside it; finish() is reached only
when start() has not ended the run: after a Ctrl-C before start() was under way,
or when an error goes up (a broken install, a fault of the command), whose
traceback it lets through. Where Python 3 cannot let the KeyboardInterrupt go up
(the import system's callbacks, at the end of each module's import), it would
print it and go on with the run: unraisable() ends the run there."""
# By absolute name (__import__ with no package given): an import statement here
# would look for tarvex_cli.posix and tarvex_cli.sys first.
posix = __import__("posix")
sys = __import__("sys")


def end(message, status=1):
    """basics.fail, which needs the library this module may find missing."""
    try:
        sys.stderr.write("tarvex: %s\n" % message)
        sys.stderr.flush()
    except (IOError, OSError, ValueError):
        pass
    posix._exit(status)


def interrupted():
    end("interrupted", 130)


def unraisable(report, report_as_before=getattr(sys, "unraisablehook", None)):
    """Python 3's hook for an exception raised where it has nowhere to go up: a
    weakref's callback (each of the import system's module locks has one) or a
    __del__. It prints them and drops them, which would lose a Ctrl-C."""
    if issubclass(report.exc_type, KeyboardInterrupt):
        interrupted()
    report_as_before(report)


if hasattr(sys, "unraisablehook"):
    sys.unraisablehook = unraisable


def wrong_python():
    """Another Python than 2.7 or 3 (TARVEX_PYTHON may name any) would fail in a
    traceback from the command's code."""
    chosen = " (TARVEX_PYTHON)" if b"TARVEX_PYTHON" in posix.environ else ""
    end("needs Python 2.7 or 3; %s%s is Python %d.%d" % (
        sys.executable or "the interpreter", chosen, sys.version_info[0], sys.version_info[1]))


def check_library():
    """After an ImportError: ends the run in one line when the missing module is
    of Python's own library (a PYTHONHOME that names none), which every module of
    the command imports first (__future__)."""
    try:
        __import__("__future__")
    except ImportError as error:
        home = posix.environ.get("PYTHONHOME")
        where = "" if home is None else " under PYTHONHOME '%s'" % home
        end("no Python %d.%d standard library%s (%s)" % (sys.version_info[0], sys.version_info[1],
                                                         where, error))


# Whether an error other than a Ctrl-C went up from start().
failed = False


def start(argv, module_folder=None, backend=None):
    """Runs the command (main.main's arguments); never returns."""
    global failed
    try:
        if sys.version_info[:2] != (2, 7) and sys.version_info[0] != 3:
            wrong_python()
        from .main import main

        main(argv, module_folder, backend)
    except KeyboardInterrupt:
        interrupted()
    except BaseException as error:
        if isinstance(error, ImportError):
            check_library()
        failed = True
        raise


def finish():
    if not failed:
        interrupted()
