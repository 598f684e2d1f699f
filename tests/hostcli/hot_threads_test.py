#!/usr/bin/env python3
"""`run --hot-threads`: the busiest threads' stacks, folded, as a user gets them.

SYSWATCH_HOST names the program, built with the hot-threads sampler.
"""
import os
import re
import signal
import subprocess
import time
import unittest

from cli_support import HOST, TempFolder, host

# Thread "Name/tid", then frames, each ';'-separated, then a space and a count.
FOLDED_LINE = re.compile(r"^(?P<thread>[^;]+)/(?P<tid>[0-9]+)(;[^;]+)+ (?P<count>[1-9][0-9]*)$")


def wait_for_content(path, proc, seconds=120):
    """Until the file holds a line, or the program ends, or the bound passes."""
    deadline = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < deadline:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return True
        time.sleep(0.1)
    return False


class HotThreads(TempFolder, unittest.TestCase):

    def test_run_writes_the_busiest_threads_stacks(self):
        folded = self.path("hot.folded")
        # The first sampling comes once the module's first busy pass names
        # the busiest thread; the second as the run stops.
        with subprocess.Popen([HOST, "run", "--busy", "2", "--threads", "2", "--no-view",
                               "--hot-threads", folded, "--hot-threads-top", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            written = wait_for_content(folded, proc)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        self.assertTrue(written, err)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"sampling the busiest threads' stacks for a second", err)
        with open(folded) as f:
            stacks = f.read().splitlines()
        threads = {}
        for line in stacks:
            match = FOLDED_LINE.match(line)
            self.assertIsNotNone(match, line)
            threads.setdefault(match["thread"], []).append(line)
        # The top two of the table: the throttled thread and the busy ones
        # are the busy ones; the module's own thread is never sampled.
        self.assertNotIn("SysWatch", threads)
        self.assertLessEqual(len(threads), 3, threads.keys())
        self.assertTrue(set(threads) <= {"Throttled", "Busy-1", "Busy-2"}, threads.keys())
        # The workload's own functions are among each thread's frames.
        for name, lines in threads.items():
            self.assertTrue(any("hostsvc::WorkSlice" in line for line in lines), (name, lines))

    def test_bad_usage(self):
        cases = [
            ["run", "--hot-threads-top", "0", "--hot-threads", "x"],
            ["run", "--hot-threads-top", "11", "--hot-threads", "x"],
            ["run", "--hot-threads-top", "3"],
            ["run", "--hot-threads", ""],
            ["simulate", "--hot-threads", "x"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = host(*args)
                self.assertEqual(result.returncode, 2)
                self.assertTrue(result.stderr.startswith(b"syswatch-host: "), result.stderr)
                self.assertEqual(result.stdout, b"")

    def test_file_cannot_be_written(self):
        no_dir = self.path("no/such")
        result = host("run", "--hot-threads", no_dir)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode().splitlines(),
                         ["syswatch-host: cannot write hot threads '%s': "
                          "No such file or directory" % no_dir])


if __name__ == "__main__":
    unittest.main()
