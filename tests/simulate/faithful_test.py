#!/usr/bin/env python3
"""simulate against a real run: the same workload, the same ratio changes.

The real run's trace, replayed, gives them too.

A real run of 60 s with the default workload and simulate of the same: the
sleep ratio changes in the same order, each within one pass (5 s) of the real
one. A real pass lasts its 5 s of sleeps plus its reads and whatever the
machine's load adds, and the trace sees the ratio once a second; a pass that
the real module judged otherwise than the simulated one (calm for busy) would
shift every later evaluation by a pass. SYSWATCH_HOST names the program.
"""
import os
import subprocess
import tempfile
import unittest

from cli_support import ratio_changes, read_trace

HOST = os.environ["SYSWATCH_HOST"]
SECONDS = "60"
TOLERANCE = 5  # seconds: one busy pass


def trace_changes(path):
    return ratio_changes(read_trace(path)[1])


class Faithful(unittest.TestCase):
    def test_same_changes_as_a_real_run(self):
        with tempfile.TemporaryDirectory() as tmp:
            real, sim = os.path.join(tmp, "real.csv"), os.path.join(tmp, "sim.csv")
            for command, trace in [(["run", "--no-view"], real), (["simulate"], sim)]:
                result = subprocess.run([HOST, *command, "--duration", SECONDS, "--trace", trace],
                                        capture_output=True, timeout=180)
                self.assertEqual(result.returncode, 0, result.stderr)
            replayed = os.path.join(tmp, "replayed.csv")
            result = subprocess.run([HOST, "simulate", "--replay", real, "--trace", replayed],
                                    capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            real_changes = trace_changes(real)
            runs = {"simulated": trace_changes(sim), "replayed": trace_changes(replayed)}
        print("real:", real_changes, runs)
        for name, changes in runs.items():
            with self.subTest(name=name):
                self.assertTrue(changes)
                self.assertEqual([c[1:] for c in real_changes], [c[1:] for c in changes])
                for (real_at, _, _), (at, _, _) in zip(real_changes, changes):
                    self.assertLessEqual(abs(real_at - at), TOLERANCE, (real_changes, changes))


if __name__ == "__main__":
    unittest.main()
