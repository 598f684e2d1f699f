#!/usr/bin/env python3
"""A simulated hour in a real Prometheus: `simulate --openmetrics` backfilled
with promtool, Prometheus started on those blocks, and the series read back at
the simulated times.

The simulated run starts four hours ago. Its file holds a moment every step
(15 s), so the ratio that Prometheus answers at a time is the ratio of the last
moment at or before it: every change of the trace is found within one step.
"""
import os
import re
import shutil
import subprocess
import time
import unittest

from cli_support import TempFolder, ratio_changes, read_trace
from exporter_support import HOST, Prometheus, free_port

STEP = 15  # seconds between the file's moments (the default)


class Backfill(TempFolder, unittest.TestCase):
    def simulate(self, *args):
        return subprocess.run([HOST, "simulate", *args], capture_output=True, text=True,
                              timeout=120)

    def test_an_hour_reads_back_at_the_simulated_times(self):
        start = (int(time.time()) - 4 * 3600) // 60 * 60
        run = self.simulate("--duration", "3600", "--throttled-load", "100:300,0:300",
                            "--trace", self.path("trace.csv"),
                            "--openmetrics", self.path("run.om"),
                            "--openmetrics-start", str(start))
        self.assertEqual(run.returncode, 0, run.stderr)
        changes = ratio_changes(read_trace(self.path("trace.csv"))[1])
        self.assertGreater(len(changes), 4, changes)
        blocks = subprocess.run([shutil.which("promtool"), "tsdb", "create-blocks-from",
                                 "openmetrics", self.path("run.om"), self.path("data")],
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(blocks.returncode, 0, blocks.stderr)
        # Nothing listens at the target: this Prometheus only reads the blocks.
        prom = Prometheus(self.tmp.name, "127.0.0.1:%d" % free_port(), "1h")
        self.addCleanup(prom.stop)
        # Each change, where no other lies within a step on that side.
        seconds = [-1e9] + [second for second, _, _ in changes] + [1e9]
        for i, (second, before, after) in enumerate(changes, 1):
            if second - seconds[i - 1] > 2 * STEP + 1:
                self.assertEqual(self.ratio(prom, start + second - STEP - 1), before, changes[i - 1])
            if seconds[i + 1] - second > STEP + 1:
                self.assertEqual(self.ratio(prom, start + second + STEP), after, changes[i - 1])
        busiest = prom.query("syswatch_busiest_thread_info", start + 1800)
        self.assertEqual([(s["tid"], s["name"]) for s, _ in busiest], [("1001", "Throttled")])
        passes = prom.query("syswatch_passes_total", start + 3600)
        self.assertGreater(passes[0][1], 600)

    def ratio(self, prom, at):
        answer = prom.query("syswatch_sleep_ratio", at)
        self.assertEqual(len(answer), 1, answer)
        return int(answer[0][1])

    def test_bad_options_write_nothing(self):
        for args, message in [
            (["--openmetrics-start", "10"], "--openmetrics-start requires --openmetrics"),
            (["--openmetrics", "x.om", "--openmetrics-start", "-1"], "--openmetrics-start"),
            (["--openmetrics", "x.om", "--openmetrics-start", "nan"], "--openmetrics-start"),
            (["--openmetrics", "x.om", "--openmetrics-step", "0"], "--openmetrics-step"),
            # Plain decimals only, as every number option; the bounds written out.
            (["--openmetrics", "x.om", "--openmetrics-start", "1e9"],
             "--openmetrics-start: '1e9' is not a decimal number from 0 to 32503680000"),
            (["--openmetrics", "x.om", "--openmetrics-step", "1e1"],
             "--openmetrics-step: '1e1' is not a decimal number from 1 to 3600"),
            (["--openmetrics", "x.om", "--metrics-threads", "some"], "--metrics-threads"),
            (["--openmetrics", "x.om", "--trace", "x.om"], "name the same file"),
        ]:
            with self.subTest(args=args):
                run = subprocess.run([HOST, "simulate", *args], capture_output=True, text=True,
                                     timeout=60, cwd=self.tmp.name)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertRegex(run.stderr.splitlines()[0], re.escape(message))
                self.assertFalse(os.path.exists(self.path("x.om")))

    def test_unwritable_file_is_one_line_before_the_run(self):
        run = self.simulate("--openmetrics", self.path("no/such/folder/run.om"))
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.splitlines(), [
            "syswatch-host: cannot write OpenMetrics file '%s': No such file or directory"
            % self.path("no/such/folder/run.om")])


if __name__ == "__main__":
    unittest.main()
