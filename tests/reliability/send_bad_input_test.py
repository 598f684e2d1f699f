#!/usr/bin/env python3
"""Large, deep and random bodies through `syswatch-host send`: the host answers
what is a request, ignores the rest, never crashes, and reports its peak
memory per byte of body as a figure.

SYSWATCH_HOST names the program; SYSWATCH_BODY_MB the size of the large
bodies (smaller under sanitizers).
"""
import json
import os
import subprocess
import tempfile
import unittest

from cli_support import HOST

BODY_BYTES = int(os.environ.get("SYSWATCH_BODY_MB", "100")) * 1024 * 1024
LEVELS = 1_000_000


def send(path):
    """Runs `send --body-file path`; returns (exit status, stdout, peak RSS in bytes)."""
    with open(os.devnull, "wb") as devnull:
        proc = subprocess.Popen([HOST, "send", "--body-file", path],
                                stdout=subprocess.PIPE, stderr=devnull)
        out = proc.stdout.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, out, usage.ru_maxrss * 1024


class SendBadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        _, _, cls.baseline = send(cls.write("baseline", b'{"op":"none"}'))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def write(cls, name, data):
        path = os.path.join(cls.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check(self, name, body, answered):
        rc, out, peak = send(self.write(name, body))
        self.assertEqual(rc, 0, name)
        lines = out.decode().splitlines()
        if answered:
            self.assertEqual(len(lines), 1, name)
            msg_type, report = lines[0].split("\t", 1)
            self.assertEqual(msg_type, "T_MSG_SYS_INFO_RSP")
            self.assertEqual(json.loads(report)["op"], "thread_info")
        else:
            self.assertEqual(lines, [], name)
        per_byte = max(peak - self.baseline, 0) / len(body)
        print(f"FIGURE: send {name}: body {len(body)} bytes, peak RSS {peak // 1024} KiB "
              f"(baseline {self.baseline // 1024} KiB), {per_byte:.2f} bytes per body byte")

    def test_large_member(self):
        filler = b"a" * BODY_BYTES
        self.check("large-member", b'{"op":"thread_info","x":"' + filler + b'"}', True)

    def test_random_bytes(self):
        self.check("random-bytes", os.urandom(BODY_BYTES), False)

    def test_deep_nesting(self):
        self.check("deep-open", b"[" * LEVELS, False)
        nested = b"[" * LEVELS + b"]" * LEVELS
        self.check("deep-closed-in-request", b'{"op":"thread_info","x":' + nested + b"}", True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
