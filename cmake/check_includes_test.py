#!/usr/bin/env python3
"""check_includes.py over testdata/check_includes/: a tree of small targets with one violation
of each rule beside includes the rules allow (a library's own private header, its package's
test and a fuzz target naming it reading that header, a header reached through public
dependencies, a private dependency used in a source file)."""

import contextlib
import io
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "testdata", "check_includes")
sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, HERE)
import check_includes  # noqa: E402

# Each violation: where it is reported, and the words that name its rule.
EXPECTED = [
    ("cmd/p/CMakeLists.txt:1", "p links t::testing, a test-only library"),
    ("pkg/a/a.h:1", "declared by both a::a and e::e"),
    ("pkg/b/b.cpp:2", 'includes "a/internal/detail.h", a private header of a::a'),
    ("pkg/b/b.cpp:3", 'includes "c/c.h" of c::c, which b::b does not link'),
    ("pkg/b/b.h:3", 'includes "d/d.h" of d::d, which b::b links privately, in a public header'),
    ("pkg/c/CMakeLists.txt:1", "c::c lists pkg/c/c_internal.h in HDRS"),
    ("pkg/c/c.cpp:2", 'includes "c/stray.h", which no target declares'),
    ("pkg/d/CMakeLists.txt:1", "d::d has the private header pkg/d/helper.h"),
    ("pkg/e/CMakeLists.txt:1", "e::e links b by its target name: link its alias b::b"),
    # b links d privately: d is no dependency of what links b.
    ("pkg/e/e.cpp:3", 'includes "d/d.h" of d::d, which e::e does not link'),
]


class CheckIncludesTest(unittest.TestCase):
    def test_fixture_fails_with_each_violation_and_nothing_else(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = check_includes.main([os.path.join(FIXTURE, "manifest.json")])
        self.assertEqual(status, 1, out.getvalue())
        lines = out.getvalue().splitlines()
        self.assertEqual(lines[-1], f"include rules: {len(EXPECTED)} violation(s); the rules "
                                    "are in cmake/check_includes.py")
        reported = lines[:-1]
        self.assertEqual(len(reported), len(EXPECTED), "\n".join(reported))
        for line, (where, words) in zip(reported, EXPECTED):
            self.assertTrue(line.startswith(where + ": "), f"{line!r} is not at {where}")
            self.assertIn(words, line)


if __name__ == "__main__":
    unittest.main()
