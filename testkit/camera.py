"""The software camera from its callers' side: the environment that puts it in
front of a program, the frame number a still shows, and the camera's log.
fakecam/README.md describes the camera."""
import os
import subprocess

import numpy as np
from PIL import Image

from testkit.programs import EMULATOR, FAKECAM

MARK_BITS = 16


def environment(log=None, **settings):
    """Variables that make /dev/video0 the software camera: pass them to
    ProgramTest.env(). SETTINGS are FAKECAM_* without the prefix, e.g.
    size="320x240", fps=500, stop_after=50, picture=path, formats="yuyv,mjpeg"."""
    env = {
        "LD_PRELOAD": FAKECAM,
        # A sanitized program must not refuse a library preloaded before its runtime.
        "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"])),
    }
    if log is not None:
        env["FAKECAM_LOG"] = log
    for name, value in settings.items():
        env["FAKECAM_" + name.upper()] = str(value)
    return env


def frame_number(picture):
    """The number a frame carries in its top rows; PICTURE is a path or an
    H x W x 3 array. Fails if a mark is neither clearly black nor white."""
    if not isinstance(picture, np.ndarray):
        with Image.open(picture) as image:
            picture = np.asarray(image.convert("RGB"))
    height, width = picture.shape[:2]
    rows = max(height // 8, 8)
    cell = width // MARK_BITS
    grey = picture.astype(np.float64).mean(axis=2)
    number = 0
    for bit in range(MARK_BITS):
        middle = grey[rows // 4:rows - rows // 4, bit * cell + cell // 4:(bit + 1) * cell - cell // 4]
        level = middle.mean()
        if 64 < level < 192:
            raise AssertionError(f"frame mark {bit} is not black or white (mean {level:.0f})")
        number = number * 2 + (level > 127)
    return number


def expected_frame(number, width, height):
    """Frame NUMBER as the camera makes it from its colour gradient (no
    FAKECAM_PICTURE), before any conversion: H x W x 3, RGB."""
    frame = np.empty((height, width, 3), np.uint8)
    frame[:, :, 2] = (np.arange(width) * 255 // (width - 1))[None, :]  # blue
    frame[:, :, 1] = (np.arange(height) * 255 // (height - 1))[:, None]  # green
    frame[:, :, 0] = 128  # red
    marks = max(height // 8, 8)
    frame[:marks + max(height // 32, 2)] = 128
    cell = width // MARK_BITS
    for bit in range(MARK_BITS):
        one = (number >> (MARK_BITS - 1 - bit)) & 1
        frame[:marks, bit * cell:(bit + 1) * cell] = 255 if one else 0
    return frame


# Mean absolute difference per channel, in levels of 255, under which a
# picture is the frame the camera sent: after YUV 4:2:2 or MJPEG and then a
# JPEG of the still it stays under 1 (measured).
INTACT_ERROR = 5


def mean_error(pixels, number, limited_range=False):
    """Per-channel mean absolute difference of PIXELS from frame NUMBER as
    sent; with LIMITED_RANGE, as seen by a client that takes the camera's
    limited-range YUV (16 to 235) for full-range YUV."""
    height, width = pixels.shape[:2]
    sent = expected_frame(number, width, height).astype(float)
    if limited_range:
        sent = 16 + sent * 219 / 255
    return np.abs(pixels.astype(float) - sent).mean(axis=(0, 1))


def intact(picture, number, limited_range=False):
    """Whether PICTURE (a path or an H x W x 3 array) is frame NUMBER as the
    camera made it: its marks show NUMBER and its pixels are within
    INTACT_ERROR of that frame's."""
    if not isinstance(picture, np.ndarray):
        with Image.open(picture) as image:
            picture = np.asarray(image.convert("RGB"))
    try:
        shown = frame_number(picture)
    except AssertionError:
        return False  # marks neither black nor white: not a frame as sent
    return shown == number and bool((mean_error(picture, number, limited_range) < INTACT_ERROR).all())


def loads(program, library):
    """Whether the dynamic loader brings in LIBRARY (a file name's start) for
    PROGRAM (asked as ldd asks, so through the emulator for a cross build)."""
    listing = subprocess.run(EMULATOR + [program], env={**os.environ, "LD_TRACE_LOADED_OBJECTS": "1"},
                             capture_output=True, text=True, timeout=60)
    return f"\t{library}" in listing.stdout


def links_gstreamer(program):
    """Whether PROGRAM's OpenCV has its GStreamer backend."""
    return loads(program, "libgstreamer-1.0.so")


def links_shared_opencv(program):
    """Whether PROGRAM runs on Debian's shared OpenCV (libopencv-dev) rather
    than the one the packages carry inside the programs."""
    return loads(program, "libopencv_videoio.so")


def camera_log(path):
    """The events the camera logged, e.g. ["open", "streamon", "streamoff",
    "close"]; [] when it was never opened."""
    try:
        with open(path) as log:
            return log.read().split()
    except FileNotFoundError:
        return []
