"""What the test suites share beyond testkit: a program run in the background
and the test case that gives each test a private directory and display.
Every wait is bounded, so a hung program fails its test instead of the run.
"""
import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from testkit import programs
from testkit.contract import SCORE_LINE
from testkit.programs import RUN_TIMEOUT, command
from testkit.xdesktop import Xvfb


class Run:
    """A program started in the background, its output collected at the end."""

    def __init__(self, argv, cwd, env, limits=()):
        """LIMITS: (resource, soft and hard limit) pairs set in the child."""
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        set_limits = (lambda: [resource.setrlimit(kind, (value, value)) for kind, value in limits]) if limits else None
        self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.out, stderr=self.err, start_new_session=True,
                                        preexec_fn=set_limits)

    def stdout_so_far(self):
        self.out.seek(0)
        return self.out.read()

    def finish(self, timeout=RUN_TIMEOUT):
        """(status, stdout, stderr) once it ends; killed and failed if it does not."""
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
            raise AssertionError(f"program did not end within {timeout:.0f} s")
        self.out.seek(0)
        self.err.seek(0)
        result = status, self.out.read(), self.err.read()
        self.close()
        return result

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.close()

    def close(self):
        self.out.close()
        self.err.close()


class ProgramTest(unittest.TestCase):
    """Each test gets a private working directory and, for windows, an Xvfb
    shared by the tests of its class."""

    uses_display = True
    display_server = Xvfb  # or another X server of testkit.xdesktop

    @classmethod
    def setUpClass(cls):
        cls.xvfb = cls.display_server() if cls.uses_display else None

    @classmethod
    def tearDownClass(cls):
        if cls.xvfb:
            cls.xvfb.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="rg-test-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.runtime_dir = tempfile.mkdtemp(prefix="rg-xdg-")
        os.chmod(self.runtime_dir, 0o700)
        self.addCleanup(shutil.rmtree, self.runtime_dir, ignore_errors=True)
        self.runs = []
        self.addCleanup(lambda: [run.kill() for run in self.runs])

    def work_in_root(self, root, parent):
        """A fresh working directory in PARENT of ROOT, a root the programs
        run in by chroot, and the test's runtime folder at its own path there
        (Qt wants it to exist where the program looks); both go after the
        test. The directory's (path here, path inside the root)."""
        here = tempfile.mkdtemp(prefix="rg-test-", dir=os.path.join(root, parent))
        self.addCleanup(shutil.rmtree, here, ignore_errors=True)
        os.makedirs(root + self.runtime_dir, mode=0o700, exist_ok=True)
        self.addCleanup(shutil.rmtree, root + self.runtime_dir, ignore_errors=True)
        return here, os.path.join("/", parent, os.path.basename(here))

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LD_PRELOAD")}
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        if self.xvfb:
            env["DISPLAY"] = self.xvfb.display
        env.update({k: v for k, v in extra.items() if v is not None})
        for k in [k for k, v in extra.items() if v is None]:
            env.pop(k, None)
        return env

    def start(self, program, *args, env=None, cwd=None):
        run = Run(command(program, *args), cwd or self.dir, env or self.env())
        self.runs.append(run)
        return run

    def run_to_end(self, program, *args, env=None, cwd=None, timeout=RUN_TIMEOUT):
        return self.start(program, *args, env=env, cwd=cwd).finish(timeout)

    def displays_that_do_not_answer(self):
        """name: DISPLAY of X servers that cannot take a window: one whose
        server is stopped (it takes the connection and never answers, as a
        remote link that hangs does), and one naming a screen its server
        does not have. Each a private Xvfb, gone at the test's end."""
        stopped = Xvfb(own_session=True)
        self.addCleanup(stopped.close)
        os.kill(stopped.process.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, stopped.process.pid, signal.SIGCONT)
        one_screen = Xvfb()
        self.addCleanup(one_screen.close)
        return {"stopped server": stopped.display, "no such screen": one_screen.display + ".7"}

    def path(self, name):
        return os.path.join(self.dir, name)

    def press_keys_until_end(self, run, window, timeout=programs.WINDOW_TIMEOUT):
        """Waits for RUN to end; a window named WINDOW that comes up gets key
        presses until it does. Whether the window came up; fails when the
        program has neither ended nor shown it after TIMEOUT seconds."""
        deadline = time.monotonic() + timeout
        while run.process.poll() is None:
            found = self.xvfb.windows(window)
            if found:
                self.xvfb.press_until_end(run.process, found[0])
                return True
            if time.monotonic() > deadline:
                run.kill()
                self.fail(f"{' '.join(map(str, run.process.args))} neither ended nor showed its window {window!r}")
            time.sleep(0.02)
        return False

    def assert_score_line(self, status, out):
        """The score refmatch reported: OUT is exactly its line "score = N",
        N from -100 to 100, and STATUS is N as an exit status (N modulo 256)."""
        match = SCORE_LINE.fullmatch(out)
        self.assertIsNotNone(match, out)
        score = int(match.group(1))
        self.assertIn(score, range(-100, 101))
        self.assertEqual(status, score % 256)
        return score
