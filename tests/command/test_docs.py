"""The examples a newcomer copies print what the docs say they print: the
README's first example, and every example of the man page, run in a shell on
the bundled samples (standard error shown with standard output, as there); the
README's imports of the module in the build tree and its traceback example, on
the interpreter of the run ([py2], [py3]); and each of its scripts/test lines
selects the tests it says it does."""
import os
import re
import shlex
import shutil
import subprocess

import pytest

import sanitizers
from backend.runner import PY2, PY3, ROOT, build_dir

from .runner import SAMPLES, TARVEX

MAN_PAGE = os.path.join(ROOT, "man", "tarvex.1")
README = os.path.join(ROOT, "README.md")
ROFF_ESCAPES = (("\\-", "-"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\e", "\\"))


def sessions(lines):
    """[(command, [the lines it prints])] of a terminal session's lines."""
    found = []
    for line in lines:
        if line.startswith("$ "):
            found.append((line[2:], []))
        else:
            found[-1][1].append(line)
    return found


def man_page_examples():
    with open(MAN_PAGE) as f:
        text = f.read()
    section = text[text.index(".SH EXAMPLES"):text.index(".SH SEE ALSO")]
    lines = []
    for block in re.findall(r"^\.nf\n(.*?)^\.fi\n", section, re.M | re.S):
        for line in block.splitlines():
            for escape, character in ROFF_ESCAPES:
                line = line.replace(escape, character)
            lines.append(line)
    return sessions(lines)


def readme_example():
    with open(README) as f:
        text = f.read()
    what = text[text.index("## What it does"):]
    block = re.search(r"^```console\n(.*?)^```\n", what, re.M | re.S).group(1)
    return sessions(block.splitlines())


def readme_blocks(kind):
    """The lines of the README's fenced code blocks of that kind (sh, python, or
    "" for the plain ones), one list per block."""
    blocks, block = [], None
    with open(README) as f:
        for line in f.read().splitlines():
            if block is None and line.startswith("```"):
                block = [] if line[3:] == kind else False
            elif line == "```":
                if block is not False:
                    blocks.append(block)
                block = None
            elif block is not None and block is not False:
                block.append(line)
    return blocks


def readme_section(heading):
    """The text of the README's section under that heading, to the next one."""
    with open(README) as f:
        text = f.read()
    start = text.index("\n" + heading + "\n")
    end = text.find("\n#", start + len(heading) + 2)
    return text[start:end if end >= 0 else len(text)]


def shell(command, cwd, folder):
    """command in sh, with tarvex on the PATH."""
    bin_folder = os.path.join(folder, "bin")
    if not os.path.isdir(bin_folder):
        os.mkdir(bin_folder)
        os.symlink(TARVEX, os.path.join(bin_folder, "tarvex"))
    env = dict(os.environ, TARVEX_BUILD_DIR=build_dir(),
               PATH=bin_folder + os.pathsep + os.environ["PATH"])
    env.pop("PYTHONPATH", None)
    return subprocess.run(["sh", "-c", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)


EXAMPLES = man_page_examples()


def test_the_man_page_has_examples_of_each_mode():
    commands = " ".join(command for command, _ in EXAMPLES)
    for option in ("--pairs", "--json", "--min-score", "--tag", "-0", "tarvex -", "--map"):
        assert option in commands


@pytest.mark.parametrize("command, printed", EXAMPLES, ids=[
    re.sub(r"\W+", "-", command)[:60] for command, _ in EXAMPLES])
def test_a_man_page_example(tmp_path, command, printed):
    samples = str(tmp_path / "examples")
    shutil.copytree(SAMPLES, samples)
    if command.startswith("cd "):
        assert printed == []
        return
    out = shell(command, samples, str(tmp_path))
    assert out.stdout.splitlines() == printed
    if "--map" in command:
        assert os.path.getsize(os.path.join(samples, command.split()[2])) > 0


def test_the_readme_example(tmp_path):
    ((command, printed),) = readme_example()
    out = shell(command, ROOT, str(tmp_path))
    assert out.stdout.splitlines() == printed


# The README's imports in the build tree: PYTHONPATH=build[:build/...] python -c ...
BUILD_TREE_IMPORT = re.compile(
    r'^PYTHONPATH=(?P<path>build\S*) (?P<python>python2\.7|python3)(?P<flags>(?: -\w+)*) '
    r'-c "import tarvex" A\.png B\.png(?:\s+#.*)?$')


def build_tree_imports():
    return [match.groupdict() for block in readme_blocks("sh") for line in block
            for match in [BUILD_TREE_IMPORT.match(line)] if match]


def in_build_tree(path):
    """A PYTHONPATH of the README's, build/ standing for the build tree under test."""
    return os.pathsep.join(os.path.join(build_dir(), folder[len("build"):].lstrip("/"))
                           for folder in path.split(":"))


def test_the_readme_shows_the_build_tree_imports_of_each_interpreter():
    found = [(found["python"], found["path"], found["flags"]) for found in build_tree_imports()]
    assert ("python2.7", "build:build/backend/lib", "") in found
    assert ("python3", "build", "") in found
    assert ("python3", "build:build/backend/lib-py3", " -S") in found


def test_the_readme_imports_in_the_build_tree(interpreter):
    """Each import line for the run's interpreter, on the first example's pair:
    the score alone on stdout (with Debian's cv2 and skimage on Python 3 too)."""
    first = os.path.join(SAMPLES, "landscape.png")
    second = os.path.join(SAMPLES, "landscape-evening.jpg")
    lines = [found for found in build_tree_imports()
             if (found["python"] == "python3") == interpreter.py3]
    assert lines
    ((_, printed),) = readme_example()
    env = dict(os.environ)
    env.pop("PYTHONHOME", None)
    for found in lines:
        env["PYTHONPATH"] = in_build_tree(found["path"])
        python = {"python2.7": "/usr/bin/python2.7", "python3": "/usr/bin/python3"}[found["python"]]
        out = subprocess.run([python] + found["flags"].split() + ["-c", "import tarvex", first, second],
                             cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, timeout=120)
        assert (out.returncode, out.stdout.splitlines()) == (0, printed), (found, out.stderr)


def test_the_readme_traceback_example(interpreter):
    """The switch that adds tarvex's own source line, and the traceback's end it
    shows, with /nonexistent.png as the second path (the backend's cv2)."""
    section = readme_section("## Tracebacks")
    (script,) = [block for block in readme_blocks("python") if "\n".join(block) in section]
    (shown,) = [block for block in readme_blocks("") if "\n".join(block) in section]
    assert "/nonexistent.png" in section
    # Python 3 without site, so that it meets the backend's cv2 as 2.7 does.
    command = [PY3.python, "-S"] if interpreter.py3 else [PY2.python]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([build_dir(), interpreter.lib()]))
    env.pop("PYTHONHOME", None)
    out = subprocess.run(command + ["-c", "\n".join(script),
                                    os.path.join(SAMPLES, "landscape.png"), "/nonexistent.png"],
                         cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, timeout=120)
    assert out.returncode == 1
    # (cv2.error's message ends in a newline of its own: a blank line last.)
    assert out.stderr.rstrip("\n").splitlines()[-len(shown):] == shown


def readme_test_selections():
    """The README's scripts/test lines (section Tests) that select tests, as
    pytest's arguments."""
    section = readme_section("## Tests")
    found = []
    for block in readme_blocks("sh"):
        if "\n".join(block) not in section:
            continue
        for line in block:
            line = line.split("  #")[0].strip()
            if line.startswith("scripts/test ") and ("-k" in line or "tests/" in line):
                found.append(shlex.split(line)[1:])
    return found


def test_the_readme_shows_test_selections():
    selections = readme_test_selections()
    assert any("-k" in args for args in selections)
    assert any("::" in arg for args in selections for arg in args)


@pytest.mark.parametrize("args", readme_test_selections(),
                         ids=lambda args: re.sub(r"\W+", "-", " ".join(args))[:60])
def test_a_readme_test_selection(args):
    """What the README says a line selects, pytest collects: at least one test,
    each under the file the line names."""
    args = list(args)
    while "-n" in args:  # xdist's processes: no part of what is selected
        del args[args.index("-n"):args.index("-n") + 2]
    # -v against the suite's -qq: one test id a line.
    out = subprocess.run(["/usr/bin/python3", "-m", "pytest", "--collect-only", "-v",
                          "-p", "no:cacheprovider"] + args,
                         cwd=ROOT, env=sanitizers.environment_without(), stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, timeout=300)
    ids = [line for line in out.stdout.splitlines() if "::" in line and " " not in line]
    assert out.returncode == 0 and ids, out.stdout[-3000:]
    for arg in args:
        if arg.startswith("tests/"):
            assert all(test.startswith(arg) for test in ids), ids
    if "-k" in args:
        words = re.findall(r"\w+", args[args.index("-k") + 1])
        wanted = [word for word in words if word not in ("and", "or", "not")]
        assert all(wanted[0].lower() in test.lower() for test in ids), ids
