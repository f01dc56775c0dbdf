#!/usr/bin/env python3
"""Which sources cmake/unity.py lets share a unity file, on small sources."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def group(files, *extra):
    """Writes the sources, runs unity.py, returns its units as lists of base names."""
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for name, text in files:
            p = os.path.join(d, name)
            with open(p, "w") as f:
                f.write(text)
            paths.append(p)
        out = os.path.join(d, "unity")
        lines = subprocess.run([sys.executable, os.path.join(HERE, "unity.py"), "--out", out, "--batch", "3",
                                *extra, *paths], check=True, capture_output=True, text=True).stdout.split()
        units = []
        for line in lines:
            if line.startswith(out):
                with open(line) as f:
                    units.append([l.split('"')[1].split("/")[-1] for l in f if l.startswith("#include")])
            else:
                units.append([os.path.basename(line)])
        return units


PLAIN = "#include <string>\nnamespace a {\nint F%s() { return 1; }\n}\n"


class Grouping(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("unrelated sources share a file, up to the batch size",
             [("a.cc", PLAIN % "A"), ("b.cc", PLAIN % "B"), ("c.cc", PLAIN % "C"), ("d.cc", PLAIN % "D")],
             [["a.cc", "b.cc", "c.cc"], ["d.cc"]]),
            ("a helper in an anonymous namespace keeps apart a source that names it",
             [("a.cc", "namespace {\nint Trim(int x) { return x; }\n}\n"),
              ("b.cc", "namespace a {\nint Trim(long x);\nint G() { return Trim(1L); }\n}\n"),
              ("c.cc", PLAIN % "C")],
             [["a.cc", "c.cc"], ["b.cc"]]),
            ("a static function and a static variable count as file-local",
             [("a.cc", "static int Count(int);\nstatic const int kLimit = 3;\n"),
              ("b.cc", "int H() { return kLimit; }\n"),
              ("c.cc", "int Count(int);\n")],
             [["a.cc"], ["b.cc", "c.cc"]]),
            ("a macro keeps apart a source that uses its name",
             [("a.cc", "#include <string>\n#define CHECK_OK(x) (x)\n"),
              ("b.cc", "int CHECK_OK = 1;\n"), ("c.cc", PLAIN % "C")],
             [["a.cc", "c.cc"], ["b.cc"]]),
            ("a macro defined before an include stays alone",
             [("a.cc", "#define _FILE_OFFSET_BITS 64\n#include <cstdio>\n"), ("b.cc", PLAIN % "B")],
             [["a.cc"], ["b.cc"]]),
            ("a using-directive ends its group; literal namespaces do not",
             [("a.cc", "using namespace std::chrono_literals;\n" + PLAIN % "A"),
              ("b.cc", "namespace x {}\nusing namespace x;\n" + PLAIN % "B"),
              ("c.cc", PLAIN % "C")],
             [["a.cc", "b.cc"], ["c.cc"]]),
            ("a file-local function named like a standard one stays alone",
             [("a.cc", "#include <string>\nnamespace {\nstd::string quoted(const std::string& s) { return s; }\n}\n"),
              ("b.cc", PLAIN % "B")],
             [["a.cc"], ["b.cc"]]),
            ("the same namespace alias is shared, another one is not",
             [("a.cc", "namespace n = a::b;\nint F() { return n::x; }\n"),
              ("b.cc", "namespace n = a::b;\nint G() { return n::y; }\n"),
              ("c.cc", "namespace n = a::c;\nint H() { return n::z; }\n")],
             [["a.cc", "b.cc"], ["c.cc"]]),
            ("names in comments and strings do not count",
             [("a.cc", "namespace {\nint Lower(int x) { return x; }\n}\n"),
              ("b.cc", "// Lower\nconst char* s = \"Lower\";\nconst char* r = R\"x(Lower)x\";\n")],
             [["a.cc", "b.cc"]]),
            ("a source moc must see stays alone",
             [("a.cc", "class W { Q_OBJECT };\n"), ("b.cc", PLAIN % "B")],
             [["a.cc"], ["b.cc"]]),
        ]
        for name, files, want in cases:
            with self.subTest(name):
                self.assertEqual(group(files), want)

    def test_alone_pattern(self):
        self.assertEqual(group([("a.cc", PLAIN % "A"), ("b.cc", PLAIN % "B")], "--alone", "/a\\.cc$"),
                         [["a.cc"], ["b.cc"]])

    def test_unchanged_unity_file_is_not_rewritten(self):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for n in ("a.cc", "b.cc"):
                p = os.path.join(d, n)
                with open(p, "w") as f:
                    f.write(PLAIN % n[0].upper())
                paths.append(p)
            out = os.path.join(d, "unity")
            run = [sys.executable, os.path.join(HERE, "unity.py"), "--out", out, *paths]
            unit = subprocess.run(run, check=True, capture_output=True, text=True).stdout.split()[0]
            os.utime(unit, (1, 1))
            subprocess.run(run, check=True, capture_output=True)
            self.assertEqual(os.stat(unit).st_mtime, 1)
            with open(unit) as f:
                self.assertNotIn(d, f.read(), "includes are relative, the same in every clone")


if __name__ == "__main__":
    unittest.main()
