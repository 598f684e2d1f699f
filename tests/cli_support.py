"""What the command-line tests share: the program (SYSWATCH_HOST names it) and
its module, a temporary folder for each test, and the trace of a run read back.
"""
import csv
import os
import subprocess
import tempfile

HOST = os.environ["SYSWATCH_HOST"]


def host(*args, stdin=b"", timeout=300, **kwargs):
    """Runs the program with args; its output and errors are captured."""
    return subprocess.run([HOST, *args], input=stdin, capture_output=True, timeout=timeout,
                          **kwargs)


def module_path():
    """The module the program loads by default: beside it or one folder up."""
    here = os.path.dirname(os.path.abspath(HOST))
    beside = os.path.join(here, "libModuleSysWatch.so")
    return beside if os.path.exists(beside) else os.path.join(os.path.dirname(here),
                                                              "libModuleSysWatch.so")


class TempFolder:
    """Mixed into a unittest.TestCase: self.tmp, a folder removed after each test."""

    def setUp(self):
        super().setUp()
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def file(self, name, data):
        """Writes data (bytes) to a file of the folder; returns its path."""
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


def read_trace(path):
    """The trace's header and its rows, each a list of strings (none yet: empty)."""
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return (rows[0] if rows else []), rows[1:]


def ratio_changes(rows):
    """(second, from, to) for each row whose sleep_ratio differs from the one before."""
    changes, ratio = [], "1"
    for row in rows:
        if row[3] != ratio:
            changes.append((float(row[0]), int(ratio), int(row[3])))
            ratio = row[3]
    return changes
