#!/usr/bin/python3
"""A scrape of syswatch-host's /metrics against a scrape of Debian's
prometheus-process-exporter (thread metrics on) watching the same process;
with --attacks, both endpoints under the same attacks while a real Prometheus
scrapes them.

One run per thread count N: `syswatch-host run --threads N --busy 2
--metrics ...` (N idle threads, two busy ones at half a CPU, the throttled
thread), and
prometheus-process-exporter -threads beside it, told that process alone. Once
the module's table is full, the two endpoints are scraped in turn, --scrapes
times each. Figures, medians over the scrapes:

- CPU per scrape: ours is the CPU time of the threads of syswatch-host that
  serve HTTP ("metrics-http", which also builds the text; "civetweb-*" in a
  build before it), the peer's its whole process (it reads /proc when scraped);
- bytes per scrape: the body, uncompressed, and with gzip asked for;
- the per-thread loads both report for the same threads: ours the module's
  average (syswatch_thread_load_ratio), the peer's the rate of its thread CPU
  counter between the first and the last scrape, for thread names that only
  one thread carries.

--attacks: ours (run --metrics) and the peer over TLS with basic auth (one
web configuration, a cost-12 bcrypt hash), Debian's prometheus scraping both
every second with a 1 s timeout from 127.0.0.1; each attack, from 127.0.0.2
and up (--sources addresses), is thrown at one endpoint at a time for
--seconds, and for each the share of its scrapes with up == 1, their
duration p50 and p99 (Prometheus' scrape_duration_seconds), and the most RSS,
descriptors and threads the attacked process had. Every attack stops by
itself at its time; all traffic stays on the loopback.

Usage: bench/metrics_peer.py [--build DIR] [--scrapes K] [N ...]   (default N: 100 1000)
       bench/metrics_peer.py --attacks [--build DIR] [--seconds S] [--sources K]
"""
import argparse
import base64
import http.client
import json
import multiprocessing
import os
import re
import selectors
import shutil
import socket
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def end(*procs):
    """Ends each process in turn: terminated, killed if it does not go in 30 s."""
    for proc in procs:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port, gzip=False):
    headers = {"Accept-Encoding": "gzip"} if gzip else {}
    request = urllib.request.Request(f"http://127.0.0.1:{port}/metrics", headers=headers)
    with urllib.request.urlopen(request, timeout=30) as answer:
        return answer.read()


def samples(body):
    """(name, {label: value}, value) for each sample line of an exposition."""
    for line in body.decode("utf-8", "replace").splitlines():
        match = SAMPLE.match(line)
        if match:
            labels = dict(LABEL.findall(match.group(3) or ""))
            yield match.group(1), labels, float(match.group(4))


def task_cpu_seconds(pid, tid):
    """The thread's CPU time to the nanosecond (schedstat), not in ticks."""
    try:
        with open(f"/proc/{pid}/task/{tid}/schedstat", encoding="ascii") as stat:
            return int(stat.read().split()[0]) / 1e9
    except (OSError, ValueError, IndexError):
        return 0.0


def thread_names(pid):
    names = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8", errors="replace") as comm:
                names[int(tid)] = comm.read().rstrip("\n")
        except OSError:
            pass
    return names


def serving_cpu(pid):
    """CPU seconds of the threads that serve HTTP in our process."""
    return sum(task_cpu_seconds(pid, tid) for tid, name in thread_names(pid).items()
               if name == "metrics-http" or name.startswith("civetweb"))


def process_cpu(pid):
    return sum(task_cpu_seconds(pid, tid) for tid in os.listdir(f"/proc/{pid}/task"))


def wait_for_table(port, deadline):
    while time.monotonic() < deadline:
        try:
            if any(name == "syswatch_busiest_thread_info" for name, _, _ in samples(scrape(port))):
                return
        except OSError:
            pass
        time.sleep(1)
    sys.exit("metrics_peer.py: the module named no busiest thread in time")


def measure(build, threads, scrapes):
    ours, peer = free_port(), free_port()
    host = subprocess.Popen([os.path.join(build, "syswatch-host/syswatch-host"), "run", "--no-view",
                             "--threads", str(threads), "--busy", "2", "--duration", "100000",
                             "--metrics", f"127.0.0.1:{ours}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # The peer is told this process alone by its command line: the port is
    # unique, other syswatch-host processes may run beside it.
    config = tempfile.NamedTemporaryFile("w", suffix=".yml")
    config.write("process_names:\n  - name: \"{{.Comm}}\"\n    cmdline:\n"
                 f"      - '--metrics 127\\.0\\.0\\.1:{ours}$'\n")
    config.flush()
    exporter = subprocess.Popen(["prometheus-process-exporter", "-config.path", config.name,
                                 "-threads=true", "-web.listen-address", f"127.0.0.1:{peer}"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_table(ours, time.monotonic() + 60)
        scrape(peer)  # the peer finds the process on its first scrape
        our_cpu, our_bytes, peer_cpu, peer_bytes = [], [], [], []
        gzip_cpu, gzip_bytes = [], []
        first_peer = last_peer = None
        started = time.monotonic()
        for _ in range(scrapes):
            before = serving_cpu(host.pid)
            body = scrape(ours)
            our_cpu.append(serving_cpu(host.pid) - before)
            our_bytes.append(len(body))
            before = serving_cpu(host.pid)
            gzip_bytes.append(len(scrape(ours, gzip=True)))
            gzip_cpu.append(serving_cpu(host.pid) - before)
            before = process_cpu(exporter.pid)
            peer_body = scrape(peer)
            peer_cpu.append(process_cpu(exporter.pid) - before)
            peer_bytes.append(len(peer_body))
            first_peer = first_peer or (time.monotonic(), peer_body)
            last_peer = (time.monotonic(), peer_body)
            time.sleep(1)
        loads = compare_loads(body, first_peer, last_peer)
        return {"threads": threads, "seconds": time.monotonic() - started,
                "our_cpu_ms": statistics.median(our_cpu) * 1000,
                "our_bytes": statistics.median(our_bytes),
                "gzip_cpu_ms": statistics.median(gzip_cpu) * 1000,
                "gzip_bytes": statistics.median(gzip_bytes),
                "peer_cpu_ms": statistics.median(peer_cpu) * 1000,
                "peer_bytes": statistics.median(peer_bytes), "loads": loads}
    finally:
        config.close()
        end(exporter, host)


def compare_loads(our_body, first_peer, last_peer):
    """[(name, our load, peer load)] for thread names that one thread carries."""
    ours = {}
    for name, labels, value in samples(our_body):
        if name == "syswatch_thread_load_ratio":
            ours.setdefault(labels["name"], []).append(value)

    def peer_cpu(body):
        cpu, count = {}, {}
        for name, labels, value in samples(body):
            if name == "namedprocess_namegroup_thread_cpu_seconds_total":
                cpu[labels["threadname"]] = cpu.get(labels["threadname"], 0) + value
            elif name == "namedprocess_namegroup_thread_count":
                count[labels["threadname"]] = value
        return cpu, count

    (t1, body1), (t2, body2) = first_peer, last_peer
    cpu1, _ = peer_cpu(body1)
    cpu2, count = peer_cpu(body2)
    rows = []
    for thread, loads in sorted(ours.items()):
        if len(loads) == 1 and count.get(thread) == 1 and thread in cpu1 and t2 > t1:
            rows.append((thread, loads[0], (cpu2[thread] - cpu1[thread]) / (t2 - t1)))
    return rows


# --attacks ------------------------------------------------------------------

def client_hello():
    """The first flight of a TLS client, as bytes, made in memory."""
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing)
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


class Sockets:
    """count connections to port, each from one of the source addresses in
    turn, reopened as the server closes them; each sends `first` once made
    and then, every second, the next byte of `trickle`."""

    def __init__(self, port, sources, count, first=b"", trickle=b""):
        self.port, self.sources, self.first, self.trickle = port, sources, first, trickle
        self.selector = selectors.DefaultSelector()
        self.made = 0
        for i in range(count):
            self.open(i)

    def open(self, i):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.bind((self.sources[i % len(self.sources)], 0))
            sock.connect_ex(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            return
        self.selector.register(sock, selectors.EVENT_WRITE, [i, 0])
        self.made += 1

    def run(self, until):
        next_byte = time.monotonic() + 1
        while time.monotonic() < until:
            for key, events in self.selector.select(timeout=0.2):
                sock, (i, sent) = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:  # connected (or refused)
                    if sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                        self.send(sock, self.first)
                        self.selector.modify(sock, selectors.EVENT_READ, [i, sent])
                        continue
                elif self.alive(sock):
                    continue
                self.selector.unregister(sock)
                sock.close()
                self.open(i)
            if self.trickle and time.monotonic() >= next_byte:
                next_byte += 1
                for key in list(self.selector.get_map().values()):
                    i, sent = key.data
                    if key.events == selectors.EVENT_READ and sent < len(self.trickle):
                        self.send(key.fileobj, self.trickle[sent:sent + 1])
                        key.data[1] = sent + 1

    @staticmethod
    def send(sock, data):
        try:
            if data:
                sock.send(data)
        except OSError:
            pass

    @staticmethod
    def alive(sock):
        try:
            return bool(sock.recv(65536))
        except BlockingIOError:
            return True
        except OSError:
            return False

    def close(self):
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()
        self.selector.close()


def hold(port, sources, until, count, first=b"", trickle=b""):
    sockets = Sockets(port, sources, count, first, trickle)
    try:
        sockets.run(until)
    finally:
        sockets.close()


def handshakes(port, source, until):
    """TLS handshakes back to back, each on a new connection."""
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    while time.monotonic() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5,
                                          source_address=(source, 0)) as sock:
                with context.wrap_socket(sock):
                    pass
        except OSError:
            pass


def wrong_passwords(port, source, until):
    """Scrapes with a wrong password, one after the other on a kept connection."""
    context = ssl.create_default_context()
    context.check_hostname, context.verify_mode = False, ssl.CERT_NONE
    token = base64.b64encode(b"scraper:wrong").decode()
    while time.monotonic() < until:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=30, context=context,
                                           source_address=(source, 0))
        try:
            while time.monotonic() < until:
                conn.request("GET", "/metrics", headers={"Authorization": "Basic " + token})
                conn.getresponse().read()
        except OSError:
            pass
        finally:
            conn.close()


def attack_processes(name, port, sources, until):
    """The processes of one attack, started."""
    hello = client_hello()
    spread = lambda n: [sources[i::n] for i in range(n)]
    if name == "1,000 idle TCP connections":
        jobs = [(hold, (port, part, until, 125)) for part in spread(8)]
    elif name == "200 half-finished handshakes":
        jobs = [(hold, (port, part, until, 50, hello[:len(hello) // 2])) for part in spread(4)]
    elif name == "200 clients trickling a byte a second":
        jobs = [(hold, (port, part, until, 50, b"", hello)) for part in spread(4)]
    elif name == "handshake flood (8 clients)":
        jobs = [(handshakes, (port, sources[i % len(sources)], until)) for i in range(8)]
    else:
        jobs = [(wrong_passwords, (port, sources[i % len(sources)], until)) for i in range(8)]
    procs = [multiprocessing.Process(target=f, args=a, daemon=True) for f, a in jobs]
    for proc in procs:
        proc.start()
    return procs


ATTACKS = ["none", "1,000 idle TCP connections", "200 half-finished handshakes",
           "200 clients trickling a byte a second", "handshake flood (8 clients)",
           "8 clients sending wrong passwords"]


def resources(pid):
    """(RSS KiB, descriptors, threads) of a process now."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd")), threads


def percentile(values, share):
    values = sorted(values)
    return values[min(len(values) - 1, int(share * len(values)))] if values else float("nan")


def web_config(folder):
    """A certificate, a key, a cost-12 hash of the scraper's password, and the
    web configuration that names them."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    hashed = subprocess.run(["htpasswd", "-nbBC", "12", "scraper", "s3cret"], check=True,
                            capture_output=True, text=True).stdout.strip().split(":", 1)[1]
    config = os.path.join(folder, "web.yml")
    with open(config, "w") as f:
        f.write("tls_server_config:\n  cert_file: cert.pem\n  key_file: key.pem\n"
                "basic_auth_users:\n  scraper: '%s'\n" % hashed)
    with open(os.path.join(folder, "password"), "w") as f:
        f.write("s3cret")
    return config, cert


def prometheus(folder, cert, targets):
    """Debian's prometheus scraping each job's target every second."""
    jobs = "".join(
        f"  - job_name: {job}\n    scheme: https\n    tls_config:\n      ca_file: {cert}\n"
        f"    basic_auth:\n      username: scraper\n      password_file: {folder}/password\n"
        f"    static_configs:\n      - targets: ['127.0.0.1:{port}']\n"
        for job, port in targets.items())
    with open(os.path.join(folder, "prometheus.yml"), "w") as f:
        f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n" + jobs)
    port = free_port()
    proc = subprocess.Popen(["prometheus", "--config.file=" + folder + "/prometheus.yml",
                             "--storage.tsdb.path=" + folder + "/data",
                             f"--web.listen-address=127.0.0.1:{port}", "--log.level=error"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return proc, port


def query(port, expr, at):
    url = f"http://127.0.0.1:{port}/api/v1/query?" + urllib.parse.urlencode(
        {"query": expr, "time": f"{at:.3f}"})
    with urllib.request.urlopen(url, timeout=30) as answer:
        result = json.loads(answer.read())["data"]["result"]
    return [float(v) for _, v in result[0]["values"]] if result else []


def attacks(build, seconds, nsources):
    sources = [f"127.0.0.{2 + i}" for i in range(nsources)]
    folder = tempfile.mkdtemp(prefix="metrics_attacks.")
    procs = []
    try:
        config, cert = web_config(folder)
        ours, peer = free_port(), free_port()
        host = subprocess.Popen([os.path.join(build, "syswatch-host/syswatch-host"), "run",
                                 "--no-view", "--duration", "100000", "--metrics",
                                 f"127.0.0.1:{ours}", "--metrics-web-config", config],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(host)
        names = os.path.join(folder, "names.yml")
        with open(names, "w") as f:
            f.write("process_names:\n  - name: \"{{.Comm}}\"\n    cmdline:\n"
                    f"      - '--metrics 127\\.0\\.0\\.1:{ours} '\n")
        exporter = subprocess.Popen(["prometheus-process-exporter", "-config.path", names,
                                     "-web.config.file", config,
                                     "-web.listen-address", f"127.0.0.1:{peer}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(exporter)
        prom, prom_port = prometheus(folder, cert, {"ours": ours, "peer": peer})
        procs.append(prom)
        time.sleep(10)  # both up and scraped
        rows = []
        for name in ATTACKS:
            for job, port, pid in (("ours", ours, host.pid), ("peer", peer, exporter.pid)):
                start = time.time()
                until = time.monotonic() + seconds
                attackers = [] if name == "none" else attack_processes(name, port, sources, until)
                most = (0, 0, 0)
                while time.monotonic() < until:
                    most = tuple(map(max, most, resources(pid)))
                    time.sleep(1)
                for attacker in attackers:
                    attacker.join(30)
                    if attacker.is_alive():
                        attacker.kill()
                time.sleep(2)  # the last scrapes of the window stored
                window = f"[{int(seconds) - 2}s]"
                at = start + seconds
                up = query(prom_port, f'up{{job="{job}"}}{window}', at)
                took = query(prom_port, f'scrape_duration_seconds{{job="{job}"}}{window}', at)
                rows.append((name, job, sum(up) / len(up) if up else 0, len(up),
                             percentile(took, 0.5) * 1000, percentile(took, 0.99) * 1000) + most)
                print("%-40s %-4s up %5.1f %% of %3d  p50 %7.1f ms  p99 %7.1f ms  "
                      "RSS %6d KiB  fds %5d  threads %3d" % (rows[-1][:2] + (rows[-1][2] * 100,)
                                                              + rows[-1][3:]), flush=True)
                time.sleep(3)  # what the attack left closes
        return rows
    finally:
        end(*reversed(procs))
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--scrapes", type=int, default=20)
    parser.add_argument("--attacks", action="store_true")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--sources", type=int, default=16)
    parser.add_argument("threads", nargs="*", type=int, default=[100, 1000])
    args = parser.parse_args()
    if args.attacks:
        attacks(args.build, args.seconds, args.sources)
        return
    for threads in args.threads:
        figures = measure(args.build, threads, args.scrapes)
        print(f"N={threads}: CPU per scrape {figures['our_cpu_ms']:.2f} ms (ours) vs "
              f"{figures['peer_cpu_ms']:.2f} ms (process-exporter); bytes per scrape "
              f"{figures['our_bytes']:.0f} vs {figures['peer_bytes']:.0f}; asking for gzip, ours "
              f"{figures['gzip_cpu_ms']:.2f} ms and {figures['gzip_bytes']:.0f} bytes")
        for thread, our_load, peer_load in figures["loads"]:
            print(f"  {thread:20s} ours {our_load * 100:6.2f} %   process-exporter "
                  f"{peer_load * 100:6.2f} % of a CPU")


if __name__ == "__main__":
    main()
