#!/usr/bin/env python3
"""Groups a target's sources into unity files, so that headers are parsed and
inline code is compiled once per group instead of once per source.

  unity.py --out DIR --batch N [--alone REGEX ...] SOURCE...

Writes DIR/uK.cc (only where the text changed, so that nothing rebuilds for
nothing) and prints one line per compiled unit: a unity file, or a source that
is compiled on its own.

Sources of one group see each other's file-local names, macros, namespace
aliases and using-directives. Two sources go together only when neither's
file-local names or macros appear anywhere in the other's text and an alias
that one defines means the same in the other; a source with a using-directive
(beyond the std literal namespaces) ends its group, so that the directive
reaches no source after it. Sources stay on their own that define a macro
before their last include, that moc must see, that have a file-local function
named like a standard one, or that match --alone.
"""

import argparse
import os
import re
import sys

KEYWORDS = set("""
alignas alignof and asm auto bool break case catch char char8_t char16_t char32_t class co_await
co_return co_yield concept const consteval constexpr constinit const_cast continue decltype default
delete do double dynamic_cast else enum explicit export extern false float for friend goto if inline
int long mutable namespace new noexcept not nullptr operator or private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct switch
template this thread_local throw true try typedef typeid typename union unsigned using virtual void
volatile wchar_t while final override std size_t uint8_t uint16_t uint32_t uint64_t int8_t int16_t
int32_t int64_t
""".split())

# Directives that only bring literal operators into scope.
LITERAL_ONLY = re.compile(r"^std::(literals|chrono_literals|string_literals|string_view_literals|literals::\w+)$")

# Standard functions that argument-dependent lookup finds for std types once a
# header another source of the group included declares them: a file-local
# function of the same name could lose its calls to them.
STD_NAMES = set("""
abs accumulate addressof advance all_of any_of apply as_const begin bind bit_cast cbegin cend ceil
clamp copy count cref data distance empty end equal erase erase_if exchange exp fill find floor format
forward from_chars gcd get getline hash invoke iota lcm lerp log make_pair make_tuple max midpoint min
mismatch move next none_of pow prev quoted rbegin ref remove rend replace reverse round search size
sort sqrt ssize stod stoi stol stoul swap tie to_chars to_string transform unique visit
""".split())

TOKEN = re.compile(r"[A-Za-z_]\w*|::|[{}()\[\];=,<>:]|\S")


def strip(text):
    """Comments and literals out, preprocessor lines apart."""
    out = []
    pre = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if line_start and c == "#":
            j = i
            buf = []
            while j < n:
                if text[j] == "\\" and j + 1 < n and text[j + 1] == "\n":
                    j += 2
                    continue
                if text.startswith("/*", j):
                    k = text.find("*/", j + 2)
                    j = n if k < 0 else k + 2
                    continue
                if text.startswith("//", j):
                    while j < n and text[j] != "\n":
                        j += 1
                    continue
                if text[j] == "\n":
                    break
                buf.append(text[j])
                j += 1
            pre.append(("".join(buf), len(out)))
            out.append("\n")
            i = j + 1
            line_start = True
            continue
        line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
            continue
        if text.startswith("/*", i):
            k = text.find("*/", i + 2)
            i = n if k < 0 else k + 2
            out.append(" ")
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^()\\ ]{0,16})\(', text[i:i + 24])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = text.find(")" + m.group(1) + '"', i + m.end())
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append(' "" ')
            continue
        if c == '"' or (c == "'" and not (i > 0 and (text[i - 1].isalnum()))):
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append(' "" ' if c == '"' else " 0 ")
            continue
        if c == "\n":
            line_start = True
        out.append(c)
        i += 1
    return "".join(out), pre


class Source:
    def __init__(self, path, alone_patterns):
        self.path = path
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        code, pre = strip(text)
        self.tokens = set(t for t in re.findall(r"[A-Za-z_]\w*", code))
        self.macros = set()
        last_include = -1
        first_define = None
        for line, pos in pre:
            m = re.match(r"\s*#\s*(\w+)\s*(.*)", line)
            if not m:
                continue
            word, rest = m.group(1), m.group(2)
            if word == "include":
                last_include = pos
                continue
            self.tokens.update(re.findall(r"[A-Za-z_]\w*", rest))
            if word == "define":
                name = re.match(r"\w+", rest)
                if name:
                    self.macros.add(name.group(0))
                    if first_define is None:
                        first_define = pos
        self.locals = set()
        self.aliases = {}
        self.directives = []
        self.parse(TOKEN.findall(code))
        self.alone = None
        if first_define is not None and first_define < last_include:
            self.alone = "defines a macro before an include"
        elif re.search(r"\bQ_(OBJECT|GADGET)\b|\.moc\"", text) or self.moc_header(path):
            self.alone = "moc"
        elif self.locals & STD_NAMES:
            self.alone = "a file-local name of a standard function: " + " ".join(sorted(self.locals & STD_NAMES))
        for p in alone_patterns:
            if re.search(p, path):
                self.alone = "asked"
        self.ends_group = any(not LITERAL_ONLY.match(d) for d in self.directives)

    @staticmethod
    def moc_header(path):
        header = os.path.splitext(path)[0] + ".h"
        if not os.path.exists(header):
            return False
        with open(header, encoding="utf-8", errors="replace") as f:
            return re.search(r"\bQ_(OBJECT|GADGET)\b", f.read()) is not None

    def parse(self, toks):
        # Scopes: "ns" (a named namespace or an extern block), "anon", "other".
        stack = []
        stmt = []
        n = len(toks)
        i = 0
        while i < n:
            t = toks[i]
            if "other" in stack:
                if t == "{":
                    stack.append("other")
                elif t == "}":
                    stack.pop()
                    if "other" not in stack:
                        # A body at namespace level ended: a function's
                        # statement ends with it; a class or an initialiser
                        # goes on to its semicolon (struct S {...} s;).
                        head = stmt[:stmt.index("{}")] if "{}" in stmt else stmt
                        if not (set(head) & {"class", "struct", "union", "enum", "="}):
                            stmt = []
                i += 1
                continue
            if t == "{":
                kind = self.brace_kind(stmt)
                if kind in ("ns", "anon"):
                    stack.append(kind)
                    stmt = []
                    i += 1
                    continue
                self.declare(stmt, stack)
                if kind == "enum" and self.file_local(stmt, stack):
                    # Unscoped enumerators live in the enclosing scope.
                    j, depth, expect = i + 1, 0, True
                    while j < n and not (toks[j] == "}" and depth == 0):
                        if toks[j] in ("(", "{", "["):
                            depth += 1
                        elif toks[j] in (")", "}", "]"):
                            depth -= 1
                        elif depth == 0 and toks[j] == ",":
                            expect = True
                        elif depth == 0 and expect and re.match(r"[A-Za-z_]", toks[j]):
                            self.locals.add(toks[j])
                            expect = False
                        j += 1
                stack.append("other")
                stmt = stmt + ["{}"]
            elif t == "}":
                if stack:
                    stack.pop()
                stmt = []
            elif t == ";":
                self.declare(stmt, stack)
                stmt = []
            else:
                stmt.append(t)
            i += 1

    @staticmethod
    def brace_kind(stmt):
        if stmt and stmt[0] == "inline":
            stmt = stmt[1:]
        if stmt == ["namespace"]:
            return "anon"
        if stmt and stmt[0] == "namespace" and "=" not in stmt:
            return "ns"
        if stmt and stmt[0] == "extern" and all(t == '"' for t in stmt[1:]):
            return "ns"
        if "enum" in stmt and "class" not in stmt and "struct" not in stmt:
            return "enum"
        return "other"

    @staticmethod
    def file_local(stmt, stack):
        if "anon" in stack:
            return True
        for t in stmt:
            if t in ("(", "=", "{}"):
                return False
            if t == "static":
                return True
        return False

    def declare(self, stmt, stack):
        if not stmt:
            return
        if stmt[0] == "template":
            # Skip the parameter list.
            depth = 0
            for k, t in enumerate(stmt):
                if t == "<":
                    depth += 1
                elif t == ">":
                    depth -= 1
                    if depth == 0:
                        stmt = stmt[k + 1:]
                        break
            if not stmt:
                return
        if stmt[0] == "using" and len(stmt) > 1 and stmt[1] == "namespace":
            self.directives.append("".join(stmt[2:]))
            return
        if stmt[0] == "namespace" and "=" in stmt:
            self.aliases[stmt[1]] = "".join(stmt[stmt.index("=") + 1:])
            return
        if not self.file_local(stmt, stack):
            return
        if stmt[0] == "using":
            if "=" in stmt:
                self.locals.add(stmt[1])
            else:
                names = [t for t in stmt if re.match(r"[A-Za-z_]\w*$", t)]
                if names:
                    self.locals.add(names[-1])
            return
        if stmt[0] == "typedef":
            names = [t for t in stmt if re.match(r"[A-Za-z_]\w*$", t) and t not in KEYWORDS]
            if names:
                self.locals.add(names[-1])
            return
        for k, t in enumerate(stmt):
            if t in ("class", "struct", "union", "enum"):
                j = k + 1
                while j < len(stmt) and stmt[j] in ("class", "struct", "alignas"):
                    j += 1
                if j < len(stmt) and re.match(r"[A-Za-z_]\w*$", stmt[j]) and stmt[j] not in KEYWORDS:
                    self.locals.add(stmt[j])
                # struct S {...} s;  declares s as well
                if "{}" in stmt:
                    after = stmt[stmt.index("{}") + 1:]
                    self.locals.update(x for x in after if re.match(r"[A-Za-z_]\w*$", x) and x not in KEYWORDS)
                return
        # A function or a variable: the name before the first of ( = { [ ;
        angle = 0
        prev = None
        for t in stmt:
            if t == "<":
                angle += 1
            elif t == ">":
                angle = max(0, angle - 1)
            elif angle == 0 and t in ("(", "=", "{}", "[", ":"):
                break
            elif re.match(r"[A-Za-z_]\w*$", t):
                prev = t
        # ALL_CAPS before "(" is a macro's use (TEST, INSTANTIATE_...), not a name.
        if prev == "operator" or (prev and prev not in KEYWORDS and not re.match(r"^[A-Z][A-Z0-9_]+$", prev)):
            self.locals.add(prev)


def clash(a, b):
    if (a.locals | a.macros) & b.tokens or (b.locals | b.macros) & a.tokens:
        return True
    # A namespace alias is harmless where the other source means the same by it.
    for x, y in ((a, b), (b, a)):
        for name, target in x.aliases.items():
            if name in y.tokens and y.aliases.get(name) != target:
                return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--alone", action="append", default=[])
    ap.add_argument("--explain", action="store_true")
    ap.add_argument("sources", nargs="*")
    args = ap.parse_args()

    sources = [Source(p, args.alone) for p in args.sources]
    groups = []  # [members, open]
    units = []
    for s in sources:
        if s.alone:
            units.append(("alone", s))
            if args.explain:
                print("alone (%s): %s" % (s.alone, s.path), file=sys.stderr)
            continue
        home = None
        for g in groups:
            if not g[1] or len(g[0]) >= args.batch:
                continue
            if any(clash(s, m) for m in g[0]):
                continue
            home = g
            break
        if home is None:
            home = [[], True]
            groups.append(home)
            units.append(("group", home))
        home[0].append(s)
        if s.ends_group:
            home[1] = False

    os.makedirs(args.out, exist_ok=True)
    wanted = set()
    index = 0
    for kind, u in units:
        if kind == "alone":
            print(u.path)
            continue
        members = u[0]
        if len(members) == 1:
            print(members[0].path)
            continue
        name = os.path.join(args.out, "u%d.cc" % index)
        index += 1
        wanted.add(os.path.basename(name))
        # Relative includes: the same text in every clone, for the compiler cache.
        text = "// Generated by cmake/unity.py.\n" + "".join(
            '#include "%s"\n' % os.path.relpath(m.path, args.out) for m in members)
        old = None
        if os.path.exists(name):
            with open(name) as f:
                old = f.read()
        if old != text:
            with open(name, "w") as f:
                f.write(text)
        print(name)
        if args.explain:
            print("%s: %s" % (name, " ".join(os.path.basename(m.path) for m in members)), file=sys.stderr)
    for f in os.listdir(args.out):
        if f.endswith(".cc") and f not in wanted:
            os.remove(os.path.join(args.out, f))


if __name__ == "__main__":
    main()
