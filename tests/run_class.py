"""Runs one test class as the CTest test NAME, verbosely, and fails it when a
test of it is skipped for a reason that tests/allowed_skips.py does not
allow, or when it ran no test at all: a skip is no pass. The skips it allowed
are printed at the end and written to SKIP_RECORDS/NAME (tab-separated:
name, test, reason, why allowed), where scripts/test.sh collects them for
its summary.

Usage: run_class.py NAME MODULE.CLASS
"""
import os
import sys
import unittest

import allowed_skips


def run(name, case, stream=sys.stderr):
    """The exit status for CTest: 0 when every test passed or was skipped
    as allowed; prints what it refused."""
    suite = unittest.defaultTestLoader.loadTestsFromName(case)
    result = unittest.TextTestRunner(stream=stream, verbosity=2).run(suite)
    allowed, refused = [], []
    for test, reason in result.skipped:
        why = allowed_skips.why_allowed(name, reason)
        (allowed if why else refused).append((test.id() if hasattr(test, "id") else str(test), reason, why))
    for test, reason, why in allowed:
        print(f"allowed skip: {name}: {test}: {reason} (allowed: {why})", file=stream)
    for test, reason, _ in refused:
        print(f"skip not allowed: {name}: {test}: {reason}\n  (a skip is no pass: make it run, or add it"
              " with its reason to tests/allowed_skips.py)", file=stream)
    if refused:
        print(f"FAILED (skips not allowed={len(refused)})", file=stream)
    record(name, allowed)
    if result.testsRun == 0 and not result.skipped:
        print(f"{name}: {case} ran no test", file=stream)
        return 1
    return 0 if result.wasSuccessful() and not refused else 1


def record(name, allowed):
    folder = os.environ.get("SKIP_RECORDS")
    if not folder:
        return
    path = os.path.join(folder, name)
    if not allowed:
        if os.path.exists(path):
            os.unlink(path)
        return
    os.makedirs(folder, exist_ok=True)
    with open(path, "w") as f:
        for test, reason, why in allowed:
            f.write("\t".join(" ".join(text.split()) for text in (name, test, reason, why)) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    sys.exit(run(sys.argv[1], sys.argv[2]))
