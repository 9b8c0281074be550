"""What RESULTS.md says of the machine's load over the rounds: the range of the
1-minute load, and a warning once it went above the machine's CPUs."""
import os
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "bench"))
from lib import results  # noqa: E402


@pytest.fixture
def four_cpus(monkeypatch):
    monkeypatch.setattr(results.os, "cpu_count", lambda: 4)


@pytest.mark.parametrize("loads", [[], [None, None]], ids=["no rounds", "unreadable"])
def test_nothing_said_without_a_reading(four_cpus, loads):
    assert results.load_note(loads) == ""


@pytest.mark.parametrize("loads, text, busy", [
    ([1.5, 3.3, 0.5], "0.5 to 3.3 (median 1.5)", False),
    ([2.0, None, 4.0], "2.0 to 4.0 (median 3.0)", False),
    ([1.0, 4.5, 2.0], "1.0 to 4.5 (median 2.0)", True),
    ([40.0, 60.0, 80.0], "40.0 to 80.0 (median 60.0)", True),
], ids=["quiet", "a reading missing", "just above the CPUs", "far above"])
def test_the_range_and_a_warning_above_the_cpus(four_cpus, loads, text, busy):
    note = results.load_note(loads)
    said = " The 1-minute load over the rounds: %s." % text
    warning = " **The machine was busy**: a load above its 4 logical CPUs means other work competed for them"
    assert note.startswith(said + warning) if busy else note == said
