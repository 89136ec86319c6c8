"""The gate every test class runs through (tests/run_class.py): a skip that
tests/allowed_skips.py does not allow fails the class, as does a class that
ran no test; an allowed skip passes, is printed and recorded for the test
command's summary."""
import os
import subprocess
import sys
import tempfile
import unittest

from skip_fixtures import ALLOWED_NAME, ALLOWED_REASON

HERE = os.path.dirname(os.path.abspath(__file__))


class SkipGate(unittest.TestCase):

    def run_class(self, name, fixture, records):
        return subprocess.run([sys.executable, os.path.join(HERE, "run_class.py"), name, f"skip_fixtures.{fixture}"],
                              cwd=HERE, env={**os.environ, "SKIP_RECORDS": records}, capture_output=True,
                              text=True, timeout=60, stdin=subprocess.DEVNULL)

    def test_each_outcome(self):
        other_name = "refmatch.usage"
        # fixture, CTest name: exit status, what it prints, whether it records an allowed skip
        cases = {
            ("Passes", other_name): (0, "OK", False),
            ("Fails", other_name): (1, "as it should", False),
            ("SkipsAsAllowed", ALLOWED_NAME): (0, f"allowed skip: {ALLOWED_NAME}: ", True),
            ("SkipsAsAllowed", other_name): (1, f"skip not allowed: {other_name}: ", False),
            ("SkipsForAnotherReason", ALLOWED_NAME): (1, f"skip not allowed: {ALLOWED_NAME}: ", False),
            ("SkipsInASubtest", other_name): (1, "skip not allowed: ", False),
            ("SkipsWholeClass", other_name): (1, "skip not allowed: ", False),
            ("NoTests", other_name): (1, "ran no test", False),
        }
        for (fixture, name), (status, said, recorded) in cases.items():
            with self.subTest(fixture, name=name), tempfile.TemporaryDirectory() as records:
                # A record left by an earlier run of the same name goes.
                with open(os.path.join(records, name), "w") as f:
                    f.write("stale\n")
                result = self.run_class(name, fixture, records)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(said, result.stderr)
                record = os.path.join(records, name)
                self.assertEqual(os.path.exists(record), recorded, os.listdir(records))
                if recorded:
                    with open(record) as f:
                        fields = f.read().splitlines()[0].split("\t")
                    self.assertEqual(fields[:1] + fields[2:3], [name, ALLOWED_REASON])
                    self.assertTrue(fields[3], "no reason why it is allowed")

    def test_fixture_reason_is_on_the_list(self):
        """The allowed fixture's skip is one the list really holds, so the
        gate is tried against the list the suites use."""
        import allowed_skips
        self.assertIsNotNone(allowed_skips.why_allowed(ALLOWED_NAME, ALLOWED_REASON))
        self.assertIsNone(allowed_skips.why_allowed(ALLOWED_NAME, "a tool of the day is missing"))


if __name__ == "__main__":
    unittest.main()
