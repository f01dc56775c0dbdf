#!/usr/bin/env python3
"""Fails when a field's lock is named only in a comment ("guarded by mu_"):
the analysis reads GUARDED_BY, not prose, so such a field goes unchecked."""
import os
import re
import sys

SKIP = {"build", "third_party", ".git"}
NOTE = re.compile(r"//.*\bguarded\b", re.IGNORECASE)


def main(root):
    found = []
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if d not in SKIP and not (top == root and d.startswith("build")))
        for name in sorted(files):
            if not name.endswith((".h", ".cc")):
                continue
            path = os.path.join(top, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    if NOTE.search(line):
                        found.append(f"{os.path.relpath(path, root)}:{n}: {line.strip()}")
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} lock(s) named only in a comment: annotate the field with GUARDED_BY")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
