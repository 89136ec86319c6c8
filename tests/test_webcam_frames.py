"""grabshot in front of a software camera that sends given JPEG files as its
frames, as the webcams people own send them: with their quirks (whole
pictures that libjpeg warns about), in the JPEG forms a decoder meets, cut
short where a decoder says nothing, alike in length as a still scene's
frames are, and with grabshot stopped and continued in the middle of its
preview. The frame check's own table (tests/jpeg_frame_check.cpp) holds
every form and damage; these run the real program on a few of each."""
import os
import signal
import tempfile
import time

import cv2
import numpy as np
from PIL import Image

from testkit import camera, programs
from testkit.contract import GRABSHOT_WINDOW
from testkit.programs import GRABSHOT
from test_grabshot import RELEASED, GrabshotTest
from test_webcam import DAMAGED

PHOTO = os.path.join(os.path.dirname(__file__), "..", "samples", "photo.jpg")


def picture(width, height, flipped=False):
    """The sample photo at WIDTH x HEIGHT, BGR: detail all over the frame."""
    photo = cv2.resize(cv2.imread(PHOTO, cv2.IMREAD_COLOR), (width, height), interpolation=cv2.INTER_AREA)
    return photo[:, ::-1].copy() if flipped else photo


def encode(pixels, *params):
    ok, data = cv2.imencode(".jpg", pixels, list(params))
    assert ok
    return data.tobytes()


def markers(jpeg, wanted):
    """Offsets of the markers FF XX with XX in WANTED (FF 00 is a data byte)."""
    return [at for at in range(2, len(jpeg) - 1) if jpeg[at] == 0xFF and jpeg[at + 1] in wanted]


RESTARTS = set(range(0xD0, 0xD8))


def stray_bytes(jpeg, count, wanted, first_only=False):
    """COUNT zero bytes before each marker in WANTED (or the first only)."""
    places = markers(jpeg, wanted)[:1] if first_only else markers(jpeg, wanted)
    for at in reversed(places):
        jpeg = jpeg[:at] + bytes(count) + jpeg[at:]
    return jpeg


def jfif_version(jpeg, major, minor):
    assert jpeg[6:11] == b"JFIF\0", "the frame starts with no JFIF segment"
    return jpeg[:11] + bytes([major, minor]) + jpeg[13:]


def first_scan_only(jpeg):
    """A progressive frame cut at its second scan's start (its tables with it), then the end marker."""
    second = markers(jpeg, {0xDA})[1]
    tables = [at for at in markers(jpeg, {0xC4}) if markers(jpeg, {0xDA})[0] < at < second]
    return jpeg[:tables[0] if tables else second] + b"\xff\xd9"


def padded(jpeg, length):
    """JPEG made exactly LENGTH bytes long by a comment segment after its JFIF segment."""
    after_app0 = 4 + (jpeg[4] << 8 | jpeg[5])
    extra = length - len(jpeg)
    assert extra >= 4, f"{len(jpeg)} bytes do not fit in {length}"
    return jpeg[:after_app0] + b"\xff\xfe" + (extra - 2).to_bytes(2, "big") + bytes(extra - 4) + jpeg[after_app0:]


class FramesTest(GrabshotTest):
    def frames_env(self, frames, size):
        """The camera's environment: an MJPEG camera of SIZE sending FRAMES (bytes) in turn."""
        paths = []
        for data in frames:
            handle, path = tempfile.mkstemp(suffix=".jpg", dir=os.path.dirname(self.log))
            os.write(handle, data)
            os.close(handle)
            paths.append(path)
        return {"formats": "mjpeg", "size": size, "jpeg": ",".join(paths)}

    def grab_frames(self, frames, size, **settings):
        self.clear_dir()
        result = self.grab("3", **self.frames_env(frames, size), **settings)
        self.assertEqual(camera.camera_log(self.log), RELEASED)
        return result

    def still_of(self, frames, size):
        """The bytes of the still grabshot saves from a camera sending FRAMES."""
        self.assertEqual(self.grab_frames(frames, size), (0, b"", b""))
        with open(self.path("CAM3.jpg"), "rb") as still:
            return still.read()


class Quirks(FramesTest):
    """Frames with the quirks of common webcams, each made from a clean
    frame it decodes the same as: the still is the one grabshot saves from
    the clean frame, byte for byte, at 640x480 and 1280x720. The JPEG forms
    a decoder meets give a still of the frame's picture. A progressive frame
    that holds only its first scan decodes blurred without a word from
    libjpeg: refused, as damaged."""

    def test_quirks(self):
        for size in ("640x480", "1280x720"):
            width, height = map(int, size.split("x"))
            pixels = picture(width, height)
            plain = encode(pixels)
            restarted = encode(pixels, cv2.IMWRITE_JPEG_RST_INTERVAL, width // 16)  # one per row of blocks
            clean_stills = {}
            # name: (the frame, the clean frame it was made from)
            cases = {
                "a stray byte before the quantization tables": (stray_bytes(plain, 1, {0xDB}, True), plain),
                "JFIF 2.01": (jfif_version(plain, 2, 1), plain),
                "JFIF 1.02": (jfif_version(plain, 1, 2), plain),
                "JFIF 1.01": (jfif_version(plain, 1, 1), plain),
                "3 stray bytes before every restart marker": (stray_bytes(restarted, 3, RESTARTS), restarted),
                "restart intervals": (restarted, restarted),
            }
            for name, (frame, clean) in cases.items():
                with self.subTest(name, size=size):
                    if clean not in clean_stills:
                        clean_stills[clean] = self.still_of([clean], size)
                    self.assertEqual(self.grab_frames([frame], size), (0, b"", b""))
                    with open(self.path("CAM3.jpg"), "rb") as still:
                        self.assertEqual(still.read(), clean_stills[clean], "not the clean frame's still")

    def test_forms(self):
        pixels = picture(640, 480)
        grey = cv2.cvtColor(pixels, cv2.COLOR_BGR2GRAY)
        cases = {"grey": (encode(grey), cv2.cvtColor(grey, cv2.COLOR_GRAY2BGR)),
                 "progressive": (encode(pixels, cv2.IMWRITE_JPEG_PROGRESSIVE, 1), pixels)}
        for name, (frame, sent) in cases.items():
            with self.subTest(name):
                self.assertEqual(self.grab_frames([frame], "640x480"), (0, b"", b""))
                expected = cv2.imdecode(np.frombuffer(frame, np.uint8), cv2.IMREAD_COLOR)
                with Image.open(self.path("CAM3.jpg")) as still:
                    self.assertEqual(still.size, (640, 480))
                    saved = np.asarray(still.convert("RGB"))[:, :, ::-1].astype(float)
                error = np.abs(saved - expected).mean(axis=(0, 1))
                self.assertTrue((error < camera.INTACT_ERROR).all(), f"mean error per channel (B, G, R): {error}")
                self.assertLess(np.abs(expected.astype(float) - sent).mean(), 2 * camera.INTACT_ERROR)

    def test_progressive_cut_at_a_scan(self):
        frame = first_scan_only(encode(picture(640, 480), cv2.IMWRITE_JPEG_PROGRESSIVE, 1))
        self.assertIsNotNone(cv2.imdecode(np.frombuffer(frame, np.uint8), cv2.IMREAD_COLOR),
                             "the fixture: OpenCV's reader takes the cut frame")
        self.assertEqual(self.grab_frames([frame], "640x480"), (255, b"", DAMAGED))
        self.assertEqual(os.listdir(self.dir), [])


class AlikeLengths(FramesTest):
    """A camera whose frames are 1 to 3 bytes apart in length, as a still
    scene's are: two frames in turn, the second 3 bytes longer, its length
    a multiple of 4. The still is the 101st frame, the second one: OpenCV's
    V4L2 backend as the packages carry it hands each frame out whole.
    Debian's OpenCV hands the second one out 3 bytes short every time, so
    its data are not all there: every one is refused and the still is the
    first frame (the README says how often that happens with a real
    camera)."""

    def test_frame_101(self):
        first, second = encode(picture(640, 480)), encode(picture(640, 480, flipped=True))
        length = max(len(first), len(second)) + 8
        length += (1 - length) % 4  # a length of 4n + 1, the other's 4n + 4
        first, second = padded(first, length), padded(second, length + 3)
        expected = self.still_of([first] if camera.links_shared_opencv(GRABSHOT) else [second], "640x480")
        self.assertNotEqual(expected, self.still_of([second] if camera.links_shared_opencv(GRABSHOT) else [first],
                                                    "640x480"), "the fixture: the two frames' stills differ")
        self.assertEqual(self.grab_frames([first, second], "640x480"), (0, b"", b""))
        with open(self.path("CAM3.jpg"), "rb") as still:
            self.assertEqual(still.read(), expected)


class StoppedAndContinued(FramesTest):
    """grabshot stopped for 11 s, twice, in the middle of its preview (as by
    SIGSTOP, Ctrl-Z or a debugger) and continued, with a camera that sends a
    whole frame and then 7 damaged ones, 80 a second: the time it was
    stopped is not time the camera failed, so it goes on and saves."""

    STOP_SECONDS = 11

    def test_stopped_and_continued(self):
        whole = encode(picture(640, 480))
        cut = whole[:len(whole) // 2]
        env = self.camera_env(**self.frames_env([whole] + [cut] * 7, "640x480"), fps=80)
        run = self.start(GRABSHOT, "3", env=env)
        programs.poll(lambda: self.xvfb.windows(GRABSHOT_WINDOW) or run.process.poll() is not None)
        self.assertIsNone(run.process.poll(), "grabshot ended before its preview showed")
        for _ in range(2):
            if run.process.poll() is not None:
                break
            os.kill(run.process.pid, signal.SIGSTOP)
            time.sleep(self.STOP_SECONDS)
            os.kill(run.process.pid, signal.SIGCONT)
            time.sleep(0.5)  # some frames between the two stops
        self.assertEqual(run.finish(), (0, b"", b""))
        self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"])
        self.assertEqual(camera.camera_log(self.log), RELEASED)
