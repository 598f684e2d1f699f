#!/usr/bin/env python3
"""syswatch-host as a user runs it: exit statuses, what it says, what it prints.

The program finds the module built beside it; SYSWATCH_HOST names the program,
SYSWATCH_NOT_A_MODULE a shared library without the module's entry points.
"""
import glob
import json
import os
import signal
import subprocess
import tempfile
import time
import unittest

HOST = os.environ["SYSWATCH_HOST"]
NOT_A_MODULE = os.environ["SYSWATCH_NOT_A_MODULE"]
ELEMENT_KEYS = ["thread_name", "pid", "hit_cnt", "stat_cnt", "tot_load", "avg_laod"]
THREAD_INFO = '{"op":"thread_info"}'


def host(*args, stdin=b""):
    return subprocess.run([HOST, *args], input=stdin, capture_output=True, timeout=120)


def lines(data):
    return data.decode(errors="replace").splitlines()


def thread_names(pid):
    names = []
    for path in glob.glob(f"/proc/{pid}/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return names


def wait_for_thread(proc, name, seconds=30):
    """Polls the running program's threads from the outside."""
    deadline = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < deadline:
        if name in thread_names(proc.pid):
            return True
        time.sleep(0.02)
    return False


class HostCli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def file(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def assert_answered(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        out = lines(result.stdout)
        self.assertEqual(len(out), 1, out)
        msg_type, body = out[0].split("\t", 1)
        self.assertEqual(msg_type, "T_MSG_SYS_INFO_RSP")
        return json.loads(body, object_pairs_hook=lambda pairs: pairs)

    def test_load_errors(self):
        text = self.file("notes.so", b"these are notes, not a shared library\n" * 4)
        missing = os.path.join(self.tmp.name, "missing.so")
        cases = [
            ([], missing, "cannot load module '%s': No such file or directory" % missing),
            ([], text, "cannot load module '%s': invalid ELF header" % text),
            ([], NOT_A_MODULE, "cannot load module '%s': it has no entry point GetModuleBase"
             % NOT_A_MODULE),
            (["--body-file", missing], None,
             "cannot read body file '%s': No such file or directory" % missing),
            (["--body-file", self.tmp.name], None,
             "cannot read body file '%s': Is a directory" % self.tmp.name),
        ]
        for extra, module, line in cases:
            for command in (["run"], ["send", THREAD_INFO]) if not extra else (["send"],):
                args = command + extra + (["--module", module] if module else [])
                with self.subTest(args=args):
                    result = host(*args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(lines(result.stderr), ["syswatch-host: " + line])
                    self.assertEqual(result.stdout, b"")

    def test_usage(self):
        body = self.file("body.json", THREAD_INFO.encode())
        cases = [
            (["--bogus"], 2), (["bogus"], 2), (["run", "--duration", "0"], 2),
            (["--duration", "x"], 2), (["run", "--duration"], 2),
            (["run", "--throttled-load", "101"], 2), (["run", "extra"], 2), (["send"], 2),
            (["send", "--body-file", body, THREAD_INFO], 2), (["send", "a", "b"], 2),
            (["--help"], 0), (["run", "--help"], 0), (["send", "-h"], 0),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = host(*args)
                self.assertEqual(result.returncode, status)
                shown = result.stdout if status == 0 else result.stderr
                self.assertIn(b"Usage: syswatch-host", shown)
                if status != 0:
                    self.assertTrue(shown.startswith(b"syswatch-host: "), shown)
                    self.assertEqual(result.stdout, b"")

    def test_send_answered(self):
        report = self.assert_answered(host("send", THREAD_INFO))
        self.assertEqual([key for key, _ in report], ["op", "payload"])
        self.assertEqual(report[0][1], "thread_info")
        payload = report[1][1]
        self.assertGreater(len(payload), 0)
        for element in payload:
            self.assertEqual([key for key, _ in element], ELEMENT_KEYS)
            self.assertTrue(dict(element)["pid"].isdigit(), element)

    def test_send_stdin(self):
        # Standard input, byte-order mark and all, reaches the module as sent.
        self.assert_answered(host("send", "--body-file", "-",
                                  stdin=b"\xef\xbb\xbf" + THREAD_INFO.encode()))

    def test_send_body_bytes(self):
        # A body of one NUL byte is not empty: no "Msg Empty" notice for it.
        for data, noticed in ((b"", True), (b"\0", False)):
            with self.subTest(data=data):
                result = host("send", "--body-file", self.file("body", data))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(b"CSysInfoHandler Msg Empty" in result.stderr, noticed)

    def test_send_ignored(self):
        result = host("send", '{"op":"Thread_info"}')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")

    def test_run_shows_thread(self):
        with subprocess.Popen([HOST, "run", "--duration", "2"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as proc:
            seen = wait_for_thread(proc, "SysWatch")
            out, err = proc.communicate(timeout=120)
        self.assertTrue(seen, err)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"stopping the module", err)

    def test_run_second_interrupt(self):
        # A second Ctrl-C while the module stops still waits for it.
        with subprocess.Popen([HOST], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            self.assertTrue(wait_for_thread(proc, "SysWatch"))
            proc.send_signal(signal.SIGINT)
            for line in proc.stderr:
                if b"stopping the module" in line:
                    break
            proc.send_signal(signal.SIGINT)
            proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
