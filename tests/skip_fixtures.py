"""Tiny test classes that tests/test_skip_gate.py runs through
tests/run_class.py, as CTest runs the suites' classes: one that passes, one
that fails, and ones that skip, as allowed or not, a test or the whole
class, or have no test at all."""
import unittest

ALLOWED_NAME = "desktop.wayland.labwc"
ALLOWED_REASON = "labwc is not installed here"


class Passes(unittest.TestCase):
    def test_passes(self):
        pass


class Fails(unittest.TestCase):
    def test_fails(self):
        self.fail("as it should")


class SkipsAsAllowed(unittest.TestCase):
    def test_runs(self):
        pass

    def test_skips(self):
        self.skipTest(ALLOWED_REASON)


class SkipsForAnotherReason(unittest.TestCase):
    def test_runs(self):
        pass

    def test_skips(self):
        self.skipTest("a tool of the day is missing")


class SkipsInASubtest(unittest.TestCase):
    def test_cases(self):
        for case in (1, 2):
            with self.subTest(case=case):
                if case == 2:
                    self.skipTest("a tool of the day is missing")


class SkipsWholeClass(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        raise unittest.SkipTest("a tool of the day is missing")

    def test_runs(self):
        pass


class NoTests(unittest.TestCase):
    pass
