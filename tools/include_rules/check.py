#!/usr/bin/env python3
"""Checks every #include "..." of the tree against the table of allowed edges
between folders (rules.txt beside this file), and that the folders' include
graph has no loop besides the one edge the table may mark as a known one
(LEFT_LOOPS); a ~ on any other edge is refused.

Prints one line per offending include, as file:line, and exits 1; exits 0
when the tree keeps to the table. --table prints the edges the tree has now,
in the table's form, to start or review a table by hand."""

import argparse
import collections
import os
import re
import sys

# The only edge a table may still mark ~ (the app's pages hold the views they
# show); any other loop is broken, not marked.
LEFT_LOOPS = {("TivaneUI/model", "TivaneUI")}

SOURCES = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


class Rules:
    def __init__(self, path):
        self.skip = []      # folders not walked
        self.roots = []     # include roots besides the including file's folders
        self.depth = {}     # folder prefix -> path components that make its unit
        self.allow = collections.defaultdict(set)  # from pattern -> to patterns
        self.known = set()  # (from unit, to unit): edges of a known loop
        for n, raw in enumerate(open(path), 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            word, _, rest = line.partition(" ")
            rest = rest.strip()
            if word == "skip":
                self.skip.append(rest)
            elif word == "root":
                self.roots.append(rest)
            elif word == "depth":
                prefix, count = rest.split()
                self.depth[prefix] = int(count)
            elif line.endswith(":") or ": " in line:
                src, _, targets = line.partition(":")
                for t in targets.split():
                    if t.startswith("~"):
                        t = t[1:]
                        if (src, t) not in LEFT_LOOPS:
                            sys.exit(f"{path}:{n}: {src} -> {t} marked as a known loop: break the loop instead")
                        self.known.add((src, t))
                    self.allow[src].add(t)
            else:
                sys.exit(f"{path}:{n}: cannot read this rule")

    def unit(self, folder):
        best = ""
        for prefix in self.depth:
            if (folder == prefix or folder.startswith(prefix + "/")) and len(prefix) > len(best):
                best = prefix
        parts = folder.split("/")
        return "/".join(parts[: self.depth.get(best, 2)])

    def allowed(self, src, dst):
        for pattern, targets in self.allow.items():
            if match(pattern, src) and any(match(t, dst) for t in targets):
                return True
        return False


def match(pattern, unit):
    if pattern == "*":
        return True
    if pattern.endswith("/*"):
        return unit.startswith(pattern[:-1])
    return pattern == unit


def walk(root, rules):
    files = []
    for d, dirs, names in os.walk(root):
        rel = os.path.relpath(d, root)
        rel = "" if rel == "." else rel
        dirs[:] = sorted(x for x in dirs if not x.startswith(".") and os.path.join(rel, x) not in rules.skip)
        files += [os.path.join(rel, x) for x in sorted(names)]
    return files


def resolver(files, rules):
    present = set(files)
    by_suffix = collections.defaultdict(list)
    for f in files:
        parts = f.split("/")
        for i in range(1, len(parts)):
            by_suffix["/".join(parts[i:])].append(f)

    def exists(p):
        # A generated message header stands for its .proto.
        return p in present or (p.endswith(".pb.h") and p[: -len(".pb.h")] + ".proto" in present)

    def resolve(src, name):
        d = os.path.dirname(src)
        tries = [os.path.normpath(os.path.join(d, name))]
        while d:
            d = os.path.dirname(d)
            tries.append(os.path.normpath(os.path.join(d, name)))
        tries += [os.path.join(r, name) for r in rules.roots]
        for t in tries:
            if exists(t):
                return t
        # A test's own include folder (testutil/...) given to the compiler by
        # its CMakeLists: the candidate nearest the includer.
        found = by_suffix.get(name, [])
        if found:
            return max(found, key=lambda f: (len(os.path.commonpath([f, src])), f))
        return None

    return resolve


def includes(root, files, rules):
    resolve = resolver(files, rules)
    for f in files:
        if not f.endswith(SOURCES):
            continue
        with open(os.path.join(root, f), errors="replace") as text:
            for n, line in enumerate(text, 1):
                m = INCLUDE.match(line)
                if m:
                    yield f, n, m.group(1), resolve(f, m.group(1))


def loops(edges):
    """The strongly connected parts of the unit graph with more than one unit."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            part = []
            while True:
                w = stack.pop()
                on.discard(w)
                part.append(w)
                if w == v:
                    break
            if len(part) > 1:
                out.append(sorted(part))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return out


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.normpath(os.path.join(here, "..", "..")))
    ap.add_argument("--rules", default=os.path.join(here, "rules.txt"))
    ap.add_argument("--table", action="store_true")
    a = ap.parse_args()
    rules = Rules(a.rules)
    files = walk(a.root, rules)

    faults = []
    edges = collections.defaultdict(set)
    first = {}  # (from unit, to unit) -> the first include that makes it
    for f, n, name, target in includes(a.root, files, rules):
        if target is None:
            faults.append(f'{f}:{n}: includes "{name}", which is in none of the folders searched')
            continue
        src, dst = rules.unit(os.path.dirname(f)), rules.unit(os.path.dirname(target))
        if src == dst:
            continue
        edges[src].add(dst)
        first.setdefault((src, dst), f"{f}:{n}")
        if not a.table and not rules.allowed(src, dst):
            faults.append(f'{f}:{n}: includes "{name}": {src} -> {dst} is not an allowed edge')

    if a.table:
        for src in sorted(edges):
            print(f"{src}: " + " ".join(sorted(edges[src])))
        return 0

    checked = collections.defaultdict(set)
    for src, dsts in edges.items():
        checked[src] |= {d for d in dsts if (src, d) not in rules.known}
    for part in loops(checked):
        inside = [f"{s} -> {d} ({first[(s, d)]})" for s in part for d in sorted(checked[s]) if d in part]
        faults.append("include loop between " + ", ".join(part) + ":\n  " + "\n  ".join(inside))

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
