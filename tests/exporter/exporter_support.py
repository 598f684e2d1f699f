"""What the exporter's end-to-end tests share: syswatch-host run --metrics
started and read as it goes, a real Prometheus started on the loopback with a
generated configuration, HTTP(S) fetches that never hang.
"""
import base64
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

from cli_support import HOST


class Run:
    """syswatch-host run with --metrics on a port the system picks. Its standard
    error is read as it comes: the URL, the throttled thread, when the module
    started (time.time())."""

    def __init__(self, args, timeout=60):
        self.proc = subprocess.Popen([HOST, "run", "--no-view", "--metrics", "127.0.0.1:0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines, self.url, self.throttled, self.started = [], None, None, None
        self._awaited = False
        self._ready = threading.Event()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._out = b""
        threading.Thread(target=self._drain, daemon=True).start()
        if not self._ready.wait(timeout) or self.url is None:
            self.stop()
            raise AssertionError("run did not start: %r" % self.lines)

    def _drain(self):
        self._out = self.proc.stdout.read()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace").rstrip("\n")
            self.lines.append(line)
            m = re.search(r"metrics at (\S+)", line)
            if m:
                self.url = m.group(1)
            m = re.search(r"module started; throttled thread (\d+)", line)
            if m:
                self.started, self.throttled = time.time(), int(m.group(1))
                self._ready.set()
        self._ready.set()

    @property
    def port(self):
        return urllib.parse.urlsplit(self.url).port

    def wait(self, timeout):
        self.proc.wait(timeout)
        self._reader.join(10)
        self._awaited = True
        return self.proc.returncode

    def stop(self):
        """Ends the run; one that had ended unasked shows what it wrote, so that
        what ended it (a stop signal, a sanitizer's report) shows with the test."""
        ended = self.proc.poll()
        end(self.proc)
        if ended is not None and not self._awaited:
            self._reader.join(10)
            sys.stderr.write("the run had ended unasked (status %d):\n%s\n"
                             % (ended, "\n".join(self.lines)))


def end(proc):
    """Terminates proc if it still runs, killing it after 30 s."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    """A port free on the loopback now (Prometheus takes no port 0)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Prometheus:
    """Debian's prometheus on the loopback, scraping one target, its data in folder."""

    def __init__(self, folder, target, interval, scheme="http", extra=""):
        self.folder = folder
        config = os.path.join(folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %s\n  scrape_timeout: %s\n"
                    "scrape_configs:\n  - job_name: syswatch\n    scheme: %s\n%s"
                    "    static_configs:\n      - targets: ['%s']\n"
                    % (interval, interval, scheme, extra, target))
        for attempt in range(3):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [shutil.which("prometheus"), "--config.file=" + config,
                 "--storage.tsdb.path=" + os.path.join(folder, "data"),
                 "--web.listen-address=127.0.0.1:%d" % self.port, "--log.level=warn"],
                stdout=subprocess.DEVNULL, stderr=open(os.path.join(folder, "log"), "wb"))
            if self._up():
                return
            self.stop()
        raise AssertionError("prometheus did not start: " + open(os.path.join(folder, "log")).read())

    def _up(self):
        for _ in range(300):
            if self.proc.poll() is not None:
                return False
            try:
                self.api("/-/ready")
                return True
            except OSError:
                time.sleep(0.1)
        return False

    def api(self, path, **params):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", path + ("?" + urllib.parse.urlencode(params) if params else ""))
            response = conn.getresponse()
            body = response.read()
            if response.status != 200:
                raise OSError("HTTP %d" % response.status)
            return body
        finally:
            conn.close()

    def query(self, query, at):
        """An instant query evaluated at `at`: [(labels, value)]."""
        data = json.loads(self.api("/api/v1/query", query=query, time="%.3f" % at))
        return [(r["metric"], float(r["value"][1])) for r in data["data"]["result"]]

    def samples(self, query, at):
        """The raw samples of a range selector, evaluated at `at`: [(labels, [(t, v)])]."""
        data = json.loads(self.api("/api/v1/query", query=query, time="%.3f" % at))
        return [(r["metric"], [(float(t), float(v)) for t, v in r["values"]])
                for r in data["data"]["result"]]

    def stop(self):
        end(self.proc)


def fetch(url, user=None, password=None, cafile=None, timeout=15, method="GET", path=None,
          cert=None):
    """(status, body) of one request; raises OSError (ssl.SSLError included) when
    the server refuses the connection or its handshake. cert: (certificate, key)
    files of a client certificate."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=cafile)
        if cert:
            context.load_cert_chain(*cert)
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout,
                                           context=context)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    headers = {}
    if user is not None:
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        headers["Authorization"] = "Basic " + token
    try:
        conn.request(method, path or parts.path, headers=headers)
        response = conn.getresponse()
        return response.status, response.read().decode(errors="replace")
    finally:
        conn.close()


def value(text, series):
    """The value of one series line of exposition text; None when absent."""
    for line in text.splitlines():
        if line.startswith(series + " "):
            return float(line.split()[-1])
    return None
