"""How the benchmark measures: one process runner for every program it runs
(wall time, CPU time, peak memory, the time each output line arrived), the
shared libraries a run initialises, the private display with the key press
refmatch waits for, and the reduction of repeated runs to median, min and max.

GNU time (/usr/bin/time) measures CPU and peak RSS: a child's ru_maxrss starts
from its parent's size at the fork (this Python process, some 150 MiB), so a
small program forks the measured one instead. The runner itself stays
home-made because the runs need a display and a key typed at the moment the
window is up, and the time of the score line, which no tool gives.
"""
import os
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

from Xlib import X, XK
from Xlib.ext import xtest

from testkit.contract import REFMATCH_WINDOW
from testkit.programs import command
from testkit.xdesktop import Xvfb

PYTHON = "/usr/bin/python3"
BOUND = 120  # seconds: a run that takes longer is killed and reported as such

# Both programs switch off what the window library would set up at the first
# window but a plain picture never uses (Qt's GLX integration, which loads Mesa
# and LLVM; OpenCV's search for GTK UI plugins, three listings of the library
# directory), unless the user set those variables. Setting them here brings
# that set-up back, so the same binaries show the cost as it was before: Qt's
# GLX integration by name, and the plugin search with OpenCV's own default
# priorities (any value but 0 searches).
WINDOW_SETUP_ON = {"QT_XCB_GL_INTEGRATION": "xcb_glx", "OPENCV_UI_PRIORITY_GTK3": "1000",
                   "OPENCV_UI_PRIORITY_GTK": "990", "OPENCV_UI_PRIORITY_GTK2": "980"}


class Process:
    """A started program: its stdout lines with the time each arrived, and at
    the end its status, wall time, CPU time and peak RSS (MEASURE: through GNU
    time; otherwise the CPU time alone, from wait4). CPUS: the set of CPUs it
    is pinned to, if given."""

    def __init__(self, argv, cwd=None, env=None, measure=True, cpus=None):
        self.lines = []
        self.figures = None
        if measure:
            handle, self.figures = tempfile.mkstemp(prefix="bench-time-")
            os.close(handle)
            argv = ["/usr/bin/time", "-q", "-f", "%U %S %M", "-o", self.figures, *argv]
        self.start = time.monotonic()
        self.popen = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True,
                                      preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        self.err = b""
        self.readers = [threading.Thread(target=self._read, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self):
        for line in self.popen.stdout:
            self.lines.append((time.monotonic() - self.start, line.decode(errors="replace").rstrip("\n")))

    def _read_err(self):
        self.err = self.popen.stderr.read()

    def running(self):
        """Without reaping it, so that wait4 still gets its resource use."""
        return os.waitid(os.P_PID, self.popen.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None

    def line_time(self, prefix):
        return next((when for when, line in self.lines if line.startswith(prefix)), None)

    def finish(self, timeout=BOUND, watch=None):
        """{status, wall, cpu, rss, score_time, stdout, stderr}: status None if
        killed at the bound; cpu in seconds (user + system), rss in KiB.
        WATCH, if given, is called every 2 ms while the program runs."""
        deadline = self.start + timeout
        status = usage = None
        while time.monotonic() < deadline:
            if watch:
                watch()
            pid, raw, usage = os.wait4(self.popen.pid, os.WNOHANG)
            if pid:
                status = os.waitstatus_to_exitcode(raw)
                break
            time.sleep(0.002)
        if status is None:
            os.killpg(self.popen.pid, 9)
            os.wait4(self.popen.pid, 0)
        wall = time.monotonic() - self.start
        self.popen.returncode = status if status is not None else -9
        for reader in self.readers:
            reader.join(5)
        cpu = rss = None
        if status is not None and not self.figures:
            cpu = usage.ru_utime + usage.ru_stime
        if self.figures:
            with open(self.figures) as f:
                fields = f.read().split()[-3:]
            os.unlink(self.figures)
            if len(fields) == 3 and fields[2].isdigit():
                cpu, rss = float(fields[0]) + float(fields[1]), int(fields[2])
        return {"status": status, "wall": wall, "cpu": cpu, "rss": rss, "score_time": self.line_time("score"),
                "stdout": [line for _, line in self.lines], "stderr": self.err.decode(errors="replace")}


def run_once(argv, cwd=None, env=None, timeout=BOUND):
    return Process(argv, cwd, env).finish(timeout)


def libraries_initialised(stderr):
    """The shared libraries whose initialisers ran, from a run's stderr under
    LD_DEBUG=libs, by path."""
    return {line.split("calling init:")[1].strip() for line in stderr.splitlines() if "calling init:" in line}


def summary(values):
    """Median, min and max of the values that are not None, and how many."""
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


class Display:
    """A private Xvfb for the windowed runs, and a key typed at a window."""

    def __init__(self):
        self.xvfb = Xvfb()
        self.runtime_dir = tempfile.mkdtemp(prefix="bench-xdg-")
        os.chmod(self.runtime_dir, 0o700)
        self.keycode = self.xvfb.conn.keysym_to_keycode(XK.string_to_keysym("a"))
        # A key typed at a window that has just gone away is no fault here.
        self.xvfb.conn.set_error_handler(lambda error, request: None)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LD_PRELOAD")}
        env.update(DISPLAY=self.xvfb.display, XDG_RUNTIME_DIR=self.runtime_dir, **extra)
        return env

    def wait_mapped(self, name, process, timeout=BOUND):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xvfb.windows(name)
            if found:
                return found[0]
            if not process.running():
                return None
            time.sleep(0.002)
        return None

    def press_key(self, window_id):
        """Focus the window and type a key through XTEST, as a keyboard would."""
        conn = self.xvfb.conn
        conn.set_input_focus(window_id, X.RevertToParent, X.CurrentTime)
        xtest.fake_input(conn, X.KeyPress, self.keycode)
        xtest.fake_input(conn, X.KeyRelease, self.keycode)
        conn.sync()

    def close(self):
        self.xvfb.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def run_refmatch(display, refmatch, workload, extra_env=None, prefix=()):
    """refmatch to its score, the key typed as soon as its window is mapped:
    run_once's figures, and when the window was mapped (None if never).
    PREFIX runs it through another program (taskset)."""
    process = Process([*prefix, *command(refmatch, workload["photo"])], workload["dir"],
                      display.env(**(extra_env or {})))
    window = display.wait_mapped(REFMATCH_WINDOW, process)
    mapped = time.monotonic() - process.start if window else None
    presses = 0
    if window:
        # Qt drops a key that arrives before it has taken the focus in, so the
        # key is typed again every 10 ms until the program ends.
        deadline = time.monotonic() + BOUND
        while process.running() and time.monotonic() < deadline:
            try:
                display.press_key(window)
                presses += 1
            except Exception:  # the window went away meanwhile; the bound ends the run
                break
            time.sleep(0.01)
    return {**process.finish(), "mapped": mapped, "presses": presses}
