#!/usr/bin/env python3
"""Fails on an include cycle among the files of the given folders.

A header and the source file of the same name are one unit: a cycle through
X.cpp -> Y.h and Y.cpp -> X.h ties X and Y together as surely as one between
headers does. Includes are the quoted ones, named from the tree's top
("syswatch-host/common/Options.h"). Prints each cycle and exits 1, or exits 0.

Usage: scripts/include-cycles.py [FOLDER...]   (default: syswatch-host)
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCES = (".h", ".cpp")


def units(top, folders):
    """Each unit (path without extension) and the units it includes."""
    graph = {}
    for folder in folders:
        for root, _, files in os.walk(os.path.join(top, folder)):
            for name in files:
                if not name.endswith(SOURCES):
                    continue
                path = os.path.relpath(os.path.join(root, name), top)
                unit = os.path.splitext(path)[0]
                with open(os.path.join(top, path), encoding="utf-8") as f:
                    included = INCLUDE.findall(f.read())
                edges = graph.setdefault(unit, set())
                for target in included:
                    if target.endswith(SOURCES):
                        edges.add(os.path.splitext(target)[0])
    for unit in graph:
        graph[unit] = {t for t in graph[unit] if t in graph and t != unit}
    return graph


def cycles(graph):
    """The strongly connected components of more than one unit (Tarjan)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(unit):
        index[unit] = low[unit] = len(index)
        stack.append(unit)
        on_stack.add(unit)
        for target in sorted(graph[unit]):
            if target not in index:
                visit(target)
                low[unit] = min(low[unit], low[target])
            elif target in on_stack:
                low[unit] = min(low[unit], index[target])
        if low[unit] == index[unit]:
            component = []
            while True:
                top = stack.pop()
                on_stack.discard(top)
                component.append(top)
                if top == unit:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for unit in sorted(graph):
        if unit not in index:
            visit(unit)
    return found


def main():
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folders = sys.argv[1:] or ["syswatch-host"]
    found = cycles(units(top, folders))
    for component in found:
        print("include cycle: " + " <-> ".join(component))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
