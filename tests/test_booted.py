"""The package installed by apt on whole Debian systems booted under
qemu-system (testkit/booted.py), as on a board or a desktop: grabshot on the
kernel's camera driver vivid, refmatch on the sample photo, in each session
(testkit/board_check.sh runs them there). BOOTED_DEB names the package; its
release and architecture are the board's; the desktops take the Debian 13
amd64 package."""
import os
import shutil
import subprocess
import unittest

import numpy
from PIL import Image

from testkit import booted, contract, debroot

SAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "samples")
CHECK = os.path.join(os.path.dirname(booted.__file__), "board_check.sh")
POINTER = os.path.join(os.path.dirname(booted.__file__), "pointer.py")
# How far board_check.sh drags refmatch's window by its title bar.
DRAG = (200, 150)
# vivid's 75% colour bars, left to right, as which of red, green and blue is on.
BARS = [(1, 1, 1), (1, 1, 0), (0, 1, 1), (0, 1, 0), (1, 0, 1), (1, 0, 0), (0, 0, 1), (0, 0, 0)]
# The size OpenCV asks a camera for, and vivid gives.
STILL_SIZE = (640, 480)
# vivid's picture moves right by this many pixels a frame ("Move Right Slow").
STEP = 2
# vivid's frames per second at that size, as the library asks.
FPS = 30


def read_text(path):
    with open(path, "rb") as f:
        return f.read()


def screenshot(path):
    """The pixels of an X screenshot (xwd's file) as RGB."""
    png = path + ".png"
    subprocess.run(["convert", f"xwd:{path}", png], check=True, timeout=60)
    return numpy.asarray(Image.open(png).convert("RGB")).astype(int)


def bars(still):
    """The colours of vivid's bars in the bottom rows of STILL (an RGB array),
    as BARS writes them, from the white one on, and where the white one
    starts (its edge with the black one)."""
    row = still[-40:-8].mean(axis=0)  # below the driver's text, which is at the top
    width = still.shape[1]
    bar = width // len(BARS)
    brightness = row.mean(axis=1)
    edges = [x for x in range(width)
             if brightness[x - 1] < 96 <= brightness[x]
             and (row[(x + bar // 2) % width] > 96).all() and (row[x - bar // 2] < 96).all()]
    start = edges[0] if edges else 0
    colours = [tuple(int(v > 96) for v in row[(start + i * bar + bar // 2) % width]) for i in range(len(BARS))]
    return colours, start


def photo_pixels():
    return numpy.asarray(Image.open(os.path.join(SAMPLES, "photo.jpg")).convert("RGB")).astype(int)


def shows(screen, x, y, photo):
    """How far SCREEN (an RGB array) is from showing PHOTO (smoothed) with its
    corner at X, Y: the mean difference of their pixels, None where the
    photo would not fit there."""
    shown = screen[y:y + photo.shape[0], x:x + photo.shape[1]]
    return numpy.abs(shown - photo).mean() if shown.shape == photo.shape else None


# The most a screenshot may differ from the photo where it shows it (smoothed,
# the score's text drawn in).
SHOWN_DIFFERENCE = 12


def screen_shows_photo(path, words):
    """For testkit/booted.py: the screenshot at PATH shows the photo at the
    place WORDS ("X Y") give, if they give one."""
    if not words:
        return True
    x, y = map(int, words)
    difference = shows(numpy.asarray(Image.open(path).convert("RGB")).astype(int), x, y, photo_pixels())
    return difference is not None and difference < SHOWN_DIFFERENCE


class Booted(unittest.TestCase):
    """The sessions SESSIONS on one boot of a fresh image, the package
    BOOTED_DEB installed there by apt first; what each session is given in
    the results, and the checks of both programs there."""
    # session -> where refmatch's window lands, and after a move by another
    # X client: "place" (the picture at the place), "frame" (its frame's
    # corner at the place).
    PLACES = {
        "xvfb": ("place", "place"),
        "labwc": ("place", "place"),
        "wayfire": ("place", "place"),
        "gnome": ("frame", "frame"),
    }
    kernel_options = ""

    @classmethod
    def setUpClass(cls):
        cls.deb = os.environ.get("BOOTED_DEB", "")
        if not cls.deb:
            raise unittest.SkipTest("BOOTED_DEB names no package (scripts/booted.sh runs this class)")
        cls.architecture = debroot.control_fields(cls.deb)["Architecture"]
        cls.release = debroot.release_of(cls.deb)
        why = booted.refused(cls.architecture) or cls.refused()
        if why:
            raise unittest.SkipTest(why)
        cls.sessions = cls.sessions_of(cls.release)
        cls.guest = booted.Guest(cls.root(), cls.architecture, display_devices=cls.sessions != ["xvfb"],
                                 memory=cls.memory, kernel_options=cls.kernel_options)
        cls.guest.screen_ready = screen_shows_photo
        with open(os.path.join(cls.guest.share, "sessions"), "w") as f:
            f.write(" ".join(cls.sessions) + "\n")
        try:
            with open(CHECK) as f:
                cls.out = os.path.join(cls.guest.run(f.read(), [cls.deb, os.path.join(SAMPLES, "photo.jpg"),
                                                              os.path.join(SAMPLES, "reference.jpg"), POINTER]), "out")
        except BaseException:
            cls.guest.close()
            raise
        print(f"\n{cls.release} {cls.architecture} {' '.join(cls.sessions)}: the guest ran {cls.guest.seconds:.0f} s",
              flush=True)
        for session in cls.sessions:  # screens that stood still until the pointer moved (board_check.sh)
            if os.path.exists(os.path.join(cls.out, session, "nudges")):
                print(f"{session}:", read_text(os.path.join(cls.out, session, "nudges")).decode(), end="", flush=True)

    @classmethod
    def tearDownClass(cls):
        results = os.environ.get("BOOTED_RESULTS")
        if results:  # the results and screenshots kept, for a report
            shutil.rmtree(os.path.join(results, cls.__name__), ignore_errors=True)
            shutil.copytree(cls.out, os.path.join(results, cls.__name__))
        cls.guest.close()

    @classmethod
    def refused(cls):
        return None

    def result(self, *name):
        return os.path.join(self.out, *name)

    def check_log(self):
        try:
            log = read_text(self.result("check.log")).decode(errors="replace")[-6000:]
        except OSError:
            log = "(no check.log)"
        return log + "\nconsole:\n" + self.guest.console_tail(3000)

    def test_installed_with_apt(self):
        self.assertTrue(os.path.exists(self.result("done")), self.check_log())
        self.assertEqual(read_text(self.result("apt.status")), b"0\n", read_text(self.result("apt.log"))[-3000:])
        self.assertEqual(read_text(self.result("version")).decode(), debroot.control_fields(self.deb)["Version"])

    def test_grabshot_from_the_kernel_camera(self):
        for session in self.sessions:
            with self.subTest(session=session):
                self.assertEqual(read_text(self.result(session, "grabshot.status")), b"0\n", self.check_log())
                self.assertEqual(read_text(self.result(session, "grabshot.stderr")), b"")
                still = numpy.asarray(Image.open(self.result(session, "CAM3.jpg")).convert("RGB")).astype(int)
                self.assertEqual((still.shape[1], still.shape[0]), STILL_SIZE)
                colours, start = bars(still)
                self.assertEqual(colours, BARS, "vivid's colour bars, in order")
                # The still is frame 101, counted from 0 (the library throws
                # frame 0 away), or, where the program fell behind the
                # camera, a later one made before the program ended. The
                # edges may be a pixel off in a JPEG.
                seconds = float(read_text(self.result(session, "grabshot.seconds")))
                frames = range(101, int(seconds * FPS) + 2)
                self.assertTrue(any(abs(frame * STEP % STILL_SIZE[0] - start) <= 2 for frame in frames),
                                f"the bars start at {start}: not frame 101 to {frames[-1]}")

    def geometry(self, session, name):
        """(picture x, y, width, height, frame x, y) from the results."""
        return tuple(map(int, read_text(self.result(session, name)).split()))

    def assert_at_place(self, session, name, rule, when):
        x, y, width, height, frame_x, frame_y = self.geometry(session, name)
        corner = (x, y) if rule == "place" else (frame_x, frame_y)
        self.assertEqual(corner, contract.REFMATCH_PLACE, f"the {'picture' if rule == 'place' else 'frame'} {when}")

    def test_refmatch_place_and_key(self):
        photo = photo_pixels()
        for session in self.sessions:
            with self.subTest(session=session):
                self.assertEqual(read_text(self.result(session, "refmatch.stdout")), b"score = 92\n", self.check_log())
                self.assertEqual(read_text(self.result(session, "refmatch.status")), b"92\n")
                self.assertEqual(read_text(self.result(session, "refmatch.stderr")), b"")
                x, y, width, height = self.geometry(session, "placed")[:4]
                self.assertEqual((width, height), (photo.shape[1], photo.shape[0]))
                placed, moved = self.PLACES[session]
                self.assert_at_place(session, "placed", placed, "as shown")
                self.assert_at_place(session, "after-move", moved, "after a move by another client")
                # The screen shows the photo, smoothed, where X says it is.
                if session == "xvfb":
                    screen = screenshot(self.result(session, "placed.xwd"))
                else:
                    screen = numpy.asarray(Image.open(self.result(session, "placed.ppm")).convert("RGB")).astype(int)
                self.assert_shows(screen, x, y, photo, "the screen at the window's place")

    def assert_shows(self, screen, x, y, photo, what):
        """SCREEN shows PHOTO (smoothed) with its corner at X, Y."""
        difference = shows(screen, x, y, photo)
        self.assertIsNotNone(difference, f"{what}: the photo does not fit on the screen at ({x}, {y})")
        self.assertLess(difference, SHOWN_DIFFERENCE, what)


class Board(Booted):
    """The board: the package's release and architecture, its programs on an
    X server alone and, on Debian 13, in labwc on the board's screen."""
    memory = 1024

    @classmethod
    def sessions_of(cls, release):
        return ["xvfb", "labwc"] if release == "trixie" else ["xvfb"]

    @classmethod
    def root(cls):
        return booted.boot_root(cls.release, cls.architecture,
                                booted.dependencies(cls.deb) + booted.session_packages(cls.release))


class Desktop(Booted):
    memory = 2048

    @classmethod
    def refused(cls):
        if cls.architecture != "amd64" or cls.release != "trixie":
            return f"the desktops are run with the Debian 13 amd64 package, not {cls.deb}"
        return None

    @classmethod
    def root(cls):
        return booted.desktop_root(cls.deb)

    # session -> where refmatch's window ends after a person drags it by its
    # title bar with the pointer and lets go: "place" or "frame" as PLACES
    # says.
    DROPS = {"labwc": "place", "wayfire": "place", "gnome": "frame"}

    def test_refmatch_dragged_by_its_title_bar(self):
        for session in self.sessions:
            with self.subTest(session=session):
                x, y = self.geometry(session, "placed")[:2]
                # The session moved it with the pointer: X was told of a place
                # (or had it, while the button was held) down and right of its
                # own by at least half the drag, beyond it by a few pixels at most.
                told = self.told_places(session) + [self.geometry(session, "dragging")[:2]]
                followed = [(tx - x, ty - y) for tx, ty in told
                            if DRAG[0] / 2 <= tx - x <= DRAG[0] + 4 and DRAG[1] / 2 <= ty - y <= DRAG[1] + 4]
                self.assertTrue(followed, f"no move of the window along the drag from ({x}, {y}) among"
                                          f" {sorted(set(told))} ({len(told)} places)"
                                          f"\n{self.check_log()}")
                rule = self.DROPS[session]
                self.assert_at_place(session, "after-drag", rule, "after a drag with the pointer")
                x, y = self.geometry(session, "after-drag")[:2]
                screen = numpy.asarray(Image.open(self.result(session, "after-drag.ppm")).convert("RGB")).astype(int)
                self.assert_shows(screen, x, y, photo_pixels(), "the screen where X says, after the drag")

    def told_places(self, session):
        """The places (x, y) X was told the window went during the drag: the
        window manager's ConfigureNotify events on the screen, as the check
        read them from xev's log (configures.txt, kept for a report)."""
        text = read_text(self.result(session, "told-places")).decode()
        return [tuple(map(int, line.split())) for line in text.splitlines() if line.strip()]


class WlrootsDesktops(Desktop):
    """labwc and wayfire, each on the screen (DRM), one after the other."""
    kernel_options = "systemd.unit=multi-user.target"  # no gdm

    @classmethod
    def sessions_of(cls, release):
        return ["labwc", "wayfire"]


class Gnome(Desktop):
    """GNOME Shell through gdm, which logs the desktop user in."""

    @classmethod
    def sessions_of(cls, release):
        return ["gnome"]


if __name__ == "__main__":
    unittest.main()
