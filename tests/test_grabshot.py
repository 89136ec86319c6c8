"""grabshot, the real binary, in front of the software camera (testkit/fakecam)
on a private Xvfb: what it saves, what it refuses, its window, and that it
always gives the camera back. Nothing may ever appear on standard output, and
a run that fails leaves no partial still nor temporary file and keeps an older
still of the same name."""
import glob
import hashlib
import io
import itertools
import os
import re
import shutil
import tempfile
import time

import numpy as np
from PIL import Image
from Xlib import X

import harness
from harness import ProgramTest
from testkit import camera, programs, xdesktop
from testkit.contract import GRABSHOT_USAGE, GRABSHOT_WINDOW, NO_CAMERA
from testkit.programs import FAKECAM, FAKECAM_COMMAND, GRABSHOT

# Where the pace of the camera does not matter, it runs this fast.
FAST = 1000
RELEASED = ["open", "streamon", "streamoff", "close"]
# A write to standard error in strace's output, and what it returned.
STDERR_WRITE = re.compile(r"^(?:write|writev|pwrite64|pwritev2?)\(2, .* = (-?\d+)$", re.MULTILINE)


def windows_created(watch):
    return sum(event.type == X.CreateNotify for event in watch.events())


def older_still():
    """A JPEG that stands for the still an earlier run saved."""
    buffer = io.BytesIO()
    Image.new("RGB", (64, 48), (200, 40, 90)).save(buffer, "JPEG")
    return buffer.getvalue()


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def stills(folder):
    """Name and hash of every entry of FOLDER that is or could be a still,
    temporary files included."""
    found = {}
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if "CAM" in name:
            found[name] = sha256(path) if os.path.isfile(path) else sorted(os.listdir(path))
    return found


class GrabshotTest(ProgramTest):
    def setUp(self):
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        super().setUp()
        # The camera's log lives outside the working directory, whose listing the tests check.
        log_dir = tempfile.mkdtemp(prefix="rg-camlog-")
        self.addCleanup(shutil.rmtree, log_dir, ignore_errors=True)
        self.log = os.path.join(log_dir, "camera.log")

    def camera_env(self, **settings):
        settings.setdefault("fps", FAST)
        return self.env(**camera.environment(log=self.log, **settings))

    def grab(self, *args, cwd=None, **settings):
        """(status, stdout, stderr) of grabshot ARGS run to its end."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        return self.run_to_end(GRABSHOT, *args, env=self.camera_env(**settings), cwd=cwd)

    def set_older_still(self, cwd):
        # Any new, partial or lost still, and any temporary file left beside
        # it, shows against an older still that is there.
        with open(os.path.join(cwd, "CAM3.jpg"), "wb") as f:
            f.write(older_still())

    def grab_in(self, cwd, env, timeout=programs.RUN_TIMEOUT, unplugged=False):
        """Runs grabshot 3 in CWD: (status, stderr, camera log). Checks what
        every failure must keep: the stills there as they were (no partial
        still, no temporary file, the older one untouched); and that the camera
        was released (its stream too, unless UNPLUGGED: then that fails)."""
        if os.path.exists(self.log):
            os.unlink(self.log)
        before = stills(cwd)
        status, out, err = self.run_to_end(GRABSHOT, "3", env=env, cwd=cwd, timeout=timeout)
        log = camera.camera_log(self.log)
        self.assertGreaterEqual(status, 0, f"killed by signal {-status}: {err.decode(errors='replace')}")
        self.assertEqual(out, b"", "grabshot writes nothing on standard output")
        if status != 0:
            self.assertEqual(stills(cwd), before, "a still or a temporary file was left, changed or lost")
        self.assert_camera_released(log, stream_off=not unplugged)
        return status, err, log

    def assert_camera_released(self, log, stream_off=True):
        if not log:
            return
        self.assertEqual(log[0], "open", log)
        self.assertEqual(log[-1], "close", f"the camera was not closed: {log}")
        self.assertEqual(log.count("open"), log.count("close"), log)
        if stream_off:
            self.assertEqual(log.count("streamon"), log.count("streamoff"), f"the stream was left on: {log}")

    def clear_dir(self):
        for name in os.listdir(self.dir):
            os.unlink(self.path(name))

    def assert_still(self, path, size, frame=101):
        with Image.open(path) as still:
            self.assertEqual(still.format, "JPEG")
            self.assertEqual(still.size, size)
            pixels = np.asarray(still.convert("RGB"))
        self.assertEqual(camera.frame_number(pixels), frame)
        return pixels


class NoCamera(GrabshotTest):
    """A camera that is missing or cannot be opened: only the fixed 25 bytes,
    255, no window, no file, an older still kept, the camera given back."""

    def test_no_camera(self):
        cases = [
            ({"absent": 1}, []),
            ({"fail": "open"}, []),
            ({"fail": "querycap"}, ["open", "close"]),
        ]
        for (settings, log), older in itertools.product(cases, (False, True)):
            with self.subTest(**settings, older_still=older):
                self.clear_dir()
                if older:
                    self.set_older_still(self.dir)
                watch = xdesktop.WindowWatch(self.xvfb.display)
                self.addCleanup(watch.close)
                status, err, opened = self.grab_in(self.dir, self.camera_env(**settings))
                self.assertEqual(err, NO_CAMERA)
                self.assertEqual(status, 255)
                self.assertEqual(windows_created(watch), 0, "a window was created")
                self.assertEqual(self.xvfb.windows(GRABSHOT_WINDOW), [])
                self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"] if older else [])
                self.assertNotIn("streamon", opened)
                # Every backend that tries the camera (V4L2, then the others)
                # opens it and closes it again.
                tries = len(opened) // 2 if log else 1
                self.assertGreaterEqual(tries, 1, opened)
                self.assertEqual(opened, log * tries)

    def test_message_in_one_write(self):
        """The message is the 25 bytes, handed to the system in one write:
        another program's output to the same log cannot land inside it."""
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.assertEqual(len(NO_CAMERA), 25)
        for settings in ({"absent": 1}, {"fail": "querycap"}):
            with self.subTest(**settings):
                # One file per thread (-ff): no call is split across lines.
                # The camera is preloaded into grabshot alone, not strace.
                trace = os.path.join(os.path.dirname(self.log), "write.trace")
                env = self.camera_env(**settings)
                tracer = ["strace", "-ff", "-qq", "-o", trace, "-e", "trace=write,writev,pwrite64,pwritev,pwritev2",
                          "-e", "signal=none", "-E", "LD_PRELOAD=" + env.pop("LD_PRELOAD")]
                run = harness.Run(tracer + programs.command(GRABSHOT, "3"), self.dir, env)
                self.runs.append(run)
                status, out, err = run.finish()
                writes = []
                for path in glob.glob(trace + ".*"):
                    with open(path) as f:
                        writes += STDERR_WRITE.findall(f.read())
                    os.remove(path)
                if status != 255 and "ptrace" in err.decode(errors="replace"):
                    self.skipTest(f"strace cannot trace here: {err.decode(errors='replace')}")
                self.assertEqual((status, out, err), (255, b"", NO_CAMERA))
                self.assertEqual(writes, ["25"], "the writes to standard error and what each wrote")


class RefusedArguments(GrabshotTest):
    """Arguments it cannot use are refused before the camera is touched."""

    def test_refused(self):
        cases = [
            ((), GRABSHOT_USAGE),
            (("0123456789abc",), b"grabshot: ID must be at most 12 bytes"),  # 13 characters
            (("\u00e9" * 7,), b"grabshot: ID must be at most 12 bytes"),  # 7 characters, 14 bytes
            (("/",), b"grabshot: ID must be at most 12 bytes"),
            (("a/b",), b"grabshot: ID must be at most 12 bytes"),
            (("../x",), b"grabshot: ID must be at most 12 bytes"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                watch = xdesktop.WindowWatch(self.xvfb.display)
                self.addCleanup(watch.close)
                status, out, err = self.grab(*args)
                self.assertTrue(err.startswith(message), err)
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertEqual(out, b"")
                self.assertEqual(status, 255)
                self.assertEqual(camera.camera_log(self.log), [], "the camera was opened")
                self.assertEqual(windows_created(watch), 0, "a window was created")
                self.assertEqual(os.listdir(self.dir), [])


class Save(GrabshotTest):
    """The 101st frame is saved as CAM<ID>.jpg with the camera's size and
    colours, and the camera is given back."""

    def picture(self):
        """Red left, blue right: a swap of the colour order shows."""
        pixels = np.zeros((240, 320, 3), np.uint8)
        pixels[:, :160] = (220, 30, 30)
        pixels[:, 160:] = (30, 30, 220)
        path = os.path.join(os.path.dirname(self.log), "picture.ppm")
        Image.fromarray(pixels, "RGB").save(path)
        return path

    def test_saves_frame_101(self):
        picture = self.picture()
        for size in [(640, 480), (320, 240), (352, 288)]:
            with self.subTest(size=size):
                for name in os.listdir(self.dir):
                    os.unlink(self.path(name))
                status, out, err = self.grab("3", size="%dx%d" % size, picture=picture)
                self.assertEqual((status, out, err), (0, b"", b""))
                self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"])
                pixels = self.assert_still(self.path("CAM3.jpg"), size).astype(int)
                width, height = size
                below_marks = pixels[height // 2:, :]
                left = below_marks[:, width // 8:width * 3 // 8].mean(axis=(0, 1))
                right = below_marks[:, width * 5 // 8:width * 7 // 8].mean(axis=(0, 1))
                np.testing.assert_allclose(left, (220, 30, 30), atol=12)
                np.testing.assert_allclose(right, (30, 30, 220), atol=12)
                self.assertEqual(camera.camera_log(self.log), RELEASED)

    def test_through_the_fakecam_command(self):
        """The fakecam command puts the camera in front of grabshot as the
        preload does, and hands its status back."""
        env = self.camera_env()
        del env["LD_PRELOAD"]
        for args, status in ((["3"], 0), ([], 255)):
            with self.subTest(args=args):
                run = harness.Run([FAKECAM_COMMAND] + programs.command(GRABSHOT, *args), self.dir, env)
                self.runs.append(run)
                self.assertEqual(run.finish()[0], status)
        self.assert_still(self.path("CAM3.jpg"), (640, 480))
        self.assertEqual(camera.camera_log(self.log), RELEASED)

    def test_replaces_existing_still(self):
        Image.new("RGB", (48, 32), (0, 200, 0)).save(self.path("CAM3.jpg"))
        os.chmod(self.path("CAM3.jpg"), 0o644)
        status, out, err = self.grab("3")
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assert_still(self.path("CAM3.jpg"), (640, 480))
        self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"])


class Names(GrabshotTest):
    """The argument is copied into the name as text, up to 12 bytes."""

    def test_names(self):
        for ident in ["abc", "07", "0123456789ab", "-x", "\u00e9" * 6]:
            with self.subTest(ident=ident):
                work = tempfile.mkdtemp(dir=self.dir)
                status, out, err = self.grab(ident, cwd=work)
                self.assertEqual((status, out, err), (0, b"", b""))
                self.assertEqual(os.listdir(work), [f"CAM{ident}.jpg"])
                self.assert_still(os.path.join(work, f"CAM{ident}.jpg"), (640, 480))


class Window(GrabshotTest):
    """The preview: "camcapture" at (0, 0), the frame's size, put back when
    dragged away; a key cancels the still and releases the camera."""

    def wait_geometry(self, window, expected, timeout=5 * programs.SLOW):
        geometry = programs.poll(lambda: self.xvfb.geometry(window), lambda found: found == expected, timeout)
        self.assertEqual(geometry, expected)

    def test_preview_then_key(self):
        # Slow enough that the 101 frames outlast the checks, even emulated.
        fps = max(2, round(10 / programs.SLOW))
        for width, height in [(640, 480), (320, 240)]:
            with self.subTest(size=(width, height)):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                run = self.start(GRABSHOT, "3", env=self.camera_env(size=f"{width}x{height}", fps=fps))
                try:
                    window = self.xvfb.wait_window(GRABSHOT_WINDOW, process=run.process)
                    self.wait_geometry(window, (0, 0, width, height))
                    self.xvfb.move(window, 400, 300)
                    self.wait_geometry(window, (0, 0, width, height))
                    self.assertEqual(camera.camera_log(self.log), ["open", "streamon"])
                    self.xvfb.press_key(window)
                    status, out, err = run.finish()
                    self.assertEqual((status, out, err), (0, b"", b""))
                    self.assertTrue(self.xvfb.wait_gone(GRABSHOT_WINDOW), "the window is still there")
                    self.assertEqual(os.listdir(self.dir), [], "a key must cancel the still")
                finally:
                    run.kill()  # a failed case must not leave its window to the next
                self.assertEqual(camera.camera_log(self.log), RELEASED)


class Threads(GrabshotTest):
    """The preview keeps its work on its own threads: no worker threads of
    OpenCV, which would burn a core between frames waiting for work."""

    def test_no_library_workers(self):
        if programs.EMULATOR:
            self.skipTest("under qemu-user the emulator's own threads carry the program's name too")
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("with one CPU OpenCV starts no workers anyway")
        run = self.start(GRABSHOT, "1", env=self.camera_env(size="1280x720"))
        tasks = f"/proc/{run.process.pid}/task"
        # A thread starts with its creator's name and may take a moment to
        # name itself (the display's connecting thread does, and ends soon
        # after): OpenCV's workers are the threads with the program's
        # name that are still there at the end of the run, the last look
        # taken while it was still running.
        last_look = {}
        deadline = time.monotonic() + programs.RUN_TIMEOUT
        try:
            # Watched for the whole run: 101 frames, each converted and shown.
            while run.process.poll() is None and time.monotonic() < deadline:
                look = {}
                try:
                    for tid in os.listdir(tasks):
                        with open(f"{tasks}/{tid}/comm") as f:
                            look[int(tid)] = f.read().strip()
                except OSError:
                    continue  # a thread, or the program, has just ended
                if run.process.poll() is None:
                    last_look = look
                time.sleep(0.005)
            self.assertEqual(run.finish()[0], 0)
        finally:
            run.kill()
        program = last_look.get(run.process.pid)
        self.assertIsNotNone(program, "the program's threads were never seen")
        workers = [tid for tid, name in last_look.items() if name == program and tid != run.process.pid]
        self.assertEqual(workers, [], f"threads named {program!r} besides the main thread")


class NoDisplay(GrabshotTest):
    """Without a display that answers (unset, no server, a stopped server
    that never answers, a screen the server does not have): a clear message,
    255, the camera given back, no file, an older still kept, and no core
    dump."""

    uses_display = False

    def test_no_display(self):
        displays = [None, ":63999", ":4242"] + list(self.displays_that_do_not_answer().values())
        for display, older in itertools.product(displays, (False, True)):
            with self.subTest(DISPLAY=display, older_still=older):
                self.clear_dir()
                if older:
                    self.set_older_still(self.dir)
                env = self.camera_env()
                env.pop("DISPLAY", None)
                if display:
                    env["DISPLAY"] = display
                status, err, log = self.grab_in(self.dir, env)
                self.assertRegex(err, rb"^grabshot: cannot open display .*\n$")
                self.assertEqual(err.count(b"\n"), 1, err)
                self.assertEqual(status, 255)
                self.assertEqual(log, ["open", "close"])
                self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"] if older else [])
