#!/usr/bin/env python3
"""Writes the ctest entries of one GoogleTest program: a process per suite.

Starting a sanitizer-built test program costs more than most of its cases, so
the cases of a suite share one process; small suites of one program share one
too, up to --batch cases. Suites that match an --alone pattern (root,
namespaces, a private bus) keep a process per case. Each entry writes a JSON
report of its cases (scripts/test_report reads them), and the program's own
main ends a case that hangs (TIVANE_CASE_TIMEOUT), so the ctest time-out of an
entry only backs that up.
"""
import argparse
import os
import re
import subprocess
import sys


def parse_list(text):
    """--gtest_list_tests output -> [(suite, [case, ...]), ...] in program order."""
    suites = []
    for line in text.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            name = re.sub(r"\.(\s*#.*)?$", "", line.strip())
            suites.append((name, []))
        elif suites:
            case = re.sub(r"\s+#.*$", "", line.strip())
            suites[-1][1].append(case)
    return suites


def cmake_quote(s):
    # A bracket argument holds anything but its own closing bracket.
    level = "="
    while "]" + level + "]" in s:
        level += "="
    return "[" + level + "[" + s + "]" + level + "]"


def file_stem(name):
    return re.sub(r"[^A-Za-z0-9_.+-]", "_", name)


def group(suites, alone, batch):
    """-> [(entry name, gtest filter, case count, per case)]"""
    entries = []
    pending = []  # small suites waiting to share a process

    def flush():
        if not pending:
            return
        names = [s for s, _ in pending]
        count = sum(len(c) for _, c in pending)
        entries.append(("+".join(names) if len(names) > 1 else names[0] + ".*",
                        ":".join(s + ".*" for s in names), count, False))
        pending.clear()

    for suite, cases in suites:
        cases = [c for c in cases if not c.startswith("DISABLED_")]
        if suite.startswith("DISABLED_") or not cases:
            continue
        if any(re.search(p, suite) for p in alone):
            for c in cases:
                entries.append((suite + "." + c, suite + "." + c, 1, True))
            continue
        if len(cases) >= batch:
            entries.append((suite + ".*", suite + ".*", len(cases), False))
            continue
        if sum(len(c) for _, c in pending) + len(cases) > batch:
            flush()
        pending.append((suite, cases))
    flush()
    return entries


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--reports", required=True, help="folder of the entries' JSON reports")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for every entry")
    ap.add_argument("--alone", action="append", default=[], help="suites run a case per process")
    ap.add_argument("--batch", type=int, default=12, help="cases of small suites that share a process")
    ap.add_argument("--case-timeout", type=int, default=300)
    args = ap.parse_args()

    env = dict(os.environ)
    for kv in args.env:
        k, _, v = kv.partition("=")
        env[k] = v
    r = subprocess.run([args.binary, "--gtest_list_tests"], cwd=args.workdir, env=env,
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        sys.stderr.write(r.stdout + r.stderr)
        sys.exit(f"{args.binary} --gtest_list_tests failed with status {r.returncode}")
    entries = group(parse_list(r.stdout), args.alone, args.batch)

    envs = args.env + [f"TIVANE_CASE_TIMEOUT={args.case_timeout}"]
    lines = []
    for name, flt, count, single in entries:
        report = os.path.join(args.reports, file_stem(name) + ".json")
        lines.append("add_test(%s %s %s %s)" % (
            cmake_quote(name), cmake_quote(args.binary), cmake_quote("--gtest_filter=" + flt),
            cmake_quote("--gtest_output=json:" + report)))
        props = ["WORKING_DIRECTORY", cmake_quote(args.workdir),
                 "ENVIRONMENT", cmake_quote(";".join(envs))]
        if single:
            # A lone case that skips itself (no root here) shows as skipped.
            props += ["SKIP_REGULAR_EXPRESSION", cmake_quote("\\[  SKIPPED \\]")]
        else:
            # The cases end themselves at their own time-out; this only backs it up.
            props += ["TIMEOUT", str(args.case_timeout * min(count, 4) + 60)]
        lines.append("set_tests_properties(%s PROPERTIES %s)" % (cmake_quote(name), " ".join(props)))
    tmp = args.out + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
