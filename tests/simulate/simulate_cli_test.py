#!/usr/bin/env python3
"""syswatch-host simulate as a user runs it, and run beside it.

SYSWATCH_HOST names the program; it finds the module built beside it.
"""
import json
import os
import resource
import shutil
import signal
import subprocess
import threading
import time
import unittest

from cli_support import HOST, TempFolder, host, module_path, ratio_changes, read_trace

MODULE_BYTES = b"\x7fELF, not loaded\n"
TRACE_HEADER = (b"elapsed_s,process_load,throttled_load,sleep_ratio,table_entries,busiest_tid,"
                b"busiest_avg_load,passes,syswatch_cpu_ms,syswatch_ms_per_pass,throttled_demand\n")


def read_whole(path):
    with open(path, "rb") as f:
        return f.read()


def wait_in_open(tid):
    """Until the thread sleeps in openat (257), as a FIFO's reader waiting for a writer."""
    while True:
        with open("/proc/self/task/%d/syscall" % tid) as f:
            in_open = f.read().split()[0] == "257"
        with open("/proc/self/task/%d/stat" % tid) as f:
            sleeping = f.read().rsplit(")", 1)[1].split()[0] == "S"
        if in_open and sleeping:
            return
        time.sleep(0.01)


def own_library():
    """The host library the program runs on, as the loader finds it."""
    listed = subprocess.run(["ldd", HOST], capture_output=True, check=True).stdout.decode()
    for line in listed.splitlines():
        if "libqelhost" in line and "=>" in line:
            return os.path.realpath(line.split("=>")[1].split()[0])
    raise AssertionError("no libqelhost in " + listed)


class Simulate(TempFolder, unittest.TestCase):
    def simulate(self, *args, name="sim"):
        """Runs simulate with a trace and a plot; returns the result and the outputs' bytes."""
        trace, plot = self.path(name + ".csv"), self.path(name + ".png")
        result = host("simulate", *args, "--trace", trace, "--plot", plot)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.hidden(), [])
        with open(trace, "rb") as t, open(plot, "rb") as p:
            return result, t.read(), p.read()

    def hidden(self):
        """The folder's files whose names start with a dot: temporary ones left behind."""
        return [name for name in os.listdir(self.tmp.name) if name.startswith(".")]

    def test_an_hour_twice(self):
        # An hour of the square wave: the same bytes every time.
        args = ["--duration", "3600", "--throttled-load", "100:60,0:60"]
        first = self.simulate(*args, name="a")
        second = self.simulate(*args, name="b")
        self.assertEqual(first[1:], second[1:])
        self.assertEqual((first[0].stdout, first[0].stderr), (second[0].stdout, second[0].stderr))
        header, rows = read_trace(self.path("a.csv"))
        self.assertEqual(header[-1], "throttled_demand")
        self.assertEqual([float(row[0]) for row in rows], list(range(1, 3601)))
        self.assertEqual({row[-1] for row in rows}, {"10000", "0"})
        # The first period: raised to 5 and 8 while the thread works, and reset
        # to 1 once the calm passes' collection has emptied the table.
        self.assertEqual(ratio_changes(rows)[:3], [(25, 1, 5), (50, 5, 8), (72, 8, 1)])
        summary = first[0].stderr.decode().splitlines()
        self.assertIn("syswatch-host: at 24.002 s the sleep ratio went from 1 to 5", summary)
        self.assertIn('syswatch-host: at 24.002 s the module logged "Enter sleep ratio adjust !!!"',
                      summary)
        self.assertTrue(summary[-1].startswith("syswatch-host: throttled thread: got "), summary)
        report = json.loads(first[0].stdout)
        self.assertEqual(report["op"], "thread_info")

    def test_replay(self):
        # A schedule, plain CSVs of the same demand (a header and CRLF; a
        # byte-order mark, no header, no last newline) and the trace of the
        # schedule, replayed, make the same trace. (The reads' cost is given:
        # a trace's own tells only their CPU time.)
        args = ["--busy", "1", "--read-cost", "10"]
        self.simulate("--duration", "60", *args, "--throttled-load", "100:30,0:30",
                      name="schedule")
        plain = self.file("plain_input.csv", b"seconds,demand\r\n0,100\r\n30,0\r\n60,100\r\n")
        self.simulate(*args, "--replay", plain, name="plain")
        bom = self.file("bom_input.csv", b"\xef\xbb\xbf0,100\n30,0\n60,100")
        self.simulate(*args, "--replay", bom, name="bom")
        self.simulate(*args, "--replay", self.path("schedule.csv"), name="replayed")
        _, expected = read_trace(self.path("schedule.csv"))
        self.assertEqual(len(expected), 60)
        self.assertTrue(ratio_changes(expected), expected)
        for name in ["plain", "bom", "replayed"]:
            with self.subTest(name=name):
                self.assertEqual(read_trace(self.path(name + ".csv"))[1], expected)

    def test_replay_gives_back_the_demand(self):
        # A trace's demand column, replayed, comes back as it was: a row that
        # tells of an edge within its second (a mean between its neighbours')
        # is worked as the edge, not as a steady share.
        demand = ["10000"] * 4 + ["2500"] + ["0"] * 5 + ["7000"] + ["10000"] * 9
        rows = ["%d.0,0,0,1,,0,0,0,0.000,0.000,%s" % (i + 1, d) for i, d in enumerate(demand)]
        trace = self.file("edges.csv", TRACE_HEADER + "\n".join(rows).encode() + b"\n")
        self.simulate("--replay", trace, name="replayed")
        _, replayed = read_trace(self.path("replayed.csv"))
        self.assertEqual([row[10] for row in replayed], demand)

    def test_pass_cost(self):
        # Each read of a stat file takes --read-cost of the clock and of the
        # SysWatch thread's CPU: 2 x 10 threads a busy pass. A replay of the
        # trace takes the cost from its SysWatch columns and gives it back;
        # one without them takes the default, and says so once.
        args = ["--duration", "120", "--busy", "1"]
        self.simulate(*args, "--read-cost", "25", "--throttled-load", "100:30,0:30",
                      name="costly")
        _, rows = read_trace(self.path("costly.csv"))
        self.assertEqual(rows[10][:1] + rows[10][7:10], ["11.0", "2", "1.000", "0.500"])
        ends = [row[0] for before, row in zip(rows, rows[1:]) if row[7] != before[7]]
        self.assertEqual(ends[:2], ["6.0", "11.0"])
        result, replayed, _ = self.simulate(*args, "--replay", self.path("costly.csv"),
                                            name="replayed")
        self.assertEqual(read_trace(self.path("replayed.csv"))[1], rows)
        self.assertNotIn(b"microseconds", result.stderr)
        # A trace whose busy passes lasted 5.5 s, longer than their CPU time
        # tells (a loaded machine): the replay's passes last as long.
        rows = ["%d.0,400,0,1,,0,0,%d,%.3f,0.000,0"
                % (second, second // 5.5, 0.2 * (second // 5.5)) for second in range(1, 61)]
        slow = self.file("slow_input.csv", TRACE_HEADER + "\n".join(rows).encode() + b"\n")
        self.simulate("--threads", "1000", "--busy", "1", "--replay", slow, name="slow")
        _, replayed = read_trace(self.path("slow.csv"))

        def ends(passes):
            return [passes.index(n) for n in range(1, max(passes) + 1)]
        self.assertGreaterEqual(max(int(row[7]) for row in replayed), 10)
        for got, wanted in zip(ends([int(row[7]) for row in replayed]),
                               ends([int(row.split(",")[7]) for row in rows])):
            self.assertLessEqual(abs(got - wanted), 1, (replayed, rows))
        # Passes that cost more than the most a read may take, spread over
        # the threads' reads: said before the run, and the most taken.
        rows = ["%d.0,400,0,1,,0,0,%d,%.3f,0.000,0" % (second, second // 5, 1000.0 * (second // 5))
                for second in range(1, 61)]
        dear = self.file("dear_input.csv", TRACE_HEADER + "\n".join(rows).encode() + b"\n")
        result, _, _ = self.simulate("--replay", dear, name="dear")
        said = result.stderr.decode().splitlines()
        self.assertRegex(said[0], "^syswatch-host: replay '%s' tells of busy passes too long for "
                         r"\d+ threads' reads: a read takes 1000 microseconds at most$" % dear)
        old = self.file("old_input.csv", b"elapsed_s,throttled_demand\n1.0,10000\n2.0,10000\n60.0,0\n")
        result, _, _ = self.simulate("--replay", old, name="old")
        said = [line for line in result.stderr.decode().splitlines() if "old_input.csv" in line]
        self.assertEqual(said, ["syswatch-host: replay '%s' has no passes or syswatch_cpu_ms "
                                "column (an older trace?): each read takes 18 microseconds (6 of CPU)" % old])

    def test_churn(self):
        # Threads that come and go fill the table to its cap of 100 entries;
        # the same seed gives the same run, another seed another.
        args = ["--duration", "600", "--busy", "1", "--churn", "150"]
        seven = self.simulate(*args, "--seed", "7", name="seven")
        again = self.simulate(*args, "--seed", "7", name="again")
        eight = self.simulate(*args, "--seed", "8", name="eight")
        self.assertEqual(seven[1], again[1])
        self.assertNotEqual(seven[1], eight[1])
        entries = [int(row[4]) for row in read_trace(self.path("seven.csv"))[1] if row[4]]
        self.assertEqual(max(entries), 100)

    def test_bad_input(self):
        old_trace = b"elapsed_s,process_load,throttled_load,sleep_ratio\n1.0,100,100,1\n"
        files = {
            "empty": b"", "binary": b"\x89PNG\r\n\x1a\n\0\0", "prose": b"hello world\n",
            "old_trace": old_trace, "one_column": b"0\n1\n", "three_columns": b"0,1,2\n",
            "order": b"0,100\n5,50\n3,0\n", "equal": b"0,100\n0,50\n", "too_much": b"0,101\n",
            "negative": b"-1,50\n", "past_a_week": b"604801,50\n", "word": b"0,abc\n",
            "hex": b"0,50\n0x1,50\n", "exponent": b"0,50\n1e2,50\n",
            "header_only": b"seconds,percent\n", "only_zero": b"0,100\n",
            # A first line whose first field holds a digit is a row, not a header.
            "exponent_first": b"1e1,100\n600,0\n", "plus_first": b"+10,100\n600,0\n",
            "spaced_first": b" 10 , 100\n600,0\n", "huge_first": b"1e300,50\n",
            "long_field": b"0,100\n" + b"7" * (10 << 20) + b"x,0\n",
            # A trace's pass cost columns, spoilt.
            "passes_word": TRACE_HEADER + b"1.0,0,0,1,,0,0,x,0.000,0.000,0\n",
            "cpu_negative": TRACE_HEADER + b"1.0,0,0,1,,0,0,0,-1,0.000,0\n",
            "cpu_back": TRACE_HEADER + b"1.0,0,0,1,,0,0,1,2.0,2.0,0\n2.0,0,0,1,,0,0,1,1.0,1.0,0\n",
            "a_week": b"0,100\n604800,0\n",
            # Two columns of one name; more CPU than one thread gets.
            "two_demands": TRACE_HEADER.replace(b"\n", b",throttled_demand\n")
            + b"1.0,0,0,1,,0,0,0,0.000,0.000,0,10000\n",
            "two_elapsed": b"elapsed_s,throttled_demand,elapsed_s\n1.0,0,1.0\n",
            "cpu_beyond_clock": TRACE_HEADER + b"1.0,0,0,1,,0,0,0,0.000,0.000,0\n"
            + b"20.0,0,0,1,,0,0,4,2288000.000,0.000,0\n",
        }
        paths = {name: self.file(name + ".csv", data) for name, data in files.items()}
        trace, plot = self.path("out.csv"), self.path("out.png")
        cases = [
            (["--replay", self.path("missing.csv")], 1, "cannot read replay"),
            (["--replay", self.tmp.name], 1, "cannot read replay"),
            (["--replay", paths["empty"]], 1, "is empty"),
            (["--replay", paths["binary"]], 1, "is not CSV"),
            (["--replay", paths["prose"]], 1, "is not CSV"),
            (["--replay", paths["old_trace"]], 1, "no throttled_demand column"),
            (["--replay", paths["one_column"]], 1, "no demand column"),
            (["--replay", paths["three_columns"]], 1, "more than two columns"),
            (["--replay", paths["order"]], 1, "line 3: rows out of order"),
            (["--replay", paths["equal"]], 1, "line 2: rows out of order"),
            (["--replay", paths["too_much"]], 1, "demand 101 is out of range"),
            (["--replay", paths["negative"]], 1, "second -1 is out of range"),
            (["--replay", paths["past_a_week"]], 1, "out of range"),
            (["--replay", paths["word"]], 1, "'abc' is not a number"),
            (["--replay", paths["hex"]], 1, "is not a number"),
            (["--replay", paths["exponent"]], 1, "is not a number"),
            (["--replay", paths["header_only"]], 1, "has no rows"),
            (["--replay", paths["only_zero"]], 1, "give --duration"),
            (["--replay", paths["exponent_first"]], 1, "line 1: '1e1' is not a number"),
            (["--replay", paths["plus_first"]], 1, "line 1: '+10' is not a number"),
            (["--replay", paths["spaced_first"]], 1, "line 1: ' 10 ' is not a number"),
            (["--replay", paths["huge_first"]], 1, "line 1: '1e300' is not a number"),
            # A long field is echoed cut short.
            (["--replay", paths["long_field"]], 1, "line 2: '" + "7" * 60 + "...' is not"),
            (["--replay", paths["passes_word"]], 1, "line 2: passes 'x' is not a whole number"),
            (["--replay", paths["cpu_negative"]], 1, "line 2: syswatch_cpu_ms '-1' is out of"),
            (["--replay", paths["cpu_back"]], 1, "line 3: passes or syswatch_cpu_ms go back"),
            (["--replay", paths["two_demands"]], 1,
             "line 1: column 'throttled_demand' appears twice"),
            (["--replay", paths["two_elapsed"]], 1, "line 1: column 'elapsed_s' appears twice"),
            (["--replay", paths["cpu_beyond_clock"]], 1, "line 3: syswatch_cpu_ms '2288000.000' is "
             "more CPU time than one thread gets in 20 s"),
            (["--read-cost", "-1"], 2, "--read-cost"), (["--read-cost", "nan"], 2, "--read-cost"),
            (["--read-cost", "1001"], 2, "--read-cost"), (["--read-cost", "1e2"], 2, "--read-cost"),
            (["--read-cost", ""], 2, "--read-cost"),
            (["--duration", "0.0000001"], 2, "--duration: '0.0000001' is not a positive"),
            (["--seed", "18446744073709551616"], 2, "--seed"),
            # An output over an input would overwrite it.
            (["--replay", trace], 2, "--trace names the replay file"),
            (["--module", plot], 2, "--plot names the module file"),
            (["--duration", "0"], 2, "--duration"), (["--duration", "-5"], 2, "--duration"),
            (["--duration", "604801"], 2, "--duration"), (["--duration", "inf"], 2, "--duration"),
            (["--duration", "0x10"], 2, "--duration"), (["--duration", ""], 2, "--duration"),
            (["--throttled-load", "100:x"], 2, "--throttled-load"),
            (["--throttled-load", "100", "--replay", paths["one_column"]], 2, "excludes"),
            (["--churn", "-1"], 2, "--churn"), (["--churn", "nan"], 2, "--churn"),
            (["--churn-life", "0"], 2, "--churn-life"), (["--seed", "x"], 2, "--seed"),
            (["--churn", "600", "--churn-life", "101"], 2, "more than 1000 threads alive"),
            # Hours of real time: refused before anything runs.
            (["--threads", "10000", "--duration", "604800"], 1,
             "10000 threads for 168.0 virtual hours would take 8 minutes or more"),
            (["--busy", "1000", "--churn", "6000", "--churn-life", "10", "--duration", "604800"],
             1, "2004 threads for 168.0 virtual hours"),
            (["--threads", "1000", "--replay", paths["a_week"]], 1,
             "1000 threads for 168.0 virtual hours"),
            (["--throttled-load", "100:1e-300,0:1e-300"], 2, "a phase from 0.01 s"),
            (["--runs", "0"], 2, "--runs"), (["--runs", "-1"], 2, "--runs"),
            (["--runs", "x"], 2, "--runs"), (["--runs", "0x10"], 2, "--runs"),
            (["--runs", "1.5"], 2, "--runs"), (["--runs", "10001"], 2, "--runs"),
            (["--runs", ""], 2, "--runs"), (["--jobs", "-1"], 2, "--jobs"),
            (["--jobs", "1025"], 2, "--jobs"), (["--trace-run", "0"], 2, "--trace-run"),
            (["--runs", "2", "--trace-run", "3"], 2, "--trace-run 3 is beyond --runs 2"),
            (["--trace-run", "2"], 2, "--trace-run 2 is beyond --runs 1"),
            (["--outcomes", ""], 2, "--outcomes"),
            (["--cpus", "-1"], 2, "--cpus"), (["--cpus", "1025"], 2, "--cpus"),
            (["--cpus", "x"], 2, "--cpus"), (["--cpus", "1.5"], 2, "--cpus"),
            (["--outcomes", trace], 2, "--trace and --outcomes name the same file"),
            (["--outcomes", self.tmp.name], 1, "cannot write outcomes file"),
            # The bound on thread-hours counts every run.
            (["--threads", "100", "--duration", "604800", "--runs", "6"], 1,
             "100 threads for 168.0 virtual hours in each of 6 runs would take"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                result = host("simulate", *args, "--trace", trace, "--plot", plot)
                self.assertEqual(result.returncode, status, result.stderr)
                said = result.stderr.decode(errors="replace")
                self.assertIn(text, said.splitlines()[0])
                self.assertLess(len(said.splitlines()[0]), 300)
                self.assertTrue(said.startswith("syswatch-host: "), said)
                if status == 1:
                    self.assertEqual(len(said.splitlines()), 1, said)
                self.assertEqual(result.stdout, b"")
                self.assertFalse(os.path.exists(trace) or os.path.exists(plot))

    def test_runs(self):
        # One run is the single run of old, byte for byte; more runs keep
        # its lines and outputs and add their outcomes, counted, after it.
        # The outcomes are the same however many run at a time.
        args = ["--busy", "0", "--throttled-load", "23", "--duration", "240"]
        single, single_trace, single_plot = self.simulate(*args, name="single")
        one, one_trace, one_plot = self.simulate(*args, "--runs", "1", name="one")
        self.assertEqual((one.stdout, one.stderr, one_trace, one_plot),
                         (single.stdout, single.stderr, single_trace, single_plot))
        outcomes = {}
        for jobs in ("1", "3"):
            path = self.path("outcomes%s.csv" % jobs)
            many, many_trace, many_plot = self.simulate(*args, "--runs", "30", "--jobs", jobs,
                                                        "--outcomes", path, name="many" + jobs)
            self.assertEqual((many.stdout, many_trace), (single.stdout, single_trace))
            # The plot draws the runs' spread beside run 1's lines.
            self.assertTrue(many_plot.startswith(b"\x89PNG"))
            self.assertNotEqual(many_plot, single_plot)
            self.assertTrue(many.stderr.startswith(single.stderr), many.stderr)
            told = many.stderr[len(single.stderr):].decode().splitlines()
            self.assertRegex(told[0], r"^syswatch-host: 30 runs, \d+ outcomes:$")
            counts = [int(line.split()[1]) for line in told[1:]]
            self.assertEqual(sum(counts), 30, told)
            self.assertEqual(counts, sorted(counts, reverse=True), told)
            self.assertEqual(len(counts), int(told[0].split()[3]), told)
            # At this knife edge the chances decide: more than one outcome.
            self.assertGreater(len(counts), 1, told)
            outcomes[jobs] = read_whole(path)
        self.assertEqual(outcomes["1"], outcomes["3"])
        lines = outcomes["1"].decode().splitlines()
        self.assertEqual(lines[0], "run,seed,changes")
        rows = [line.split(",") for line in lines[1:]]
        self.assertEqual([row[0] for row in rows], [str(n) for n in range(1, 31)])
        self.assertEqual(rows[0][1], "")
        seeds = [row[1] for row in rows[1:]]
        self.assertTrue(all(seed.isdigit() for seed in seeds), seeds)
        self.assertEqual(len(set(seeds)), 29)
        # Run 1's changes as its trace shows them, a second later at most.
        traced = ratio_changes(read_trace(self.path("single.csv"))[1])
        row_changes = [step.split(":") for step in rows[0][2].split()]
        self.assertEqual([(int(f), int(t)) for _, step in row_changes
                          for f, t in [step.split(">")]], [c[1:] for c in traced])
        for (at, _), (traced_at, _, _) in zip(row_changes, traced):
            self.assertLessEqual(traced_at - float(at), 1.0)
        # Another seed, other draws; the same seed, the same outcomes.
        again = self.path("again.csv")
        self.assertEqual(host("simulate", *args, "--runs", "30", "--outcomes", again,
                              timeout=120).returncode, 0)
        self.assertEqual(read_whole(again), outcomes["1"])
        other = self.path("other.csv")
        self.assertEqual(host("simulate", *args, "--runs", "30", "--seed", "2", "--outcomes",
                              other, timeout=120).returncode, 0)
        self.assertNotEqual(read_whole(other).splitlines()[2:], outcomes["1"].splitlines()[2:])

    def test_cpus(self):
        # Twelve busy threads at 50 % want six cores: on two they share 200 %;
        # unlimited, each gets its 50 %.
        loads = {}
        for cpus in ("0", "2"):
            self.simulate("--duration", "60", "--busy", "12", "--throttled-load", "0", "--cpus",
                          cpus, name="c" + cpus)
            _, rows = read_trace(self.path("c%s.csv" % cpus))
            loads[cpus] = [int(row[1]) for row in rows[5:]]
        self.assertTrue(all(57000 <= load <= 63000 for load in loads["0"]), loads["0"])
        self.assertTrue(all(19000 <= load <= 20100 for load in loads["2"]), loads["2"])

    def test_trace_run(self):
        # --trace-run K traces run K: its trace's changes are its outcome's.
        args = ["--busy", "0", "--throttled-load", "23", "--duration", "240", "--runs", "12"]
        path = self.path("outcomes.csv")
        rows = {}
        for k in ("1", "7", "12"):
            result, trace, _ = self.simulate(*args, "--trace-run", k, "--outcomes", path,
                                             name="k" + k)
            traced = ratio_changes(read_trace(self.path("k%s.csv" % k))[1])
            rows[k] = read_whole(path)
            row = rows[k].decode().splitlines()[int(k)].split(",")
            self.assertEqual(row[0], k)
            steps = [step.split(":")[1] for step in row[2].split()]
            self.assertEqual(steps, ["%d>%d" % c[1:] for c in traced], (k, row))
        self.assertEqual(rows["1"], rows["7"])
        self.assertEqual(rows["1"], rows["12"])

    def test_outcomes_file_kept_until_complete(self):
        # A run that fails leaves the old outcomes file as it was, and no
        # temporary file beside it.
        path = self.file("outcomes.csv", b"old\n")
        result = host("simulate", "--duration", "60", "--runs", "3", "--outcomes", path,
                      "--module", self.file("m.so", MODULE_BYTES))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(read_whole(path), b"old\n")
        self.assertEqual(self.hidden(), [])
        result = host("simulate", "--duration", "60", "--runs", "3", "--outcomes", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read_whole(path).splitlines()[0], b"run,seed,changes")

    def test_stopped_while_runs_simulate(self):
        # A stop signal to the program while its other runs simulate, each in
        # a process of its own: the program ends by that signal, says so
        # last, writes nothing, and no run's process outlives it.
        def runs_alive(marker):
            alive = []
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    with open("/proc/%s/cmdline" % pid, "rb") as f:
                        if marker in f.read() and int(pid) != proc.pid:
                            alive.append(pid)
                except OSError:
                    pass
            return alive

        outcomes = self.file("o.csv", b"old\n")
        marker = outcomes.encode()
        proc = subprocess.Popen([HOST, "simulate", "--duration", "604800", "--threads", "50",
                                 "--runs", "8", "--jobs", "2", "--outcomes", outcomes],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while not runs_alive(marker) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(runs_alive(marker))
            proc.send_signal(signal.SIGTERM)
            err = proc.communicate(timeout=120)[1].decode()
        finally:
            proc.kill()
            proc.wait()
        self.assertEqual(proc.returncode, -signal.SIGTERM, err)
        self.assertEqual(err.splitlines()[-1], "syswatch-host: stopped while simulating the "
                         "runs: no output written", err)
        deadline = time.monotonic() + 60
        while runs_alive(marker) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(runs_alive(marker), [])
        self.assertEqual(read_whole(outcomes), b"old\n")
        self.assertEqual(self.hidden(), [])

    def test_outputs_spare_inputs(self):
        # An output naming the module or the replay, in any spelling, is
        # refused and the input is left as it is.
        module = self.file("m.so", MODULE_BYTES)
        replay = self.file("rp.csv", b"0,100\n600,0\n")
        cases = [
            (["--module", module, "--trace", module], "--trace names the module file"),
            (["--module", module, "--plot", "./" + os.path.relpath(module)],
             "--plot names the module file"),
            (["--replay", replay, "--trace", replay], "--trace names the replay file"),
            (["--replay", replay, "--plot", self.path("x/../rp.csv")],
             "--plot names the replay file"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                result = host("simulate", "--duration", "60", *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines()[0], "syswatch-host: " + text)
                with open(module, "rb") as m, open(replay, "rb") as r:
                    self.assertEqual((m.read(), r.read()), (MODULE_BYTES, b"0,100\n600,0\n"))

    def test_outputs_spare_own_files(self):
        # The program's own files (itself, the host library it runs on) are
        # refused as outputs by run and simulate, also through a link: run
        # would empty the library under itself, simulate replace it. The
        # program runs from copies, so that a fault spoils no build.
        os.mkdir(self.path("lib"))
        program = self.path("syswatch-host")
        library = self.path("lib/libqelhost.so.1")
        shutil.copy(HOST, program)
        shutil.copy(own_library(), library)
        link = self.path("lib.csv")
        os.symlink(library, link)
        env = dict(os.environ, LD_LIBRARY_PATH=self.path("lib"))
        for command in ("run", "simulate"):
            for option, path in (("--trace", library), ("--plot", program), ("--trace", link)):
                with self.subTest(command=command, option=option, path=path):
                    with open(path, "rb") as f:
                        before = f.read()
                    result = subprocess.run([program, command, "--module", module_path(),
                                             "--duration", "1", option, path],
                                            capture_output=True, timeout=300, env=env)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertTrue(result.stderr.decode().startswith(
                        "syswatch-host: %s names a file this program runs from, '" % option),
                        result.stderr)
                    self.assertIn(b"\n\n", result.stderr)  # one line, then the usage
                    with open(path, "rb") as f:
                        self.assertEqual(f.read(), before)
                    self.assertTrue(os.path.islink(link))

    def test_trace_beside_standard_output(self):
        # A trace that names the file standard output (or error) goes to,
        # in any spelling, is written through that descriptor: after what is
        # there (>> or >), never over it, and the report stays whole.
        cases = [
            (["simulate", "--duration", "3"], "/dev/stdout", 1, "ab", 3),
            (["simulate", "--duration", "3"], "/dev/stdout", 1, "wb", 3),
            (["simulate", "--duration", "3"], "/proc/self/fd/1", 1, "ab", 3),
            (["simulate", "--duration", "3"], "log", 1, "ab", 3),
            (["simulate", "--duration", "3"], "/dev/stderr", 2, "ab", 3),
            (["run", "--duration", "1.5"], "/dev/stdout", 1, "wb", 2),
            (["run", "--duration", "1.5"], "/dev/stdout", 1, "ab", 2),
        ]
        for args, trace, fd, mode, rows in cases:
            with self.subTest(args=args, trace=trace, fd=fd, mode=mode):
                log = self.file("log", b"earlier\n")
                with open(log, mode) as f:
                    redirect = {"stdout": f} if fd == 1 else {"stderr": f}
                    result = subprocess.run([HOST, *args, "--trace", trace], timeout=300,
                                            cwd=self.tmp.name, **{"stdout": subprocess.PIPE,
                                                                  "stderr": subprocess.PIPE,
                                                                  **redirect})
                self.assertEqual(result.returncode, 0, result.stderr)
                written = read_whole(log).splitlines()
                if mode == "ab":
                    self.assertEqual(written[0], b"earlier")
                header = TRACE_HEADER.rstrip(b"\n")
                self.assertEqual(written.count(header), 1, written)
                after = written[written.index(header) + 1:]
                self.assertEqual(len([line for line in after if line[:1].isdigit()]), rows,
                                 written)
                report = written[-1] if fd == 1 else result.stdout.splitlines()[-1]
                self.assertEqual(json.loads(report)["op"], "thread_info")
                self.assertEqual(self.hidden(), [])

    def test_trace_names(self):
        # Any name that run accepts: one of 255 bytes (no temporary name made
        # longer from it fits), a path near PATH_MAX, a dangling link (which
        # stays a link and gets its file written, as run writes it), links
        # to links, a link into another folder.
        os.mkdir(self.path("sub"))
        deep = self.tmp.name
        while len(deep) < 3800:
            deep = os.path.join(deep, "d" * 200)
        os.makedirs(deep)
        long_path = os.path.join(deep, "t" * (4090 - len(deep) - 1))
        links = {"dangling": "target.csv", "chain": "dangling", "sub/up": "../up.csv",
                 "live": "sub/live.csv"}
        for name, to in links.items():
            os.symlink(to, self.path(name))
        self.file("sub/live.csv", b"old\n")
        cases = [
            ("n" * 255, "n" * 255), ("n" * 255, "n" * 255),  # made, then replaced
            (long_path, long_path),
            ("dangling", "target.csv"), ("chain", "target.csv"), ("sub/up", "up.csv"),
            ("live", "sub/live.csv"),
        ]
        for trace, written in cases:
            with self.subTest(trace=trace[:40], length=len(trace)):
                result = host("simulate", "--duration", "3", "--trace", trace, cwd=self.tmp.name)
                self.assertEqual(result.returncode, 0, result.stderr)
                header, rows = read_trace(os.path.join(self.tmp.name, written))
                self.assertEqual(len(rows), 3)
                for name in links:
                    self.assertTrue(os.path.islink(self.path(name)), name)
                self.assertEqual(self.hidden(), [])
                self.assertEqual([f for f in os.listdir(deep) if f.startswith(".")], [])

    def test_fifo_outputs(self):
        # A trace and a plot reach a reader waiting on a FIFO whole; with no
        # reader there, the plot is not drawn.
        args = ["--duration", "120", "--throttled-load", "100:30,0:30"]
        expected = self.simulate(*args, name="file")
        for option, offset in (("--trace", 1), ("--plot", 2)):
            with self.subTest(option=option):
                fifo = self.path("fifo" + option)
                os.mkfifo(fifo)
                got = []
                reader = threading.Thread(target=lambda: got.append(read_whole(fifo)))
                reader.start()
                wait_in_open(reader.native_id)
                result = host("simulate", *args, option, fifo)
                self.assertEqual(result.returncode, 0, result.stderr)
                reader.join()
                self.assertEqual(got, [expected[offset]])
        result = host("simulate", *args, "--plot", self.path("fifo--plot"))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines()[-1],
                         "syswatch-host: cannot draw plot '%s': a FIFO with no reader"
                         % self.path("fifo--plot"))

    def test_trace_fails(self):
        # A trace that cannot be written to its end (SIGXFSZ as by default):
        # exit status 1, no plot, and the old trace as it was.
        trace, plot = self.file("t.csv", b"old\n"), self.path("t.png")

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        result = subprocess.run([HOST, "simulate", "--duration", "600", "--trace", trace,
                                 "--plot", plot], capture_output=True, timeout=60,
                                preexec_fn=limit_file_size)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"syswatch-host: cannot write trace ", result.stderr)
        self.assertFalse(os.path.exists(plot))
        with open(trace, "rb") as f:
            self.assertEqual(f.read(), b"old\n")
        self.assertEqual(self.hidden(), [])

    def test_stopped(self):
        # A stop signal once the simulation has begun (it has told of its
        # first virtual second; its trace's temporary file exists; minutes of
        # it are left): the program ends by that signal, says so once, last,
        # and leaves the old trace as it was and no temporary file.
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                trace = self.file("t.csv", b"old\n")
                proc = subprocess.Popen([HOST, "simulate", "--duration", "604800", "--threads",
                                         "500", "--trace", trace], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                try:
                    first = proc.stderr.readline().decode()
                    self.assertTrue(first.startswith("syswatch-host: at "), first)
                    self.assertEqual(len(self.hidden()), 1)
                    proc.send_signal(sig)
                    err = first + proc.communicate(timeout=120)[1].decode()
                finally:
                    proc.kill()
                    proc.wait()
                self.assertEqual(proc.returncode, -sig, err)
                stopped = [line for line in err.splitlines() if "stopped" in line]
                self.assertEqual(stopped, [err.splitlines()[-1]], err)
                self.assertTrue(stopped[0].startswith("syswatch-host: stopped while simulating"),
                                err)
                self.assertIn("no output written", stopped[0])
                with open(trace, "rb") as f:
                    self.assertEqual(f.read(), b"old\n")
                self.assertEqual(self.hidden(), [])

    def test_run_reads_the_kernel(self):
        # The program carries the simulated host's interposers, but a real run
        # reads the real task directory and clock: the report names this
        # process's own thread ids, and the run takes its seconds.
        trace = self.path("run.csv")
        start = time.monotonic()
        proc = subprocess.Popen([HOST, "run", "--duration", "3", "--no-view", "--threads", "1",
                                 "--trace", trace],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=60)
        self.assertGreaterEqual(time.monotonic() - start, 3)
        self.assertEqual(proc.returncode, 0, err)
        said = err.decode()
        throttled = said.split("throttled thread ")[1].split()[0]
        pids = {element["pid"] for element in json.loads(out.splitlines()[-1])["payload"]}
        self.assertIn(str(proc.pid), pids)
        self.assertIn(throttled, pids)
        _, rows = read_trace(trace)
        self.assertAlmostEqual(float(rows[-1][0]), 3, delta=0.5)


if __name__ == "__main__":
    unittest.main()
