#!/usr/bin/env python3
"""The g++ 12 shape check finds each marked shape in its fixture, and none in the safe forms."""
import importlib.machinery
import importlib.util
import os
import re
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
script = os.path.join(here, "..", "..", "scripts", "check-coawait")
loader = importlib.machinery.SourceFileLoader("check_coawait", script)
spec = importlib.util.spec_from_loader("check_coawait", loader)
check = importlib.util.module_from_spec(spec)
loader.exec_module(check)


def fixture(name):
    with open(os.path.join(here, "coawait-fixtures", name), encoding="utf-8") as f:
        return f.read()


class CheckCoawait(unittest.TestCase):
    def test_each_refused_shape_is_found_on_its_line(self):
        text = fixture("refused.cpp")
        expected = [(n, m.group(1)) for n, line in enumerate(text.split("\n"), 1)
                    for m in [re.search(r"refused: (\w+)", line)] if m]
        self.assertEqual(check.check_text(text), expected)

    def test_the_safe_forms_pass(self):
        self.assertEqual(check.check_text(fixture("accepted.cpp")), [])

    def test_the_tree_passes(self):
        root = os.path.join(here, "..", "..")
        self.assertEqual(check.main([os.path.join(root, d) for d in ("libs", "apps", "tools", "tests")]), 0)


if __name__ == "__main__":
    sys.exit(unittest.main())
