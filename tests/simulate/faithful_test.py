#!/usr/bin/env python3
"""simulate against real runs: the same workloads, the same ratio changes.

Each workload below was run for real once (`run --trace`, the traces in
real/) and is simulated here twice: with the same options, and as a replay
of the real trace (the same options but the demand, which the trace gives).
Both must change the sleep ratio as the real run did, in the same order, each
change within one pass (5 s) of the real one: a real pass lasts its 5 s of
sleeps plus its reads and whatever the machine's load adds, and the trace
sees the ratio once a second, while a pass that the real module judged
otherwise than the simulated one (calm for busy) would shift every later
change by a pass. No real run here: faithful_live_test.py keeps one, so that
these traces cannot go stale unnoticed. SYSWATCH_HOST names the program.

The traces were recorded on a shared 2-core-pinned x86-64 machine (Linux
6.18), each with
    taskset -c 0,1 syswatch-host run --no-view --duration SECONDS OPTIONS \
        --trace tests/simulate/real/NAME.csv
and a second run of each gave the same changes, each within a pass.
"""
import os
import subprocess
import tempfile
import unittest

from cli_support import HOST, ratio_changes, read_trace

REAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "real")
TOLERANCE = 5  # seconds: one busy pass

# name, seconds, the options of run (and of simulate)
WORKLOADS = [
    # The default workload: the throttled thread at 100 %, 4 idle threads.
    ("default", 60, []),
    # Calm until the thread starts working at 20 s.
    ("step", 120, ["--busy", "0", "--throttled-load", "0:20,100:200"]),
    # A square wave alone in the process: calm passes, collection, resets.
    ("square", 200, ["--busy", "0", "--threads", "0", "--throttled-load", "100:15,0:15"]),
    # The same wave while a busy thread keeps every pass busy.
    ("square_busy", 240, ["--busy", "1", "--throttled-load", "100:30,0:30"]),
    # A process near the 3 % line between calm and busy passes.
    ("busy_edge", 180, ["--busy", "1", "--busy-load", "3", "--throttled-load", "100:20,0:40"]),
    # A throttled thread at 1 %: at ratio 8 a tick or none in a window.
    ("tiny", 240, ["--busy", "1", "--throttled-load", "1"]),
    # Idle threads that come and go while the table fills and is collected.
    ("churn", 180, ["--busy", "0", "--churn", "120", "--churn-life", "20", "--throttled-load",
                    "100:30,0:60"]),
    # 10000 idle threads: each busy pass lasts longer by its reads.
    ("many", 170, ["--threads", "10000", "--busy", "1", "--throttled-load", "100:60,0:120"]),
]


def without_demand(options):
    """The options but --throttled-load, which a replay replaces."""
    out, skip = [], False
    for option in options:
        if not skip and option != "--throttled-load":
            out.append(option)
        skip = option == "--throttled-load"
    return out


def simulated_changes(args):
    with tempfile.TemporaryDirectory() as tmp:
        trace = os.path.join(tmp, "sim.csv")
        result = subprocess.run([HOST, "simulate", *args, "--trace", trace],
                                capture_output=True, timeout=120)
        if result.returncode != 0:
            raise AssertionError(result.stderr.decode(errors="replace"))
        return ratio_changes(read_trace(trace)[1])


def assert_same_changes(test, real, other):
    test.assertTrue(real)
    test.assertEqual([c[1:] for c in real], [c[1:] for c in other], (real, other))
    for (real_at, _, _), (at, _, _) in zip(real, other):
        test.assertLessEqual(abs(real_at - at), TOLERANCE, (real, other))


class Faithful(unittest.TestCase):
    def test_stored_real_runs(self):
        for name, seconds, options in WORKLOADS:
            real_trace = os.path.join(REAL, name + ".csv")
            real = ratio_changes(read_trace(real_trace)[1])
            runs = {
                "same options": ["--duration", str(seconds), *options],
                "replay": ["--replay", real_trace, *without_demand(options)],
            }
            for how, args in runs.items():
                with self.subTest(workload=name, how=how):
                    assert_same_changes(self, real, simulated_changes(args))


if __name__ == "__main__":
    unittest.main()
