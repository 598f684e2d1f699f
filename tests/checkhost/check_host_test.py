#!/usr/bin/env python3
"""`syswatch-host check-host` as a host team runs it.

SYSWATCH_HOST names the reference host program, PARTIAL_HOST a fixture host
whose utility library (PARTIAL_QEL, found beside it through RUNPATH $ORIGIN)
lacks the throttle and the monitor.
"""
import os
import re
import shutil
import subprocess
import unittest

from cli_support import HOST, TempFolder

PARTIAL_HOST = os.environ["PARTIAL_HOST"]
PARTIAL_QEL = os.environ["PARTIAL_QEL"]
GUIDE = os.environ["GUIDE"]
SANITIZED = bool(os.environ.get("SYSWATCH_SANITIZE"))
# What the fixture's library leaves out. A sanitizer's module imports more of
# the monitor (its type information), so these are the least.
PARTIAL_MISSING = [
    "missing: CMonitor::SetSysIntf(CSysIntf*)",
    "missing: CSingleton<CMonitor>::m_pInstance",
    "missing: qel::CThreadUtil::GetSleepThreadPid(long&)",
    "missing: qel::CThreadUtil::SetSleepRatio(unsigned int)",
]
LEFT_OUT = re.compile(r"missing: (.*CMonitor\b.*|qel::CThreadUtil::(Get|Set)Sleep.*)$")


def check_host(*args, env=None):
    return subprocess.run([HOST, "check-host", *args], capture_output=True, timeout=60,
                          env=env, text=True, errors="replace")


class CheckHost(TempFolder, unittest.TestCase):
    def test_reference_host_complete(self):
        result = check_host(HOST)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        out = result.stdout.splitlines()
        self.assertEqual(len(out), 1, out)
        self.assertTrue(out[0].startswith(f"complete: {HOST} ("), out)
        # The imports of the guide's table, and the one static it names besides.
        self.assertRegex(out[0], r"\) defines all \d+ symbols that .* imports from its host, "
                                 r"and CSingleton<CMonitor>::m_pInstance$")
        self.assertEqual(result.stderr, "")

    def test_partial_host_missing(self):
        result = check_host(PARTIAL_HOST)
        self.assertEqual(result.returncode, 1, result.stderr)
        out = result.stdout.splitlines()
        missing = out[:-1]
        self.assertLessEqual(set(PARTIAL_MISSING), set(missing), out)
        self.assertEqual([line for line in missing if not LEFT_OUT.match(line)], [])
        self.assertEqual(missing, sorted(missing))
        # The static is named apart from the count of imports.
        self.assertIn(f"lacks {len(missing) - 1} of the", out[-1])
        self.assertTrue(out[-1].endswith(" imports from its host, and CSingleton<CMonitor>::m_pInstance"),
                        out[-1])
        # The reference host library loaded before the module fills the gaps.
        lib = os.path.join(os.path.dirname(HOST), "..", "libqelhost.so")
        self.assertEqual(check_host(PARTIAL_HOST, lib).returncode, 0)

    def test_names_as_the_guide_writes_them(self):
        # A host that provides nothing: every import is missing, each named as
        # the guide's table names it, the shared static apart, and the count
        # is the table's. A sanitizer's module imports more.
        alone = self.path("partial_host")
        shutil.copy(PARTIAL_HOST, alone)
        result = check_host(alone)
        self.assertEqual(result.returncode, 1)
        with open(GUIDE) as f:
            guide = f.read()
        table = guide[guide.index("<!-- imports begin -->"):guide.index("<!-- imports end -->")]
        rows = set(re.findall(r"^\| `([^`]*)` \|", table, re.M))
        out = result.stdout.splitlines()
        missing = {line[len("missing: "):] for line in out if line.startswith("missing: ")}
        static = "CSingleton<CMonitor>::m_pInstance"
        self.assertIn(static, missing)
        missing.discard(static)
        if SANITIZED:
            self.assertLessEqual(rows, missing)
        else:
            self.assertEqual(missing, rows)
            self.assertIn(f"lacks {len(rows)} of the {len(rows)} symbols that ", out[-1])
        # The library not found comes first, and the summary says that the
        # missing symbols may follow from it.
        self.assertTrue(out[0].startswith("library not found: libpartial_qel.so"), out)
        self.assertIn(": libraries it needs are not found, and what they define is unknown, so "
                      "the rest may follow from them: it lacks ", out[-1])
        self.assertTrue(out[-1].endswith(f", and {static}"), out[-1])

    def test_library_search(self):
        # Away from its library, RUNPATH $ORIGIN finds nothing; LD_LIBRARY_PATH does.
        alone = self.path("partial_host")
        shutil.copy(PARTIAL_HOST, alone)
        result = check_host(alone)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"library not found: libpartial_qel.so (needed by {alone})",
                      result.stdout.splitlines())
        env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(PARTIAL_QEL))
        result = check_host(alone, env=env)
        beside = check_host(PARTIAL_HOST)
        self.assertEqual(result.stdout.splitlines()[:-1], beside.stdout.splitlines()[:-1])

    def test_bad_input(self):
        not_elf = self.path("notes.txt")
        with open(not_elf, "w") as f:
            f.write("not a program\n")
        cut = self.path("cut")
        with open(HOST, "rb") as f:
            data = f.read(4096)
        with open(cut, "wb") as f:
            f.write(data)
        cases = [
            (["/nonexistent/host"], "cannot read host file '/nonexistent/host': No such file or directory"),
            ([self.tmp.name], f"cannot read host file '{self.tmp.name}': not a regular file"),
            ([not_elf], f"cannot read host file '{not_elf}': not an ELF file"),
            ([cut], f"cannot read host file '{cut}': malformed ELF file: loaded segment out of bounds"),
            ([HOST, not_elf], f"cannot read host file '{not_elf}': not an ELF file"),
            (["--module", not_elf, HOST], f"cannot read module '{not_elf}': not an ELF file"),
        ]
        if os.geteuid() != 0:  # root reads any file
            unreadable = self.path("unreadable")
            shutil.copy(HOST, unreadable)
            os.chmod(unreadable, 0)
            cases.append(([unreadable], f"cannot read host file '{unreadable}': Permission denied"))
        for args, reason in cases:
            with self.subTest(args=args):
                result = check_host(*args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                self.assertEqual(result.stderr, f"syswatch-host: {reason}\n")
        result = check_host()
        self.assertEqual(result.returncode, 2)
        self.assertIn("PATH is required", result.stderr)

    def test_control_bytes_escaped(self):
        # Names from file names and ELF contents reach standard output with
        # every byte outside printable ASCII, and the backslash, as \xNN: no
        # forged lines, no terminal commands, no text turned round (U+202E),
        # no escape that is not one.
        folder = self.path("hosts")
        os.mkdir(folder)
        shutil.copy(PARTIAL_QEL, folder)
        odd = os.path.join(folder, "host\nmissing: forged\x1b[2J\\x0a\u202e")
        shutil.copy(PARTIAL_HOST, odd)
        with open(PARTIAL_HOST, "rb") as f:
            data = f.read()
        # DT_NEEDED's name, kept at its length so that nothing else moves.
        forged_name = b"lib\nmissing: \x1b[2J"
        self.assertEqual(len(forged_name), len(b"libpartial_qel.so"))
        forged = os.path.join(folder, "odd_needed")
        with open(forged, "wb") as f:
            f.write(data.replace(b"libpartial_qel.so", forged_name))
        odd_shown = (odd.replace("\\", "\\x5c").replace("\n", "\\x0a").replace("\x1b", "\\x1b")
                     .replace("\u202e", "\\xe2\\x80\\xae"))
        for path, shown in ((odd, f"incomplete: {odd_shown} ("),
                            (forged, f"library not found: lib\\x0amissing: \\x1b[2J "
                                     f"(needed by {forged})")):
            with self.subTest(path=path):
                result = check_host(path)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertNotRegex(result.stdout, "[^\x20-\x7e\n]")
                out = result.stdout.splitlines()
                self.assertTrue([line for line in out if line.startswith(shown)], out)
                # Each line is one that check-host writes; none is made by a name.
                self.assertTrue(out[-1].startswith("incomplete: "), out)
                made = [line for line in out[:-1] if line != shown and (
                    not line.startswith("missing: ") or "forged" in line or "\\x1b" in line)]
                self.assertEqual(made, [], out)


if __name__ == "__main__":
    unittest.main()
