#!/usr/bin/env python3
"""The test programs' main and their ctest entries.

usage: test_main_test.py CASE_PROBE_BINARY
"""
import os
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "cmake"))
import gtest_groups  # noqa: E402

PROBE = None

LISTING = """\
Running main() from somewhere
Quick.
  A
  B
Tiny.
  One
HelperTunnelRoot.
  StartStop
  Kill
Params/Codec.
  RoundTrip/0  # GetParam() = 1
  RoundTrip/1  # GetParam() = 2
Typed/0.  # TypeParam = int
  Works
DISABLED_Old.
  Gone
Mixed.
  DISABLED_Later
  Now
"""


class Grouping(unittest.TestCase):
    def test_entries(self):
        suites = gtest_groups.parse_list(LISTING)
        self.assertIn(("Params/Codec", ["RoundTrip/0", "RoundTrip/1"]), suites)
        self.assertIn(("Typed/0", ["Works"]), suites)
        cases = [
            # batch, entries as (name, filter, count, a process per case)
            (2, [("Quick.*", "Quick.*", 2, False),
                 ("HelperTunnelRoot.StartStop", "HelperTunnelRoot.StartStop", 1, True),
                 ("HelperTunnelRoot.Kill", "HelperTunnelRoot.Kill", 1, True),
                 ("Params/Codec.*", "Params/Codec.*", 2, False),
                 ("Tiny+Typed/0", "Tiny.*:Typed/0.*", 2, False),
                 ("Mixed.*", "Mixed.*", 1, False)]),
            (100, [("HelperTunnelRoot.StartStop", "HelperTunnelRoot.StartStop", 1, True),
                   ("HelperTunnelRoot.Kill", "HelperTunnelRoot.Kill", 1, True),
                   ("Quick+Tiny+Params/Codec+Typed/0+Mixed",
                    "Quick.*:Tiny.*:Params/Codec.*:Typed/0.*:Mixed.*", 7, False)]),
        ]
        for batch, want in cases:
            with self.subTest(batch=batch):
                got = gtest_groups.group(suites, ["Root", "Netns"], batch)
                self.assertEqual(sorted(got), sorted(want))

    def test_every_case_is_in_exactly_one_entry(self):
        # A case left out of every entry would never run, and nothing would say so.
        suites = gtest_groups.parse_list(LISTING)
        for batch in (1, 2, 3, 5, 100):
            entries = gtest_groups.group(suites, ["Root"], batch)
            want = sum(len([c for c in cs if not c.startswith("DISABLED_")])
                       for s, cs in suites if not s.startswith("DISABLED_"))
            self.assertEqual(sum(e[2] for e in entries), want, batch)


class Watchdog(unittest.TestCase):
    def run_probe(self, **env):
        e = dict(os.environ)
        e.update(env)
        return subprocess.run([PROBE], env=e, capture_output=True, text=True, timeout=60)

    def test_a_hanging_case_ends_its_process_with_its_name(self):
        r = self.run_probe(TIVANE_CASE_TIMEOUT="1", TIVANE_PROBE_HANG="1")
        self.assertEqual(r.returncode, 124, r.stdout + r.stderr)
        self.assertIn("[  TIMEOUT ] ProbeStuck.HangsWhenAsked did not end in time", r.stderr)
        self.assertIn("[       OK ] ProbeQuick.Passes", r.stdout)

    @unittest.skipUnless(os.geteuid() == 0, "namespaces need root")
    def test_a_hanging_case_takes_its_namespaces_with_it(self):
        with tempfile.TemporaryDirectory() as d:
            r = self.run_probe(TIVANE_CASE_TIMEOUT="2", TIVANE_PROBE_HANG="1", TIVANE_PROBE_NETNS=d)
            pid, sleeper = (self.read(os.path.join(d, name)) for name in ("pid", "sleeper"))
            try:
                self.assertEqual(r.returncode, 124, r.stdout + r.stderr)
                self.assertIn(f"[  TIMEOUT ] removed the namespace tvprobe-{pid}\n", r.stderr)
                self.assertEqual(r.stderr.count("removed the namespace"), 1, r.stderr)
                names = [line.split()[0] for line in subprocess.run(
                    ["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout.splitlines()]
                self.assertNotIn(f"tvprobe-{pid}", names)
                self.assertIn(f"tvprobe-{pid}7", names)
                self.assertTrue(self.ends(sleeper), f"the sleeper {sleeper} in the namespace still runs")
            finally:
                for name in (f"tvprobe-{pid}", f"tvprobe-{pid}7"):
                    subprocess.run(["ip", "netns", "del", name], capture_output=True)
                if not self.ends(sleeper, tries=1):
                    os.kill(int(sleeper), 9)

    @staticmethod
    def read(path):
        with open(path) as f:
            return f.read().strip()

    @staticmethod
    def ends(pid, tries=50):
        # Gone, or a zombie waiting for its reaper.
        for _ in range(tries):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                        return True
            except FileNotFoundError:
                return True
            time.sleep(0.1)
        return False

    def test_cases_that_end_are_untouched(self):
        r = self.run_probe(TIVANE_CASE_TIMEOUT="1")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_bad_time_out_is_refused(self):
        for bad in ("0", "abc", "12s", "86401"):
            with self.subTest(value=bad):
                r = self.run_probe(TIVANE_CASE_TIMEOUT=bad)
                self.assertEqual(r.returncode, 2)
                self.assertIn(f"TIVANE_CASE_TIMEOUT={bad} is not a number of seconds from 1 to 86400",
                              r.stderr)

    def test_a_role_runs_instead_of_the_cases(self):
        r = self.run_probe(TIVANE_TEST_ROLE="echo", TIVANE_PROBE_ECHO="from the parent",
                           TIVANE_PROBE_HANG="1")
        self.assertEqual(r.returncode, 7, r.stdout + r.stderr)
        self.assertEqual(r.stdout, "role echo: from the parent\n")

    def test_an_unknown_role_is_refused(self):
        r = self.run_probe(TIVANE_TEST_ROLE="nobody")
        self.assertEqual(r.returncode, 2)
        self.assertIn("TIVANE_TEST_ROLE=nobody is no role of this program", r.stderr)
        self.assertNotIn("ProbeQuick", r.stdout)

    def test_the_written_entries_run_every_case(self):
        with tempfile.TemporaryDirectory() as d:
            out = os.path.join(d, "entries.cmake")
            subprocess.run([sys.executable, os.path.join(HERE, "..", "..", "cmake", "gtest_groups.py"),
                            "--binary", PROBE, "--out", out, "--workdir", d, "--reports", d],
                           check=True)
            text = open(out).read()
            self.assertIn("--gtest_filter=ProbeQuick.*:ProbeStuck.*", text)
            self.assertIn("TIVANE_CASE_TIMEOUT=300", text)


class Report(unittest.TestCase):
    def test_counts_cases_and_names_the_one_that_hung(self):
        root = os.path.join(HERE, "..", "..")
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([sys.executable, os.path.join(root, "cmake", "gtest_groups.py"),
                            "--binary", PROBE, "--out", os.path.join(d, "entries.cmake"),
                            "--workdir", d, "--reports", os.path.join(d, "reports"),
                            "--env", "TIVANE_PROBE_HANG=1", "--case-timeout", "1", "--batch", "1"],
                           check=True)
            with open(os.path.join(d, "CTestTestfile.cmake"), "w") as f:
                f.write("include(entries.cmake)\n")
            r = subprocess.run(["ctest", "--test-dir", d], capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)
            r = subprocess.run([os.path.join(root, "scripts", "test_report"), d],
                               capture_output=True, text=True, check=True)
            self.assertEqual(r.stdout.splitlines(), [
                "tests: 2 cases in 2 processes: 1 passed, 0 skipped, 1 failed",
                "tests: failed: ProbeStuck.HangsWhenAsked (its time-out), in ProbeStuck.*, "
                "which ended without a report"])


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
