#!/usr/bin/env python3
"""Draws docs/metrics.png from what a real Prometheus saw of a real run.

Runs `syswatch-host run --metrics` for --duration seconds with a Prometheus
(Debian's) scraping it every second, then asks Prometheus' HTTP API for the
sleep ratio and the busiest thread's load over the run (query_range) and has
gnuplot draw them. Nothing is drawn from the run's own trace.

Usage: scripts/metrics-picture.py [--build DIR] [--duration SECONDS] [--out FILE.png]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def api(port, path, **params):
    url = "http://127.0.0.1:%d%s?%s" % (port, path, urllib.parse.urlencode(params))
    with urllib.request.urlopen(url, timeout=30) as answer:
        return json.load(answer)


def wait_ready(port, proc):
    for _ in range(300):
        if proc.poll() is not None:
            sys.exit("metrics-picture.py: prometheus ended")
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % port, timeout=5).read()
            return
        except OSError:
            time.sleep(0.1)
    sys.exit("metrics-picture.py: prometheus did not start")


def series(port, query, start, end):
    data = api(port, "/api/v1/query_range", query=query, start=start, end=end, step=1)
    return data["data"]["result"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--duration", type=int, default=120)
    parser.add_argument("--out", default="docs/metrics.png")
    args = parser.parse_args()
    ours = free_port()
    with tempfile.TemporaryDirectory() as work:
        config = os.path.join(work, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: syswatch\n"
                    "    static_configs:\n      - targets: ['127.0.0.1:%d']\n" % ours)
        prom_port = free_port()
        prom = subprocess.Popen(["prometheus", "--config.file=" + config,
                                 "--storage.tsdb.path=" + os.path.join(work, "data"),
                                 "--web.listen-address=127.0.0.1:%d" % prom_port,
                                 "--log.level=warn"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_ready(prom_port, prom)
            start = time.time()
            subprocess.run([os.path.join(args.build, "syswatch-host/syswatch-host"), "run",
                            "--no-view", "--duration", str(args.duration), "--busy", "1",
                            "--metrics", "127.0.0.1:%d" % ours],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
            end = time.time()
            time.sleep(2)
            ratio = series(prom_port, "syswatch_sleep_ratio", start, end)
            busiest = series(prom_port, "syswatch_busiest_thread_load_ratio * on (instance, job) "
                             "group_left (tid, name) syswatch_busiest_thread_info", start, end)
        finally:
            prom.terminate()
            prom.wait(30)
        # The data go inline ('-'): no file name enters gnuplot's script, and
        # a thread's name only as letters, digits, '-' and ' '.
        blocks = ["\n".join("%.3f %s" % (float(t) - start, v) for t, v in ratio[0]["values"])]
        plots = ["'-' using 1:2 with steps lw 2 title 'syswatch\\_sleep\\_ratio' axes x1y1"]
        for s in busiest:
            name = "%s %s" % (s["metric"].get("name", ""), s["metric"].get("tid", ""))
            name = "".join(c if c.isalnum() or c in " -" else "?" for c in name)
            blocks.append("\n".join("%.3f %.4f" % (float(t) - start, float(v) * 100)
                                    for t, v in s["values"]))
            plots.append("'-' using 1:2 with lines lw 2 title 'busiest thread (%s), %% of a CPU' "
                         "axes x1y2" % name)
        script = "\n".join([
            "set terminal pngcairo size 900,420 font ',10'",
            "set output '/dev/stdout'",
            "set title 'A run of syswatch-host as Prometheus scraped it (1 s scrapes)'",
            "set xlabel 'seconds since the run started'",
            "set ylabel 'sleep ratio'", "set yrange [0:9]",
            "set y2label 'busiest thread, % of one CPU'", "set y2range [0:110]",
            "set ytics nomirror", "set y2tics", "set key bottom right", "set grid",
            "plot " + ", ".join(plots)] + [block + "\ne" for block in blocks]) + "\n"
        picture = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True,
                                 check=True).stdout
    if not picture.startswith(b"\x89PNG"):
        sys.exit("metrics-picture.py: gnuplot drew no PNG")
    with open(args.out, "wb") as f:
        f.write(picture)


if __name__ == "__main__":
    main()
