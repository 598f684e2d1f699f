#!/usr/bin/env python3
"""Removes each lock taking in turn and checks that clang's thread-safety
analysis refuses the code that is left.

Each removal is compiled with -fsyntax-only through a virtual file overlay,
so the tree is never edited and removals run in parallel: a source file is
checked alone, a header in the translation units that include it (from the
build's dependency files) until one of them fails.

  lock_check.py BUILD_DIR JOBS FILE_OR_FOLDER...
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

TAKING = re.compile(r"(CMutexLock|CMutexLockUtil) +[A-Za-z_]+\(")
SOURCE_SUFFIXES = (".cpp", ".h")


def takings(paths):
    """(file, line number) of every lock taking under the given paths."""
    files = []
    for path in paths:
        if os.path.isdir(path):
            for root, _, names in os.walk(path):
                files += [os.path.join(root, n) for n in names if n.endswith(SOURCE_SUFFIXES)]
        else:
            files.append(path)
    found = []
    for name in sorted(files):
        with open(name, encoding="utf-8") as text:
            for number, line in enumerate(text, 1):
                if TAKING.search(line):
                    found.append((os.path.abspath(name), number))
    return found


def syntax_commands(build_dir):
    """Source file -> argv that checks it without writing an object."""
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as db:
        entries = json.load(db)
    commands = {}
    for entry in entries:
        argv = shlex.split(entry["command"])
        kept, skip = [], False
        for arg in argv:
            if skip:
                skip = False
            elif arg in ("-o", "-MF", "-MT"):
                skip = True
            elif arg not in ("-MD", "-c"):
                kept.append(arg)
        obj = entry.get("output") or _output_of(argv)
        source = os.path.abspath(entry["file"])
        # A file built in several targets is checked where the analysis is on.
        if source not in commands or "-Wthread-safety" in kept:
            if "-Wthread-safety" not in commands.get(source, (None, [], None))[1]:
                commands[source] = (entry["directory"], kept, obj)
    return commands


def _output_of(argv):
    return argv[argv.index("-o") + 1] if "-o" in argv else None


def includers(build_dir, commands):
    """Header -> the sources whose dependency file names it."""
    found = {}
    for source, (directory, _, obj) in commands.items():
        if obj is None:
            continue
        depfile = os.path.join(directory, obj + ".d")
        if not os.path.exists(depfile):
            continue
        with open(depfile, encoding="utf-8") as deps:
            names = deps.read().replace("\\\n", " ").split()
        for name in names[1:]:
            found.setdefault(os.path.abspath(os.path.join(directory, name)), []).append(source)
    return found


def check(taking, commands, headers_in):
    """None when the removal fails the analysis, else why it does not."""
    path, number = taking
    with open(path, encoding="utf-8") as text:
        lines = text.readlines()
    lines[number - 1] = "\n"
    sources = [path] if path in commands else headers_in.get(path, [])
    if not sources:
        return "built by no translation unit"
    with tempfile.TemporaryDirectory() as work:
        edited = os.path.join(work, os.path.basename(path))
        with open(edited, "w", encoding="utf-8") as out:
            out.writelines(lines)
        overlay = os.path.join(work, "overlay.json")
        with open(overlay, "w", encoding="utf-8") as out:
            json.dump({"version": 0, "use-external-names": False, "roots": [{
                "name": os.path.dirname(path), "type": "directory",
                "contents": [{"name": os.path.basename(path), "type": "file",
                              "external-contents": edited}]}]}, out)
        other = False
        for source in sources:
            directory, argv, _ = commands[source]
            run = subprocess.run(argv[:1] + ["-fsyntax-only", "-ivfsoverlay", overlay] + argv[1:],
                                 cwd=directory, capture_output=True, text=True, check=False)
            if "-Wthread-safety" in run.stderr:
                return None
            other = other or run.returncode != 0
        return "fails for another reason" if other else ""


def main():
    if len(sys.argv) < 4:
        sys.exit("usage: lock_check.py BUILD_DIR JOBS FILE_OR_FOLDER...")
    build_dir, jobs, paths = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    commands = syntax_commands(build_dir)
    headers_in = includers(build_dir, commands)
    places = takings(paths)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        verdicts = list(pool.map(lambda t: check(t, commands, headers_in), places))
    kept = [(t, v) for t, v in zip(places, verdicts) if v is not None]
    print(f"{len(places)} lock takings removed one at a time; {len(kept)} did not fail the analysis")
    root = os.getcwd()
    for (path, number), why in kept:
        print(f"  {os.path.relpath(path, root)}:{number}" + (f" ({why})" if why else ""))
    sys.exit(1 if kept else 0)


if __name__ == "__main__":
    main()
