#!/usr/bin/env python3
"""The hot-threads sampler against the kernel's profiler, on one thread of a
real program (hot_workload, built with frame pointers and without).

For each build: a run sampled by the sampler from inside (its share of each
running function, the process's CPU beyond the sampled thread's, the
thread's rounds per CPU second), and RUNS runs that only wait while
`perf record -e cpu-clock -F 100 -t TID` records the same thread (perf's
share of each function, and the rounds per CPU second unsampled by us).
Prints a Markdown table for docs/performance.md.

usage: hotthreads_perf.py BUILD_DIR [SECONDS] [RUNS]
"""
import collections
import json
import os
import statistics
import subprocess
import sys
import tempfile


def start(program, seconds, *args):
    proc = subprocess.Popen([program, str(seconds), *args], stdout=subprocess.PIPE, text=True)
    tid = int(proc.stdout.readline().split()[1])
    return proc, tid


def finish(proc):
    out, _ = proc.communicate(timeout=seconds_bound)
    if proc.returncode != 0:
        sys.exit("%s failed" % proc.args[0])
    return json.loads(out.splitlines()[-1])


def short(name):
    """A demangled name without namespace and parameters: "Parse"."""
    name = name.replace("(anonymous namespace)::", "").split("(")[0]
    return name.rsplit("::", 1)[-1]


def perf_shares(program, seconds, work):
    proc, tid = start(program, seconds)
    data = os.path.join(work, "perf.data")
    # perf starts while the program's first second runs; it records SECONDS.
    subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "100", "-t", str(tid),
                    "-o", data, "--", "sleep", str(seconds)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    result = finish(proc)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,sym"], check=True,
                            capture_output=True, text=True).stdout
    # Each line: the address, then the symbol.
    counts = collections.Counter(short(line.split(None, 1)[1]) for line in script.splitlines()
                                 if len(line.split(None, 1)) == 2)
    total = sum(counts.values())
    return {k: 100.0 * v / total for k, v in counts.items()}, total, result


def ours(program, seconds):
    proc, _ = start(program, seconds, "--sample")
    result = finish(proc)
    shares = collections.Counter()
    for name, share in result["shares"].items():
        shares[short(name)] += share
    return dict(shares), result


def rate(result):
    return result["rounds"] / (result["thread_cpu_ns"] / 1e9)


def main():
    global seconds_bound
    build = sys.argv[1]
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    seconds_bound = seconds * 10 + 60
    print("| build | function | expected | sampler | perf | difference |")
    print("|---|---|---:|---:|---:|---:|")
    costs = []
    with tempfile.TemporaryDirectory() as work:
        for variant in ("fp", "nofp"):
            program = os.path.join(build, "bench", "hot_workload_" + variant)
            our_rates, perf_rates, host_cpu = [], [], []
            our_shares, perf_all, samples, perf_samples = collections.Counter(), \
                collections.Counter(), 0, 0
            # Interleaved, so that a change of the machine's load hits both.
            for _ in range(runs):
                shares, result = ours(program, seconds)
                our_rates.append(rate(result))
                host_cpu.append((result["process_cpu_ns"] - result["thread_cpu_ns"]) / 1e9 / seconds)
                samples += result["samples"]
                for k, v in shares.items():
                    our_shares[k] += v / runs
                pshares, ptotal, presult = perf_shares(program, seconds, work)
                perf_rates.append(rate(presult))
                perf_samples += ptotal
                for k, v in pshares.items():
                    perf_all[k] += v / runs
            expected = {"Parse": 40, "Hash": 25, "Encode": 15, "Compress": 12, "Checksum": 8}
            for name, _ in perf_all.most_common(5):
                print("| %s | %s | %s | %.1f %% | %.1f %% | %+.1f |" % (
                    "frame pointers" if variant == "fp" else "no frame pointers", name,
                    "%d %%" % expected[name] if name in expected else "-",
                    our_shares.get(name, 0.0), perf_all[name],
                    our_shares.get(name, 0.0) - perf_all[name]))
            slowdown = 100.0 * (1 - statistics.median(our_rates) / statistics.median(perf_rates))
            costs.append((variant, samples, perf_samples, statistics.median(host_cpu) * 100,
                          slowdown))
    print()
    print("| build | samples (sampler / perf) | host CPU beyond the sampled thread | "
          "sampled thread's slowdown |")
    print("|---|---:|---:|---:|")
    for variant, samples, perf_samples, cpu, slowdown in costs:
        print("| %s | %d / %d | %.2f %% of a CPU | %.2f %% |" % (
            "frame pointers" if variant == "fp" else "no frame pointers", samples, perf_samples,
            cpu, slowdown))


if __name__ == "__main__":
    main()
