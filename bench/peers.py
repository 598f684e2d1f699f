#!/usr/bin/python3
"""Observer CPU per snapshot of a process with N threads, in one run:
pidstat -t, a top -H frame, psutil threads() and the module's sampling.

The host is build/bench/syswatch_peer_host with N idle threads. The module's
sampling runs inside it (CSysInfo::GetCurrProcCpuUsageInfo, two scans 2000 ms
apart) and reports the CPU time of its own thread; the tools are separate
processes whose CPU (user + system, startup included) is read from
getrusage(RUSAGE_CHILDREN); psutil runs in this process and is read from
its process CPU time. Each figure is the median of --reps snapshots.

Usage: bench/peers.py [--build DIR] [--reps R] [N ...]    (default N: 1000)
"""
import argparse
import os
import resource
import statistics
import subprocess
import time

import psutil


def children_cpu_ms():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (usage.ru_utime + usage.ru_stime) * 1000.0


def tool_cpu_ms(argv):
    before = children_cpu_ms()
    subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return children_cpu_ms() - before


def psutil_cpu_ms(pid):
    before = time.process_time()
    psutil.Process(pid).threads()
    return (time.process_time() - before) * 1000.0


class Host:
    """The peer host process; each scan() returns (module ms, threads seen, floor ms)."""

    def __init__(self, binary, threads):
        self.proc = subprocess.Popen([binary, str(threads)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        word, pid = self.proc.stdout.readline().split()
        assert word == "ready", word
        self.pid = int(pid)

    def scan(self):
        self.proc.stdin.write("scan\n")
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().split()
        values = dict(zip(fields[::2], fields[1::2]))
        return float(values["module_us"]) / 1000.0, int(values["seen"]), \
            float(values["floor_us"]) / 1000.0

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def measure(binary, threads, reps):
    host = Host(binary, threads)
    try:
        scans = [host.scan() for _ in range(reps)]
        seen = {s[1] for s in scans}
        pid = str(host.pid)
        rows = [
            ("module: GetCurrProcCpuUsageInfo", [s[0] for s in scans], None),
            ("floor: two scans, in process", [s[2] for s in scans], None),
            ("pidstat -t -p PID 1 1", [tool_cpu_ms(["pidstat", "-t", "-p", pid, "1", "1"])
                                       for _ in range(reps)], 0.15),
            ("top -H -b -n 1 -p PID", [tool_cpu_ms(["top", "-H", "-b", "-n", "1", "-p", pid])
                                       for _ in range(reps)], 0.3),
            ("psutil Process(pid).threads()", [psutil_cpu_ms(host.pid) for _ in range(reps)],
             0.4),
        ]
    finally:
        host.close()
    return seen, [(name, statistics.median(ms), target) for name, ms, target in rows]


def print_table(threads, seen, rows):
    module_ms, floor_ms = rows[0][1], rows[1][1]
    print(f"\nN = {threads} idle threads (module saw {sorted(seen)} threads), "
          f"observer CPU per snapshot, median")
    print(f"{'observer':34} {'CPU ms':>9} {'module / it':>12} {'floor / it':>11} {'target':>8}")
    for name, ms, target in rows:
        module = f"{module_ms / ms:.2f}" if ms > 0 else "-"
        floor = f"{floor_ms / ms:.2f}" if ms > 0 else "-"
        target = f"<= {target:.2f}" if target else ""
        print(f"{name:34} {ms:9.2f} {module:>12} {floor:>11} {target:>8}")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "build"))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("threads", type=int, nargs="*", default=[1000])
    args = parser.parse_args()
    binary = os.path.join(args.build, "bench", "syswatch_peer_host")
    print(f"{os.cpu_count()} CPUs; {binary}")
    for threads in args.threads:
        seen, rows = measure(binary, threads, args.reps)
        print_table(threads, seen, rows)


if __name__ == "__main__":
    main()
