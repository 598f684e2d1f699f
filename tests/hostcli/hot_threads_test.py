#!/usr/bin/env python3
"""`run --hot-threads`: the busiest threads' stacks, folded, as a user gets them.

SYSWATCH_HOST names the program, built with the hot-threads sampler.
"""
import json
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

    def test_send_asks_the_hot_threads(self):
        # The request of the host's own, answered beside the module: the
        # thread report's members, then the sampling's.
        result = host("send", "--type", "T_MSG_HOT_THREADS", '{"op":"hot_threads","top":1}')
        self.assertEqual(result.returncode, 0, result.stderr)
        out = result.stdout.decode().splitlines()
        self.assertEqual(len(out), 1, out)
        msg_type, body = out[0].split("\t", 1)
        self.assertEqual(msg_type, "T_MSG_HOT_THREADS_RSP")
        report = json.loads(body)
        self.assertEqual(report["op"], "hot_threads")
        self.assertLessEqual(len(report["payload"]), 1)
        for element in report["payload"]:
            self.assertEqual(list(element)[:6], ["thread_name", "pid", "hit_cnt", "stat_cnt",
                                                 "tot_load", "avg_laod"])
            self.assertIn("stacks", element)
        # A request that is not one gets no answer.
        result = host("send", "--type", "T_MSG_HOT_THREADS", '{"op":"hot_threads","top":11}')
        self.assertEqual((result.returncode, result.stdout), (0, b""), result.stderr)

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
