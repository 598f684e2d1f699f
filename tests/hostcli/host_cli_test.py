#!/usr/bin/env python3
"""syswatch-host as a user runs it: exit statuses, what it says, what it prints.

The program finds the module built beside it; SYSWATCH_HOST names the program,
SYSWATCH_NOT_A_MODULE a shared library without the module's entry points,
SYSWATCH_HANGING_MODULE one whose loading never ends; SYSWATCH_SANITIZE the
sanitizers it was built with, if any.
"""
import fcntl
import glob
import json
import os
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import time
import unittest

from cli_support import HOST, TempFolder, host, module_path, read_trace

NOT_A_MODULE = os.environ["SYSWATCH_NOT_A_MODULE"]
HANGING_MODULE = os.environ["SYSWATCH_HANGING_MODULE"]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
SANITIZED = bool(os.environ.get("SYSWATCH_SANITIZE"))
ELEMENT_KEYS = ["thread_name", "pid", "hit_cnt", "stat_cnt", "tot_load", "avg_laod"]
THREAD_INFO = '{"op":"thread_info"}'
TRACE_HEADER = ["elapsed_s", "process_load", "throttled_load", "sleep_ratio", "table_entries",
                "busiest_tid", "busiest_avg_load", "passes", "syswatch_cpu_ms",
                "syswatch_ms_per_pass", "throttled_demand"]


def last_loaded_segment(data):
    """(offset, size in the file) of an ELF image's last PT_LOAD segment."""
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    found = None
    for i in range(phnum):
        p_type, _, p_offset, _, _, p_filesz = struct.unpack_from("<IIQQQQ", data,
                                                                 phoff + i * phentsize)
        if p_type == 1:  # PT_LOAD
            found = (p_offset, p_filesz)
    return found


def lines(data):
    return data.decode(errors="replace").splitlines()


def thread_names(pid):
    names = []
    for path in glob.glob(f"/proc/{pid}/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:  # the thread ended meanwhile
            pass
    return names


def wait_for_thread(proc, name, seconds=30):
    """Polls the running program's threads from the outside."""
    deadline = time.monotonic() + seconds
    while proc.poll() is None and time.monotonic() < deadline:
        if name in thread_names(proc.pid):
            return True
        time.sleep(0.02)
    return False


def assert_answered(test, result):
    """The one answer of a send, its report's pairs in order."""
    test.assertEqual(result.returncode, 0, result.stderr)
    out = lines(result.stdout)
    test.assertEqual(len(out), 1, out)
    msg_type, body = out[0].split("\t", 1)
    test.assertEqual(msg_type, "T_MSG_SYS_INFO_RSP")
    return json.loads(body, object_pairs_hook=lambda pairs: pairs)


class LoadErrors(TempFolder, unittest.TestCase):
    """A module, body file or output that cannot be used: one line, exit status 1."""

    def load_error_cases(self):
        """(options, module, the line said): loads and body files that cannot be used."""
        text = self.file("notes.so", b"these are notes, not a shared library\n" * 4)
        missing = self.path("missing.so")
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        long_body = self.file("long.json", b'{"op":"thread_info"} ')
        with open(module_path(), "rb") as f:
            module = f.read()
        offset, size = last_loaded_segment(module)
        # dlopen would map the missing bytes and die of SIGBUS touching them.
        truncated = [self.file("cut%d.so" % n, module[:n])
                     for n in (5000, 50000, offset + size // 2)]
        cases = [
            ([], missing, "cannot load module '%s': No such file or directory" % missing),
            ([], text, "cannot load module '%s': not an ELF file" % text),
            *[([], path, "cannot load module '%s': malformed ELF file: loaded segment out of "
               "bounds" % path) for path in truncated],
            ([], NOT_A_MODULE, "cannot load module '%s': it has no entry point GetModuleBase"
             % NOT_A_MODULE),
            (["--body-file", missing], None,
             "cannot read body file '%s': No such file or directory" % missing),
            (["--body-file", self.tmp.name], None,
             "cannot read body file '%s': Is a directory" % self.tmp.name),
            # A name's control bytes do not reach the terminal.
            ([], missing + "\n\x1b]2;title\x07",
             "cannot load module '%s\\x0a\\x1b]2;title\\x07': No such file or directory" % missing),
            # A FIFO would hold dlopen waiting for a writer.
            ([], fifo, "cannot load module '%s': not a regular file" % fifo),
            # Endless input is bounded.
            (["--max-body-bytes", "1000000", "--body-file", "/dev/zero"], None,
             "cannot read body file '/dev/zero': more than 1000000 bytes (--max-body-bytes)"),
            (["--max-body-bytes", "20", "--body-file", long_body], None,
             "cannot read body file '%s': more than 20 bytes (--max-body-bytes)" % long_body),
        ]
        return cases

    def assert_refused(self, cases):
        """Each case ends its command with exit status 1 and the one line, before output."""
        for extra, module, line in cases:
            commands = (["run"], ["send", THREAD_INFO], ["simulate", "--duration", "5"])
            for command in commands if not extra else (["send"],):
                args = command + extra + (["--module", module] if module else [])
                with self.subTest(args=args):
                    result = host(*args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(lines(result.stderr), ["syswatch-host: " + line])
                    self.assertEqual(result.stdout, b"")

    def test_module_cannot_load(self):
        self.assert_refused([c for c in self.load_error_cases() if c[1] is not None])

    def test_body_file_cannot_be_read(self):
        self.assert_refused([c for c in self.load_error_cases() if c[1] is None])

    def test_outputs_cannot_be_written(self):
        # Files that `run` cannot write are refused before the module starts.
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        no_dir = os.path.join(self.tmp.name, "no", "such")
        for option, path, reason in (("--trace", no_dir, "No such file or directory"),
                                     ("--plot", no_dir, "No such file or directory"),
                                     ("--trace", "/dev/full", "No space left on device"),
                                     ("--trace", fifo, "a FIFO with no reader")):
            with self.subTest(option=option, path=path):
                result = host("run", option, path)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(lines(result.stderr), ["syswatch-host: cannot write %s '%s': %s"
                                                        % (option[2:], path, reason)])

    def test_outputs_kept_when_the_module_cannot_load(self):
        missing = self.path("missing.so")
        # The plot file is made only when the picture is drawn, and a trace
        # there already is left as it is until the run starts.
        plot = self.path("plot.png")
        trace = self.file("trace.csv", b"an earlier trace\n")
        self.assertEqual(host("run", "--plot", plot, "--trace", trace, "--module", missing)
                         .returncode, 1)
        self.assertFalse(os.path.exists(plot))
        with open(trace, "rb") as f:
            self.assertEqual(f.read(), b"an earlier trace\n")


class Faults(TempFolder, unittest.TestCase):
    """Output that cannot be written, threads that cannot be made, no /proc: one line,
    exit status 1."""

    def test_lost_output(self):
        # Output that cannot be written is a failure, said in one line.
        reader, writer = os.pipe()
        os.close(reader)
        plot = ["--plot", "/dev/full"] if shutil.which("gnuplot") else []
        cases = [
            (["send", THREAD_INFO], "/dev/full", "standard output: No space left on device"),
            (["send", THREAD_INFO], writer, "standard output: Broken pipe"),
            (["send", THREAD_INFO], None, "standard output: Bad file descriptor"),
            (["run", "--duration", "0.5"], "/dev/full", "standard output: No space left on device"),
            (["run", "--duration", "0.5"], writer, "standard output: Broken pipe"),
            (["--help"], "/dev/full", "standard output: No space left on device"),
        ]
        if plot:
            cases.append((["run", "--duration", "0.5", *plot], subprocess.DEVNULL,
                          "plot '/dev/full': No space left on device"))
            # Starting gnuplot after the failed write leaves errno changed.
            cases.append((["simulate", "--duration", "5", "--plot", self.path("c.png")], None,
                          "standard output: Bad file descriptor"))
        for args, out, reason in cases:
            with self.subTest(args=args, out=out):
                out_file = open(out, "wb") if isinstance(out, str) else None
                target = out_file or (subprocess.DEVNULL if out is subprocess.DEVNULL else out)
                try:
                    if out is None:  # standard output closed at start
                        result = subprocess.run([HOST, *args], stderr=subprocess.PIPE,
                                                timeout=120, preexec_fn=lambda: os.close(1))
                    else:
                        result = subprocess.run([HOST, *args], stdout=target,
                                                stderr=subprocess.PIPE, timeout=120)
                finally:
                    if out_file:
                        out_file.close()
                self.assertEqual(result.returncode, 1, result.stderr)
                said = [line for line in lines(result.stderr) if "cannot" in line]
                self.assertEqual(len(said), 1, said)
                self.assertRegex(said[0], "^syswatch-host: cannot (write|draw) " + reason + "$")
        os.close(writer)

    def test_closed_standard_descriptors(self):
        # Standard output and error closed at start: the trace still gets
        # only its rows, and the lost output still makes exit status 1.
        trace = self.path("trace.csv")

        def close_out_and_err():
            os.close(1)
            os.close(2)

        result = subprocess.run([HOST, "run", "--duration", "1.5", "--trace", trace],
                                timeout=120, preexec_fn=close_out_and_err)
        header, rows = read_trace(trace)
        self.assertEqual(header, TRACE_HEADER)
        self.assertEqual(len(rows), 2, rows)
        for row in rows:
            self.assertEqual(len(row), len(TRACE_HEADER), row)
        self.assertEqual(result.returncode, 1)

    def test_thread_not_created(self):
        # No thread can be made (a stack larger than memory), or only a few
        # (little address space): one line, exit status 1, no abort.
        if SANITIZED:
            self.skipTest("the sanitizers' own memory does not live under these limits")
        limits = [(resource.RLIMIT_STACK, 1 << 50, ["run"]),
                  (resource.RLIMIT_AS, 1 << 30, ["run", "--threads", "10000"])]
        for limit, size, args in limits:
            with self.subTest(limit=limit):
                def restrict():
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    resource.setrlimit(limit, (size, resource.getrlimit(limit)[1]))
                result = host(*args, preexec_fn=restrict)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(lines(result.stderr)[-1],
                                 "syswatch-host: cannot start a thread: "
                                 "Resource temporarily unavailable")

    def test_churn_thread_not_created(self):
        # Churning threads beyond what the system allows (a user's threads
        # limited) are skipped and counted: the run goes on to its end, and
        # says so there. The program's own threads start before the churn.
        if SANITIZED:
            self.skipTest("the sanitizers' threads count under the limit too")
        if os.getuid() != 0:
            self.skipTest("the limit counts all of the user's processes: run as root, the "
                          "test gives the program a user of its own")

        def restrict():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (40, 40))
        result = host("run", "--no-view", "--duration", "3", "--threads", "2", "--churn", "6000",
                      "--churn-life", "9", preexec_fn=restrict)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertRegex(lines(result.stderr)[-1], r"^syswatch-host: churn: \d+ threads not "
                         r"started \(Resource temporarily unavailable\); the run went on "
                         r"without them$")
        self.assertEqual(json.loads(lines(result.stdout)[-1])["op"], "thread_info")

    def test_no_proc(self):
        # Without /proc the program cannot find itself, and says so.
        mount = ("mount -t tmpfs none /proc && exec \"$0\" send '%s'" % THREAD_INFO)
        try:
            result = subprocess.run(["unshare", "--user", "--map-root-user", "--mount",
                                     "sh", "-c", mount, HOST], capture_output=True, timeout=120)
        except FileNotFoundError:
            self.skipTest("no unshare")
        if b"syswatch-host" not in result.stderr:
            self.skipTest("cannot hide /proc here: %r" % result.stderr)
        self.assertEqual(result.returncode, 1)
        said = [line for line in lines(result.stderr) if line.startswith("syswatch-host: ")]
        self.assertEqual(said, [
            "syswatch-host: cannot find the module: this program cannot read where it is "
            "(/proc/self/exe: No such file or directory); name it with --module"])


class Usage(TempFolder, unittest.TestCase):
    """Bad usage: the reason and the usage on standard error, exit status 2."""

    def test_usage(self):
        body = self.file("body.json", THREAD_INFO.encode())
        with open(NOT_A_MODULE, "rb") as f:
            module = self.file("m.so", f.read())
        cases = [
            (["--bogus"], 2), (["bogus"], 2), (["run", "--duration", "0"], 2),
            (["--duration", "x"], 2), (["run", "--duration"], 2),
            (["run", "--throttled-load", "101"], 2), (["run", "extra"], 2), (["send"], 2),
            (["--throttled-load", "100:0"], 2), (["--busy-load", "0"], 2), (["--threads", "x"], 2),
            (["send", "--body-file", body, THREAD_INFO], 2), (["send", "a", "b"], 2),
            # Control bytes in what is echoed would forge a line or colour the terminal.
            (["--threads", "1\x1b[31m\r\nFORGED"], 2), (["bo\x1b[31mgus\nFORGED"], 2),
            (["simulate", "--churn", "1\x1b[2J"], 2),
            (["run", "--churn", "-1"], 2), (["run", "--churn", "600", "--churn-life", "101"], 2),
            (["run", "--seed", "x"], 2),
            # A picture on standard output or error would be spoilt by the lines there.
            (["run", "--plot", "/dev/stdout"], 2), (["simulate", "--plot", "/dev/stderr"], 2),
            # An output over the module would overwrite the file being loaded.
            (["run", "--module", module, "--trace", module], 2),
            (["run", "--module", module, "--plot", "./" + os.path.relpath(module)], 2),
            (["--help"], 0), (["run", "--help"], 0), (["send", "-h"], 0),
        ]
        for args, status in cases:
            with self.subTest(args=args):
                result = host(*args)
                self.assertEqual(result.returncode, status)
                shown = result.stdout if status == 0 else result.stderr
                self.assertIn(b"Usage: syswatch-host", shown)
                if status != 0:
                    self.assertTrue(shown.startswith(b"syswatch-host: "), shown)
                    self.assertEqual(result.stdout, b"")
                    # What is echoed makes no line of its own, no escape sequence.
                    first, rest = shown.split(b"\n", 1)
                    self.assertNotRegex(first, b"[\x00-\x1f\x7f]")
                    self.assertTrue(rest.startswith(b"\n"), shown)
        with open(NOT_A_MODULE, "rb") as original, open(module, "rb") as f:
            self.assertEqual(f.read(), original.read())


class Send(TempFolder, unittest.TestCase):
    """`send`: the answer on standard output, or nothing."""

    def test_send_answered(self):
        report = assert_answered(self, host("send", THREAD_INFO))
        self.assertEqual([key for key, _ in report], ["op", "payload"])
        self.assertEqual(report[0][1], "thread_info")
        payload = report[1][1]
        self.assertGreater(len(payload), 0)
        for element in payload:
            self.assertEqual([key for key, _ in element], ELEMENT_KEYS)
            self.assertTrue(dict(element)["pid"].isdigit(), element)

    def test_send_stdin(self):
        # Standard input, byte-order mark and all, reaches the module as sent.
        assert_answered(self, host("send", "--body-file", "-",
                                  stdin=b"\xef\xbb\xbf" + THREAD_INFO.encode()))

    def test_send_body_bytes(self):
        # A body of one NUL byte is not empty: no "Msg Empty" notice for it.
        for data, noticed in ((b"", True), (b"\0", False)):
            with self.subTest(data=data):
                result = host("send", "--body-file", self.file("body", data))
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(b"CSysInfoHandler Msg Empty" in result.stderr, noticed)

    def test_send_ignored(self):
        result = host("send", '{"op":"Thread_info"}')
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")

    def test_send_body_of_exactly_the_bound(self):
        long_body = self.file("long.json", b'{"op":"thread_info"} ')
        # Exactly the bound is not more than it.
        assert_answered(self, host("send", "--max-body-bytes", "21", "--body-file", long_body))


class Run(TempFolder, unittest.TestCase):
    """`run` with its workload, its trace and its plot."""

    def test_run_shows_thread(self):
        # The workload's threads carry names, next to the module's own.
        with subprocess.Popen([HOST, "run", "--duration", "2", "--threads", "3", "--busy", "2"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            seen = wait_for_thread(proc, "SysWatch")
            names = thread_names(proc.pid)
            out, err = proc.communicate(timeout=120)
        self.assertTrue(seen, err)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"stopping the module", err)
        for name in ("Idle-1", "Idle-2", "Idle-3", "Busy-1", "Busy-2", "Throttled", "Signals"):
            self.assertIn(name, names)
        self.assertNotIn("Idle-4", names)

    def test_run_churn(self):
        # Churning threads come and go beside the workload: the module's
        # report, sampled over 2 s at the end, holds those alive through it,
        # up to its table's 100 entries (without churn: the handful of the
        # program's own threads).
        result = host("run", "--duration", "3", "--threads", "0", "--throttled-load", "0",
                      "--churn", "6000", "--churn-life", "10")
        self.assertEqual(result.returncode, 0, result.stderr)
        report = json.loads(lines(result.stdout)[-1])
        self.assertGreater(len(report["payload"]), 50, report)

    CAP_RUN = ["run", "--no-view", "--threads", "200", "--busy", "2", "--duration", "600"]

    def assert_regulated_past_the_cap(self, argv, trace, names, stop, env=None):
        """Runs argv (a run of CAP_RUN writing trace) until the ratio has gone
        to 5 and a busiest thread is named, then reads the run's thread names
        ({tid: name}, from names()) and stops it with stop(proc). The
        throttled and the busy threads, started where the idle ones fill the
        module's table first, take idle ones' places: the busiest thread is
        one of them, and the table holds at most 100 entries. About 25 s on
        an idle machine; a loaded one stretches the passes, hence the
        generous bound."""
        with subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              env=env) as proc:
            rows, deadline = [], time.monotonic() + 540
            while proc.poll() is None and time.monotonic() < deadline:
                time.sleep(0.5)
                _, rows = read_trace(trace) if os.path.exists(trace) else ([], [])
                if (any(row[3] == "5" for row in rows)
                        and any(row[5] not in ("", "0") for row in rows)):
                    break
            named = names(proc)
            stop(proc)
            _, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("5", [row[3] for row in rows], rows)
        busiest = {row[5] for row in rows if row[5] not in ("", "0")}
        self.assertTrue(busiest, rows)
        for tid in busiest:
            self.assertRegex(named.get(tid, ""), r"^(Throttled|Busy-[12])$", (tid, named))
        entries = [int(row[4]) for row in rows if row[4]]
        self.assertTrue(entries, rows)
        self.assertLessEqual(max(entries), 100, rows)
        return err

    def test_run_idle_first_past_the_cap(self):
        # 200 idle threads started before the busy and the throttled ones.
        def names(proc):
            named = {}
            for path in glob.glob(f"/proc/{proc.pid}/task/*/comm"):
                with open(path) as f:
                    named[path.split("/")[-2]] = f.read().strip()
            return named

        trace = self.path("trace.csv")
        self.assert_regulated_past_the_cap([HOST, *self.CAP_RUN, "--idle-first", "--trace", trace],
                                           trace, names, lambda proc: proc.send_signal(signal.SIGINT))

    def test_run_ids_wrapped_past_the_cap(self):
        # Thread ids that wrap after the throttled and the busy threads have
        # started: the idle ones get the lowest ids. In a pid namespace of its
        # own, whose last id the test may set (skipped where it may not); the
        # program runs under a shell, which stops it when told (as the
        # namespace's first process it would ignore signals it does not catch)
        # and first writes down its threads' ids and names.
        namespace = ["unshare", "--user", "--map-root-user", "--pid", "--fork", "--mount-proc",
                     "sh", "-c"]
        near_the_end = ("m=$(cat /proc/sys/kernel/pid_max) &&"
                        " echo $((m - 10)) >/proc/sys/kernel/ns_last_pid")
        try:
            allowed = subprocess.run([*namespace, near_the_end], capture_output=True,
                                     timeout=60).returncode == 0
        except FileNotFoundError:
            allowed = False
        if not allowed:
            self.skipTest("no pid namespace whose last id may be set here")
        trace, stop, names = self.path("trace.csv"), self.path("stop"), self.path("names")
        script = (near_the_end + ' || exit 1; "$0" "$@" & p=$!;'
                  ' while [ ! -e "$STOP" ] && kill -0 $p 2>/dev/null; do sleep 0.2; done;'
                  ' for t in /proc/$p/task/*; do echo "${t##*/} $(cat $t/comm)"; done'
                  ' >"$NAMES.part" && mv "$NAMES.part" "$NAMES"; kill -INT $p; wait $p')

        def read_names(proc):
            open(stop, "w").close()
            deadline = time.monotonic() + 60
            while proc.poll() is None and not os.path.exists(names) and time.monotonic() < deadline:
                time.sleep(0.1)
            with open(names) as f:
                return dict(line.split(" ", 1) for line in f.read().splitlines())

        err = self.assert_regulated_past_the_cap(
            [*namespace, script, HOST, *self.CAP_RUN, "--trace", trace], trace, read_names,
            lambda proc: None, env=dict(os.environ, STOP=stop, NAMES=names))
        throttled = int(re.search(rb"throttled thread (\d+)", err).group(1))
        self.assertGreater(throttled, 300 + 200, err)  # it started before the wrap

    def plot_args(self):
        """--plot and its file where gnuplot is installed, else nothing: the
        trace is tested all the same."""
        if shutil.which("gnuplot") is None:
            return []
        return ["--plot", self.path("trace.png")]

    def assert_plotted(self, args):
        for plot in args[1:]:
            with open(plot, "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
            self.assertGreater(os.path.getsize(plot), 1000)

    def test_run_trace_and_plot(self):
        trace = self.path("trace.csv")
        plot = self.plot_args()
        # The throttled thread works 1.5 s, then sleeps through a phase of 0 %.
        result = host("run", "--duration", "4", "--threads", "2", "--throttled-load",
                      "100:1.5,0:60", "--trace", trace, *plot)
        self.assertEqual(result.returncode, 0, result.stderr)
        # Standard output is no terminal: plain lines, no screen control codes.
        self.assertNotIn(b"\x1b", result.stdout + result.stderr)
        out = lines(result.stdout)
        self.assertEqual(len(out), 5, out)  # one line a second, then the thread report
        report = json.loads(out[-1])
        self.assertEqual(report["op"], "thread_info")
        self.assertGreater(len(report["payload"]), 0)
        self.assertIn(b"syswatch-host: SysWatch thread: ", result.stderr)
        header, rows = read_trace(trace)
        self.assertEqual(header, TRACE_HEADER)
        self.assertEqual([round(float(row[0])) for row in rows], [1, 2, 3, 4])
        for row in rows:
            self.assertEqual(len(row), len(header), row)
            self.assertEqual(row[3], "1")
        # The thread works at first (how much depends on the machine's load),
        # then uses nothing while it sleeps through its idle phase.
        self.assertGreater(int(rows[0][2]), 0, rows)
        self.assertEqual([row[2] for row in rows[2:]], ["0", "0"], rows)
        # Each row's demand is the schedule's over its second: the second in
        # which the phase of 100 % ends gets its share of it.
        self.assertEqual([row[10] for row in rows[:1] + rows[2:]], ["10000", "0", "0"], rows)
        self.assertLess(int(rows[1][10]), 10000, rows)
        self.assert_plotted(plot)

    def test_plot_name_is_no_command(self):
        # A name that would be gnuplot commands is only a name.
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        plot = "x'\n!touch ran\n\"\n!touch ran\n"
        result = host("run", "--duration", "0.5", "--plot", plot, cwd=self.tmp.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.listdir(self.tmp.name), [plot])
        self.assert_plotted(["--plot", os.path.join(self.tmp.name, plot)])

    def test_plot_folder_removed(self):
        # The picture's bytes go to the file or nowhere, never to standard output.
        if shutil.which("gnuplot") is None:
            self.skipTest("gnuplot is not installed")
        folder = self.path("pictures")
        os.mkdir(folder)
        plot = os.path.join(folder, "trace.png")
        with subprocess.Popen([HOST, "run", "--plot", plot], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE) as proc:
            self.assertIn(b"  process ", proc.stdout.readline())  # a second, a row
            os.rmdir(folder)
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 1, err)
        self.assertNotIn(b"PNG", out)
        self.assertEqual(json.loads(lines(out)[-1])["op"], "thread_info")
        self.assertIn("syswatch-host: cannot draw plot '%s': No such file or directory" % plot,
                      lines(err))

    def test_run_short(self):
        # A run shorter than a second still shows, traces and plots its part of one.
        trace = self.path("trace.csv")
        plot = self.plot_args()
        result = host("run", "--duration", "0.5", "--trace", trace, *plot)
        self.assertEqual(result.returncode, 0, result.stderr)
        out = lines(result.stdout)
        self.assertEqual(len(out), 2, out)
        self.assertIn("  process ", out[0])
        _, rows = read_trace(trace)
        self.assertEqual(len(rows), 1, rows)
        self.assertGreaterEqual(float(rows[0][0]), 0.5, rows)
        self.assert_plotted(plot)

    def test_run_trace_fails(self):
        # A trace row that cannot be written ends the run at once, with exit status 1.
        trace = self.path("trace.csv")
        header = len(",".join(TRACE_HEADER) + "\n")

        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # writes past the limit fail instead
            resource.setrlimit(resource.RLIMIT_FSIZE, (header, header))

        result = subprocess.run([HOST, "run", "--duration", "30", "--trace", trace],
                                capture_output=True, timeout=120, preexec_fn=limit_file_size,
                                restore_signals=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        said = [line for line in lines(result.stderr) if "cannot" in line]
        self.assertEqual(said, ["syswatch-host: cannot write trace '%s': File too large" % trace])
        out = lines(result.stdout)
        self.assertEqual(len(out), 2, out)  # the second whose row failed, then the thread report
        self.assertEqual(json.loads(out[-1])["op"], "thread_info")
        self.assertEqual(os.path.getsize(trace), header)


class RunStops(TempFolder, unittest.TestCase):
    """`run` on a terminal and under signals: how it stops."""

    def run_on_terminal(self, *args, until=None, keys=b"", stdin=None):
        """Runs the program on a pseudo-terminal (standard input from the file
        `stdin` if given), types keys once `until` has shown, and returns what
        the terminal got and the exit status."""
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            if stdin is not None:
                os.dup2(os.open(stdin, os.O_RDONLY), 0)
            os.execv(HOST, [HOST, *args])
        shown, deadline = b"", time.monotonic() + 60
        try:
            while time.monotonic() < deadline:
                if until is not None and until in shown:
                    os.write(fd, keys)
                    until = None
                if not select.select([fd], [], [], 1)[0]:
                    continue
                try:
                    data = os.read(fd, 65536)
                except OSError:  # the program has ended: no terminal side left
                    data = b""
                if not data:
                    break
                shown += data
        finally:
            _, status = os.waitpid(pid, 0)
            os.close(fd)
        return shown, os.waitstatus_to_exitcode(status)

    def test_run_on_terminal(self):
        # On a terminal the live view shows the module's table and 'q' stops it.
        shown, status = self.run_on_terminal("run", until=b"SysWatch thread", keys=b"q")
        self.assertEqual(status, 0, shown)
        self.assertIn(b"\x1b[", shown)
        self.assertIn(b"module table", shown)
        self.assertIn(b"stopping the module", shown)
        self.assertIn(b'{"op":"thread_info"', shown)
        # --no-view keeps a terminal free of control codes, and so does standard
        # input that is no terminal (no keys to read), and a trace whose rows
        # go to the terminal too.
        for args, stdin in ((["--no-view"], None), ([], os.devnull),
                            (["--trace", "/dev/stdout"], None), (["--trace", "/dev/stderr"], None)):
            with self.subTest(args=args, stdin=stdin):
                shown, status = self.run_on_terminal("run", *args, "--duration", "2", stdin=stdin)
                self.assertEqual(status, 0, shown)
                self.assertNotIn(b"\x1b", shown)
                self.assertIn(b"  process ", shown)
                self.assertEqual(b"elapsed_s," in shown, "--trace" in args)

    def test_run_second_interrupt(self):
        # A second Ctrl-C while the module stops still waits for it.
        with subprocess.Popen([HOST], stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
            self.assertTrue(wait_for_thread(proc, "SysWatch"))
            proc.send_signal(signal.SIGINT)
            for line in proc.stderr:
                if b"stopping the module" in line:
                    break
            proc.send_signal(signal.SIGINT)
            out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn(b"syswatch-host: still stopping: waiting for the module's pass to end", err)
        self.assertEqual(json.loads(lines(out)[-1])["op"], "thread_info")

    def test_run_blocked_output(self):
        # Standard output or error on a pipe that is full and that nobody reads:
        # the run goes on (the trace, in a file of its own, gets its rows; the
        # module logs its notices and makes its passes), a stop signal ends it,
        # and what could not be written makes exit status 1. The other stream
        # gets all of its lines.
        cases = [
            # the stream blocked, what the other one ends with, the rows awaited
            ("stdout", b"syswatch-host: cannot write standard output: nobody read it\n",
             lambda rows: len(rows) >= 3),
            ("stderr", b'"op":"thread_info"',
             lambda rows: any(int(row[3]) > 1 for row in rows[:-2])),
        ]
        for blocked, other_ends, awaited in cases:
            with self.subTest(blocked=blocked):
                trace, other = self.path(f"{blocked}.csv"), self.path(f"{blocked}.other")
                reader, writer = os.pipe()
                fcntl.fcntl(writer, 1031, 4096)  # F_SETPIPE_SZ: one page
                os.set_blocking(writer, False)
                try:
                    while True:
                        os.write(writer, b"-" * 4096)
                except BlockingIOError:
                    pass
                os.set_blocking(writer, True)
                with open(other, "wb") as other_file:
                    streams = {"stdout": writer, "stderr": other_file}
                    if blocked == "stderr":
                        streams = {"stdout": other_file, "stderr": writer}
                    proc = subprocess.Popen([HOST, "run", "--no-view", "--trace", trace,
                                             "--throttled-load", "100"], **streams)
                try:
                    deadline = time.monotonic() + 180
                    while proc.poll() is None and time.monotonic() < deadline:
                        if os.path.exists(trace) and awaited(read_trace(trace)[1]):
                            break
                        time.sleep(0.1)
                    rows = read_trace(trace)[1] if os.path.exists(trace) else []
                    self.assertTrue(awaited(rows), rows)
                    proc.send_signal(signal.SIGINT)
                    proc.wait(timeout=60)
                finally:
                    proc.kill()
                    proc.wait()
                    os.close(reader)
                    os.close(writer)
                self.assertEqual(proc.returncode, 1)
                with open(other, "rb") as f:
                    said = f.read()
                self.assertIn(other_ends, said.splitlines(keepends=True)[-1], said[-2000:])

    def test_view_on_a_stopped_terminal(self):
        # The live view's terminal stopped with Ctrl-S (it takes no output): a
        # stop signal still ends the run, and the thread report that could not
        # be shown makes exit status 1.
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            os.execv(HOST, [HOST, "run"])
        shown, status = b"", None
        try:
            deadline = time.monotonic() + 60
            while b"module table" not in shown and time.monotonic() < deadline:
                if select.select([fd], [], [], 1)[0]:
                    shown += os.read(fd, 65536)
            self.assertIn(b"module table", shown)
            os.write(fd, b"\x13")  # Ctrl-S
            # The view draws every second: three without a byte shown, and the
            # terminal has stopped.
            quiet = time.monotonic()
            while time.monotonic() - quiet < 3 and time.monotonic() < deadline:
                if select.select([fd], [], [], 0.2)[0] and os.read(fd, 65536):
                    quiet = time.monotonic()
            os.kill(pid, signal.SIGINT)
            deadline = time.monotonic() + 60
            while status is None and time.monotonic() < deadline:
                if select.select([fd], [], [], 0.2)[0]:
                    try:
                        os.read(fd, 65536)
                    except OSError:  # the program has ended
                        pass
                ended, wait_status = os.waitpid(pid, os.WNOHANG)
                if ended:
                    status = os.waitstatus_to_exitcode(wait_status)
        finally:
            if status is None:
                os.write(fd, b"\x11")  # Ctrl-Q
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            os.close(fd)
        self.assertEqual(status, 1)

    def test_run_suspended(self):
        # Seconds the program was stopped get no made-up rows: the gap shows.
        # In a session of its own: a stopped member of a process group that
        # becomes orphaned meanwhile (a parent shell ending) gets a hangup.
        trace = self.path("trace.csv")
        with subprocess.Popen([HOST, "run", "--trace", trace], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, start_new_session=True) as proc:
            self.assertTrue(wait_for_thread(proc, "SysWatch"))
            proc.send_signal(signal.SIGSTOP)
            time.sleep(4)
            proc.send_signal(signal.SIGCONT)
            for line in proc.stdout:  # two rows after the gap
                if b"process" in line and len(read_trace(trace)[1]) >= 3:
                    break
            proc.send_signal(signal.SIGINT)
            _, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err)
        stamps = [float(row[0]) for row in read_trace(trace)[1]]
        steps = [b - a for a, b in zip([0] + stamps, stamps)]
        self.assertGreaterEqual(max(steps), 4, stamps)
        self.assertGreater(min(steps), 0.5, stamps)

    def test_run_stopped_early(self):
        # What the SysWatch thread cost is read at the stop, also before the
        # first second has ended; a hangup stops the run as SIGTERM does.
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                with subprocess.Popen([HOST, "run"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) as proc:
                    self.assertTrue(wait_for_thread(proc, "SysWatch"))
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, err)
                self.assertEqual(lines(out), lines(out)[-1:])  # no second ended: only the report
                self.assertEqual(json.loads(out)["op"], "thread_info")
                cost = [line for line in lines(err) if "SysWatch thread: " in line]
                self.assertEqual(len(cost), 1, err)
                self.assertRegex(cost[0], r"ms CPU in \d+ pass")

    def test_stop_while_loading(self):
        # A stop signal ends the program while the module loads, and says what it did.
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                with subprocess.Popen([HOST, "run", "--module", HANGING_MODULE],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
                    # The module's initializer names the thread that loads it.
                    self.assertTrue(wait_for_thread(proc, "Hanging"))
                    proc.send_signal(sig)
                    out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, -sig, err)
                self.assertEqual(lines(err), ["syswatch-host: stopped while loading the module"])
                self.assertEqual(out, b"")

    def test_terminal_gone(self):
        # The live view's terminal goes away under nohup: the run stops
        # instead of spinning until its duration ends.
        pid, fd = pty.fork()
        if pid == 0:
            os.environ["TERM"] = "xterm"
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            os.execv(HOST, [HOST, "run", "--duration", "3600"])
        shown = b""
        try:
            while b"SysWatch thread" not in shown:
                data = os.read(fd, 65536)
                self.assertTrue(data, shown)
                shown += data
        finally:
            os.close(fd)
            for _ in range(600):  # up to 60 s: stopping waits for the module's pass
                ended, status = os.waitpid(pid, os.WNOHANG)
                if ended:
                    break
                time.sleep(0.1)
            else:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                self.fail("the run went on without its terminal")
        # Its standard output went with the terminal: the report is lost.
        self.assertEqual(os.waitstatus_to_exitcode(status), 1)


if __name__ == "__main__":
    unittest.main()
