#!/usr/bin/env python3
"""Prints the unittest cases of a test file, one "Class.test_method" a line,
read from its syntax tree: the file is not run, as it may need at import what
only its test run provides (the program under test, named in the environment).

A test class names unittest.TestCase among its bases. Two test methods of the
same name in one file are an error: ctest names a case by its method alone.
"""
import ast
import sys


def is_test_class(node):
    return isinstance(node, ast.ClassDef) and any(
        getattr(base, "attr", getattr(base, "id", None)) == "TestCase" for base in node.bases)


def main(path):
    with open(path, encoding="utf-8") as f:
        tree = ast.parse(f.read(), path)
    seen = set()
    for cls in filter(is_test_class, tree.body):
        for node in cls.body:
            if not isinstance(node, ast.FunctionDef) or not node.name.startswith("test"):
                continue
            if node.name in seen:
                sys.exit(f"{path}: two test methods named {node.name}")
            seen.add(node.name)
            print(f"{cls.name}.{node.name}")


if __name__ == "__main__":
    main(sys.argv[1])
