#!/usr/bin/env python3
"""Compiles the fixture with -Wthread-safety and checks that clang refuses
exactly the lines marked "// refused" in it, with the analysis's own words."""

import re
import subprocess
import sys

compiler, root, fixture = sys.argv[1:4]
r = subprocess.run([compiler, "-std=c++20", "-x", "c++", "-I", root, "-Wthread-safety", "-Werror", "-fsyntax-only",
                    fixture], capture_output=True, text=True)
marked = {n for n, line in enumerate(open(fixture), 1) if line.rstrip().endswith("// refused")}
refused = {int(m.group(1)) for m in re.finditer(r":(\d+):\d+: error: .*requires holding (?:shared )?mutex 'mu'", r.stderr)}
errors = [l for l in r.stderr.splitlines() if ": error: " in l]
if r.returncode == 0 or refused != marked or len(errors) != len(marked):
    print(f"expected refusals on lines {sorted(marked)}, got {sorted(refused)}:\n{r.stderr}")
    sys.exit(1)
print(f"refused lines {sorted(refused)}")
