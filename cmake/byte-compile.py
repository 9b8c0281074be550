"""Byte-compiles the .py files under ROOT (the install folder, DESTDIR included),
each naming FINAL/... (the folder it is installed as) as its source, and prints
the compiled files' FINAL paths, one a line, for the install manifest.

    python2.7 -S cmake/byte-compile.py ROOT FINAL
"""
import os
import py_compile
import sys

root, final = sys.argv[1:]
for folder, _, names in os.walk(root):
    for name in sorted(names):
        if name.endswith(".py"):
            source = os.path.join(folder, name)
            shown = final + source[len(root):]
            py_compile.compile(source, source + "c", shown, doraise=True)
            sys.stdout.write(shown + "c\n")
