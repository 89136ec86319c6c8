"""The software camera answers each form of the C library's calls that a
camera program can be built to make: on a 32-bit machine, the plain ones and
the 64-bit time_t and off_t ones (__ioctl_time64 with its own struct
v4l2_buffer layout and request numbers, __stat64_time64, mmap64, open64,
__fcntl_time64), which Debian 13 builds its armhf programs with. A small
client built in each form (camera_client.c; CTest passes CAMERA_CLIENTS as
FORM=PATH,...) captures through them."""
import os
import subprocess
import time

import numpy as np
from PIL import Image

from harness import ProgramTest
from testkit import camera, programs
from testkit.programs import FAKECAM
from test_grabshot import RELEASED

CLIENTS = dict(item.split("=", 1) for item in os.environ.get("CAMERA_CLIENTS", "").split(",") if item)
# (ELF class, form): the calls each client must make, so each form of them
# is the one that reaches the camera.
CALLS = {
    (64, "plain"): {"open", "stat", "fstat", "ioctl", "mmap", "fcntl"},
    (64, "time64"): {"open64", "stat64", "fstat64", "ioctl", "mmap64", "fcntl64"},
    (32, "plain"): {"open", "stat", "fstat", "ioctl", "mmap", "fcntl"},
    (32, "time64"): {"open64", "__stat64_time64", "__fstat64_time64", "__ioctl_time64", "mmap64",
                     "__fcntl_time64"},
}
FRAMES = 5
WIDTH, HEIGHT = 160, 120


def elf_class(path):
    with open(path, "rb") as f:
        return {1: 32, 2: 64}[f.read(5)[4]]


def imported_calls(path):
    listing = subprocess.run(["readelf", "--dyn-syms", "--wide", path], capture_output=True, text=True,
                             check=True, timeout=60).stdout
    return {fields[7].split("@")[0] for fields in (line.split() for line in listing.splitlines())
            if len(fields) >= 8 and fields[6] == "UND"}


class TimeForms(ProgramTest):
    """Each client makes its form's calls and, through them, finds the
    camera a character device, captures 5 frames in order with their
    sequence numbers and monotonic time stamps, and maps the last one's
    pixels as sent; the camera is closed after it."""

    uses_display = False

    def setUp(self):
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        if sorted(CLIENTS) != ["plain", "time64"]:
            self.skipTest("CAMERA_CLIENTS does not name both clients: run through CTest")
        super().setUp()

    def test_each_form(self):
        for form, client in sorted(CLIENTS.items()):
            with self.subTest(form):
                self.assertLessEqual(CALLS[elf_class(client), form], imported_calls(client))
                log = os.path.join(self.dir, f"camera-{form}.log")
                picture = os.path.join(self.dir, f"{form}.ppm")
                env = self.env(**camera.environment(log=log, size=f"{WIDTH}x{HEIGHT}", formats="bgr24", fps=30))
                started = time.clock_gettime(time.CLOCK_MONOTONIC)
                result = subprocess.run(programs.command(client, str(FRAMES), picture), env=env,
                                        capture_output=True, text=True, timeout=programs.RUN_TIMEOUT,
                                        stdin=subprocess.DEVNULL)
                ended = time.clock_gettime(time.CLOCK_MONOTONIC)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                lines = [tuple(map(int, line.split())) for line in result.stdout.splitlines()]
                self.assertEqual(len(lines), FRAMES, result.stdout)
                sequences = [sequence for sequence, _, _ in lines]
                self.assertEqual(sequences, sorted(set(sequences)), "sequence numbers out of order")
                stamps = [seconds + microseconds / 1e6 for _, seconds, microseconds in lines]
                for _, _, microseconds in lines:
                    self.assertTrue(0 <= microseconds < 1_000_000, result.stdout)
                self.assertEqual(stamps, sorted(stamps), "time stamps out of order")
                self.assertTrue(started - 1 <= stamps[0] and stamps[-1] <= ended + 1,
                                f"time stamps {stamps} not within the run ({started:.3f} to {ended:.3f})")
                with Image.open(picture) as image:
                    pixels = np.asarray(image.convert("RGB"))
                number = camera.frame_number(pixels)
                self.assertEqual(number, FRAMES - 1)
                self.assertTrue(np.array_equal(pixels, camera.expected_frame(number, WIDTH, HEIGHT)),
                                "the mapped frame is not the one the camera sent")
                self.assertEqual(camera.camera_log(log), RELEASED)
