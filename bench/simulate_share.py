#!/usr/bin/python3
"""Where the CPU of `syswatch-host simulate` goes: the module's own work, the
floor that no simulated host can go below, against the simulated host's.

Runs the program under valgrind's callgrind (instruction counts, not time:
about 50 times slower than a plain run, so a few virtual minutes are enough)
and splits the instructions of the module's "SysWatch" thread by the calls
that leave the module for the host:

  stat file reads   SimHost::ReadFileLines: the scripted stat file, split
                    into the module's vector of lines
  task listing      the interposed opendir, readdir, closedir
  times()           the interposed times()
  sleeps            CSimulation::SleepMs: the workload, the kernel files, the
                    trace rows, the outputs, the monitor's questions (whose
                    answers, the module's GetThreadsCpuUsage and friends, are
                    the module's own)

What is left of the thread is the module's own work: its code, the host
library's that it calls (strprintf, the file read's entry), and libc's for
both (sscanf, malloc).

Usage: bench/simulate_share.py [--program PATH] [--duration SECONDS] [-- OPTIONS]
    (default: build/syswatch-host/syswatch-host, 300 s, --threads 1000 --churn 600)
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

PARTS = [
    ("stat file reads", r"simhost::SimHost::ReadFileLines\("),
    ("task listing", r"Interpose\.cpp:(opendir|readdir|closedir)\b"),
    ("times()", r"Interpose\.cpp:times\b"),
    ("sleeps", r"swhost::CSimulation::SleepMs\("),
]
LOOP = r"CModuleSysWatchPriv::run\(\)"
ANSWERS = r"CModuleSysWatchPriv::(GetThreadsCpuUsage|GetHighCpuUsageThread|IsThreadCpuOverLoad)\("
LINE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+\*?\s*(.*)$")


def inclusive_counts(path):
    """Each function's inclusive count, the largest where one is listed more than once."""
    out = subprocess.run(
        ["callgrind_annotate", "--inclusive=yes", "--auto=no", "--threshold=100", path],
        check=True, capture_output=True, text=True).stdout
    counts = []
    total = None
    for line in out.splitlines():
        match = LINE.match(line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        if match.group(2).startswith("PROGRAM TOTALS"):
            total = count
        else:
            counts.append((count, match.group(2)))
    return total, counts


def largest(counts, pattern):
    return max((count for count, name in counts if re.search(pattern, name)), default=0)


def summed(counts, pattern):
    """The sum over distinct functions that match, each counted once."""
    best = {}
    for count, name in counts:
        match = re.search(pattern, name)
        if match:
            best[match.group(0)] = max(best.get(match.group(0), 0), count)
    return sum(best.values())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", default="build/syswatch-host/syswatch-host")
    parser.add_argument("--duration", default="300")
    parser.add_argument("options", nargs="*")
    args = parser.parse_args()
    options = args.options or ["--threads", "1000", "--churn", "600"]
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        argv = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, args.program,
                "simulate", "--duration", args.duration, "--trace", "/dev/null"] + options
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        total, counts = inclusive_counts(out)
    if not total:
        sys.exit("simulate_share.py: no counts from callgrind_annotate")
    loop = largest(counts, LOOP)
    parts = [(name, summed(counts, pattern)) for name, pattern in PARTS]
    answers = summed(counts, ANSWERS)
    own = loop - sum(count for _, count in parts) + answers
    print("simulate --duration %s %s: %s instructions" % (args.duration, " ".join(options),
                                                          format(total, ",")))
    rows = [("the module's own work", own)]
    rows += [("simulated host: " + name, count - (answers if name == "sleeps" else 0))
             for name, count in parts]
    rows.append(("the rest (loading, start, stop, report)", total - loop))
    for name, count in rows:
        print("  %-42s %6.1f %%" % (name, 100.0 * count / total))


if __name__ == "__main__":
    main()
