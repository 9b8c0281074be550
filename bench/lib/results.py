"""bench/RESULTS.md and the raw figures of every run."""
import json
import os
import platform
import re
import statistics
import subprocess

from .common import HERE, ROOT, cpu_list, first_line, last_line
from .inputs import describe_inputs
from .peers import versions
from .tables import markdown_table


def machine():
    model = "unknown"
    cores = 0
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name") and model == "unknown":
                    model = line.split(":", 1)[1].strip()
                if line.startswith("processor"):
                    cores += 1
    except OSError:
        pass
    memory = ""
    try:
        with open("/proc/meminfo") as f:
            kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
            memory = ", %.0f GiB memory" % (kib / 1024 / 1024)
    except (OSError, AttributeError):
        pass
    return "%s, %d logical CPUs%s, Linux %s" % (model, cores, memory, platform.release())


def module_cost(build):
    script = os.path.join(HERE, "module-cost")
    try:
        done = subprocess.run([script, build], capture_output=True, text=True, timeout=900)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "failed: %s" % error
    if done.returncode != 0:
        return "failed: exit status %d: %s" % (done.returncode, last_line(done.stderr))
    return done.stdout.rstrip()


def source_state():
    """The commit measured, and whether the sources built differ from it."""
    head = first_line(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"])
    done = subprocess.run(["git", "-C", ROOT, "status", "--porcelain", "--", "module", "operations", "backend",
                           "bin", "CMakeLists.txt", "cmake"], capture_output=True, text=True)
    if done.returncode != 0:
        return "commit unknown"
    changed = len(done.stdout.splitlines())
    return "commit %s%s" % (head, ", with %d changed or new files in the sources built" % changed if changed else "")


def save_raw(path, pairs, tools, results):
    """Every run's figures, for a look beyond the medians."""
    raw = {pair.label: {"files": [pair.first, pair.second],
                        "tools": {tool.name: {"seconds": m.seconds, "rss_kib": m.rss_kib, "score": m.score,
                                              "failed": m.failed}
                                  for tool in tools for m in [results[pair.label][tool.key]]}}
           for pair in pairs}
    with open(path, "w") as f:
        json.dump(raw, f, indent=1)


def load_note(round_loads):
    """What the 1-minute load did over the rounds, and a warning where it went
    above the machine's CPUs: other work then competed for them."""
    seen = [load for load in round_loads if load is not None]
    if not seen:
        return ""
    cpus = os.cpu_count() or 1
    note = " The 1-minute load over the rounds: %.1f to %.1f (median %.1f)." % (
        min(seen), max(seen), statistics.median(seen))
    if max(seen) > cpus:
        note += (" **The machine was busy**: a load above its %d logical CPUs means other work competed for them, "
                 "and every wall time here carries that, the ratios to the floor too (its parts run as processes "
                 "of their own, at other moments than tarvex's runs): read them as this load's figures, not the "
                 "machine's." % cpus)
    return note


def write_results(path, when, runs, loads, round_loads, pairs, tools, tables, targets, sections, profiles, cost,
                  plot_name):
    """sections: (title, Markdown lines) that follow the targets; round_loads: the
    1-minute load after each round of the per-pair measurements."""
    out = ["# Benchmark results", "",
           "Made by `bench/report` on %s (UTC). Regenerate with `bench/report`." % when, "",
           "Machine: " + machine() + ". Sources: " + source_state() + ".", ""]
    out += ["- " + v for v in versions()]
    out += ["", "## Method", "",
            "Median wall time of %d runs per tool and pair, after one warm-up run; the runs are interleaved "
            "(a round runs every tool once, in an order that rotates), so the ratios to tarvex come from the "
            "same minutes. Each run is made by a small launcher (`bench/floor/run_measured.cpp`): wall time "
            "from its fork to reaping the tool; peak RSS is the largest `ru_maxrss` that `wait4` reports over "
            "the runs (the tool's process and the children it waited for). "
            "Every tool scales both images to 256x256 itself. Every run is made on CPUs %s. Load average (1, 5, 15 min) at the start: %s; "
            "after the measurements: %s." % ((runs, cpu_list()) + loads) + load_note(round_loads), ""]
    out += ["- **%s**: %s" % (t.name, t.about) for t in tools]
    out += ["", "Inputs:", ""] + describe_inputs(pairs)
    (summary_header, summary_rows), (header, rows) = tables
    out += ["", "## Summary", "", "Multiples are of tarvex's median time on the same pair; the floor is "
            "Python 2.7's start plus the lean decode+scale program.", "",
            markdown_table(summary_header, summary_rows), "",
            "![median time against image size](%s)" % plot_name, "", "## Targets", ""]
    for title, holds, detail, _pair in targets:
        verdict = "not measured" if holds is None else ("holds" if holds else "MISSED")
        out.append("- %s: **%s**, %s" % (title, verdict, detail[0]))
        out += ["  - " + line for line in detail[1:]]
    for title, lines in sections:
        out += ["", "## " + title, ""] + lines
    out += ["", "## All measurements", "", markdown_table(header, rows)]
    if profiles:
        out += ["", "## Where the time goes", ""]
        for title, lines in profiles:
            out += ["%s:" % title, "", "```"] + lines + ["```", ""]
    out += ["", "## The module's own cost (`bench/module-cost`)", "", "```", cost, "```", ""]
    with open(path, "w") as f:
        f.write("\n".join(out))
