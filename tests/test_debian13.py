"""The desktop test classes (test_desktop.py) in a Debian 13 root, on its
X server, window managers and compositors (mutter 48, weston, labwc), with
the programs built there against Debian 13's OpenCV (testkit/desktop_root.py)."""
import os
import re
import subprocess
import unittest

from testkit import desktop_root, programs

# The whole desktop suite there, its classes side by side as here, and the
# banded-map check on Debian 13's own OpenCV for amd64 (4.10), built there
# anyway: refmatch matches in bands on that library's tile grid too.
SUITE = r"^(desktop\.|refmatch\.match_bands$)"
SUITE_TIMEOUT = 1200 * programs.SLOW


class Desktops(unittest.TestCase):

    def test_desktop_classes(self):
        why = desktop_root.refused()
        if why:
            self.skipTest(why)
        root = desktop_root.DesktopRoot()
        self.addCleanup(root.close)
        jobs = int(os.environ.get("JOBS") or len(os.sched_getaffinity(0)))
        root.build(jobs)
        result = subprocess.run(
            root.command("ctest", "--verbose", "--no-tests=error", "-R", SUITE, f"-j{jobs * 2}", workdir="/mnt/build"),
            capture_output=True, text=True, timeout=SUITE_TIMEOUT, stdin=subprocess.DEVNULL)
        summary = result.stdout[result.stdout.rfind("tests passed"):] if "tests passed" in result.stdout else ""
        print(summary, flush=True)
        self.assertEqual(result.returncode, 0, result.stdout[-30000:] + result.stderr[-3000:])
        # Each class ran there, and none was left out for want of its desktop.
        ran = set(re.findall(r"Test +#\d+: ((?:desktop|refmatch)\.\S+) \.+ +Passed", result.stdout))
        for name in ("refmatch.match_bands", "desktop.wayland.mutter", "desktop.wayland.labwc",
                     "desktop.wayland.weston", "desktop.xfwm4", "desktop.metacity", "desktop.position_before_map"):
            self.assertIn(name, ran)
        missing = [reason for reason in re.findall(r"skipped '(.*)'", result.stdout) if "not installed" in reason]
        self.assertEqual(missing, [], "classes skipped in the Debian 13 root")

if __name__ == "__main__":
    unittest.main()
