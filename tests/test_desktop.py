"""Both programs on a desktop as users have them: under each common X window
manager (and, for comparison, without one), and in Wayland sessions, where
they are X windows on XWayland: GNOME's mutter, weston, labwc, and sessions
whose compositor or Qt's Wayland plugin is missing. The window's frame lands
at the program's place, goes back there after a drag by its title bar with
the pointer (X window managers), after a move by another program and after a
close through the window manager; a key still ends the run. weston places X
windows itself: there the windows show and take keys. labwc frames no X
window: there the picture lands at the place and stays there. Each window's
WM_CLASS names its program. Standard error holds nothing of the toolkit's,
in runs without XDG_RUNTIME_DIR or with a stale SESSION_MANAGER too. And
under a window manager that takes a window's place only from before its map
(wayfire's rule), or that frames a window only once it is shown, both
land at their place.

Where a window is comes from the X server: the frame is the window's ancestor
below the root, as the window manager placed it.
"""
import functools
import glob
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import numpy as np
from PIL import Image
from Xlib import X, Xatom, Xutil
from Xlib.error import XError

from harness import ProgramTest
from testkit import camera, programs, xdesktop
from testkit.contract import GRABSHOT_PLACE, GRABSHOT_WINDOW, REFMATCH_PLACE, REFMATCH_WINDOW
from testkit.programs import EMULATOR, FAKECAM, GRABSHOT, REFMATCH

STALE_SESSION = "local/nohost:@/tmp/.ICE-unix/1,unix/nohost:/tmp/.ICE-unix/1"
PHOTO_SIZE = (320, 240)


def photo_and_reference(folder):
    """A photo of random blocks and a piece cut out of it as reference.jpg."""
    rng = np.random.default_rng(10)
    photo = rng.integers(20, 236, (12, 16, 3)).repeat(20, 0).repeat(20, 1).astype(np.uint8)
    Image.fromarray(photo).save(os.path.join(folder, "photo.png"))
    Image.fromarray(photo[60:120, 100:180]).save(os.path.join(folder, "reference.jpg"), "PNG")
    return ["photo.png"]


def wayland_plugin():
    """Whether Qt's Wayland platform plugin is installed where the programs
    run: on this machine, or in the root that the emulator runs them in."""
    root = EMULATOR[EMULATOR.index("-L") + 1] if "-L" in EMULATOR else "/"
    return bool(glob.glob(os.path.join(root, "usr/lib/*/qt5/plugins/platforms/libqwayland-*.so")))


class Desktop(ProgramTest):
    """The cases, under the window manager MANAGER (argv; None: a bare X server)."""

    manager = None
    dbus = False  # the window manager wants a D-Bus session
    session = {}  # variables of the desktop session, set for every run
    # True: the compositor places X windows itself and ignores what other X
    # clients ask of them (moves, closing); a person does both through it.
    compositor_decides = False
    # True: the compositor refuses other X clients' moves of a window (labwc):
    # a move leaves it where it is, or it is put back at once.
    keeps_place = False
    # False: the window manager takes no request to close a window from
    # other X clients (_NET_CLOSE_WINDOW).
    takes_close_requests = True
    # Where the corner of the frame window lies from the program's place: the
    # place is that of the visible frame, and some frames reach beyond it
    # with invisible borders for resizing.
    frame_offset = (0, 0)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.wm = None
        if isinstance(cls.xvfb, xdesktop.WaylandSession):
            cls.session = cls.xvfb.session
        if cls.manager:
            try:
                cls.wm = xdesktop.WindowManager(cls.xvfb, cls.manager, dbus=cls.dbus)
            except Exception:
                cls.xvfb.close()
                raise

    @classmethod
    def tearDownClass(cls):
        if cls.wm:
            cls.wm.close()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        if self.wm:
            self.assert_manager_running("before the test")
            self.addCleanup(self.assert_manager_running, "during the test")

    def assert_manager_running(self, when):
        """A window manager that died leaves the windows unmanaged (at the
        program's place, without a frame) and its announcement on the root:
        say so instead of failing on a place."""
        self.assertIsNone(self.wm.process.poll(), f"{self.manager[0]} ended {when}: {self.wm.text()}")

    def env(self, **extra):
        return super().env(**{**self.session, **extra})

    def frame_offset_of(self, window):
        return self.frame_offset

    def expected(self, window, place):
        offset = self.frame_offset_of(window)
        return (place[0] + offset[0], place[1] + offset[1])

    def frame_place(self, window):
        try:
            return self.xvfb.frame_place(window)
        except XError:  # gone: a test that waits for a place then fails with None
            return None

    def assert_in_place(self, window, place, when):
        """The frame is at PLACE within a few passes (windows move by
        requests to the window manager, which answers in its own time)."""
        # Where the frame should be may change too, while it is being framed.
        found, expected = programs.poll(lambda: (self.frame_place(window), self.expected(window, place)),
                                        lambda both: both[0] == both[1], 5 * programs.SLOW)
        self.assertEqual(found, expected, f"the frame's corner {when}")

    def close_through_manager(self, window):
        """As the window manager's close button does: through its EWMH
        request (wmctrl), or, where it takes none (labwc's, whose title bar
        an X client cannot reach), with the message that the button sends."""
        if (self.manager or isinstance(self.xvfb, xdesktop.WaylandSession)) and self.takes_close_requests:
            subprocess.run(["wmctrl", "-i", "-c", hex(window)], env={**os.environ, "DISPLAY": self.xvfb.display},
                           capture_output=True, timeout=programs.WINDOW_TIMEOUT, check=True)
        else:
            self.xvfb.close_window(window)

    def wait_shown(self, run, name, size):
        """The window NAME once it shows a picture of SIZE (it may map before,
        at another size)."""
        window = self.xvfb.wait_window(name, process=run.process)
        shown = programs.poll(lambda: self.xvfb.geometry(window)[2:], lambda shown: shown == size)
        self.assertEqual(shown, size, "the window's size")
        return window

    def check_window(self, run, name, place, size, program):
        """Everything a user does to the window but the key; returns the window."""
        watch = xdesktop.WindowWatch(self.xvfb.display)
        self.addCleanup(watch.close)
        window = self.wait_shown(run, name, size)
        wm_class = self.xvfb.conn.create_resource_object("window", window).get_wm_class()
        self.assertEqual(wm_class, (program, program), "WM_CLASS, which task bars and rules go by")
        if not self.compositor_decides:
            self.assert_in_place(window, place, "once mapped")
            x, y, _, _ = self.xvfb.geometry(window)
            left, _, top, _ = self.xvfb.frame_extents(window)
            self.assertEqual((x - left, y - top), place, "the visible frame's corner: the picture less the decorations")

        # XTEST's pointer reaches an X window manager's frames, not a Wayland
        # compositor's: there a drag goes through the compositor alone.
        if self.manager:
            with self.subTest("dragged by its title bar with the pointer and released"):
                x, y, width, _ = self.xvfb.geometry(window)
                top = self.xvfb.frame_extents(window)[2]
                self.assertGreater(top, 0, "the window manager drew no title bar")
                grip = (x + width // 3, y - top // 2)
                frame = self.xvfb.frame(window)
                # A window manager may not take up a drag that starts while it
                # is still busy with the new window (icewm, on a slow machine):
                # a person would drag again.
                for attempt in range(3):
                    watch.events()
                    self.xvfb.drag(grip, (grip[0] + 300, grip[1] + 250))
                    moves = [(e.x, e.y) for e in watch.events()
                             if e.type == X.ConfigureNotify and e.window.id == frame]
                    if any(move != self.expected(window, place) for move in moves):
                        break
                    time.sleep(0.5 * programs.SLOW)
                self.assertTrue(any(move != self.expected(window, place) for move in moves),
                                f"three drags did not move the frame: {moves}")
                self.assert_in_place(window, place, "after the drag")

        with self.subTest("moved by another program"):
            if self.keeps_place:
                self.xvfb.move(window, 500, 400)
                self.assert_in_place(window, place, "after windowmove")
            elif not self.compositor_decides:
                frame = self.xvfb.frame(window)
                watch.events()
                self.xvfb.move(window, 500, 400)
                # Put back only once it was moved: the window manager moves
                # it in its own time.
                moved = watch.wait_until(lambda e: e.type == X.ConfigureNotify and e.window.id == frame
                                         and (e.x, e.y) != self.expected(window, place), 5 * programs.SLOW)
                self.assertTrue(moved, "the move had no effect, so nothing was put back")
                self.assert_in_place(window, place, "after windowmove")
            else:
                self.xvfb.move(window, 500, 400)
                self.assertTrue(self.xvfb.windows(name), "the window is no longer shown after a move")

        if self.compositor_decides:
            return window
        with self.subTest("closed through the window manager"):
            frame = self.xvfb.frame(window)
            watch.events()
            self.close_through_manager(window)
            self.assertTrue(watch.wait_for((X.UnmapNotify, X.DestroyNotify), frame, programs.WINDOW_TIMEOUT),
                            "the window did not close")
            window = self.wait_shown(run, name, size)
            self.assert_in_place(window, place, "once it came back")
        return window

    def test_refmatch(self):
        args = photo_and_reference(self.dir)
        run = self.start(REFMATCH, *args)
        window = self.check_window(run, REFMATCH_WINDOW, REFMATCH_PLACE, PHOTO_SIZE, "refmatch")
        self.xvfb.press_until_end(run.process, window)
        status, out, err = run.finish()
        self.assert_score_line(status, out)
        self.assertEqual(err, b"")

    def test_grabshot(self):
        # Slow enough that the 101 frames outlast the checks, even emulated.
        fps = max(2, round(5 / programs.SLOW))
        run = self.start(GRABSHOT, "3", env=self.env(**camera.environment(fps=fps, size="320x240")))
        window = self.check_window(run, GRABSHOT_WINDOW, GRABSHOT_PLACE, (320, 240), "grabshot")
        self.xvfb.press_until_end(run.process, window)
        status, out, err = run.finish()
        self.assertEqual(os.listdir(self.dir), [], "saved before the checks ended, or a key did not cancel")
        self.assertEqual((status, out, err), (0, b"", b""))

    def test_quiet_standard_error(self):
        """Only the program's own messages: none in these runs."""
        args = photo_and_reference(self.dir)
        readable = tempfile.mkdtemp(prefix="rg-xdg-")
        self.addCleanup(os.rmdir, readable)
        os.chmod(readable, 0o755)
        quiet = dict(QT_LOGGING_RULES=None)
        fps = max(2, round(20 / programs.SLOW))  # its 101 frames outlast the window's start
        cases = [
            ("XDG_RUNTIME_DIR and SESSION_MANAGER unset", dict(XDG_RUNTIME_DIR=None, SESSION_MANAGER=None)),
            ("a stale SESSION_MANAGER", dict(XDG_RUNTIME_DIR=None, SESSION_MANAGER=STALE_SESSION)),
            ("a runtime directory that others may read", dict(XDG_RUNTIME_DIR=readable, SESSION_MANAGER=None)),
            ("a runtime directory that cannot be made", dict(XDG_RUNTIME_DIR="/nonexistent/run", SESSION_MANAGER=None)),
        ]
        for what, env in cases:
            with self.subTest(what, program="refmatch"):
                run = self.start(REFMATCH, *args, env=self.env(**quiet, **env))
                window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
                self.xvfb.press_until_end(run.process, window)
                status, out, err = run.finish()
                self.assert_score_line(status, out)
                self.assertEqual(err, b"")
            with self.subTest(what, program="grabshot"):
                # A window gone before the window manager has taken it kills
                # mutter 43 with an X error (BadWindow), as it does metacity:
                # the run lasts until its window is shown, and then saves.
                run = self.start(GRABSHOT, "3", env=self.env(**quiet, **env, **camera.environment(fps=fps)))
                programs.poll(lambda: run.process.poll() is not None or self.xvfb.windows(GRABSHOT_WINDOW))
                status, out, err = run.finish()
                self.assertEqual((status, out, err), (0, b"", b""))
                os.unlink(self.path("CAM3.jpg"))

        with self.subTest("the toolkit's warnings asked for"):
            env = self.env(XDG_RUNTIME_DIR=None, SESSION_MANAGER=None, QT_LOGGING_RULES="default.warning=true")
            run = self.start(REFMATCH, *args, env=env)
            window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
            self.xvfb.press_until_end(run.process, window)
            status, out, err = run.finish()
            self.assert_score_line(status, out)
            self.assertIn(b"XDG_RUNTIME_DIR not set", err)


class NoWindowManager(Desktop):
    """A bare X server: the picture itself lands at the place."""


class WindowManager(Desktop):
    """Under an X window manager. What Qt prints is not checked again here:
    the managers change nothing of it (desktop.nowindowmanager holds it), and
    its short runs would race metacity, which dies of an X error when a
    window is gone before it has taken it (a busy machine)."""

    test_quiet_standard_error = None


class Xfwm4(WindowManager):
    manager = ["xfwm4", "--compositor=off"]
    dbus = True


class Openbox(WindowManager):
    manager = ["openbox"]


class Metacity(WindowManager):
    manager = ["metacity"]
    dbus = True
    frame_offset = (-26, -23)


class Icewm(WindowManager):
    manager = ["icewm"]


class Fluxbox(WindowManager):
    manager = ["fluxbox"]


class Mutter(Desktop):
    """GNOME's Wayland session: the windows are X windows on its XWayland
    (Qt's Wayland plugin is installed and XDG_SESSION_TYPE says wayland),
    and mutter, as their X window manager, keeps the place they ask for."""

    display_server = xdesktop.Mutter
    frame_offset = (-1, -1)  # mutter 43's own frames: a border of 1 pixel

    def frame_offset_of(self, window):
        """Since GNOME 44 a client of mutter's own (mutter-x11-frames,
        GTK) draws the frames: its frame window reaches beyond the visible
        frame by the shadow it states in _GTK_FRAME_EXTENTS (left, right,
        top, bottom)."""
        try:
            frame = self.xvfb.conn.create_resource_object("window", self.xvfb.frame(window))
            shadow = frame.get_full_property(self.xvfb.conn.intern_atom("_GTK_FRAME_EXTENTS"), X.AnyPropertyType)
        except XError:  # gone, or being framed
            shadow = None
        if shadow and len(shadow.value) == 4:
            return (-shadow.value[0], -shadow.value[2])
        return self.frame_offset


class Weston(Desktop):
    """weston's Wayland session: the windows are X windows on its XWayland,
    but where one goes is weston's choice (top-left below its panel, or
    anywhere on a screen with room to spare), and
    weston ignores the programs' moves (and other X clients' requests to
    close a window); they show, stay shown after a move and take keys."""

    # A screen no larger than the windows, so that wherever weston puts one
    # it covers the centre, where the pointer is (see xdesktop.Weston.press_key).
    display_server = functools.partial(xdesktop.Weston, 320, 240)
    compositor_decides = True


@unittest.skipUnless(shutil.which("labwc"), "labwc is not installed here (Debian 13 has it, Debian 12 not;"
                     " the Debian 13 desktop suite runs this class)")
class Labwc(Desktop):
    """labwc's Wayland session (Raspberry Pi OS's desktop): the windows are X
    windows on its XWayland, at the place they ask for. labwc frames no X
    window in a window of its own and tells X clients nothing of its title
    bar, which it draws above the place: there the picture lands at the
    place, as without a window manager. It refuses moves by other X
    clients, and requests to close a window (its close button sends the
    window WM_DELETE_WINDOW)."""

    display_server = xdesktop.Labwc
    keeps_place = True
    takes_close_requests = False


class LateFrames(Desktop):
    """Under a window manager that frames a window only once it is shown,
    around the picture where that is (mutter 48 while its frames' client
    starts, a slow window manager taking a window that came back after a
    close), the frame still lands at the place, and after a move by
    another program and a close too."""

    test_quiet_standard_error = None  # nothing of it differs from desktop.nowindowmanager

    def setUp(self):
        super().setUp()
        self.framer = xdesktop.LateFramer(self.xvfb.display)
        self.addCleanup(self.framer.close)

    def wait_shown(self, run, name, size):
        """The window once it is shown and framed."""
        window = super().wait_shown(run, name, size)
        framed = programs.poll(lambda: self.xvfb.frame(window) != window, timeout=5 * programs.SLOW)
        self.assertTrue(framed, "the window manager did not frame the window")
        return window


# A Wayland session (as XDG_SESSION_TYPE says) whose compositor does not
# answer, for example an X server started by hand from such a session: the
# windows are X windows all the same, and Qt says nothing of Wayland.
NO_COMPOSITOR = dict(XDG_SESSION_TYPE="wayland", WAYLAND_DISPLAY="rg-no-compositor")


@unittest.skipUnless(wayland_plugin(), "Qt's Wayland plugin is not installed where the programs run"
                     " (desktop.wayland.no_plugin runs instead)")
class WaylandNoCompositor(NoWindowManager):
    """Qt's Wayland plugin is there but has no compositor to connect to."""

    session = NO_COMPOSITOR


@unittest.skipIf(wayland_plugin(), "Qt's Wayland plugin is installed where the programs run"
                 " (desktop.wayland.no_compositor runs instead; the armhf sysroot and a fresh root have none)")
class WaylandNoPlugin(NoWindowManager):
    """Qt has no Wayland plugin to take."""

    session = NO_COMPOSITOR


class BothPrograms(ProgramTest):
    """Each program's run in a folder of its own, from its start to the key
    that ends it, for classes that check both the same way."""

    # program, its arguments in a folder, its window, place, picture size, environment
    def cases(self):
        fps = max(2, round(5 / programs.SLOW))  # the 101 frames outlast the checks
        return {
            "refmatch": (REFMATCH, photo_and_reference, REFMATCH_WINDOW, REFMATCH_PLACE, PHOTO_SIZE, {}),
            "grabshot": (GRABSHOT, lambda folder: ["3"], GRABSHOT_WINDOW, GRABSHOT_PLACE, (320, 240),
                         camera.environment(fps=fps, size="320x240")),
        }

    def start_case(self, name, program, arguments, extra):
        folder = self.path(name)
        os.mkdir(folder)
        return self.start(program, *arguments(folder), env=self.env(**extra), cwd=folder), folder

    def finish_case(self, run, program, folder, window):
        self.xvfb.press_until_end(run.process, window)
        status, out, err = run.finish()
        if program == REFMATCH:
            self.assert_score_line(status, out)
            self.assertEqual(err, b"")
        else:
            self.assertEqual((status, out, err), (0, b"", b""))
            self.assertEqual(os.listdir(folder), [], "saved before the checks ended, or a key did not cancel")


class PositionBeforeMap(BothPrograms):
    """Under a window manager that takes an X window's position only from a
    request made before the window is mapped, and centres one that made
    none (as wayfire does with XWayland's windows), each window lands at its
    place when it is first mapped, and again when it comes back after a
    close: its place was asked for (a configure with x and y) before the
    map, and its size hints carried a position flag at the map. Later moves
    are refused there, so a window placed wrong at its map would stay wrong."""

    decoration = None  # (left, top): the manager moves a shown window by this at each request

    def setUp(self):
        super().setUp()
        self.placer = xdesktop.FirstMapPlacer(self.xvfb.display, self.decoration)
        self.addCleanup(self.placer.close)

    def assert_placed_at_map(self, window, place, size, when):
        """What WINDOW had asked for at its latest map, its size then, and where it is."""
        maps = self.placer.maps_of(window)
        self.assertTrue(maps, f"the window was mapped past the window manager {when}")
        asked, hints, mapped_size = maps[-1]
        self.assertEqual(asked, place, f"the place asked for before the map {when}")
        # A window manager that places a window by its size sees the picture's.
        self.assertEqual(mapped_size, size, f"the window's size at the map {when}")
        self.assertTrue(hints and hints.flags & (Xutil.USPosition | Xutil.PPosition),
                        f"no position flag in WM_NORMAL_HINTS at the map {when}")
        # The place is the frame's corner under a window manager that frames it.
        gravity = hints.win_gravity if hints.flags & Xutil.PWinGravity else X.NorthWestGravity
        self.assertEqual(gravity, X.NorthWestGravity, f"the gravity in WM_NORMAL_HINTS at the map {when}")
        self.assertEqual(self.xvfb.geometry(window)[:2], place, f"the window's corner {when}")

    def test_place_asked_before_map(self):
        for name, (program, arguments, window_name, place, size, extra) in self.cases().items():
            with self.subTest(name):
                run, folder = self.start_case(name, program, arguments, extra)
                window = self.xvfb.wait_window(window_name, process=run.process)
                self.assert_placed_at_map(window, place, size, "at the first map")
                shown = programs.poll(lambda: self.xvfb.geometry(window)[2:], lambda shown: shown == size)
                self.assertEqual(shown, size, "the window's size")
                self.assertEqual(self.xvfb.geometry(window)[:2], place, "the window's corner once it shows its picture")

                watch = xdesktop.WindowWatch(self.xvfb.display)
                self.addCleanup(watch.close)
                self.xvfb.close_window(window)
                self.assertTrue(watch.wait_for((X.UnmapNotify, X.DestroyNotify), window, programs.WINDOW_TIMEOUT),
                                "the window did not close")
                window = self.xvfb.wait_window(window_name, process=run.process)
                self.assert_placed_at_map(window, place, size, "when it came back after a close")
                self.finish_case(run, program, folder, window)


class DecoratedPositionBeforeMap(PositionBeforeMap):
    """The same manager, that also answers every request of a shown window
    by moving it up and left by its decoration, whatever place it asks for
    (wayfire 0.9 with its decoration plugin): there too each window lands at
    its place, and one moved away by another program comes back to it."""

    decoration = (4, 34)

    def test_put_back_after_a_move(self):
        for name, (program, arguments, window_name, place, size, extra) in self.cases().items():
            with self.subTest(name):
                run, folder = self.start_case(name, program, arguments, extra)
                window = self.xvfb.wait_window(window_name, process=run.process)
                shown = programs.poll(lambda: self.xvfb.geometry(window), lambda shown: shown == (*place, *size))
                self.assertEqual(shown, (*place, *size), "the window's corner and size once shown")
                self.xvfb.move(window, 500, 400)
                corner = programs.poll(lambda: self.xvfb.geometry(window)[:2], lambda corner: corner == place,
                                       5 * programs.SLOW)
                self.assertEqual(corner, place, "the window's corner after a move by another program")
                self.finish_case(run, program, folder, window)


class HeldWindow(BothPrograms):
    """Under a window manager that holds a window where the pointer drags it
    and refuses every request to move it meanwhile (mutter, until the
    button is let go; X may not see that button), each program asks for its
    place a few times a second, not on every pass: each refusal comes back
    at once, and asked on every pass the requests flooded the window
    manager, whose drag then stalled. Let go, the window goes back."""

    HOLD = 2.0  # seconds, as a person holds a window
    ASKS_A_SECOND = 20  # at most; the programs ask 10

    def setUp(self):
        super().setUp()
        self.holder = xdesktop.MoveHolder(self.xvfb.display)
        self.addCleanup(self.holder.close)

    def test_place_asked_a_few_times_while_held(self):
        for name, (program, arguments, window_name, place, size, extra) in self.cases().items():
            with self.subTest(name):
                run, folder = self.start_case(name, program, arguments, extra)
                window = self.xvfb.wait_window(window_name, process=run.process)
                corner = lambda: self.xvfb.geometry(window)[:2]
                self.assertEqual(programs.poll(corner, lambda at: at == place), place, "the window's first place")

                held = (place[0] + 200, place[1] + 150)
                self.holder.hold(window, *held)
                self.assertEqual(programs.poll(corner, lambda at: at == held), held, "the window was not taken")
                since = time.monotonic()
                time.sleep(self.HOLD)
                asked = self.holder.release()
                most = 2 + self.ASKS_A_SECOND * (time.monotonic() - since)
                self.assertGreater(asked, 0, "the place was not asked for while held")
                self.assertLessEqual(asked, most, "the place was asked for on every pass")
                self.assertEqual(programs.poll(corner, lambda at: at == place), place, "not back once let go")
                self.finish_case(run, program, folder, window)


class LostDisplay(ProgramTest):
    """The X server ends while the window is open (the session ends, the link
    to a remote display breaks): each program says so and ends with 255.
    Qt alone ends the process with 1 and no word, which a script reads as a
    score of 1."""

    uses_display = False

    def test_display_goes_away(self):
        # program, its arguments in a folder, its window, its environment, and
        # what it must write to standard output and error (DISPLAY in place of {}).
        cases = {
            "refmatch": (REFMATCH, photo_and_reference, REFMATCH_WINDOW, {}, ("Error: Lost the display {}\n", "")),
            # Slow frames: the run lasts long after its window shows.
            "grabshot": (GRABSHOT, lambda folder: ["3"], GRABSHOT_WINDOW, camera.environment(fps=2, size="320x240"),
                         ("", "grabshot: lost the display {}\n")),
        }
        for name, (program, arguments, window, extra, said) in cases.items():
            with self.subTest(name):
                folder = self.path(name)
                os.mkdir(folder)
                server = xdesktop.Xvfb()
                try:
                    run = self.start(program, *arguments(folder), env=self.env(DISPLAY=server.display, **extra),
                                     cwd=folder)
                    server.wait_window(window, process=run.process)
                finally:
                    server.close()
                status, out, err = run.finish()
                out_said, err_said = (text.format(server.display).encode() for text in said)
                self.assertEqual((status, out, err), (255, out_said, err_said))
                self.assertNotIn("CAM3.jpg", os.listdir(folder))

    def test_only_the_programs_line_every_time(self):
        """Qt and Xlib each notice a broken connection and end the process
        their own way; Xlib's message ("X connection to ... broken") came
        before refmatch's line now and then (once in some 40 runs on a busy
        machine). Many runs side by side, every one with only its line."""
        args = photo_and_reference(self.dir)
        at_once, rounds = 6, 5
        for round in range(rounds):
            servers = [xdesktop.Xvfb() for _ in range(at_once)]
            try:
                runs = [self.start(REFMATCH, *args, env=self.env(DISPLAY=server.display)) for server in servers]
                for server, run in zip(servers, runs):
                    server.wait_window(REFMATCH_WINDOW, process=run.process)
            finally:
                for server in servers:
                    server.close()
            for number, (server, run) in enumerate(zip(servers, runs)):
                with self.subTest(run=round * at_once + number):
                    said = f"Error: Lost the display {server.display}\n".encode()
                    self.assertEqual(run.finish(), (255, said, b""))


def display_line(program, display, lost=False):
    """(stdout, stderr) of PROGRAM when its display DISPLAY fails (or is LOST)."""
    if program == REFMATCH:
        return (f"Error: {'Lost the display' if lost else 'Failed to open display'} {display}\n".encode(), b"")
    return (b"", f"grabshot: {'lost the display' if lost else 'cannot open display'} {display}\n".encode())


class HostileDisplays(ProgramTest):
    """X displays that let the programs' check through and then fail the
    window toolkit, or that go quiet later: each program says its display
    line and ends with 255 (grabshot after giving the camera back), within
    its bound for a display that does not answer, with nothing else on
    standard error: not Qt's abort, nor a server's reason for a refusal
    (a reason may hold a line of its own)."""

    uses_display = False
    forged = b"go away\ngrabshot: the camera stopped delivering frames; nothing saved"

    def displays(self):
        """name: (DISPLAY, environment) of the displays that fail the
        toolkit's start; each gone at the test's end."""
        def full_server(free):
            server = xdesktop.Xvfb(max_clients=64)
            self.addCleanup(server.close)
            for connection in server.fill(free):
                self.addCleanup(connection.close)
            return server.display

        def scripted(answer):
            display = xdesktop.ScriptedDisplay(answer)
            self.addCleanup(display.close)
            return display.display

        plain = xdesktop.Xvfb()
        self.addCleanup(plain.close)
        no_compositor = dict(QT_QPA_PLATFORM="wayland", XDG_SESSION_TYPE="wayland", WAYLAND_DISPLAY="rg-no-compositor")
        return {
            "no free client slot": (full_server(0), {}),
            "one free client slot, which the check takes": (full_server(1), {}),
            "a server that refuses with a reason": (scripted(xdesktop.refusing(self.forged)), {}),
            "a relay that answers only the first connection": (scripted(xdesktop.relaying_first(plain.display)), {}),
            "QT_QPA_PLATFORM=wayland without a compositor": (plain.display, no_compositor),
            "QT_QPA_PLATFORM naming no platform": (plain.display, dict(QT_QPA_PLATFORM="junk")),
        }

    def test_toolkit_cannot_start(self):
        args = photo_and_reference(self.dir)
        for name, (display, extra) in self.displays().items():
            with self.subTest(name, program="refmatch"):
                status, out, err = self.run_to_end(REFMATCH, *args, env=self.env(DISPLAY=display, **extra))
                self.assertEqual((status, (out, err)), (255, display_line(REFMATCH, display)))
            with self.subTest(name, program="grabshot"):
                if not FAKECAM:
                    self.skipTest("the software camera is not built (FAKECAM is empty)")
                log = self.path("camera.log")
                env = self.env(DISPLAY=display, **extra, **camera.environment(log=log, fps=50))
                status, out, err = self.run_to_end(GRABSHOT, "3", env=env, cwd=self.runtime_dir)
                self.assertEqual((status, (out, err)), (255, display_line(GRABSHOT, display)))
                self.assertEqual(camera.camera_log(log), ["open", "close"], "the camera was not given back")
                os.unlink(log)

    def test_server_stopped_during_the_preview(self):
        """A server stopped (SIGSTOP) while grabshot shows its frames: the
        frames it sends no longer go out, and after the bound grabshot says
        the display is lost and gives the camera back."""
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        server = xdesktop.Xvfb(own_session=True)
        self.addCleanup(server.close)
        log = self.path("camera.log")
        folder = self.path("grabshot")
        os.mkdir(folder)
        # Slow frames: the run lasts long after its window shows.
        run = self.start(GRABSHOT, "3", cwd=folder, env=self.env(
            DISPLAY=server.display, **camera.environment(log=log, fps=2, size="320x240")))
        server.wait_window(GRABSHOT_WINDOW, process=run.process)
        os.kill(server.process.pid, signal.SIGSTOP)
        try:
            status, out, err = run.finish()
        finally:
            os.kill(server.process.pid, signal.SIGCONT)
        self.assertEqual((status, (out, err)), (255, display_line(GRABSHOT, server.display, lost=True)))
        released = camera.camera_log(log)
        self.assertEqual(released[-1:], ["close"], f"the camera was not given back: {released}")
        self.assertEqual(os.listdir(folder), [])


class ScaleSettings(ProgramTest):
    """Qt's scaling, asked for by its variables or by a high-DPI screen's
    Xft.dpi, would show the picture enlarged and move its place: the
    programs set it aside, and each window is at its place in the screen's
    pixels at its picture's size."""

    def test_scaling_set_aside(self):
        resources = self.xvfb.conn.intern_atom("RESOURCE_MANAGER")
        root = self.xvfb.conn.screen().root
        # name: environment, Xft.dpi of the screen (None: not set)
        cases = {
            "QT_SCALE_FACTOR=2": (dict(QT_SCALE_FACTOR="2"), None),
            "QT_SCALE_FACTOR=3": (dict(QT_SCALE_FACTOR="3"), None),
            "QT_SCREEN_SCALE_FACTORS=2": (dict(QT_SCREEN_SCALE_FACTORS="2"), None),
            "Xft.dpi 192": ({}, 192),
            "Xft.dpi 192 and QT_AUTO_SCREEN_SCALE_FACTOR=1": (dict(QT_AUTO_SCREEN_SCALE_FACTOR="1"), 192),
        }
        args = photo_and_reference(self.dir)
        for name, (extra, dpi) in cases.items():
            with self.subTest(name):
                if dpi:
                    root.change_property(resources, Xatom.STRING, 8, f"Xft.dpi:\t{dpi}\n".encode())
                else:
                    root.delete_property(resources)
                self.xvfb.conn.sync()
                run = self.start(REFMATCH, *args, env=self.env(**extra))
                window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
                shown = programs.poll(lambda: self.xvfb.geometry(window),
                                      lambda found: found == (*REFMATCH_PLACE, *PHOTO_SIZE))
                self.assertEqual(shown, (*REFMATCH_PLACE, *PHOTO_SIZE), "the window's place and size")
                self.xvfb.press_until_end(run.process, window)
                status, out, err = run.finish()
                self.assert_score_line(status, out)
                self.assertEqual(err, b"")
        root.delete_property(resources)
        self.xvfb.conn.sync()


del Desktop  # the cases run under each window manager above, not on their own
