#!/usr/bin/env python3
"""Checks a map of the code (docs/architecture.md) against the tree.

Every path it names in backticks must exist; and where it names code in
backticks followed by a file in parentheses ("`CEventQueue`
(`syswatch-host/common/Events.h`)"), each name must occur in that file (or
in one of the files the parentheses list). Prints each failure and exits 1,
or exits 0.

Usage: scripts/map-check.py [FILE...]   (default: docs/architecture.md)
"""
import os
import re
import sys

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PATH = re.compile(r"^[\w.-]+(/[\w.<>*-]*)+$")
# One or more backticked names, then "(" and at least one backticked path.
NAMED = re.compile(
    r"((?:`[^`\n]+`(?:,\s*|\s+or\s+|\s+and\s+|\s+)?)*)\(((?:[^()`]|`[^`]*`)*)\)")
TICKED = re.compile(r"`([^`\n]+)`")


def is_path(text):
    return bool(PATH.match(text)) and ("." in text.rsplit("/", 1)[-1] or text.endswith("/"))


def concrete(path):
    """A path with <pid> or * in it names a pattern, not a file of the tree."""
    return not re.search(r"[<>*]", path) and not path.startswith("/")


def last_word(name):
    words = re.findall(r"[A-Za-z_]\w*", re.sub(r"\(.*", "", name))
    return words[-1] if words else None


def check(doc):
    failures = []
    with open(os.path.join(TOP, doc), encoding="utf-8") as f:
        text = f.read()
    for path in sorted(set(TICKED.findall(text))):
        if is_path(path) and concrete(path) and not os.path.exists(os.path.join(TOP, path)):
            failures.append(f"{doc}: `{path}` does not exist")
    flat = re.sub(r"\s+", " ", text)
    for names, inside in NAMED.findall(flat):
        paths = [p for p in TICKED.findall(inside) if is_path(p) and concrete(p)]
        files = [p for p in paths if os.path.isfile(os.path.join(TOP, p))]
        if not files:
            continue
        contents = ""
        for p in files:
            with open(os.path.join(TOP, p), encoding="utf-8") as f:
                contents += f.read()
        inner = [n for n in TICKED.findall(inside) if not is_path(n)]
        for name in TICKED.findall(names) + inner:
            word = last_word(name)
            if is_path(name) or not word or name.startswith('"'):
                continue
            if not re.search(r"\b" + re.escape(word) + r"\b", contents):
                failures.append(f"{doc}: `{name}` is not in {', '.join(files)}")
    return failures


def main():
    failures = []
    for doc in sys.argv[1:] or ["docs/architecture.md"]:
        failures += check(doc)
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
