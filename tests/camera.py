"""The software camera from the tests' side: the environment that puts it in
front of a program, the frame number a still shows, and the camera's log.
tests/fakecam/README.md describes the camera."""
import os

import numpy as np
from PIL import Image

from harness import FAKECAM

MARK_BITS = 16


def environment(log=None, **settings):
    """Variables that make /dev/video0 the software camera: pass them to
    ProgramTest.env(). SETTINGS are FAKECAM_* without the prefix, e.g.
    size="320x240", fps=500, stop_after=50, picture=path."""
    env = {
        "LD_PRELOAD": FAKECAM,
        # GStreamer comes first otherwise, and could open the camera itself.
        "OPENCV_VIDEOIO_PRIORITY_LIST": "V4L2",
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


def camera_log(path):
    """The events the camera logged, e.g. ["open", "streamon", "streamoff",
    "close"]; [] when it was never opened."""
    try:
        with open(path) as log:
            return log.read().split()
    except FileNotFoundError:
        return []
