#!/usr/bin/env python3
"""A real Prometheus scraping syswatch-host run --metrics.

Debian's prometheus, started on the loopback with a generated configuration,
scrapes a real run of 65 s every second. The sleep ratio's rise to 5 and then
8 is seen at the times of the run's own trace: the trace sees the ratio once
a second and Prometheus once a scrape, so the two agree within a scrape
interval and a row, plus a second of slack for a loaded machine. The busiest
thread's series name the throttled thread. Over TLS with basic auth, the same
Prometheus scrapes, also while 300 connections that say nothing or stop in
their handshake are held from other addresses; a client without the password
or with a wrong one gets 401 and no series, one speaking plain HTTP a 400
that says why.
"""
import os
import socket
import subprocess
import tempfile
import unittest

from cli_support import ratio_changes, read_trace
from exporter_support import Prometheus, Run, fetch

INTERVAL = 1.0  # seconds between scrapes
TOLERANCE = INTERVAL + 1.0 + 1.0


class RealPrometheus(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def test_sees_the_ratio_rise_and_the_busiest_thread(self):
        trace = self.path("trace.csv")
        run = Run(["--duration", "65", "--trace", trace])
        self.addCleanup(run.stop)
        prom = Prometheus(self.tmp.name, "127.0.0.1:%d" % run.port, "%gs" % INTERVAL)
        self.addCleanup(prom.stop)
        self.assertEqual(run.wait(120), 0, run.lines)
        end = run.started + 70
        changes = ratio_changes(read_trace(trace)[1])
        self.assertEqual([c[1:] for c in changes[:2]], [(1, 5), (5, 8)], changes)

        [(_, samples)] = prom.samples("syswatch_sleep_ratio[2m]", end)
        for at, _, to in changes[:2]:
            first = next((t for t, v in samples if v == to), None)
            self.assertIsNotNone(first, (to, samples))
            self.assertLessEqual(abs((first - run.started) - at), TOLERANCE,
                                 (to, first - run.started, at))

        busiest = prom.samples("syswatch_busiest_thread_info[2m]", end)
        self.assertTrue(busiest)
        labels, _ = max(busiest, key=lambda series: series[1][-1][0])
        self.assertEqual((labels["name"], labels["tid"]), ("Throttled", str(run.throttled)))
        [(_, loads)] = prom.samples("syswatch_busiest_thread_load_ratio[2m]", end)
        self.assertGreater(loads[-1][1], 0)

    def test_tls_with_basic_auth(self):
        cert, key = self.path("cert.pem"), self.path("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        hashed = subprocess.run(["htpasswd", "-nbBC", "10", "scraper", "s3cret"], check=True,
                                capture_output=True, text=True).stdout.strip().split(":", 1)[1]
        config = self.path("web.yml")
        with open(config, "w") as f:
            f.write("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
                    "basic_auth_users:\n  scraper: '%s'\n" % hashed)
        password = self.path("password")
        with open(password, "w") as f:
            f.write("s3cret")
        run = Run(["--duration", "20", "--metrics-web-config", config])
        self.addCleanup(run.stop)
        self.assertTrue(run.url.startswith("https://"), run.url)
        prom = Prometheus(self.tmp.name, "127.0.0.1:%d" % run.port, "%gs" % INTERVAL, "https",
                          "    tls_config:\n      ca_file: %s\n"
                          "    basic_auth:\n      username: scraper\n      password_file: %s\n"
                          % (cert, password))
        self.addCleanup(prom.stop)

        status, body = fetch(run.url, "scraper", "s3cret", cafile=cert)
        self.assertEqual(status, 200)
        self.assertIn("syswatch_sleep_ratio ", body)
        for user, secret in [(None, None), ("scraper", "wrong"), ("other", "s3cret")]:
            with self.subTest(user=user, password=secret):
                status, body = fetch(run.url, user, secret, cafile=cert)
                self.assertEqual(status, 401)
                self.assertNotIn("syswatch_", body)
        status, body = fetch(run.url.replace("https://", "http://"))  # no TLS: told so
        self.assertEqual(status, 400)
        self.assertIn("HTTP request to an HTTPS server", body)

        # Connections that say nothing or stop within the handshake, from
        # other addresses, held until the run ends: the scrapes go on.
        held = []
        self.addCleanup(lambda: [s.close() for s in held])
        for i in range(300):
            try:
                s = socket.create_connection(("127.0.0.1", run.port), timeout=10,
                                             source_address=("127.0.0.%d" % (2 + i % 8), 0))
            except OSError:
                continue  # refused at a limit: the server chose whom to keep
            if i % 10 == 0:
                s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # half a ClientHello
            held.append(s)
        self.assertEqual(run.wait(60), 0, run.lines)
        up = prom.samples("up[1m]", run.started + 25)
        self.assertTrue(up and any(v == 1 for _, v in up[0][1]), up)
        # A wide bound: with the connections held, Prometheus still gets most
        # of its scrapes on a loaded machine (the old server got none).
        answered = [v for _, v in up[0][1]]
        self.assertGreaterEqual(sum(answered), len(answered) / 2, answered)
        ratios = prom.samples("syswatch_sleep_ratio[1m]", run.started + 25)
        self.assertTrue(ratios and ratios[0][1], ratios)


if __name__ == "__main__":
    unittest.main()
