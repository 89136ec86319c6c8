"""refmatch within the memory it is given, as on a small board: run on 4
CPUs in a 512 MB memory cgroup, a 12-megapixel photo is scored and a 48-megapixel one
is scored or refused, and a small file whose header claims a huge picture is
refused with its own error line before it is decoded; never killed by the
kernel.

The cgroups are made here (as root) with names of their own and removed
after each test; without root or a memory controller the tests skip.
"""
import os
import re
import resource
import signal
import subprocess
import sys
import time

import numpy as np
from PIL import Image

import harness
from harness import ProgramTest
from testkit import programs
from testkit.contract import REFMATCH_WINDOW
from testkit.pictures import encoded, png_claiming
from testkit.programs import REFMATCH

LIMIT = 512 << 20
TOO_LARGE = re.compile(rb"Error: (.+) is too large for the memory here \((\d+) MiB needed, (\d+) MiB free\)\n")
# A board's 4 cores (all there are, where there are fewer): refmatch runs a
# part of the matching on each.
BOARD_CPUS = ",".join(map(str, sorted(os.sched_getaffinity(0))[:4]))
V1 = "/sys/fs/cgroup/memory"
V2 = "/sys/fs/cgroup"


def memory_controller():
    """('v1' or 'v2', its root), or None with the reason there is none here."""
    if os.geteuid() != 0:
        return None, "needs root to make a memory cgroup"
    if os.path.exists(os.path.join(V1, "memory.limit_in_bytes")):
        return ("v1", V1), None
    controllers = os.path.join(V2, "cgroup.subtree_control")
    if os.path.exists(controllers):
        with open(controllers) as f:
            if "memory" in f.read().split():
                return ("v2", V2), None
    return None, "no memory cgroup controller here (neither cgroup v1's memory nor v2's)"


def cgroup_processes(path):
    """The IDs of the processes and threads listed in the cgroup at PATH."""
    pids = set()
    for name in ("cgroup.procs", "tasks"):
        try:
            with open(os.path.join(path, name)) as f:
                pids.update(int(pid) for pid in f.read().split())
        except OSError:
            pass
    return sorted(pids)


def describe_processes(pids):
    """'PID NAME state S, parent PPID[, ours]' for each of PIDS that is still there."""
    described = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        except OSError:
            continue
        parent = int(fields.get("PPid", "0"))
        ours = ", a child of the test" if parent == os.getpid() else ""
        described.append(f"{pid} {fields.get('Name', '?')} state {fields.get('State', '?')}, "
                         f"thread group {fields.get('Tgid', '?')}, parent {parent}{ours}")
    return "; ".join(described)


def end_and_move(pid, parent_procs):
    """Kills PID and moves it to the parent group, which an exiting process
    may still join: the group no longer waits for it."""
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return
    try:
        with open(parent_procs, "w") as f:
            f.write(str(pid))
    except OSError:
        pass  # gone meanwhile, or a thread already dying with its process


def wait_until_gone(pids, deadline):
    """Until each of PIDS has ended (gone, or a zombie nobody here may reap),
    or DEADLINE. Children of the test are reaped."""
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    break
            except ChildProcessError:
                pass  # not ours to reap
            if process_state(pid) in (None, "Z", "X"):
                break
            time.sleep(0.02)


def process_state(pid):
    """The state letter of process PID (R, S, D, Z, ...), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def read_text(path):
    """What the file at PATH holds, stripped; "" while there is no such file."""
    try:
        with open(path) as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


def smooth_photo(width, height, seed):
    """Colour structure at a few scales, made from a small random picture."""
    rng = np.random.default_rng(seed)
    small = Image.fromarray(rng.integers(0, 256, (height // 40 + 2, width // 40 + 2, 3), dtype=np.uint8))
    return np.asarray(small.resize((width, height), Image.BICUBIC))


def jpeg_claiming(width, height):
    """A real 16 x 16 JPEG of under a kilobyte whose frame header says WIDTH x HEIGHT."""
    data = bytearray(encoded(smooth_photo(16, 16, 1), quality=90))
    frame = data.index(b"\xff\xc0")  # baseline frame: length, precision, height, width
    data[frame + 5:frame + 9] = height.to_bytes(2, "big") + width.to_bytes(2, "big")
    return bytes(data)


class MemoryLimit(ProgramTest):
    """Each test runs refmatch in a fresh cgroup limited to 512 MB."""

    def setUp(self):
        super().setUp()
        controller, reason = memory_controller()
        if controller is None:
            self.skipTest(reason)
        self.cgroup = self.make_cgroup(*controller)

    def make_cgroup(self, version, root):
        path = os.path.join(root, f"refmatch-test-{os.getpid()}-{id(self)}")
        os.mkdir(path)
        # Runs are killed before the cgroup goes: one with a task left cannot be removed.
        self.addCleanup(self.remove_cgroup, path)
        files = (["memory.limit_in_bytes", "memory.memsw.limit_in_bytes"] if version == "v1"
                 else ["memory.max", "memory.swap.max"])
        for name in files:
            value = str(LIMIT) if name != "memory.swap.max" else "0"
            if os.path.exists(os.path.join(path, name)):
                with open(os.path.join(path, name), "w") as f:
                    f.write(value)
        return path

    def remove_cgroup(self, path):
        """Ends every process in the cgroup, then removes it. The runs are
        killed and reaped first; anything still listed (a process a run left
        behind, one still on its way out) is killed, moved to the parent
        group and waited for, so that the group can go. A group that still
        cannot go is reported on standard error, not raised: the test's
        assertions have been judged by then, and nothing is left running."""
        for run in self.runs:
            run.kill()
        parent = os.path.join(os.path.dirname(path), "cgroup.procs")
        deadline = time.monotonic() + programs.WINDOW_TIMEOUT
        tries = 0
        while True:
            left = cgroup_processes(path)
            seen = describe_processes(left)
            for pid in left:
                end_and_move(pid, parent)
            wait_until_gone(left, deadline)
            try:
                os.rmdir(path)
            except FileNotFoundError:
                return  # removed already
            except OSError as error:
                tries += 1
                if time.monotonic() < deadline:
                    time.sleep(0.1)
                    continue
                sys.stderr.write(f"test_memory: could not remove the cgroup {path}: {error}; "
                                 f"in it: {describe_processes(cgroup_processes(path)) or 'no process'}\n")
                return
            if tries or seen:
                # Worth knowing when a busy machine makes it happen.
                sys.stderr.write(f"test_memory: the cgroup {path} went after {tries} busy tries; "
                                 f"left in it at first: {seen or 'no process'}\n")
            return

    def refmatch_limited(self, photo, cwd):
        """(status, stdout, stderr) of refmatch PHOTO run in CWD inside the
        cgroup; a window that comes up gets key presses until the program ends."""
        procs = os.path.join(self.cgroup, "cgroup.procs")
        argv = ["taskset", "-c", BOARD_CPUS, "sh", "-c", 'echo $$ > "$0" && exec "$@"', procs,
                *programs.command(REFMATCH, photo)]
        env = self.env()
        # AddressSanitizer holds freed memory back from reuse (256 MB by
        # default): the cgroup counts it, the program cannot see it.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":quarantine_size_mb=16"
        run = harness.Run(argv, cwd, env)
        self.runs.append(run)
        self.press_keys_until_end(run, REFMATCH_WINDOW, programs.RUN_TIMEOUT)
        status, out, err = run.finish()
        self.assertGreaterEqual(status, 0, f"killed by signal {-status}: {err.decode(errors='replace')}")
        return status, out, err

    def folder(self, name, files):
        """A working directory NAME holding FILES (name: bytes)."""
        path = self.path(name)
        os.mkdir(path)
        for file_name, data in files.items():
            with open(os.path.join(path, file_name), "wb") as f:
                f.write(data)
        return path

    def assert_too_large(self, out, name):
        found = TOO_LARGE.fullmatch(out)
        self.assertIsNotNone(found, out)
        self.assertEqual(found.group(1), name.encode())
        self.assertGreater(int(found.group(2)), int(found.group(3)))

    def test_photos_of_12_and_48_megapixels(self):
        # (photo, reference, must it be scored here?). A reference of 400
        # pixels makes OpenCV's own tiles too large to cut the map.
        cases = [((4000, 3000), (64, 48), True), ((8000, 6000), (64, 48), False),
                 ((4000, 3000), (400, 400), False)]
        for (width, height), (ref_width, ref_height), must_score in cases:
            with self.subTest(photo=f"{width}x{height}", reference=f"{ref_width}x{ref_height}"):
                pixels = smooth_photo(width, height, width)
                x, y = width * 2 // 3, height // 3
                reference = encoded(pixels[y:y + ref_height, x:x + ref_width], quality=95)
                cwd = self.folder(f"{width}x{height}-{ref_width}", {"photo.jpg": encoded(pixels, quality=90),
                                                                     "reference.jpg": reference})
                del pixels
                status, out, err = self.refmatch_limited("photo.jpg", cwd)
                if must_score or not out.startswith(b"Error"):
                    self.assertRegex(out, rb"^score = (9\d|100)\n$", err)
                    self.assertEqual(status, int(out.split()[2]))
                else:
                    self.assert_too_large(out, "photo.jpg")
                    self.assertEqual(status, 255)

    def test_headers_claiming_huge_pictures(self):
        photo = encoded(smooth_photo(300, 200, 3), "PNG")
        reference = encoded(smooth_photo(64, 48, 4), quality=95)
        for name, claim in (("claims.jpg", jpeg_claiming(30000, 30000)), ("claims.png", png_claiming(30000, 30000))):
            self.assertLess(len(claim), 2048)
            for refused, files in ((name, {name: claim, "reference.jpg": reference}),
                                   ("reference.jpg", {name: photo, "reference.jpg": claim})):
                with self.subTest(claim=name, refused=refused):
                    cwd = self.folder(f"{name}-{refused}", files)
                    status, out, err = self.refmatch_limited(name, cwd)
                    self.assert_too_large(out, refused)
                    self.assertEqual(status, 255)
                    self.assertEqual(err, b"", "nothing on standard error")

    def test_clean_up_ends_what_a_run_left_behind(self):
        # A run that leaves a process of its own session in the group, as a
        # daemon would: the clean-up ends it and still removes the group.
        path = self.cgroup
        procs = os.path.join(path, "cgroup.procs")
        left = os.path.join(self.dir, "left-behind")
        run = harness.Run(["sh", "-c", 'echo $$ > "$0"; setsid sh -c \'echo $$ > "$0"; exec sleep 600\' "$1" &',
                           procs, left], self.dir, self.env())
        self.runs.append(run)
        self.assertEqual(run.finish()[0], 0)
        daemon = int(programs.poll(lambda: read_text(left)))
        self.assertEqual(cgroup_processes(path), [daemon])
        self.remove_cgroup(path)
        self.assertFalse(os.path.exists(path), "the group is gone")
        state = programs.poll(lambda: process_state(daemon), lambda state: state in (None, "Z"))
        self.assertIn(state, (None, "Z"), "the process left behind was ended")



def linked_with(program, library):
    """Whether the dynamic loader brings in LIBRARY for PROGRAM (asked as
    ldd asks)."""
    listing = subprocess.run([program], env={**os.environ, "LD_TRACE_LOADED_OBJECTS": "1"},
                             capture_output=True, text=True, timeout=programs.RUN_TIMEOUT)
    return library in listing.stdout


class AddressSpaceLimit(ProgramTest):
    """Under a limit on the address space (ulimit -v), a photo that does not
    fit beside what refmatch maps is refused with the memory line and 255,
    where OpenCV's allocator failed ("Failed to allocate") or its threads
    could not start (an abort); one that fits is scored."""

    def setUp(self):
        if programs.EMULATOR:
            self.skipTest("qemu-user maps the guest's whole address space, which such a limit does not leave")
        if linked_with(REFMATCH, "libasan"):
            self.skipTest("AddressSanitizer maps terabytes of shadow memory, which no such limit leaves")
        if linked_with(REFMATCH, "libopencv_core"):
            self.skipTest("Debian's shared OpenCV brings some 150 libraries, which take most of such a limit "
                          "before main")
        super().setUp()

    def test_limits(self):
        pixels = smooth_photo(4000, 3000, 4000)
        reference = encoded(pixels[1000:1048, 2600:2664], quality=95)
        os.mkdir(self.path("work"))
        for name, data in (("photo.jpg", encoded(pixels, quality=90)), ("reference.jpg", reference)):
            with open(self.path(os.path.join("work", name)), "wb") as f:
                f.write(data)
        # limit in KiB: whether the 12-megapixel photo fits beside the
        # programs' own mappings (some 140 MiB) and threads
        for limit, fits in ((300000, False), (3000000, True)):
            with self.subTest(limit=limit):
                run = harness.Run(programs.command(REFMATCH, "photo.jpg"), self.path("work"), self.env(),
                                  limits=[(resource.RLIMIT_AS, limit * 1024)])
                self.runs.append(run)
                self.press_keys_until_end(run, REFMATCH_WINDOW, programs.RUN_TIMEOUT)
                status, out, err = run.finish()
                if fits:
                    self.assertRegex(out, rb"^score = (9\d|100)\n$", err)
                    self.assertEqual(status, int(out.split()[2]))
                else:
                    found = TOO_LARGE.fullmatch(out)
                    self.assertIsNotNone(found, (status, out, err))
                    self.assertGreater(int(found.group(2)), int(found.group(3)))
                    self.assertEqual((status, err), (255, b""))
