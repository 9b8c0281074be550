"""The suite's closing line for scripts/test and CI: one result per test, printed
last as "N passed, N failed" (", N skipped" when some were skipped).

A test fails when any part of it fails: its setup, its body, a subtest or its
teardown; a file that cannot be collected counts as one failed test. A run in
which no test ran says so (with the -k expression that matched nothing) and
exits non-zero, as pytest does."""
import os
import signal

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("TARVEX_BUILD_DIR", os.path.join(ROOT, "build"))

# A suite started where SIGINT is ignored (a background job of a shell without job
# control: `scripts/test &` in a script, nohup) would hand that on to every program
# a test starts, and the tests that stop a run with SIGINT would see it go on.
# Python's own handler instead, which a started program gets as the default.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# Worst first, so that one test's result never hides another's.
_RANK = {"passed": 0, "skipped": 1, "failed": 2}


class ClosingLine:
    def __init__(self):
        self.outcomes = {}  # test id -> "passed", "skipped" or "failed"
        self.exit_status = None

    def _note(self, nodeid, outcome):
        if _RANK[outcome] > _RANK[self.outcomes.get(nodeid, "passed")]:
            self.outcomes[nodeid] = outcome
        else:
            self.outcomes.setdefault(nodeid, outcome)

    def pytest_runtest_logreport(self, report):
        # A skip raised in setup or in the body skips the test; one in teardown does not.
        if report.skipped and report.when == "teardown":
            return
        self._note(report.nodeid, report.outcome)

    def pytest_collectreport(self, report):
        if report.failed:
            self._note(report.nodeid, "failed")

    def pytest_sessionfinish(self, exitstatus):
        self.exit_status = exitstatus

    def line(self):
        counts = {outcome: 0 for outcome in _RANK}
        for outcome in self.outcomes.values():
            counts[outcome] += 1
        text = "%(passed)d passed, %(failed)d failed" % counts
        if counts["skipped"]:
            text += ", %d skipped" % counts["skipped"]
        return text


def check_keyword_expression(config):
    """Refuses a -k expression pytest cannot parse before any worker starts: found
    later, in each of xdist's workers, it ends the run in an internal error."""
    keyword = config.getoption("keyword")
    try:
        from _pytest.mark.expression import Expression, ParseError
    except ImportError:  # another pytest: it reports the expression itself
        return
    try:
        Expression.compile(keyword)
    except ParseError as error:
        raise pytest.UsageError("Wrong expression passed to '-k': %s: %s" % (keyword, error))


def pytest_configure(config):
    # xdist's workers report to the controller, which alone prints.
    if hasattr(config, "workerinput"):
        return
    if config.getoption("keyword"):
        check_keyword_expression(config)
    config.pluginmanager.register(ClosingLine(), "tarvex-closing-line")


@pytest.hookimpl(trylast=True)
def pytest_sessionstart(session):
    # xdist's status line ("bringing up nodes...", printed twice where the output
    # is no terminal) says nothing the dots do not; with -v it shows the workers.
    status = session.config.pluginmanager.get_plugin("terminaldistreporter")
    if status is not None and session.config.option.verbose < 0:
        status.ensure_show_status = lambda: None


def pytest_unconfigure(config):
    closing = config.pluginmanager.get_plugin("tarvex-closing-line")
    terminal = config.pluginmanager.get_plugin("terminalreporter")
    if closing is None or terminal is None:
        return
    if closing.exit_status == pytest.ExitCode.NO_TESTS_COLLECTED:
        keyword = config.getoption("keyword")
        terminal.write_line("no test matches -k %r" % keyword if keyword else "no tests ran")
    terminal.write_line(closing.line())
