"""grabshot in front of the software camera answering as a USB webcam does
(YUYV and MJPEG, 1280x720 and 640x480), with GStreamer's v4l2src installed as
on a board's desktop: the size, frame and colours it saves, a camera that
stalls or is unplugged, and a camera that only OpenCV's other backends
can read. And the same software camera serving V4L2 clients nobody here
wrote, so what grabshot is tested against is what a webcam looks like."""
import hashlib
import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import numpy as np
from PIL import Image

from harness import ProgramTest
from testkit import camera, programs, xdesktop
from testkit.contract import GRABSHOT_WINDOW
from testkit.programs import EMULATOR, FAKECAM, GRABSHOT, SLOW
from test_grabshot import RELEASED, GrabshotTest, older_still, sha256, windows_created

STOPPED = b"grabshot: the camera stopped delivering frames; nothing saved\n"
# A webcam's sizes, its largest first (the size it has before anyone asks).
WEBCAM_SIZES = "1280x720,640x480"
# grabshot's own bound on a frame that the backends other than V4L2 wait for.
GRABSHOT_STALL_SECONDS = 10


class WebcamTest(GrabshotTest):
    def assert_colours(self, pixels, number):
        error = camera.mean_error(pixels, number)
        self.assertTrue((error < camera.INTACT_ERROR).all(), f"mean error per channel (R, G, B): {error}")


class Formats(WebcamTest):
    """Whatever the webcam offers, the still is 640x480 (the size the V4L2
    backend asks for), frame 101, in the camera's colours."""

    def test_formats(self):
        cases = {
            "YUYV only": {"formats": "yuyv"},
            "MJPEG only": {"formats": "mjpeg"},
            "MJPEG without Huffman tables": {"formats": "mjpeg", "huffman": 0},
            "YUYV and MJPEG": {"formats": "yuyv,mjpeg"},
            # YUV 4:2:0, as camera modules (through libcamera) and some webcams send it
            "NV12 only": {"formats": "nv12"},
            "NV21 only": {"formats": "nv21"},
            "YU12 only": {"formats": "yu12"},
            "YV12 only": {"formats": "yv12"},
            "NV12 and MJPEG": {"formats": "nv12,mjpeg"},
            # the other raw formats the V4L2 backend converts
            "UYVY only": {"formats": "uyvy"},
            "RGB24 only": {"formats": "rgb24"},
        }
        for name, settings in cases.items():
            with self.subTest(name):
                self.clear_dir()
                status, out, err = self.grab("3", size=WEBCAM_SIZES, **settings)
                self.assertEqual((status, out, err), (0, b"", b""))
                self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"])
                self.assert_colours(self.assert_still(self.path("CAM3.jpg"), (640, 480)), 101)
                self.assertEqual(camera.camera_log(self.log), RELEASED)


class CameraThatStops(WebcamTest):
    """A camera that stops before the still: with an error after frame 0, 1,
    50 or 100 (the still is the 101st), or a webcam that stops at frame 50
    without an error (a stall: the V4L2 backend's select time-out ends the
    wait, lowered here) or unplugged (every call fails with ENODEV): the
    message, 255, no file, an older still kept, the window gone, the camera
    closed."""

    SELECT_TIMEOUT = 2

    def test_stops_before_the_still(self):
        small = {"size": "160x120", "fps": 0}  # the 101 frames go by quickly
        webcam = {"size": WEBCAM_SIZES, "formats": "yuyv,mjpeg", "fps": 100, "stop_after": 50}
        select = {"OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT": str(self.SELECT_TIMEOUT)}
        # (case, camera settings, OpenCV's, the camera's log, whether the preview must have shown)
        cases = [(f"error after frame {last}", {**small, "stop_after": last}, {}, RELEASED, False)
                 for last in (0, 1, 50, 100)]
        cases += [("stall at frame 50", {**webcam, "stop": "stall"}, select, RELEASED, True),
                  # STREAMOFF fails too
                  ("unplugged at frame 50", {**webcam, "stop": "unplug"}, select, ["open", "streamon", "close"], True)]
        for (name, settings, library, log, shown), older in itertools.product(cases, (False, True)):
            with self.subTest(name, older_still=older):
                self.clear_dir()
                if older:
                    self.set_older_still(self.dir)
                watch = xdesktop.WindowWatch(self.xvfb.display)
                self.addCleanup(watch.close)
                env = self.env(**library, **camera.environment(log=self.log, **settings))
                # A stall is bounded by the time-out plus a start-up, not by the run's limit.
                timeout = (self.SELECT_TIMEOUT + 20) * SLOW if library else programs.RUN_TIMEOUT
                status, err, opened = self.grab_in(self.dir, env, timeout, unplugged=settings.get("stop") == "unplug")
                self.assertEqual((status, err), (255, STOPPED))
                self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"] if older else [])
                self.assertEqual(opened, log)
                if shown:
                    self.assertGreater(windows_created(watch), 0, "the preview never showed")
                self.assertEqual(self.xvfb.windows(GRABSHOT_WINDOW), [], "the window is still there")

    def test_stops_just_after_the_still(self):
        # The check above must not hold for a run that succeeds.
        self.set_older_still(self.dir)
        status, err, log = self.grab_in(self.dir, self.camera_env(size="160x120", fps=0, stop_after=101))
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(log, RELEASED)
        self.assertNotEqual(sha256(self.path("CAM3.jpg")), hashlib.sha256(older_still()).hexdigest())
        self.assertEqual(sorted(os.listdir(self.dir)), ["CAM3.jpg"])


DAMAGED = b"grabshot: the camera sent only damaged frames for 10 s; nothing saved\n"


class DamagedFrames(WebcamTest):
    """A webcam that sends damaged frames now and then (or only those): a
    damaged frame is not counted, so the still is the 101st whole frame,
    as the camera sent it, with nothing on standard error; a camera that
    sends nothing else ends after 10 s with the message, 255, nothing saved,
    the window gone and the camera closed. OpenCV's V4L2 backend hands out
    neither a raw frame's byte count nor the driver's error flag: such frames
    give the still they give. Frames are 640x480 MJPEG unless said; the
    JPEG cases that decide whether a frame is whole run at every size a
    webcam offers."""

    # name: (camera settings, status, standard error, the frame the still
    # shows or None for no still)
    CASES = {
        "bad frame 1": ({"damage": "garbage", "damage_at": 1}, 0, b"", 102),
        "bytesused 0 at frame 50": ({"damage": "empty", "damage_at": 50}, 0, b"", 102),
        "frame 101 of random bytes": ({"damage": "garbage", "damage_at": 101}, 0, b"", 102),
        "frame 101 cut to half": ({"damage": "cut", "damage_at": 101}, 0, b"", 102),
        "frame 101 with corrupt data": ({"damage": "corrupt", "damage_at": 101}, 0, b"", 102),
        "frame 101 at another size": ({"damage": "resized", "damage_at": 101}, 0, b"", 102),
        "every 10th frame corrupt": ({"damage": "corrupt", "damage_every": 10}, 0, b"", 112),  # 11 of 112
        "extraneous bytes before the end marker of every frame": ({"extraneous": 4}, 0, b"", 101),
        "the same without Huffman tables": ({"extraneous": 4, "huffman": 0}, 0, b"", 101),
        "every frame random bytes": ({"damage": "garbage"}, 255, DAMAGED, None),
        "every frame corrupt at 320x240": ({"damage": "corrupt", "size": "320x240"}, 255, DAMAGED, None),
        "every frame with a stretch of its data repeated": ({"damage": "repeated"}, 255, DAMAGED, None),
        "bytesused 0 in every frame": ({"damage": "empty"}, 255, DAMAGED, None),
        # What OpenCV does not tell: the flag, and a raw frame's length.
        "frame 101 flagged as an error": ({"damage": "error", "damage_at": 101}, 0, b"", 101),
        "YUYV, frame 101 flagged as an error": ({"formats": "yuyv", "damage": "error", "damage_at": 101}, 0, b"", 101),
        # The rest of its buffer is the frame 4 buffers earlier, the same
        # picture under other marks: the still looks whole.
        "YUYV, frame 101 cut to half": ({"formats": "yuyv", "damage": "cut", "damage_at": 101}, 0, b"", 101),
        # The whole buffer is the frame 4 buffers earlier.
        "YUYV, bytesused 0 in frame 101": ({"formats": "yuyv", "damage": "empty", "damage_at": 101}, 0, b"", 97),
        # NV12 the same way: OpenCV converts the whole buffer.
        "NV12, frame 101 cut to half": ({"formats": "nv12", "damage": "cut", "damage_at": 101}, 0, b"", 101),
        "NV12, bytesused 0 in frame 101": ({"formats": "nv12", "damage": "empty", "damage_at": 101}, 0, b"", 97),
    }

    def test_damaged_frames(self):
        for name, (settings, status, message, frame) in self.CASES.items():
            with self.subTest(name):
                self.clear_dir()
                watch = xdesktop.WindowWatch(self.xvfb.display)
                self.addCleanup(watch.close)
                settings = {"formats": "mjpeg", "size": "640x480", **settings}
                result = self.grab("3", **settings)
                self.assertEqual(result, (status, b"", message))
                self.assertEqual(camera.camera_log(self.log), RELEASED)
                self.assertGreater(windows_created(watch), 0, "no window was made")
                self.assertEqual(self.xvfb.windows(GRABSHOT_WINDOW), [], "the window is still there")
                if frame is None:
                    self.assertEqual(os.listdir(self.dir), [])
                else:
                    self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"])
                    self.assert_colours(self.assert_still(self.path("CAM3.jpg"), (640, 480), frame), frame)

    # Sizes webcams offer: the smallest, whose frames are decoded without
    # the decoder's fast path, widths and heights that are not multiples of
    # 16, and the size OpenCV asks for.
    SIZES = ("160x120", "320x240", "352x288", "424x240", "640x480", "960x540")
    # At 320x240 the camera's frame 88 is 3 bytes longer than frame 87, its
    # length a multiple of 4: Debian's V4L2 backend hands it out 3 bytes
    # short (docs/behaviour.md), a byte of its data lost, and it is skipped
    # too. The packages' OpenCV hands it out whole.
    LOST_TO_THE_BACKEND = {"320x240": 1}
    # name: (camera settings, the frame the still shows; whether frame 88 is lost)
    CASES_AT_EVERY_SIZE = {
        "every 10th frame corrupt": ({"damage": "corrupt", "damage_every": 10}, 112, True),
        "every 10th frame with a stretch of its data repeated":
            ({"damage": "repeated", "damage_every": 10}, 112, True),
        # The extraneous bytes are what goes missing.
        "extraneous bytes before the end marker of every frame": ({"extraneous": 4}, 101, False),
    }

    def test_damaged_frames_at_every_size(self):
        shared_opencv = camera.links_shared_opencv(GRABSHOT)
        for size, (name, (settings, frame, lost)) in itertools.product(self.SIZES, self.CASES_AT_EVERY_SIZE.items()):
            if lost and shared_opencv:
                frame += self.LOST_TO_THE_BACKEND.get(size, 0)
            with self.subTest(name, size=size):
                self.clear_dir()
                self.assertEqual(self.grab("3", formats="mjpeg", size=size, **settings), (0, b"", b""))
                self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"])
                width, height = map(int, size.split("x"))
                self.assert_colours(self.assert_still(self.path("CAM3.jpg"), (width, height), frame), frame)
                self.assertEqual(camera.camera_log(self.log), RELEASED)

    def test_whole_frames_keep_their_bytes(self):
        """The still of a whole JPEG frame holds the bytes that OpenCV's own
        reader and writer make of the frame the camera sent (here Debian's
        OpenCV for Python, on the same libjpeg), quirks or not, at every
        size. The camera's frame comes from ffmpeg, which copies frames
        unchanged."""
        if EMULATOR:
            self.skipTest("ffmpeg is this machine's program; an emulated build's software camera is the target's")
        if shutil.which("ffmpeg") is None:
            self.skipTest("ffmpeg is not installed")
        import cv2
        photo = os.path.join(os.path.dirname(self.log), "photo.ppm")
        with Image.open(os.path.join(os.path.dirname(__file__), "..", "samples", "photo.jpg")) as picture:
            picture.convert("RGB").save(photo)
        cases = {"plain": {}, "without Huffman tables": {"huffman": 0}, "extraneous bytes": {"extraneous": 4},
                 # More of the picture in the entropy-coded data.
                 "a photo": {"picture": photo}}
        cases.update({f"plain at {size}": {"size": size} for size in ("160x120", "424x240", "960x540")})
        cases["a photo at 424x240"] = {"picture": photo, "size": "424x240"}
        for name, settings in cases.items():
            with self.subTest(name):
                self.clear_dir()
                settings = {"formats": "mjpeg", "size": "640x480", **settings}
                self.assertEqual(self.grab("3", **settings), (0, b"", b""))
                number = camera.frame_number(self.path("CAM3.jpg"))
                sent = tempfile.mkdtemp(dir=os.path.dirname(self.log))
                # ffmpeg's first frame is the camera's frame 0.
                subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "v4l2", "-input_format", "mjpeg",
                                "-video_size", settings["size"], "-i", "/dev/video0", "-frames:v", str(number + 1),
                                "-c:v", "copy", f"{sent}/%d.jpg"], env=self.env(**camera.environment(**settings, fps=0)),
                               capture_output=True, timeout=programs.RUN_TIMEOUT, stdin=subprocess.DEVNULL, check=True)
                frame = cv2.imdecode(np.fromfile(os.path.join(sent, f"{number + 1}.jpg"), np.uint8), cv2.IMREAD_COLOR)
                with open(self.path("CAM3.jpg"), "rb") as still:
                    self.assertEqual(still.read(), cv2.imencode(".jpg", frame)[1].tobytes())


class OtherBackends(WebcamTest):
    """A camera that the V4L2 backend refuses (YVYU only, a format it does not
    convert) goes to OpenCV's other backends, where GStreamer's v4l2src
    reads it; a stall there, which OpenCV waits out for ever, ends after
    grabshot's own bound."""

    def setUp(self):
        super().setUp()
        if not camera.links_gstreamer(GRABSHOT):
            self.skipTest("this grabshot's OpenCV has no GStreamer backend")
        if EMULATOR:
            # Its 32-bit readdir gets the host's 64-bit directory offsets under
            # qemu-user and fails (EOVERFLOW), so GStreamer finds no plugins.
            self.skipTest("GStreamer cannot list its plugins under the emulator")

    def test_captured_through_gstreamer(self):
        status, out, err = self.grab("3", formats="yvyu", fps=100)
        self.assertEqual((status, out, err), (0, b"", b""))
        with Image.open(self.path("CAM3.jpg")) as still:
            self.assertEqual(still.size, (640, 480))
            pixels = np.asarray(still.convert("RGB"))
        # GStreamer keeps the frame the V4L2 backend throws away, and its
        # sink drops frames when the preview falls behind.
        number = camera.frame_number(pixels)
        self.assertGreaterEqual(number, 100)
        self.assert_colours(pixels, number)
        log = camera.camera_log(self.log)
        self.assertEqual(log, ["open", "close", "open", "streamon", "streamoff", "close"])

    def test_stopped_and_continued_through_gstreamer(self):
        # Stopped for longer than grabshot's bound, twice: an alarm that ran
        # out meanwhile is not a stall.
        run = self.start(GRABSHOT, "3", env=self.camera_env(formats="yvyu", fps=30))
        programs.poll(lambda: self.xvfb.windows(GRABSHOT_WINDOW) or run.process.poll() is not None)
        for _ in range(2):
            if run.process.poll() is not None:
                break
            os.kill(run.process.pid, signal.SIGSTOP)
            time.sleep(GRABSHOT_STALL_SECONDS + 1)
            os.kill(run.process.pid, signal.SIGCONT)
            time.sleep(0.5)
        self.assertEqual(run.finish(), (0, b"", b""))
        self.assertEqual(os.listdir(self.dir), ["CAM3.jpg"])

    def test_stall_through_gstreamer(self):
        env = self.camera_env(formats="yvyu", fps=100, stop="stall", stop_after=50)
        status, out, err = self.run_to_end(GRABSHOT, "3", env=env, timeout=(GRABSHOT_STALL_SECONDS + 20) * SLOW)
        self.assertEqual((status, out, err), (255, b"", STOPPED))
        self.assertEqual(os.listdir(self.dir), [])
        self.assertEqual(self.xvfb.windows(GRABSHOT_WINDOW), [], "the window is still there")


def numbered_files(folder):
    """The pictures a client wrote into FOLDER, in the order of their names' numbers."""
    return sorted(os.listdir(folder), key=lambda name: int(re.sub(r"\D", "", name) or 0))


def gstreamer(caps, *decode):
    return lambda out: ["gst-launch-1.0", "-q", "v4l2src", "device=/dev/video0", "num-buffers=5", "!",
                        caps + ",width=640,height=480", "!", *decode, "videoconvert", "!", "pngenc", "!",
                        "multifilesink", f"location={out}/%d.png"]


def fswebcam(palette):
    return lambda out: ["fswebcam", "-q", "-d", "/dev/video0", "-p", palette, "-r", "640x480", "-S", "5",
                        "--no-banner", "--png", "1", f"{out}/5.png"]


def ffmpeg(input_format):
    return lambda out: ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "v4l2", "-input_format", input_format,
                        "-video_size", "640x480", "-i", "/dev/video0", "-frames:v", "5",
                        "-fps_mode", "passthrough", f"{out}/%d.png"]


class RealClients(ProgramTest):
    """GStreamer's v4l2src, fswebcam and ffmpeg's v4l2 input capture from the
    software camera in each format they read: 640x480 frames in the camera's
    colours, numbered in order (fswebcam skips 5 and takes frame 5), and the
    camera closed after them. fswebcam reads YUYV as full-range YUV, so its
    pictures of that format are compared in the range the camera sends."""

    uses_display = False
    # (client, format): (its command for an output folder, the camera's
    # settings, the numbers of the frames it must save[, seen in the limited range])
    CASES = {
        ("gst-launch-1.0", "YUYV"): (gstreamer("video/x-raw,format=YUY2"), {"formats": "yuyv,mjpeg"}, None),
        ("gst-launch-1.0", "MJPEG"): (gstreamer("image/jpeg", "jpegdec", "!"), {"formats": "yuyv,mjpeg"}, None),
        ("gst-launch-1.0", "MJPEG without Huffman tables"):
            (gstreamer("image/jpeg", "jpegdec", "!"), {"formats": "mjpeg", "huffman": 0}, None),
        ("gst-launch-1.0", "BGR24"): (gstreamer("video/x-raw,format=BGR"), {"formats": "bgr24"}, None),
        ("gst-launch-1.0", "NV12"): (gstreamer("video/x-raw,format=NV12"), {"formats": "nv12"}, None),
        ("gst-launch-1.0", "NV21"): (gstreamer("video/x-raw,format=NV21"), {"formats": "nv21"}, None),
        ("gst-launch-1.0", "YU12"): (gstreamer("video/x-raw,format=I420"), {"formats": "yu12"}, None),
        ("gst-launch-1.0", "YV12"): (gstreamer("video/x-raw,format=YV12"), {"formats": "yv12"}, None),
        ("gst-launch-1.0", "UYVY"): (gstreamer("video/x-raw,format=UYVY"), {"formats": "uyvy"}, None),
        ("gst-launch-1.0", "RGB24"): (gstreamer("video/x-raw,format=RGB"), {"formats": "rgb24"}, None),
        ("fswebcam", "YUYV"): (fswebcam("YUYV"), {"formats": "yuyv,mjpeg"}, [5], True),
        ("fswebcam", "MJPEG"): (fswebcam("MJPEG"), {"formats": "yuyv,mjpeg"}, [5]),
        ("fswebcam", "MJPEG without Huffman tables"): (fswebcam("MJPEG"), {"formats": "mjpeg", "huffman": 0}, [5]),
        ("fswebcam", "BGR24"): (fswebcam("BGR24"), {"formats": "bgr24"}, [5]),
        ("ffmpeg", "YUYV"): (ffmpeg("yuyv422"), {"formats": "yuyv,mjpeg"}, None),
        ("ffmpeg", "MJPEG"): (ffmpeg("mjpeg"), {"formats": "yuyv,mjpeg"}, None),
        ("ffmpeg", "MJPEG without Huffman tables"): (ffmpeg("mjpeg"), {"formats": "mjpeg", "huffman": 0}, None),
        ("ffmpeg", "BGR24"): (ffmpeg("bgr24"), {"formats": "bgr24"}, None),
        ("ffmpeg", "NV12"): (ffmpeg("nv12"), {"formats": "nv12"}, None),
        ("ffmpeg", "YU12"): (ffmpeg("yuv420p"), {"formats": "yu12"}, None),
        ("ffmpeg", "UYVY"): (ffmpeg("uyvy422"), {"formats": "uyvy"}, None),
        ("ffmpeg", "RGB24"): (ffmpeg("rgb24"), {"formats": "rgb24"}, None),
    }

    def setUp(self):
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        if EMULATOR:
            self.skipTest("the clients are this machine's programs; this build's software camera is the target's")
        super().setUp()

    def test_clients(self):
        for (client, name), (command, settings, numbers, *limited) in self.CASES.items():
            limited_range = bool(limited)
            with self.subTest(client=client, format=name):
                if shutil.which(client) is None:
                    self.skipTest(f"{client} is not installed")
                out = tempfile.mkdtemp(dir=self.dir)
                log = os.path.join(self.dir, f"camera-{len(os.listdir(self.dir))}.log")
                env = self.env(**camera.environment(log=log, size=WEBCAM_SIZES, **settings))
                result = subprocess.run(command(out), env=env, capture_output=True, timeout=programs.RUN_TIMEOUT,
                                        stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
                found = []
                for picture in numbered_files(out):
                    with Image.open(os.path.join(out, picture)) as frame:
                        self.assertEqual(frame.size, (640, 480))
                        pixels = np.asarray(frame.convert("RGB"))
                    found.append(camera.frame_number(pixels))
                    error = camera.mean_error(pixels, found[-1], limited_range)
                    self.assertTrue((error < camera.INTACT_ERROR).all(), f"{picture}: mean error per channel {error}")
                if numbers is None:
                    self.assertEqual(len(found), 5, found)
                    self.assertEqual(found, sorted(set(found)), "frames out of order or repeated")
                else:
                    self.assertEqual(found, numbers)
                self.assertEqual(camera.camera_log(log), RELEASED)


class RealClientsSeeTheDamage(ProgramTest):
    """The software camera's damaged frames, as fswebcam and ffmpeg see them:
    fswebcam takes frame 5 with that frame damaged and shows the damage (or,
    where it reads a buffer's flag or bytes count not at all, an intact
    picture); ffmpeg decodes 5 frames with every 2nd frame damaged and
    reports its decoder's errors, drops frames its v4l2 input refuses, and
    shows each frame's size. So the camera sends what its switches claim."""

    uses_display = False
    ODD = [1, 3, 5, 7, 9]
    # name: (camera settings; fswebcam's frame 5 intact; ffmpeg: the frames it
    # saves (None: not checked, its decoder reads past a short frame into the
    # buffer's older bytes), whether its decoder reports errors, the sizes it decodes)
    CASES = {
        "MJPEG garbage": ({"formats": "mjpeg", "damage": "garbage"}, False, ODD, True, {"640x480"}),
        "MJPEG cut": ({"formats": "mjpeg", "damage": "cut"}, False, None, True, {"640x480"}),
        "MJPEG corrupt": ({"formats": "mjpeg", "damage": "corrupt"}, False, None, True, {"640x480"}),
        # ffmpeg decodes the frames of the other size too, reporting the change.
        "MJPEG resized": ({"formats": "mjpeg", "damage": "resized"}, False, [1, 2, 3, 4, 5], True,
                          {"640x480", "320x240"}),
        # ffmpeg's decoder stops once it has the picture and says nothing
        # of the data left over.
        "MJPEG repeated": ({"formats": "mjpeg", "damage": "repeated"}, False, [0, 1, 2, 3, 4], False, {"640x480"}),
        "MJPEG empty": ({"formats": "mjpeg", "damage": "empty"}, False, ODD, False, {"640x480"}),
        "MJPEG error flag": ({"formats": "mjpeg", "damage": "error"}, True, ODD, False, {"640x480"}),
        "MJPEG extraneous bytes": ({"formats": "mjpeg", "extraneous": 4}, True, [0, 1, 2, 3, 4], False,
                                   {"640x480"}),
        "YUYV garbage": ({"formats": "yuyv", "damage": "garbage"}, False, None, False, {"640x480"}),
        # The half of the buffer after a cut raw frame holds an older frame,
        # which shows the same picture under its marks.
        "YUYV cut": ({"formats": "yuyv", "damage": "cut"}, True, ODD, False, {"640x480"}),
        "YUYV empty": ({"formats": "yuyv", "damage": "empty"}, False, ODD, False, {"640x480"}),
        "YUYV error flag": ({"formats": "yuyv", "damage": "error"}, True, ODD, False, {"640x480"}),
    }

    def setUp(self):
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        if EMULATOR:
            self.skipTest("the clients are this machine's programs; this build's software camera is the target's")
        for client in ("fswebcam", "ffmpeg"):
            if shutil.which(client) is None:
                self.skipTest(f"{client} is not installed")
        super().setUp()

    def capture(self, command, settings, **when):
        out = tempfile.mkdtemp(dir=self.dir)
        env = self.env(**camera.environment(size=WEBCAM_SIZES, **settings, **when))
        result = subprocess.run(command(out), env=env, capture_output=True, timeout=programs.RUN_TIMEOUT,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr.decode(errors="replace"))
        return out, result.stderr.decode(errors="replace")

    def test_damage(self):
        for name, (settings, fswebcam_intact, ffmpeg_frames, ffmpeg_reports, ffmpeg_sizes) in self.CASES.items():
            raw = settings["formats"] == "yuyv"
            with self.subTest(name, client="fswebcam"):
                out, _ = self.capture(fswebcam("YUYV" if raw else "MJPEG"), settings, damage_at=5)
                self.assertEqual(camera.intact(os.path.join(out, "5.png"), 5, raw), fswebcam_intact)
            with self.subTest(name, client="ffmpeg"):
                decode = lambda out: ffmpeg("yuyv422" if raw else "mjpeg")(out)[:-1] + [
                    "-loglevel", "info", "-vf", "showinfo", f"{out}/%d.png"]
                out, err = self.capture(decode, settings, damage_every=2)
                sizes = set(re.findall(r"\] n: *\d+ .* s:(\d+x\d+)", err))
                self.assertEqual(sizes, ffmpeg_sizes, err)
                reports = re.findall(r"^\[mjpeg @ [^]]*\] (.*)$", err, re.MULTILINE)
                self.assertEqual(bool(reports), ffmpeg_reports, reports)
                if ffmpeg_frames is not None:
                    found = [self.number(os.path.join(out, picture)) for picture in numbered_files(out)]
                    self.assertEqual(found, ffmpeg_frames)

    @staticmethod
    def number(path):
        try:
            return camera.frame_number(path)
        except AssertionError:
            return None  # marks neither black nor white: not a frame as sent

