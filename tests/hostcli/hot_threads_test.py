#!/usr/bin/env python3
"""`run --hot-threads`: the busiest threads' stacks, folded, as a user gets them.

SYSWATCH_HOST names the program, built with the hot-threads sampler;
SYSWATCH_SANITIZE the sanitizers it was built with, if any: ThreadSanitizer
defers signals to its own safe points, where the stack has moved on, so there
the stacks' frames are not checked, only that sampling is safe.
"""
import json
import os
import re
import signal
import subprocess
import threading
import time
import unittest
import urllib.error
import urllib.request

from cli_support import HOST, TempFolder, host

THREAD_SANITIZER = "thread" in os.environ.get("SYSWATCH_SANITIZE", "")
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
        for name, lines in threads.items() if not THREAD_SANITIZER else ():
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

    def test_the_sampler_is_mapped_only_when_asked(self):
        # Its plug-in, the sampler and the libraries under them (elfutils,
        # protobuf) only for --hot-threads and the hot-threads request.
        world = ("libsyswatch-host-hot.so", "libsyswatch_hotthreads", "libdw", "libprotobuf")
        folded = self.path("asked.folded")
        cases = [
            (["simulate", "--duration", "30"], False),
            (["run", "--duration", "1", "--no-view"], False),
            (["send", '{"op":"thread_info"}'], False),
            (["run", "--duration", "1", "--no-view", "--hot-threads", folded], True),
            (["send", "--type", "T_MSG_HOT_THREADS", '{"op":"hot_threads","top":1}'], True),
        ]
        for args, asked in cases:
            with self.subTest(args=args):
                run = subprocess.run([HOST, *args], capture_output=True, text=True, timeout=120,
                                     env=dict(os.environ, LD_DEBUG="files"))
                self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                files = [line.split("file=", 1)[1].split()[0] for line in run.stderr.splitlines()
                         if "file=" in line and "[0]" in line]
                mapped = {part for part in world for f in files if part in f}
                if asked:  # protobuf with the pprof support only
                    self.assertLessEqual(set(world[:3]), mapped, files)
                else:
                    self.assertEqual(mapped, set(), files)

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


PROTOC = os.environ.get("SYSWATCH_PROTOC", "")
PROFILE_PROTO = os.environ.get("SYSWATCH_PROFILE_PROTO", "")
READ_PPROF = os.path.join(os.path.dirname(os.path.abspath(__file__)), "read_pprof.py")


def get(url, seconds=120):
    """(status, content type, body) of a GET."""
    try:
        with urllib.request.urlopen(url, timeout=seconds) as answer:
            return answer.status, answer.headers["Content-Type"], answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.headers["Content-Type"], error.read()


@unittest.skipUnless(PROTOC, "built without the exporter or the sampler's pprof support")
class Pprof(TempFolder, unittest.TestCase):
    """`run --metrics --hot-threads`: thread profiles in pprof's format."""

    def start(self, *args):
        """The run, its endpoint's base URL and the throttled thread's id."""
        proc = subprocess.Popen([HOST, "run", "--busy", "1", "--no-view", "--metrics",
                                 "127.0.0.1:0", *args], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait, 120)
        self.addCleanup(proc.send_signal, signal.SIGINT)
        url = tid = None
        for line in proc.stderr:
            match = re.search(r"metrics at (http://\S+)/metrics", line)
            url = match.group(1) if match else url
            match = re.search(r"throttled thread ([0-9]+)", line)
            if match:
                tid = match.group(1)
                break
        self.assertIsNotNone(url)
        self.assertIsNotNone(tid)
        # What is said from now on is not read: drop it.
        threading.Thread(target=proc.stderr.read, daemon=True).start()
        return url, tid

    def test_profile_of_the_throttled_thread(self):
        url, tid = self.start("--hot-threads", self.path("hot.folded"))
        profile = {}
        metrics = []
        # A scrape during the profile is answered all the same.
        taker = threading.Thread(target=lambda: profile.update(
            zip(("status", "type", "body"), get(url + "/debug/pprof/profile?seconds=2&tid=" + tid))))
        taker.start()
        metrics.append(get(url + "/metrics")[0])
        taker.join(120)
        self.assertEqual(metrics, [200])
        self.assertEqual(profile["status"], 200, profile.get("body"))
        self.assertEqual(profile["type"], "application/octet-stream")
        self.assertEqual(profile["body"][:2], b"\x1f\x8b")  # gzip
        path = self.file("profile.gz", profile["body"])
        read = json.loads(subprocess.run(["/usr/bin/python3", READ_PPROF, PROTOC, PROFILE_PROTO,
                                          path], check=True, capture_output=True).stdout)
        self.assertEqual(read["sample_type"], [["samples", "count"], ["cpu", "nanoseconds"]])
        self.assertEqual(read["period"], 10000000)
        self.assertGreater(len(read["samples"]), 0)
        for sample in read["samples"]:
            self.assertEqual(sample["labels"], {"thread": "Throttled", "tid": int(tid)})
            self.assertEqual(sample["values"][1], sample["values"][0] * read["period"])
        top = max(read["samples"], key=lambda sample: sample["values"][0])
        if not THREAD_SANITIZER:
            self.assertIn("hostsvc::CThrottledWorker::Run()", top["functions"], top)

    def test_bad_queries(self):
        url, tid = self.start("--hot-threads", self.path("hot.folded"))
        cases = [
            ("", "tid= is needed: the thread to profile"),
            ("seconds=1", "tid= is needed: the thread to profile"),
            ("tid=abc", "tid= takes a thread id of this process"),
            ("tid=-1", "tid= takes a thread id of this process"),
            ("tid=" + tid + "&seconds=0", "seconds= takes a whole number of seconds from 1 to 30"),
            ("tid=" + tid + "&seconds=31", "seconds= takes a whole number of seconds from 1 to 30"),
            ("tid=" + tid + "&seconds=1e1", "seconds= takes a whole number of seconds from 1 to 30"),
            ("tid=" + tid + "&depth=3", "the query takes seconds= and tid= only"),
            ("tid=1&seconds=1", "thread 1: not a thread of this process"),
        ]
        for query, reason in cases:
            with self.subTest(query=query):
                status, _, body = get(url + "/debug/pprof/profile?" + query)
                self.assertEqual((status, body.decode().strip()), (400, reason))

    def test_no_profiles_without_hot_threads(self):
        url, tid = self.start()
        self.assertEqual(get(url + "/debug/pprof/profile?seconds=1&tid=" + tid)[0], 404)


if __name__ == "__main__":
    unittest.main()
