"""grabshot under faults of the camera and of the disk: every case ends with
the documented message and status, releases a camera it opened, leaves no
partial still nor temporary file, and keeps an older still of the same name.
"""
import hashlib
import io
import os
import shutil
import subprocess

from PIL import Image

import harness
from harness import ProgramTest
from testkit import camera, programs
from testkit.programs import FAKECAM, GRABSHOT

STOPPED = b"grabshot: the camera stopped delivering frames; nothing saved\n"
NO_CAMERA = b"can not find a camera!! \n"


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


class CameraFaultTest(ProgramTest):

    def setUp(self):
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        super().setUp()
        self.log = self.path("camera.log")

    def camera_env(self, **settings):
        # Small frames, no pacing: the 101 frames go by quickly.
        return self.env(**{**camera.environment(self.log, size="160x120", fps=0), **settings})

    def camera_log(self):
        """The camera's events since the last call."""
        lines = camera.camera_log(self.log)
        if os.path.exists(self.log):
            os.remove(self.log)
        return lines

    def set_older_still(self, cwd):
        # Any new, partial or lost still, and any temporary file left beside
        # it, shows against an older still that is there.
        with open(os.path.join(cwd, "CAM3.jpg"), "wb") as f:
            f.write(older_still())

    def grab(self, cwd, env):
        """Runs grabshot 3 in CWD: (status, stderr, camera log). Checks what
        every failure must keep: the stills there as they were (no partial
        still, no temporary file, the older one untouched); and that the camera
        was released."""
        before = stills(cwd)
        status, out, err = self.run_to_end(GRABSHOT, "3", env=env, cwd=cwd)
        log = self.camera_log()
        self.assertGreaterEqual(status, 0, f"killed by signal {-status}: {err.decode(errors='replace')}")
        self.assertEqual(out, b"", "grabshot writes nothing on standard output")
        if status != 0:
            self.assertEqual(stills(cwd), before, "a still or a temporary file was left, changed or lost")
        self.assert_camera_released(log)
        return status, err, log

    def assert_camera_released(self, log):
        if not log:
            return
        self.assertEqual(log[0], "open", log)
        self.assertEqual(log[-1], "close", f"the camera was not closed: {log}")
        self.assertEqual(log.count("open"), log.count("close"), log)
        self.assertEqual(log.count("streamon"), log.count("streamoff"), f"the stream was left on: {log}")


class CameraFaults(CameraFaultTest):
    """A camera that cannot be opened, or that stops before the still."""

    def test_camera_that_cannot_be_opened(self):
        for setting in ({"FAKECAM_FAIL": "open"}, {"FAKECAM_ABSENT": "1"}, {"FAKECAM_FAIL": "querycap"}):
            with self.subTest(**setting):
                self.set_older_still(self.dir)
                status, err, log = self.grab(self.dir, self.camera_env(**setting))
                self.assertEqual((status, err), (255, NO_CAMERA))
                self.assertNotIn("streamon", log)
                self.assertEqual(self.xvfb.windows("camcapture"), [])

    def test_camera_that_stops(self):
        # The still is the 101st frame: a camera that stops after frame 100 fails it.
        for last_frame in (0, 1, 50, 100):
            with self.subTest(last_frame=last_frame):
                self.set_older_still(self.dir)
                status, err, log = self.grab(self.dir, self.camera_env(FAKECAM_STOP_AFTER=str(last_frame)))
                self.assertEqual((status, err), (255, STOPPED))
                self.assertEqual(log, ["open", "streamon", "streamoff", "close"])

    def test_camera_that_stops_just_after_the_still(self):
        # The check above must not hold for a run that succeeds.
        self.set_older_still(self.dir)
        status, err, log = self.grab(self.dir, self.camera_env(FAKECAM_STOP_AFTER="101"))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(log, ["open", "streamon", "streamoff", "close"])
        self.assertNotEqual(sha256(self.path("CAM3.jpg")), hashlib.sha256(older_still()).hexdigest())
        self.assertEqual(sorted(os.listdir(self.dir)), ["CAM3.jpg"])

    def test_no_display(self):
        for display in (None, ":4242"):  # unset, and a server that does not answer
            with self.subTest(display=display):
                self.set_older_still(self.dir)
                status, err, log = self.grab(self.dir, self.camera_env(DISPLAY=display))
                self.assertEqual(status, 255)
                self.assertRegex(err, rb"^grabshot: cannot open display .*\n$")
                self.assertEqual(log, ["open", "close"])


class DiskFaults(CameraFaultTest):
    """A directory that cannot take the still: read-only, full, out of inodes
    (each a small tmpfs of its own, which needs root to mount), or a still's
    name taken by a directory; and a save cut short by a kill."""

    def mount(self, *options):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs for a read-only or full directory needs root")
        self.disks = getattr(self, "disks", 0) + 1
        where = self.path(f"disk-{self.disks}")
        os.mkdir(where)
        subprocess.run(["mount", "-t", "tmpfs", "-o", ",".join(("mode=755",) + options), "tmpfs", where], check=True)
        self.addCleanup(self.unmount, where)
        return where

    def unmount(self, where):
        if subprocess.run(["umount", where]).returncode != 0:
            subprocess.run(["umount", "-l", where], check=True)

    def fill(self, disk):
        """Takes every free block of DISK."""
        with open(os.path.join(disk, "filler"), "wb", buffering=0) as f:
            try:
                while True:
                    f.write(b"\0" * 4096)
            except OSError:
                pass

    def use_up_inodes(self, disk):
        """Takes every free inode of DISK."""
        try:
            for number in range(1000):
                open(os.path.join(disk, f"file-{number}"), "wb").close()
        except OSError:
            pass

    def remount_read_only(self, disk):
        subprocess.run(["mount", "-o", "remount,ro", disk], check=True)

    def test_directory_that_cannot_take_the_still(self):
        # (mount options, what is done to the disk once the older still is on it, reason)
        faults = {
            "read-only": (["size=1m"], self.remount_read_only, "Read-only file system"),
            "full": (["size=256k"], self.fill, "No space left on device"),
            "out of inodes": (["size=1m", "nr_inodes=8"], self.use_up_inodes, "No space left on device"),
        }
        for fault, (options, spoil, reason) in faults.items():
            with self.subTest(fault):
                disk = self.mount(*options)
                self.set_older_still(disk)
                spoil(disk)
                status, err, log = self.grab(disk, self.camera_env())
                self.assertEqual((status, err), (255, f"grabshot: cannot write CAM3.jpg: {reason}\n".encode()))
                self.assertEqual(log, ["open", "streamon", "streamoff", "close"])

    def test_still_name_taken_by_a_directory(self):
        os.mkdir(self.path("CAM3.jpg"))
        with open(os.path.join(self.path("CAM3.jpg"), "keep"), "wb") as f:
            f.write(b"kept")
        status, err, log = self.grab(self.dir, self.camera_env())
        self.assertEqual((status, err), (255, b"grabshot: cannot write CAM3.jpg: Is a directory\n"))
        self.assertEqual(log, ["open", "streamon", "streamoff", "close"])

    def test_save_killed_before_it_is_on_disk(self):
        # strace kills grabshot when it asks for a file's bytes to be put on
        # disk: if that is the new still, the older one must still be whole.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.set_older_still(self.dir)
        before = sha256(self.path("CAM3.jpg"))
        trace = self.path("fsync.trace")
        killer = ["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync",
                  "-e", "inject=fsync,fdatasync:signal=KILL"]
        run = harness.Run(killer + programs.command(GRABSHOT, "3"), self.dir, self.camera_env())
        self.runs.append(run)
        status, _, err = run.finish()
        self.camera_log()
        with open(trace) as f:
            synced = f.read()
        os.remove(trace)
        if status != -9 and "ptrace" in err.decode(errors="replace"):
            self.skipTest(f"strace cannot trace here: {err.decode(errors='replace')}")
        self.assertEqual(status, -9, "grabshot never asked for its still to reach the disk")
        self.assertIn(f"<{os.path.realpath(self.dir)}/", synced, "killed at a file outside the working directory")
        self.assertEqual(sha256(self.path("CAM3.jpg")), before, "the older still changed")
        leftovers = [name for name in os.listdir(self.dir) if "CAM" in name and name != "CAM3.jpg"]
        self.assertTrue(all(name.startswith(".CAM3.jpg.") for name in leftovers), leftovers)
