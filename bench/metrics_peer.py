#!/usr/bin/python3
"""A scrape of syswatch-host's /metrics against a scrape of Debian's
prometheus-process-exporter (thread metrics on) watching the same process.

One run per thread count N: `syswatch-host run --threads N --busy 2
--metrics ...` (N idle threads, two busy ones at half a CPU, the throttled
thread), and
prometheus-process-exporter -threads beside it, told that process alone. Once
the module's table is full, the two endpoints are scraped in turn, --scrapes
times each. Figures, medians over the scrapes:

- CPU per scrape: ours is the CPU time of the threads of syswatch-host that
  serve HTTP (civetweb's, which also build the text), the peer's its whole
  process (it reads /proc when scraped);
- bytes per scrape: the body, uncompressed;
- the per-thread loads both report for the same threads: ours the module's
  average (syswatch_thread_load_ratio), the peer's the rate of its thread CPU
  counter between the first and the last scrape, for thread names that only
  one thread carries.

Usage: bench/metrics_peer.py [--build DIR] [--scrapes K] [N ...]   (default N: 100 1000)
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{(.*)\})? (\S+)')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def scrape(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/metrics", timeout=30) as answer:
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
               if name.startswith("civetweb"))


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
        first_peer = last_peer = None
        started = time.monotonic()
        for _ in range(scrapes):
            before = serving_cpu(host.pid)
            body = scrape(ours)
            our_cpu.append(serving_cpu(host.pid) - before)
            our_bytes.append(len(body))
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
                "peer_cpu_ms": statistics.median(peer_cpu) * 1000,
                "peer_bytes": statistics.median(peer_bytes), "loads": loads}
    finally:
        config.close()
        for proc in (exporter, host):
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--scrapes", type=int, default=20)
    parser.add_argument("threads", nargs="*", type=int, default=[100, 1000])
    args = parser.parse_args()
    for threads in args.threads:
        figures = measure(args.build, threads, args.scrapes)
        print(f"N={threads}: CPU per scrape {figures['our_cpu_ms']:.2f} ms (ours) vs "
              f"{figures['peer_cpu_ms']:.2f} ms (process-exporter); bytes per scrape "
              f"{figures['our_bytes']:.0f} vs {figures['peer_bytes']:.0f}")
        for thread, our_load, peer_load in figures["loads"]:
            print(f"  {thread:20s} ours {our_load * 100:6.2f} %   process-exporter "
                  f"{peer_load * 100:6.2f} % of a CPU")


if __name__ == "__main__":
    main()
