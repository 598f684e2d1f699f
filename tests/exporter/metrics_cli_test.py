#!/usr/bin/env python3
"""syswatch-host run --metrics as a user runs it: bad addresses and web
configurations end the run before the module starts (exit 2 for bad usage,
1 with one line for what cannot be used); bad, slow, endless and many
requests leave the run, the module's passes and other scrapes going; a scrape
while the module stops, and after, gets the last state. SYSWATCH_HOST names
the program.
"""
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from cli_support import TempFolder
from exporter_support import HOST, Run, fetch, value



def run_quick(args, preexec_fn=None):
    return subprocess.run([HOST, "run", "--no-view", "--duration", "1", *args],
                          capture_output=True, timeout=60, preexec_fn=preexec_fn)


class BadInput(TempFolder, unittest.TestCase):
    def test_bad_usage(self):
        for args in [["--metrics", "nonsense"], ["--metrics", "127.0.0.1:70000"],
                     ["--metrics", "[::1]"], ["--metrics", "localhost:9464"],
                     ["--metrics", "[localhost]:9464"],
                     ["--metrics", ""], ["--metrics-web-config", self.file("w.yml", b"")],
                     ["--metrics", ":0", "--metrics-threads", "some"]]:
            with self.subTest(args=args):
                result = run_quick(args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertNotIn(b"module started", result.stderr)

    def expect_refused(self, args, says, preexec_fn=None):
        result = run_quick(args, preexec_fn)
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stderr.decode(errors="replace").splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn(says, lines[0])

    def test_cannot_listen(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.expect_refused(["--metrics", "127.0.0.1:%d" % port], "the port is in use")
        # TEST-NET-1: on no machine; the bind fails locally, nothing is sent.
        self.expect_refused(["--metrics", "192.0.2.1:9464"], "not on this machine")
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            if int(f.read()) < 2:
                return
        drop = (lambda: (os.setgid(65534), os.setuid(65534))) if os.geteuid() == 0 else None
        self.expect_refused(["--metrics", "127.0.0.1:1"], "no permission", drop)

    def test_web_config_that_cannot_be_used(self):
        hashed = subprocess.run(["htpasswd", "-nbBC", "5", "u", "p"], check=True,
                                capture_output=True, text=True).stdout.strip().split(":", 1)[1]
        self.file("cert.pem", b"not a certificate\n")
        os.mkfifo(self.path("fifo"))
        self.file("key.pem", b"not a key\n")
        os.mkdir(self.path("folder"))
        tls = "tls_server_config:\n  cert_file: %s\n  key_file: %s\n"
        cases = [
            ("tls_server_config: [\n", "does not parse"),
            (tls % ("cert.pem", "missing.pem"), "cannot be read"),
            (tls % ("cert.pem", "folder"), "cannot be read"),
            ("basic_auth_users:\n  u: '$6$salt$0123456789'\n", "not a bcrypt hash"),
            ("basic_auth_users:\n  u: p\n", "not a bcrypt hash"),
            (tls % ("cert.pem", "key.pem") + "basic_auth_users:\n  u: '%s'\n" % hashed,
             "holds no PEM certificate"),
            # Refused by its form, at once: checking it would take about a day.
            ("basic_auth_users:\n  u: '$2y$31$%s'\n" % hashed[7:], "has cost 31, more than 14"),
            (tls % ("fifo", "key.pem"), "it is a FIFO, not a regular file"),
        ]
        for text, says in cases:
            with self.subTest(text=text):
                config = self.file("web.yml", text.encode())
                self.expect_refused(["--metrics", "127.0.0.1:0", "--metrics-web-config", config],
                                    says)
        self.expect_refused(["--metrics", "127.0.0.1:0", "--metrics-web-config",
                             self.path("none.yml")], "cannot be read")
        self.expect_refused(["--metrics", "127.0.0.1:0", "--metrics-web-config",
                             self.path("fifo")], "it is a FIFO")


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class ClientCertificates(TempFolder, unittest.TestCase):
    def test_required_and_verified(self):
        p = self.path
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", p("key.pem"),
                "-out", p("cert.pem"))
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=ca",
                "-keyout", p("ca.key"), "-out", p("ca.pem"))
        for name in ["client", "stranger"]:
            openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + name, "-keyout",
                    p(name + ".key"), "-out", p(name + ".csr"))
        openssl("x509", "-req", "-in", p("client.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-days", "2", "-out", p("client.pem"))
        openssl("x509", "-req", "-in", p("stranger.csr"), "-signkey", p("stranger.key"), "-days",
                "2", "-out", p("stranger.pem"))  # signed by itself, not by the CA
        config = self.file("web.yml", b"tls_server_config:\n  cert_file: cert.pem\n"
                           b"  key_file: key.pem\n  client_auth_type: RequireAndVerifyClientCert\n"
                           b"  client_ca_file: ca.pem\n")
        run = Run(["--duration", "10", "--metrics-web-config", config])
        self.addCleanup(run.stop)
        status, body = fetch(run.url, cafile=p("cert.pem"), cert=(p("client.pem"), p("client.key")))
        self.assertEqual(status, 200)
        self.assertIn("syswatch_sleep_ratio ", body)
        for cert in [None, (p("stranger.pem"), p("stranger.key"))]:
            with self.subTest(cert=cert):
                with self.assertRaises(OSError):
                    fetch(run.url, cafile=p("cert.pem"), cert=cert)
        self.assertEqual(run.wait(60), 0, run.lines)


def hold(port, payload, pause=None):
    """A connection that sends payload (byte by byte with pause between them,
    when given) and then reads nothing; returns the socket."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1024)
    if pause is None:
        s.sendall(payload)
    else:
        def trickle():
            try:
                for b in payload:
                    s.send(bytes([b]))
                    time.sleep(pause)
            except OSError:
                pass  # the server gave up on it
        threading.Thread(target=trickle, daemon=True).start()
    return s


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Faults(unittest.TestCase):
    def test_bad_slow_and_many_requests(self):
        run = Run(["--busy", "1"])
        self.addCleanup(run.stop)
        status, body = fetch(run.url, timeout=30)
        self.assertEqual(status, 200)
        for _ in range(60):  # the first table (a busy pass), then promtool on it all
            if "syswatch_thread_samples_total{" in body:
                break
            time.sleep(1)
            status, body = fetch(run.url, timeout=30)
        self.assertIn("syswatch_thread_samples_total{", body)
        lint = subprocess.run(["promtool", "check", "metrics"], input=body.encode(),
                              capture_output=True, timeout=60)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        before = rss_kib(run.proc.pid)
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for _ in range(3):
            held.append(hold(run.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n"
                             + b"X: " + b"a" * 100000, pause=0.05))  # endless, slow
        for _ in range(5):  # asks and never reads
            held.append(hold(run.port, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n" * 50))
        for _ in range(20):  # connects and says nothing
            held.append(hold(run.port, b""))
        for method, path in [("POST", "/metrics"), ("GET", "/"), ("DELETE", "/metrics"),
                             ("GET", "/metrics?x=" + "y" * 10000)]:
            try:
                fetch(run.url, method=method, path=path, timeout=30)
            except OSError:
                pass  # refused, or cut off: either is fine, the run goes on
        passes = []
        for _ in range(3):
            status, body = fetch(run.url, timeout=60)  # served, once a worker is free
            self.assertEqual(status, 200)
            passes.append(value(body, "syswatch_passes_total"))
            time.sleep(6)
        print("passes", passes, "RSS KiB", before, "->", rss_kib(run.proc.pid))
        self.assertLess(passes[0], passes[-1])
        for s in held:
            s.close()
        run.proc.send_signal(signal.SIGTERM)  # a gentle stop
        self.assertEqual(run.wait(120), 0, run.lines)

    def test_error_responses_at_once(self):
        # Many error answers (404 here) at once leave the run going and
        # serving (under ThreadSanitizer: with no report).
        run = Run([])
        self.addCleanup(run.stop)
        statuses = []

        def ask():
            for _ in range(50):
                try:
                    statuses.append(fetch(run.url, path="/nothing", timeout=30)[0])
                except OSError as e:
                    statuses.append(repr(e))
        askers = [threading.Thread(target=ask) for _ in range(16)]
        for t in askers:
            t.start()
        for t in askers:
            t.join()
        self.assertEqual(set(statuses), {404})
        self.assertEqual(fetch(run.url, timeout=30)[0], 200)
        self.assertIsNone(run.proc.poll(), run.lines)

    def test_scrapes_while_the_module_stops_and_after(self):
        run = Run(["--duration", "8"])
        self.addCleanup(run.stop)
        answers, hung = [], []

        def scrape():
            while run.proc.poll() is None:
                started = time.monotonic()
                try:
                    status, body = fetch(run.url, timeout=20)
                    answers.append((time.monotonic(), status, body))
                except socket.timeout:
                    hung.append(time.monotonic() - started)
                except OSError:
                    pass  # the endpoint closed as the program ended
                time.sleep(0.2)

        scraper = threading.Thread(target=scrape)
        scraper.start()
        self.assertEqual(run.wait(120), 0, run.lines)
        scraper.join(60)
        self.assertEqual(hung, [])
        stopping = next(i for i, line in enumerate(run.lines) if "stopping the module" in line)
        self.assertTrue(stopping)
        self.assertTrue(answers)
        self.assertTrue(all(status == 200 for _, status, _ in answers))
        last = answers[-1][2]
        self.assertIsNotNone(value(last, "syswatch_sleep_ratio"))
        self.assertIsNotNone(value(last, "syswatch_table_age_seconds"))


if __name__ == "__main__":
    unittest.main()
