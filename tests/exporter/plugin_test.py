#!/usr/bin/env python3
"""The exporter only when asked: syswatch-host loads its metrics plug-in (and
with it the exporter, prometheus-cpp, the web server, OpenSSL, yaml-cpp) for
`run --metrics` and `simulate --openmetrics` alone, and says in one line
what is missing when the plug-in or the exporter cannot be loaded.
"""
import glob
import os
import shutil
import subprocess
import unittest

from cli_support import HOST, TempFolder, module_path

PLUGIN = os.environ["SYSWATCH_METRICS_PLUGIN"]
EXPORTER = "libsyswatch_exporter.so.1"
# What only the metrics outputs need.
EXPORTER_WORLD = (os.path.basename(PLUGIN), EXPORTER, "libprometheus-cpp", "libssl",
                  "libcrypto", "libyaml-cpp")

# Each command with and without its metrics output.
COMMANDS = {
    "simulate": (["simulate", "--duration", "30"], ["--openmetrics", "{tmp}/run.om"]),
    "run": (["run", "--duration", "1", "--no-view"], ["--metrics", "127.0.0.1:0"]),
}


def loaded(args, program=HOST, **kwargs):
    """The run's status and the files the loader loaded for it (LD_DEBUG=files)."""
    env = dict(os.environ, LD_DEBUG="files")
    run = subprocess.run([program, *args], capture_output=True, text=True, timeout=120, env=env,
                         **kwargs)
    files = [line.split("file=", 1)[1].split()[0] for line in run.stderr.splitlines()
             if "file=" in line and "[0]" in line]
    return run, files


class LoadedOnlyWhenAsked(TempFolder, unittest.TestCase):
    def test_the_exporter_is_mapped_for_the_metrics_outputs_only(self):
        for name, (args, metrics) in COMMANDS.items():
            for asked in (False, True):
                with self.subTest(command=name, metrics=asked):
                    extra = [a.format(tmp=self.tmp.name) for a in metrics] if asked else []
                    run, files = loaded(args + extra)
                    self.assertEqual(run.returncode, 0, run.stderr[-2000:])
                    world = [f for f in files if any(part in f for part in EXPORTER_WORLD)]
                    if asked:
                        self.assertTrue(any(EXPORTER in f for f in world), files)
                        self.assertTrue(any(f == PLUGIN or f.endswith("/" + os.path.basename(PLUGIN))
                                            for f in world), files)
                    else:
                        self.assertEqual(world, [], files)


@unittest.skipIf(glob.glob("/usr/lib/*/" + EXPORTER) + glob.glob("/lib/*/" + EXPORTER),
                 "an exporter is installed on this machine: the loader would find that one")
class MissingLibraries(TempFolder, unittest.TestCase):
    """A copy of the program in a folder of its own, with or without the plug-in,
    never with the exporter beside it."""

    def program(self, with_plugin):
        os.mkdir(self.path("bin"))
        program = shutil.copy(HOST, self.path("bin/syswatch-host"))
        if with_plugin:
            shutil.copy(PLUGIN, self.path("bin"))
        return program

    def test_one_line_names_what_is_missing(self):
        cases = [(False, os.path.basename(PLUGIN)), (True, EXPORTER)]
        for with_plugin, missing in cases:
            for name, (args, metrics) in COMMANDS.items():
                with self.subTest(plugin=with_plugin, command=name):
                    self.tmp.cleanup()
                    os.makedirs(self.tmp.name)
                    program = self.program(with_plugin)
                    extra = [a.format(tmp=self.tmp.name) for a in metrics]
                    run = subprocess.run([program, *args, "--module", module_path(), *extra],
                                         capture_output=True, text=True, timeout=120)
                    self.assertEqual(run.returncode, 1, run.stderr)
                    lines = run.stderr.splitlines()
                    self.assertEqual(len(lines), 1, run.stderr)
                    self.assertIn("cannot load the metrics plug-in", lines[0])
                    self.assertIn(missing, lines[0])
                    self.assertFalse(os.path.exists(self.path("run.om")))
                    # Without the metrics output the same copy runs.
                    plain = subprocess.run([program, *args, "--module", module_path()],
                                           capture_output=True, text=True, timeout=120)
                    self.assertEqual(plain.returncode, 0, plain.stderr)


if __name__ == "__main__":
    unittest.main()
