#!/usr/bin/env python3
"""simulate against a real run made now: the same ratio changes.

A real run of 60 s with the default workload, simulate of the same and a
replay of the real trace change the sleep ratio in the same order, each
change within one pass (5 s) of the real one; so does the stored real run of
the same workload (real/default.csv), which faithful_test.py simulates with
the others: when run no longer behaves as the stored traces say, this fails.
SYSWATCH_HOST names the program.
"""
import os
import subprocess
import tempfile
import unittest

from cli_support import HOST, ratio_changes, read_trace
from faithful_test import REAL, assert_same_changes, simulated_changes

SECONDS = "60"


class FaithfulLive(unittest.TestCase):
    def test_same_changes_as_a_real_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            trace = os.path.join(tmp, "real.csv")
            result = subprocess.run([HOST, "run", "--no-view", "--duration", SECONDS,
                                     "--trace", trace], capture_output=True, timeout=180)
            self.assertEqual(result.returncode, 0, result.stderr)
            real = ratio_changes(read_trace(trace)[1])
            runs = {
                "simulated": simulated_changes(["--duration", SECONDS]),
                "replayed": simulated_changes(["--replay", trace]),
                "stored": ratio_changes(read_trace(os.path.join(REAL, "default.csv"))[1]),
            }
        print("real:", real, runs)
        for name, changes in runs.items():
            with self.subTest(name=name):
                assert_same_changes(self, real, changes)


if __name__ == "__main__":
    unittest.main()
