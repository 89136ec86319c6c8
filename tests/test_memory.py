"""refmatch within the memory it is given, as on a small board: run in a
512 MB memory cgroup, a 12-megapixel photo is scored and a 48-megapixel one
is scored or refused, and a small file whose header claims a huge picture is
refused with its own error line before it is decoded; never killed by the
kernel.

The cgroups are made here (as root) with names of their own and removed
after each test; without root or a memory controller the tests skip.
"""
import os
import re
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
        for run in self.runs:
            run.kill()
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(path)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def refmatch_limited(self, photo, cwd):
        """(status, stdout, stderr) of refmatch PHOTO run in CWD inside the
        cgroup; a window that comes up gets key presses until the program ends."""
        procs = os.path.join(self.cgroup, "cgroup.procs")
        argv = ["sh", "-c", 'echo $$ > "$0" && exec "$@"', procs, *programs.command(REFMATCH, photo)]
        run = harness.Run(argv, cwd, self.env())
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
        # pixels makes the library's own tiles too large to cut the map.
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
