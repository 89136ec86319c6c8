"""grabshot on a camera module as libcamera shows it to V4L2 programs:
`libcamerify grabshot 3` in a Debian 13 root, on libcamera's virtual camera
(640x480 colour bars in NV12), with grabshot built there against Debian's
OpenCV 4.10 (testkit/libcamera_root.py)."""
import os
import re
import unittest

import numpy as np
from PIL import Image

from harness import ProgramTest
from testkit import libcamera_root, programs
from testkit.contract import GRABSHOT_WINDOW, NO_CAMERA

# The virtual camera's bars from the left, as (R, G, B) levels above half.
BARS = [(1, 1, 1), (1, 1, 0), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0), (0, 0, 1), (0, 0, 0)]
# Its pattern moves one pixel to the left with every frame it makes: the
# frame the V4L2 backend throws away is the first, so grabshot's 101st is the
# 102nd.
SHIFT_OF_FRAME_101 = 102
# What OpenCV logs at the debug level when its V4L2 backend opens camera 0
# and starts the stream.
V4L2_STREAMING = (rb"(?s).*VIDEOIO\(V4L2:/dev/video0\): opening\.\.\..*"
                  rb"VIDEOIO\(V4L2:/dev/video0\): call ioctl\(\d+, VIDIOC_STREAMON\(\d+\), \.\.\.\) => 0 .*")


def bars_and_shift(pixels):
    """The bars of a still from the left, each as (R, G, B) levels above half,
    and how far left the pattern has moved; fails unless the still is 8 bars
    of equal width in the same colours from top to bottom."""
    height, width = pixels.shape[:2]
    levels = pixels > 127
    if not (levels == levels[height // 2]).all(axis=(0, 2)).mean() > 0.99:
        raise AssertionError("the still is not the same from top to bottom")
    row = [tuple(int(v) for v in column) for column in levels[height // 2]]
    # Where each run of one colour starts.
    starts = [0] + [x for x in range(1, width) if row[x] != row[x - 1]]
    bar = width // len(BARS)
    first_whole = next(x for x in starts if x > 0)
    colours = [row[(first_whole + i * bar + bar // 2) % width] for i in range(len(BARS))]
    white = colours.index((1, 1, 1)) if (1, 1, 1) in colours else 0
    colours = colours[white:] + colours[:white]
    white_start = (first_whole + white * bar) % width
    return colours, (width - white_start) % width


class Libcamerify(ProgramTest):
    """`libcamerify grabshot 3` with the virtual camera: camera 0 opened
    through OpenCV's V4L2 backend, the still its frame 101 with the bars in
    their colours, status 0 and nothing on standard error (libcamera's info
    and warning lines too, unless its log is asked for); a key cancels; with
    the virtual camera removed, the camera message and 255. Made for
    libcamera 0.4.0: the stand-ins lean on its internals, so another version
    is skipped."""

    @classmethod
    def setUpClass(cls):
        why = libcamera_root.refused()
        if why:
            raise unittest.SkipTest(why)
        cls.camera = libcamera_root.VirtualCamera()
        try:
            version = cls.camera.libcamera_version()
            if version != libcamera_root.LIBCAMERA_VERSION:
                raise unittest.SkipTest(f"made for libcamera {libcamera_root.LIBCAMERA_VERSION}; the Debian 13 root "
                                        f"has {version}")
            cls.camera.build()
        except BaseException:
            cls.camera.close()
            raise
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.camera.close()

    def grabshot(self, camera=True, **env):
        """Starts libcamerify grabshot 3 in the root in a new directory:
        (the run, the directory here)."""
        here, there = self.camera.workdir()
        # The stand-in is preloaded in the root only, ahead of libcamerify's v4l2-compat.
        argv = self.camera.command("env", "LD_PRELOAD=/mnt/build/standin.so", "libcamerify", "/mnt/build/grabshot",
                                   "3", workdir=there, camera=camera)
        run = self.start(argv[0], *argv[1:], env=self.env(XDG_RUNTIME_DIR=None, **env))
        return run, here

    def test_saves_the_bars(self):
        # (case, environment, what all of standard output and standard error
        # must match; None: anything). OpenCV logs below warnings on standard output.
        cases = [("quiet", {}, rb"", rb""),
                 ("libcamera's log asked for", {"LIBCAMERA_LOG_LEVELS": "*:INFO"}, rb"",
                  rb"(?s).* INFO .*libcamera v0\.4\.0\n.*"),
                 ("OpenCV's log asked for", {"OPENCV_LOG_LEVEL": "DEBUG"}, V4L2_STREAMING, None)]
        for name, env, out_pattern, err_pattern in cases:
            with self.subTest(name):
                run, here = self.grabshot(**env)
                status, out, err = run.finish(programs.RUN_TIMEOUT)
                self.assertEqual(status, 0, err.decode(errors="replace")[-3000:])
                self.assertIsNotNone(re.fullmatch(out_pattern, out), out[-3000:])
                if err_pattern is not None:
                    self.assertIsNotNone(re.fullmatch(err_pattern, err), err[-3000:])
                self.assertEqual(os.listdir(here), ["CAM3.jpg"])
                with Image.open(os.path.join(here, "CAM3.jpg")) as still:
                    self.assertEqual((still.format, still.size), ("JPEG", (640, 480)))
                    pixels = np.asarray(still.convert("RGB"))
                self.assertEqual(bars_and_shift(pixels), (BARS, SHIFT_OF_FRAME_101))

    def test_key_cancels(self):
        run, here = self.grabshot()
        self.assertTrue(self.press_keys_until_end(run, GRABSHOT_WINDOW), "the window never showed")
        self.assertEqual(run.finish(programs.RUN_TIMEOUT), (0, b"", b""))
        self.assertEqual(os.listdir(here), [], "a key must cancel the still")

    def test_no_virtual_camera(self):
        run, here = self.grabshot(camera=False)
        status, out, err = run.finish(programs.RUN_TIMEOUT)
        self.assertEqual((status, out, err), (255, b"", NO_CAMERA))
        self.assertEqual(os.listdir(here), [])
        self.assertEqual(self.xvfb.windows(GRABSHOT_WINDOW), [])
