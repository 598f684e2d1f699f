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
import csv
import glob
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


# Knife edges, where the real machine does not repeat itself: several real
# runs of one workload (real/NAME_1.csv, ...), one after another, each
# recorded as above but on the two cores that were the quietest of a 15-core
# machine (Linux 7.3) that others' builds loaded (1 and 7 for knife_edge, 9
# and 10 for one_tick; mpstat showed them from 0 % to 99 % idle before the
# runs, as the builds came and went). --runs 50 must show each
# real run's ratio changes (the same steps in the same order, each within 5 s)
# among its runs' outcomes, and its most frequent outcome must be one that a
# real run showed; and the same chances drawn around each real run's own
# demand (--replay of its trace) must show its changes among their outcomes
# too, where the single replay of a knife edge need not.
KNIFE_EDGES = [
    # At ratio 8 the process uses 2.7 % to 2.9 % of a CPU: each 2 s measure
    # lands 5 or 6 ticks, either side of the busy line, and a collection
    # (every 16th pass) that meets a calm pass empties the table.
    ("knife_edge", 240, ["--busy", "0", "--throttled-load", "23"]),
    # A thread at 1 % at ratio 8: a tick or none in each 2 s window.
    ("one_tick", 300, ["--busy", "1", "--throttled-load", "1"]),
]
SIMULATED_RUNS = 50


def changes_field(field):
    """The changes of an outcomes row: [(seconds, from, to), ...]."""
    out = []
    for step in field.split():
        at, ratios = step.split(":")
        before, after = ratios.split(">")
        out.append((float(at), int(before), int(after)))
    return out


def same_outcome(a, b):
    return len(a) == len(b) and all(
        x[1:] == y[1:] and abs(x[0] - y[0]) <= TOLERANCE for x, y in zip(a, b))


def simulated_outcomes(args):
    """Each run's changes, in run order, and the most frequent outcome's."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "outcomes.csv")
        result = subprocess.run([HOST, "simulate", *args, "--runs", str(SIMULATED_RUNS),
                                 "--outcomes", path], capture_output=True, timeout=300)
        if result.returncode != 0:
            raise AssertionError(result.stderr.decode(errors="replace"))
        with open(path) as f:
            rows = list(csv.reader(f))[1:]
    runs = [changes_field(row[2]) for row in rows]
    groups = []
    for run in runs:
        for group in groups:
            if same_outcome(group[0], run):
                group.append(run)
                break
        else:
            groups.append([run])
    return runs, max(groups, key=len)[0]


class KnifeEdge(unittest.TestCase):
    def test_real_runs_among_the_outcomes(self):
        for name, seconds, options in KNIFE_EDGES:
            reals = sorted(glob.glob(os.path.join(REAL, name + "_*.csv")))
            self.assertGreaterEqual(len(reals), 4, name)
            real_changes = [ratio_changes(read_trace(path)[1]) for path in reals]
            runs, most = simulated_outcomes(["--duration", str(seconds), *options])
            self.assertEqual(len(runs), SIMULATED_RUNS)
            for path, real in zip(reals, real_changes):
                with self.subTest(real=os.path.basename(path)):
                    self.assertTrue(any(same_outcome(real, run) for run in runs),
                                    (real, runs))
            with self.subTest(workload=name, most_frequent=most):
                self.assertTrue(any(same_outcome(most, real) for real in real_changes),
                                (most, real_changes))
            for path, real in zip(reals, real_changes):
                with self.subTest(replay=os.path.basename(path)):
                    replays, _ = simulated_outcomes(["--replay", path, *without_demand(options)])
                    self.assertTrue(any(same_outcome(real, run) for run in replays),
                                    (real, replays))


if __name__ == "__main__":
    unittest.main()
