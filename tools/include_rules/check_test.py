#!/usr/bin/env python3
"""What check.py lets through and what it names, on small trees of its own."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

RULES = """depth lib/common 3
lib/common/base:
lib/common/io: lib/common/base
lib/common/log: lib/common/base lib/common/io
lib/net: lib/common/* lib/peer
lib/peer: lib/net
app: lib/*
"""

BASE = {
    "lib/common/base/base.h": "#pragma once\n",
    "lib/common/io/io.h": '#include "lib/common/base/base.h"\n#include "lib/common/io/other.h"\n',
    "lib/common/io/other.h": "#pragma once\n",
    "lib/common/log/log.h": '#include "lib/common/io/io.h"\n',
    "lib/net/net.cc": '#include <vector>\n#include "lib/common/log/log.h"\n',
    "app/main.cc": '#include "lib/net/net.h"\n',
    "lib/net/net.h": "#pragma once\n",
}


def check(extra, rules=RULES):
    with tempfile.TemporaryDirectory() as d:
        for name, text in {**BASE, **extra}.items():
            os.makedirs(os.path.join(d, os.path.dirname(name)), exist_ok=True)
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        with open(os.path.join(d, "rules.txt"), "w") as f:
            f.write(rules)
        r = subprocess.run([sys.executable, os.path.join(HERE, "check.py"), "--root", d, "--rules",
                            os.path.join(d, "rules.txt")], capture_output=True, text=True)
        return r.returncode, r.stdout + r.stderr


class Check(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (files added to the base tree, exit code, lines the output must hold)
            ({}, 0, []),
            # Back down the table: io is below log.
            ({"lib/common/io/more.cc": '#include "lib/common/log/log.h"\n'}, 1,
             ['lib/common/io/more.cc:1: includes "lib/common/log/log.h": lib/common/io -> lib/common/log is not an allowed edge']),
            # An include relative to the including file's folder.
            ({"lib/net/x.cc": '#include "net.h"\n'}, 0, []),
            # Upward: common may not reach lib/net.
            ({"lib/common/base/bad.cc": '// one\n#include "lib/net/net.h"\n'}, 1,
             ['lib/common/base/bad.cc:2: includes "lib/net/net.h": lib/common/base -> lib/net is not an allowed edge']),
            # Across to a folder no rule names.
            ({"app/ui.cc": '#include "tools/peer.h"\n', "tools/peer.h": ""}, 1,
             ['app/ui.cc:1: includes "tools/peer.h": app -> tools is not an allowed edge']),
            ({"app/gone.cc": '#include "lib/none.h"\n'}, 1,
             ['app/gone.cc:1: includes "lib/none.h", which is in none of the folders searched']),
        ]
        for files, code, lines in cases:
            got, out = check(files)
            self.assertEqual(got, code, f"{files}\n{out}")
            for line in lines:
                self.assertIn(line, out.splitlines(), out)

    def test_a_loop_of_allowed_edges_is_named_with_the_includes_that_make_it(self):
        got, out = check({"lib/peer/peer.h": '#include "lib/net/net.h"\n',
                          "lib/net/uses_peer.cc": '#include "lib/peer/peer.h"\n'})
        self.assertEqual(got, 1, out)
        self.assertNotIn("not an allowed edge", out)
        self.assertIn("include loop between lib/net, lib/peer:", out)
        self.assertIn("lib/net -> lib/peer (lib/net/uses_peer.cc:1)", out)
        self.assertIn("lib/peer -> lib/net (lib/peer/peer.h:1)", out)

    def test_a_loop_is_marked_known_only_where_the_checker_leaves_one(self):
        # The same two-folder loop: refused when marked on any edge but the one
        # the checker leaves, accepted (and out of the loop check) on that one.
        pages = {"TivaneUI/model/page.h": '#include "TivaneUI/view.h"\n',
                 "TivaneUI/view.h": '#include "TivaneUI/model/page.h"\n'}
        got, out = check(pages, RULES + "TivaneUI: TivaneUI/model\nTivaneUI/model: ~TivaneUI\n")
        self.assertEqual(got, 0, out)
        got, out = check({}, RULES + "lib/common/base: ~lib/common/log\n")
        self.assertEqual(got, 1, out)
        self.assertIn("rules.txt:8: lib/common/base -> lib/common/log marked as a known loop: break the loop instead",
                      out)


if __name__ == "__main__":
    unittest.main()
