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
import resource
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
        self.assertEqual([(s["tid"], s["name"]) for s, _ in busiest], [("1002", "Throttled")])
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


class FileSize(TempFolder, unittest.TestCase):
    """The file's size is told before the run, and a write that fails ends it."""

    def simulate(self, *args, **kwargs):
        return subprocess.run([HOST, "simulate", *args], capture_output=True, text=True,
                              timeout=300, cwd=self.tmp.name, **kwargs)

    def refusal(self, threads):
        """The refusal of a week of moments a second with that many idle threads."""
        run = self.simulate("--threads", str(threads), "--duration", "604800",
                            "--openmetrics-step", "1", "--openmetrics", "week.om")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        self.assertEqual(run.stdout, "")
        self.assertEqual(os.listdir(self.tmp.name), [])
        return run.stderr

    def test_too_large_refused_before_the_run(self):
        self.assertEqual(self.refusal(595), (
            "syswatch-host: --openmetrics would write about 18.9 GB (100 threads' series every 1 s "
            "for 604800 s), more than the 10 GB a file may take: a longer --openmetrics-step, a "
            "shorter --duration or --metrics-threads busiest\n"))

    def test_estimate_near_the_file_written(self):
        # The refusal's estimate a moment, against the file of ten minutes
        # of the same workload: about the same, never much less.
        for threads in [50, 200]:
            with self.subTest(threads=threads):
                estimate = float(re.search(r"about ([0-9.]+) GB", self.refusal(threads)).group(1))
                run = self.simulate("--threads", str(threads), "--duration", "600",
                                    "--openmetrics-step", "1", "--openmetrics", "short.om")
                self.assertEqual(run.returncode, 0, run.stderr)
                written = os.path.getsize(self.path("short.om")) / 601
                os.remove(self.path("short.om"))
                self.assertLess(written, estimate * 1e9 / 604801 * 1.1)
                self.assertGreater(written, estimate * 1e9 / 604801 / 1.5)

    def test_first_failed_write_ends_the_run(self):
        # Past a file size limit of 200 KiB: a day simulated would end only
        # after the day; the run ends at the row whose samples could not be
        # written, and leaves nothing behind.
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (200 << 10, resource.RLIM_INFINITY))
        run = self.simulate("--duration", "86400", "--openmetrics-step", "1",
                            "--openmetrics", "day.om", preexec_fn=limit)
        self.assertEqual(run.returncode, 1, run.stderr)
        said = run.stderr.splitlines()
        self.assertEqual(said[-1], "syswatch-host: cannot write OpenMetrics file 'day.om': "
                         "cannot write a temporary file: File too large")
        simulated = [line for line in said if " of virtual time: " in line]
        self.assertEqual(len(simulated), 1, said)
        seconds = int(re.search(r"simulated (\d+) s", simulated[0]).group(1))
        self.assertLess(seconds, 3600, said)
        self.assertEqual(os.listdir(self.tmp.name), [])


if __name__ == "__main__":
    unittest.main()
