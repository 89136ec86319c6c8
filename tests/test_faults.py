"""grabshot under faults of the disk: every case ends with the documented
message and status, releases the camera, leaves no partial still nor
temporary file, and keeps an older still of the same name; a limit on a
file's size (ulimit -f) and a file that takes no byte are such faults too. (A camera that
cannot be opened or that stops: test_grabshot and test_webcam.)
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import time

import harness
from test_grabshot import GrabshotTest, sha256, stills
from testkit import camera, programs
from testkit.programs import GRABSHOT


def grabshot_signalled_at_fsync(trace, name):
    """grabshot 3 under strace, which writes TRACE and sends grabshot the
    signal NAME when it asks for a file's bytes to be put on disk."""
    return ["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync",
            "-e", f"inject=fsync,fdatasync:signal={name}", *programs.command(GRABSHOT, "3")]


def process_state(pid):
    """The state letter of process PID (R, S, T for stopped, ...)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(") ", 1)[1][0]


def tracer_of(pid):
    """The process that traces PID, 0 for none."""
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(r"^TracerPid:\s*(\d+)", f.read(), re.M).group(1))


class DiskFaults(GrabshotTest):
    """A directory that cannot take the still: read-only, full, out of inodes
    (each a small tmpfs of its own, which needs root to mount), or a still's
    name taken by a directory; and a save cut short by a kill."""

    def camera_env(self, **settings):
        # Small frames, no pacing: the 101 frames go by quickly.
        return super().camera_env(**{"size": "160x120", "fps": 0, **settings})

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

    def run_traced(self, argv, trace):
        """Runs ARGV, grabshot under strace that writes TRACE, in the working
        directory: (status, standard output, standard error, the trace)."""
        run = harness.Run(argv, self.dir, self.camera_env())
        self.runs.append(run)
        status, out, err = run.finish()
        with open(trace) as f:
            calls = f.read()
        os.remove(trace)
        return status, out, err, calls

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
                status, err, log = self.grab_in(disk, self.camera_env())
                self.assertEqual((status, err), (255, f"grabshot: cannot write CAM3.jpg: {reason}\n".encode()))
                self.assertEqual(log, ["open", "streamon", "streamoff", "close"])

    def test_still_name_taken_by_a_directory(self):
        os.mkdir(self.path("CAM3.jpg"))
        with open(os.path.join(self.path("CAM3.jpg"), "keep"), "wb") as f:
            f.write(b"kept")
        status, err, log = self.grab_in(self.dir, self.camera_env())
        self.assertEqual((status, err), (255, b"grabshot: cannot write CAM3.jpg: Is a directory\n"))
        self.assertEqual(log, ["open", "streamon", "streamoff", "close"])

    def test_file_size_limit(self):
        # A still of 160x120 takes some kilobytes; a limit of 1 KiB, set on
        # the running grabshot once the camera streams (the camera's buffers
        # are a file of the software camera's own, which the limit would
        # refuse), stops it, and SIGXFSZ, whose default ends the process,
        # makes the write fail. At 50 frames a second the save comes 2 s later.
        self.set_older_still(self.dir)
        before = stills(self.dir)
        run = harness.Run(programs.command(GRABSHOT, "3"), self.dir, self.camera_env(fps=50))
        self.runs.append(run)
        self.wait_until(lambda: "streamon" in camera.camera_log(self.log) or run.process.poll() is not None,
                        "the camera never streamed")
        resource.prlimit(run.process.pid, resource.RLIMIT_FSIZE, (1024, 1024))
        status, out, err = run.finish()
        self.assertEqual((status, out, err), (255, b"", b"grabshot: cannot write CAM3.jpg: File too large\n"))
        self.assertEqual(stills(self.dir), before, "a still or a temporary file was left, changed or lost")
        self.assert_camera_released(camera.camera_log(self.log))

    def test_write_that_takes_no_byte(self):
        # strace makes every write to the still's new file return 0, as a
        # file system can that takes no more and says no reason: attached to
        # grabshot stopped before it starts, so the file's name, which holds
        # the process's number, is known.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.set_older_still(self.dir)
        before = stills(self.dir)
        run = harness.Run(["sh", "-c", 'kill -STOP $$; exec "$@"', "sh", *programs.command(GRABSHOT, "3")],
                          self.dir, self.camera_env())
        self.runs.append(run)
        pid = run.process.pid
        self.wait_until(lambda: process_state(pid) == "T", "grabshot's shell never stopped")
        trace = os.path.join(os.path.dirname(self.log), "write.trace")
        new_file = os.path.join(os.path.realpath(self.dir), f".CAM3.jpg.{pid}-0")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-o", trace, "-p", str(pid), "-P", new_file,
                                   "-e", "trace=write", "-e", "inject=write:retval=0"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            self.wait_until(lambda: tracer.poll() is not None or tracer_of(pid) != 0, "strace never attached")
            if tracer.poll() is not None:
                self.skipTest(f"strace cannot trace here: {tracer.stderr.read().decode(errors='replace')}")
            os.kill(pid, signal.SIGCONT)
            status, out, err = run.finish()
        finally:
            if tracer.poll() is None:
                tracer.kill()
            tracer.communicate(timeout=programs.RUN_TIMEOUT)
        with open(trace) as f:
            calls = f.read()
        self.assertIn("= 0 (INJECTED)", calls, "no write to the still's new file was seen")
        # What the loader says of an emulated build's software camera preloaded into sh.
        err = b"".join(line for line in err.splitlines(True) if not line.startswith(b"ERROR: ld.so: object "))
        said = b"grabshot: cannot write CAM3.jpg: Input/output error\n"
        self.assertEqual(stills(self.dir), before, "a still or a temporary file was left, changed or lost")
        self.assert_camera_released(camera.camera_log(self.log))
        if b"LeakSanitizer does not work under ptrace" in err:
            self.assertTrue(err.startswith(said), err)
            self.skipTest("the status is not checked: a sanitized build's leak check cannot run under strace "
                          "and ends the program at its exit")
        self.assertEqual((status, out, err), (255, b"", said))

    def wait_until(self, condition, failure, timeout=programs.RUN_TIMEOUT):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail(failure)
            time.sleep(0.01)

    def test_save_killed_before_it_is_on_disk(self):
        # strace kills grabshot when it asks for a file's bytes to be put on
        # disk: if that is the new still, the older one must still be whole.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        self.set_older_still(self.dir)
        before = sha256(self.path("CAM3.jpg"))
        trace = self.path("fsync.trace")
        status, _, err, synced = self.run_traced(grabshot_signalled_at_fsync(trace, "KILL"), trace)
        if status != -9 and "ptrace" in err.decode(errors="replace"):
            self.skipTest(f"strace cannot trace here: {err.decode(errors='replace')}")
        self.assertEqual(status, -9, "grabshot never asked for its still to reach the disk")
        self.assertIn(f"<{os.path.realpath(self.dir)}/", synced, "killed at a file outside the working directory")
        self.assertEqual(sha256(self.path("CAM3.jpg")), before, "the older still changed")
        leftovers = [name for name in os.listdir(self.dir) if "CAM" in name and name != "CAM3.jpg"]
        self.assertTrue(all(name.startswith(".CAM3.jpg.") for name in leftovers), leftovers)

    def test_signals_during_the_save(self):
        # strace sends the signal when grabshot asks for the new still's bytes
        # to be put on disk: the save is given up (no file left beside the
        # older still, which is kept), and grabshot ends as the signal asks.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        for name in ("TERM", "INT", "HUP"):
            with self.subTest(signal=name):
                self.set_older_still(self.dir)
                before = sha256(self.path("CAM3.jpg"))
                trace = os.path.join(os.path.dirname(self.log), "fsync.trace")
                status, _, err, synced = self.run_traced(grabshot_signalled_at_fsync(trace, name), trace)
                if status == 1 and "ptrace" in err.decode(errors="replace"):
                    self.skipTest(f"strace cannot trace here: {err.decode(errors='replace')}")
                self.assertIn(f"<{os.path.realpath(self.dir)}/", synced, "no still was put on disk")
                self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"], "a file was left beside the still")
                self.assertEqual(sha256(self.path("CAM3.jpg")), before, "the older still changed")
                self.assertEqual(status, -getattr(signal, "SIG" + name), err)

    def test_still_made_by_the_kernel_under_the_umask(self):
        # grabshot's threads (Qt's, OpenCV's) run while it saves, so the
        # still's file is made in one call that gives it the mode of a plain
        # create, closed on exec: nothing process-wide (the umask) changes.
        if not shutil.which("strace"):
            self.skipTest("strace is not installed")
        trace = self.path("save.trace")
        tracer = ["strace", "-f", "-qq", "-o", trace, "-e", "trace=open,openat,umask,chmod,fchmod,fchmodat"]
        argv = ["sh", "-c", 'umask 027 && exec "$@"', "sh", *tracer, *programs.command(GRABSHOT, "3")]
        status, out, err, calls = self.run_traced(argv, trace)
        if status != 0 and "ptrace" in err.decode(errors="replace"):
            self.skipTest(f"strace cannot trace here: {err.decode(errors='replace')}")
        # (Standard error also holds what the loader says of the software
        # camera preloaded into strace and sh, which an emulated build's is not.)
        self.assertEqual((status, out), (0, b""), err)
        self.assertEqual(os.stat(self.path("CAM3.jpg")).st_mode & 0o7777, 0o640)
        made = [line for line in calls.splitlines() if '".CAM3.jpg.' in line and "open" in line]
        self.assertEqual(len(made), 1, calls)
        self.assertRegex(made[0], r"O_WRONLY\|O_CREAT\|O_EXCL\|O_CLOEXEC, 0666\) = \d+")
        changes = [line for line in calls.splitlines() if re.search(r"\b(umask|f?chmod(at)?)\(", line)]
        self.assertEqual(changes, [], "the umask and modes are left as they are")
