"""refmatch as a person uses it, on a private Xvfb: the refusals (usage, load
errors, a reference larger than the photo, no display), the score and the
labels against the independent computation in model.py, and the preview
window (position, snapping back, coming back after a close, output only after
the key).

Every picture is drawn here with a fixed seed. Fixtures keep every channel
between 20 and 235, so pure red on the screen can only be the labels.
"""
import itertools
import os
import pty
import select
import shutil
import subprocess
import tempfile
import time
import tty

import numpy as np
from PIL import Image
from Xlib import X

import harness
import model
from harness import ProgramTest
from testkit import programs, xdesktop
from testkit.contract import REFMATCH_PLACE, REFMATCH_USAGE, REFMATCH_WINDOW, load_error
from testkit.pictures import encoded, png_claiming
from testkit.programs import REFMATCH, command

EXIF_ORIENTATION = 0x0112


# --- pictures ---------------------------------------------------------------

def scene(width, height, seed, cell=24):
    """Random colour blocks with a gradient and some grain: sharp edges give
    the correlation a single clear peak, the grain makes every window unique."""
    rng = np.random.default_rng(seed)
    blocks = rng.integers(20, 236, (height // cell + 1, width // cell + 1, 3))
    pixels = blocks.repeat(cell, 0).repeat(cell, 1)[:height, :width].astype(np.float64)
    pixels += np.linspace(-15, 15, width)[None, :, None]
    pixels += rng.normal(0, 5, pixels.shape)
    # A light frame, unlike the pixels inside it: repeating the edge pixels
    # outward and mirroring the picture at its edge differ most there.
    pixels[[0, -1]] = pixels[:, [0, -1]] = 230
    return pixels.clip(20, 235).astype(np.uint8)


def as_loaded(path):
    """The pixels as the program should see them: decoded (PIL uses the same
    libjpeg), grey spread to three channels, no EXIF rotation, alpha dropped."""
    with Image.open(path) as picture:
        return np.asarray(picture.convert("RGB"))


def label_mask(size, first, second):
    """Where the two labels' pixels fall on a picture of SIZE (width, height).
    OpenCV draws them here too; smoothing and matching come from model.py."""
    import cv2  # loads some hundred libraries: only the tests with windows pay for it
    width, height = size
    canvas = np.zeros((height, width, 3), np.uint8)
    face, scale, thickness = cv2.FONT_HERSHEY_SIMPLEX, 2.0, 4
    line_height = cv2.getTextSize(first, face, scale, thickness)[0][1]
    for text, baseline in ((first, line_height + 20), (second, line_height + 100)):
        cv2.putText(canvas, text, (30, baseline), face, scale, (0, 0, 255), thickness, cv2.LINE_4)
    return canvas[:, :, 2] == 255


def red_mask(shot):
    return (shot[:, :, 0] == 255) & (shot[:, :, 1] == 0) & (shot[:, :, 2] == 0)


def near_whole(points):
    return abs(points - round(points)) < 0.1


# --- fixtures: each writes its files into FOLDER and returns refmatch's arguments ---

def photo_fixture(seed, reference, size=(300, 190), name="photo.png", mode="RGB", more_arguments=False, **options):
    """A fixture: the scene SEED of SIZE written by PIL as NAME (MODE "L" grey,
    "RGBA" with a seeded alpha channel; OPTIONS for the save, lossless where
    the model must see the pixels the program decodes), and reference.jpg (a
    PNG) made by REFERENCE from the photo as it decodes: a crop (top, bottom,
    left, right), a function of the pixels, or "same file" for a
    byte-identical copy. MORE_ARGUMENTS adds two pictures under other names
    as further arguments, so that reading any of them shows."""
    def fixture(folder):
        pixels = scene(*size, seed)
        if mode == "L":
            pixels = pixels.mean(axis=2).astype(np.uint8)
        elif mode == "RGBA":
            alpha = np.random.default_rng(seed).integers(0, 256, pixels.shape[:2], dtype=np.uint8)
            pixels = np.dstack([pixels, alpha])
        path = os.path.join(folder, name)
        Image.fromarray(pixels, mode).save(path, **options)
        if reference == "same file":
            shutil.copyfile(path, os.path.join(folder, "reference.jpg"))
        else:
            stored = as_loaded(path)
            if isinstance(reference, tuple):
                top, bottom, left, right = reference
                piece = stored[top:bottom, left:right]
            else:
                piece = reference(stored)
            with open(os.path.join(folder, "reference.jpg"), "wb") as f:
                f.write(encoded(piece, "PNG"))
        if not more_arguments:
            return [name]
        Image.fromarray(scene(300, 190, seed + 1)).save(os.path.join(folder, "other.png"))
        with open(os.path.join(folder, "other-reference.jpg"), "wb") as f:
            f.write(encoded(scene(300, 190, seed + 1)[10:60, 200:260], "PNG"))
        return [name, "other.png", "other-reference.jpg"]
    return fixture


def perturbed_copy_in_jpeg(folder):
    """The reference blended about half and half into a JPEG photo, brighter and
    with noise, at the last placement there is (bottom-right corner)."""
    rng = np.random.default_rng(3)
    photo = scene(300, 190, 2).astype(np.float64)
    reference = scene(64, 48, 3, cell=16)
    under = photo[190 - 48:, 300 - 64:]
    photo[190 - 48:, 300 - 64:] = reference * 0.55 + under * 0.45 + 10 + rng.normal(0, 6, reference.shape)
    Image.fromarray(photo.clip(20, 235).astype(np.uint8)).save(os.path.join(folder, "photo.jpg"), quality=92)
    with open(os.path.join(folder, "reference.jpg"), "wb") as f:
        f.write(encoded(reference, "JPEG", quality=95))
    return ["photo.jpg"]


def exif_turned():
    """EXIF data with Orientation 6 (shown turned a quarter clockwise by
    viewers that honour it)."""
    exif = Image.Exif()
    exif[EXIF_ORIENTATION] = 6
    return exif.tobytes()


CUT_OUT = photo_fixture(1, (30, 78, 120, 176))


# --- running it -------------------------------------------------------------

def wait_painted(xvfb, window):
    """The window's pixels once the labels are on it and two looks agree."""
    deadline = time.monotonic() + programs.WINDOW_TIMEOUT
    previous = None
    while time.monotonic() < deadline:
        shot = xvfb.screenshot(window)
        if previous is not None and red_mask(shot).any() and np.array_equal(shot, previous):
            return shot
        previous = shot
        time.sleep(0.1)
    raise AssertionError("the window never showed a steady labelled picture")


class TerminalRun(harness.Run):
    """The program with standard output on a terminal, as a person runs it:
    the C library then writes each line at once, so a line printed before
    the key would show up before the key."""

    def __init__(self, argv, cwd, env):
        master, slave = pty.openpty()
        tty.setraw(slave)  # no newline translation: the bytes as written
        self.master = master
        self.output = b""
        self.err = tempfile.TemporaryFile()
        self.process = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=slave,
                                        stderr=self.err, start_new_session=True)
        os.close(slave)

    def read(self):
        """Everything written so far."""
        while select.select([self.master], [], [], 0)[0]:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO: the program has ended and the terminal is closed
                break
            if not chunk:
                break
            self.output += chunk
        return self.output

    def finish(self, timeout=programs.RUN_TIMEOUT):
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"program did not end within {timeout:.0f} s")
        output = self.read()
        self.close()
        return status, output

    def close(self):
        if self.master is not None:
            os.close(self.master)
            self.master = None
        self.err.close()


class RefusalTest(ProgramTest):
    """Cases that end with one line and 255 before any window: the display is
    there, and no top-level window may appear on it."""

    def setUp(self):
        super().setUp()
        self.watch = xdesktop.WindowWatch(self.xvfb.display)
        self.addCleanup(self.watch.close)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def refused(self, *args):
        self.watch.events()
        status, out, err = self.run_to_end(REFMATCH, *args)
        made = [e for e in self.watch.events() if e.type in (X.CreateNotify, X.MapNotify)]
        self.assertEqual(made, [], "a window was made")
        self.assertEqual(status, 255, (out, err))
        return out


class Usage(RefusalTest):

    def test_no_argument(self):
        self.write("reference.jpg", encoded(scene(40, 30, 1), "PNG"))
        self.assertEqual(self.refused(), REFMATCH_USAGE)


class LoadError(RefusalTest):

    def test_line_names_the_photo_path(self):
        photo = encoded(scene(120, 90, 1), "PNG")
        reference = encoded(scene(40, 30, 2), "PNG")
        os.mkdir(self.path("sub"))
        cases = [
            # (name, files, arguments, expected line)
            ("photo missing", {"reference.jpg": reference}, ["missing.png"], b"missing.png"),
            ("photo missing in a folder", {"reference.jpg": reference}, ["sub/missing.png"], b"sub/missing.png"),
            ("reference missing", {"photo.png": photo}, ["photo.png"], b"photo.png"),
            ("both missing", {}, ["missing.png"], b"missing.png"),
            ("later arguments are not the photo", {"photo.png": photo, "reference.jpg": reference},
             ["missing.png", "photo.png"], b"missing.png"),
            ("photo the decoder refuses", {"huge.png": png_claiming(100000, 100000), "reference.jpg": reference},
             ["huge.png"], b"huge.png"),
            ("reference the decoder refuses", {"photo.png": photo, "reference.jpg": png_claiming(100000, 100000)},
             ["photo.png"], b"photo.png"),
        ]
        for name, files, args, named in cases:
            with self.subTest(name):
                for existing in ("photo.png", "reference.jpg", "huge.png"):
                    if os.path.exists(self.path(existing)):
                        os.remove(self.path(existing))
                for file_name, data in files.items():
                    self.write(file_name, data)
                self.assertEqual(self.refused(*args), load_error(named))


class ReferenceLarger(RefusalTest):

    def test_wider_or_taller_reference(self):
        self.write("photo.png", encoded(scene(120, 90, 1), "PNG"))
        cases = [("wider", 121, 90), ("taller", 120, 91), ("both", 121, 91), ("wider, much lower", 200, 20),
                 ("taller, much narrower", 20, 150)]
        for name, width, height in cases:
            with self.subTest(name, size=(width, height)):
                self.write("reference.jpg", encoded(scene(width, height, 2), "PNG"))
                self.assertEqual(self.refused("photo.png"), b"Error: reference.jpg is larger than photo.png\n")


class NoDetail(RefusalTest):
    """A reference without any variance cannot be looked for: its correlation
    with anything is 0/0, which OpenCV answers with 1 everywhere."""

    def test_flat_reference_refused(self):
        textured = encoded(scene(120, 90, 1), "PNG")
        black = encoded(np.zeros((90, 120, 3), np.uint8), "PNG")
        flat = {
            "flat grey": np.full((30, 40, 3), 128, np.uint8),
            "flat black": np.zeros((30, 40, 3), np.uint8),
            "each channel flat, channels differ": np.full((30, 40, 3), (200, 40, 90), np.uint8),
        }
        line = b"Error: reference.jpg has no detail to look for\n"
        for (name, reference), (photo_name, photo) in itertools.product(
                flat.items(), (("textured", textured), ("black", black))):
            with self.subTest(name, photo=photo_name):
                self.write("photo.png", photo)
                self.write("reference.jpg", encoded(reference, "PNG"))
                self.assertEqual(self.refused("photo.png"), line)

    def test_earlier_errors_come_first(self):
        self.write("photo.png", encoded(scene(120, 90, 1), "PNG"))
        cases = [
            ("photo missing", "missing.png", (30, 40), b"Error: Failed to loadmissing.png\n"),
            ("reference larger", "photo.png", (91, 121), b"Error: reference.jpg is larger than photo.png\n"),
        ]
        for name, photo, size, line in cases:
            with self.subTest(name):
                self.write("reference.jpg", encoded(np.full((*size, 3), 128, np.uint8), "PNG"))
                self.assertEqual(self.refused(photo), line)


class NoDisplay(ProgramTest):
    """Without a display that answers (unset, no server, a stopped server
    that never answers, a screen the server does not have): one line, 255,
    no core dump."""

    uses_display = False

    def test_one_line_not_an_abort(self):
        photo = scene(120, 90, 1)
        Image.fromarray(photo).save(self.path("photo.png"))
        Image.fromarray(photo[10:40, 20:60]).save(self.path("reference.jpg"), "PNG")
        with open("/proc/net/unix", "rb") as f:
            sockets = f.read()  # abstract sockets too, which have no file
        unused = next(n for n in range(917, 1100) if not os.path.exists(f"/tmp/.X11-unix/X{n}")
                      and f"/tmp/.X11-unix/X{n}".encode() not in sockets)
        displays = {"unset": None, "empty": "", "nobody answers": f":{unused}", **self.displays_that_do_not_answer()}
        for name, display in displays.items():
            with self.subTest(name, DISPLAY=display):
                status, out, err = self.run_to_end(REFMATCH, "photo.png", env=self.env(DISPLAY=display))
                self.assertEqual(status, 255, (out, err))
                self.assertRegex(out, rb"\AError: Failed to open display [^\n]*\n\Z")
                if display:
                    self.assertIn(display.encode(), out)
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("core")], [])


class ScoreTest(ProgramTest):
    """Runs a fixture with its window, checks what was shown and printed
    against the model."""

    def run_shown(self, args, size):
        """(status, stdout, screenshot), the key pressed once the labelled
        picture is up in a window of SIZE at its place; nothing may be
        printed before the key."""
        run = self.start(REFMATCH, *args)
        window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
        self.assertEqual(self.geometry_at_place(window, (*REFMATCH_PLACE, *size)), (*REFMATCH_PLACE, *size))
        shot = wait_painted(self.xvfb, window)
        self.assertEqual(run.stdout_so_far(), b"")
        self.xvfb.press_until_end(run.process, window)
        status, out, _ = run.finish()
        self.assertTrue(self.xvfb.wait_gone(REFMATCH_WINDOW), "the window stayed after the program ended")
        return status, out, shot

    def geometry_at_place(self, window, expected):
        """The window's geometry once it is EXPECTED (x, y, width, height), or
        what it is when it does not get there in time: a loaded machine may
        show the window at its place before it has its size."""
        return programs.poll(lambda: self.xvfb.geometry(window), lambda found: found == expected)

    def check_fixtures(self, cases):
        """CASES: (name, fixture, where the reference is, lowest and highest
        score that make sense for it); the exact score comes from the model."""
        for name, fixture, place, (low, high) in cases:
            with self.subTest(name):
                for old in os.listdir(self.dir):
                    os.remove(self.path(old))
                args = fixture(self.dir)
                photo = as_loaded(self.path(args[0]))
                reference = as_loaded(self.path("reference.jpg"))
                value, location, values = model.best_match(photo, reference)
                runner_up = np.sort(values, axis=None)[-2] if values.size > 1 else -1.0
                self.assertGreater(value - runner_up, 0.002, "fixture without one clear best placement")
                self.assertEqual(location, place, "fixture: the model does not find the reference")

                status, out, shot = self.run_shown(args, (photo.shape[1], photo.shape[0]))
                score = self.check_score(out, status, value)
                self.assertTrue(low <= score <= high, score)
                self.check_labels(shot, value, location)
                self.check_smoothed(shot, photo)

    def check_score(self, out, status, value):
        """The printed line and the status against the model's VALUE: exact,
        but one point either way where the model lies within a tenth of a
        point of a whole number (where the two computations may round apart)."""
        score = self.assert_score_line(status, out)
        points = value * 100
        expected = int(points)  # truncated toward zero
        if near_whole(points):
            self.assertIn(score, (expected - 1, expected, expected + 1), f"model {points:.4f}")
        else:
            self.assertEqual(score, expected, f"model {points:.4f}")
        return score

    def check_labels(self, shot, value, location):
        """The red pixels are exactly the two labels, drawn at their places."""
        texts = {f"{value:4.2f}"}
        if abs(value * 100 % 1 - 0.5) < 0.1:  # the two decimals may round either way
            texts |= {f"{value - 0.001:4.2f}", f"{value + 0.001:4.2f}"}
        size = (shot.shape[1], shot.shape[0])
        shown = red_mask(shot)
        second = f"{location[0]}, {location[1]}"
        differences = {text: int((label_mask(size, text, second) != shown).sum()) for text in texts}
        allowed = max(10, shown.sum() // 100)
        self.assertLessEqual(min(differences.values()), allowed,
                             f"labels {sorted(texts)} / {second!r}: pixels that differ {differences}")

    def check_smoothed(self, shot, photo):
        """Off the labels, the picture shown is the smoothed photo."""
        off_labels = ~red_mask(shot)
        difference = np.abs(shot.astype(int) - model.smooth(photo))[off_labels]
        self.assertLessEqual(int(difference.max()), 1, "not the photo smoothed with repeated edges")


class ScoreFound(ScoreTest):

    def test_reference_found(self):
        self.check_fixtures([
            ("cut out", CUT_OUT, (120, 30), (50, 99)),
            ("cut out, more arguments", photo_fixture(5, (100, 150, 20, 80), more_arguments=True), (20, 100), (50, 99)),
            ("perturbed copy in a JPEG", perturbed_copy_in_jpeg, (300 - 64, 190 - 48), (30, 90)),
        ])


class ScoreSameSize(ScoreTest):

    def test_whole_pictures(self):
        def noisy(photo):
            return (photo + np.random.default_rng(4).normal(0, 12, photo.shape)).clip(20, 235).astype(np.uint8)
        self.check_fixtures([
            ("same size, noisy", photo_fixture(4, noisy, size=(240, 180)), (0, 0), (1, 99)),
            ("same size, inverted", photo_fixture(7, lambda photo: 255 - photo, size=(240, 180)), (0, 0), (-100, -50)),
            ("byte-identical copy", photo_fixture(8, "same file", size=(240, 180), name="photo.jpg", quality=90),
             (0, 0), (50, 99)),
        ])


class ScoreNearlyFlat(ScoreTest):

    def test_one_pixel_of_detail_is_matched(self):
        """One level of difference in one pixel is detail enough: the reference
        is matched and scored as OpenCV computes it. With so little variance
        OpenCV's single-precision sums round differently on each platform
        (arm64: 4.0986 % where the exact value is 3.5294 %), so the score is
        the one OpenCV computes here (opencv_score, run as the program is),
        which must lie within a point of the exact one."""
        photo = scene(160, 120, 12)
        Image.fromarray(photo).save(self.path("photo.png"))
        reference = np.full((30, 40, 3), 128, np.uint8)
        reference[15, 20, 1] = 129
        with open(self.path("reference.jpg"), "wb") as f:
            f.write(encoded(reference, "PNG"))
        exact, _, _ = model.best_match(photo, reference)
        computed = subprocess.run(command(os.environ["OPENCV_SCORE"], "photo.png", "reference.jpg"), cwd=self.dir,
                                  capture_output=True, check=True, timeout=programs.RUN_TIMEOUT)
        value = float(computed.stdout)
        self.assertLess(abs(value - exact) * 100, 1, f"OpenCV's {value * 100:.4f} % against {exact * 100:.4f} %")
        status, out, shot = self.run_shown(["photo.png"], (160, 120))
        self.check_score(out, status, value)
        self.assertTrue(red_mask(shot).any(), "no labels shown")


class ScoreFileFormats(ScoreTest):

    def test_formats(self):
        self.check_fixtures([
            ("grey photo", photo_fixture(9, (64, 114, 150, 210), name="grey.png", mode="L"), (150, 64), (50, 99)),
            ("PNG with alpha", photo_fixture(10, (120, 170, 200, 250), name="alpha.png", mode="RGBA"),
             (200, 120), (50, 99)),
            # Stored 300 x 190; the reference is cut from the stored pixels.
            ("EXIF-turned JPEG", photo_fixture(11, (120, 170, 30, 90), name="turned.jpg", quality=92, exif=exif_turned()),
             (30, 120), (50, 99)),
            # The decoders refmatch is built with besides JPEG and PNG.
            ("TIFF photo", photo_fixture(12, (40, 90, 110, 170), name="photo.tiff", compression="tiff_lzw"),
             (110, 40), (50, 99)),
            ("WebP photo", photo_fixture(12, (40, 90, 110, 170), name="photo.webp", lossless=True), (110, 40), (50, 99)),
            ("BMP photo", photo_fixture(12, (40, 90, 110, 170), name="photo.bmp"), (110, 40), (50, 99)),
            ("PGM photo", photo_fixture(12, (40, 90, 110, 170), name="photo.pgm", mode="L"), (110, 40), (50, 99)),
        ])


class Preview(ScoreTest):

    def test_window_until_key(self):
        args = CUT_OUT(self.dir)
        photo = as_loaded(self.path(args[0]))
        size = (photo.shape[1], photo.shape[0])
        watch = xdesktop.WindowWatch(self.xvfb.display)
        self.addCleanup(watch.close)
        run = TerminalRun(programs.command(REFMATCH, *args), self.dir, self.env())
        self.addCleanup(run.kill)

        window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
        self.assertEqual(self.geometry_at_place(window, (*REFMATCH_PLACE, *size)), (*REFMATCH_PLACE, *size))
        shot = wait_painted(self.xvfb, window)

        with self.subTest("dragged away, it is put back"):
            self.xvfb.move(window, 600, 500)
            self.assertEqual(self.geometry_at_place(window, (*REFMATCH_PLACE, *size)), (*REFMATCH_PLACE, *size))

        with self.subTest("closed, it comes back"):
            watch.events()
            self.xvfb.close_window(window)
            self.assertTrue(watch.wait_for((X.UnmapNotify, X.DestroyNotify), window, programs.WINDOW_TIMEOUT),
                            "the window did not close")
            window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
            self.assertEqual(self.geometry_at_place(window, (*REFMATCH_PLACE, *size)), (*REFMATCH_PLACE, *size))
            self.assertTrue(np.array_equal(wait_painted(self.xvfb, window), shot), "not the same picture")

        self.assertEqual(run.read(), b"", "printed before the key")
        self.xvfb.press_until_end(run.process, window)
        status, output = run.finish()
        value = model.best_match(photo, as_loaded(self.path("reference.jpg")))[0]
        self.check_score(output, status, value)


class Threads(ProgramTest):
    """OpenCV's threads follow the CPUs refmatch may run on: pinned with
    taskset, or in a cpuset cgroup, it runs as many threads of its own name
    (the main thread and OpenCV's workers) as it has CPUs."""

    def test_as_many_threads_as_cpus(self):
        if programs.EMULATOR:
            self.skipTest("under qemu-user the emulator's own threads carry the program's name too")
        allowed = sorted(os.sched_getaffinity(0))
        photo = scene(1280, 720, 25)
        Image.fromarray(photo).save(self.path("photo.png"))
        Image.fromarray(photo[300:332, 700:732]).save(self.path("reference.jpg"), "PNG")
        cases = [("taskset", 1), ("taskset", 2), ("cpuset", 2)]
        for how, count in cases:
            with self.subTest(how=how, cpus=count):
                if len(allowed) < count:
                    self.skipTest(f"{len(allowed)} CPU here")
                cpus = ",".join(map(str, allowed[-count:]))
                if how == "taskset":
                    prefix = ["taskset", "-c", cpus]
                else:
                    procs, reason = cpuset_cgroup(self, cpus)
                    if procs is None:
                        self.skipTest(reason)
                    prefix = ["sh", "-c", 'echo $$ > "$0" && exec "$@"', procs]
                run = harness.Run(prefix + programs.command(REFMATCH, "photo.png"), self.dir, self.env())
                self.runs.append(run)
                window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
                # The workers the matching asked for may still be starting.
                named = programs.poll(lambda: threads_named("refmatch", run.process.pid),
                                      lambda found: found >= count)
                self.xvfb.press_until_end(run.process, window)
                status, out, _ = run.finish()
                self.assertIn(self.assert_score_line(status, out), range(50, 100))
                self.assertEqual(named, count, f"threads named refmatch on {count} CPU")


def threads_named(name, pid):
    """How many threads of process PID have the name NAME."""
    count = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                count += f.read().strip() == name
        except OSError:
            pass  # the thread has just ended
    return count


def cpuset_cgroup(test, cpus):
    """The cgroup.procs file of a fresh cpuset cgroup holding CPUS (removed
    after TEST), or None and why there is none here."""
    if os.geteuid() != 0:
        return None, "needs root to make a cpuset cgroup"
    root = "/sys/fs/cgroup/cpuset"
    if os.path.exists(os.path.join(root, "cpuset.cpus")):
        prefix = "cpuset."
    elif os.path.exists("/sys/fs/cgroup/cgroup.subtree_control"):
        root, prefix = "/sys/fs/cgroup", "cpuset."
        with open(os.path.join(root, "cgroup.subtree_control")) as f:
            if "cpuset" not in f.read().split():
                return None, "cgroup v2 without the cpuset controller"
    else:
        return None, "no cpuset cgroup here"
    path = os.path.join(root, f"refmatch-test-{os.getpid()}-{id(test)}")
    try:
        os.mkdir(path)
    except OSError as error:
        return None, f"cannot make a cpuset cgroup here: {error}"
    test.addCleanup(remove_cgroup, test, path)
    settings = [("cpus", cpus)]
    if os.path.exists(os.path.join(path, prefix + "mems")):
        with open(os.path.join(root, prefix + ("mems" if root.endswith("cpuset") else "mems.effective"))) as f:
            settings.append(("mems", f.read().strip()))
    try:
        for name, value in settings:
            with open(os.path.join(path, prefix + name), "w") as f:
                f.write(value)
    except OSError as error:  # a container may allow the group but not these CPUs
        return None, f"cannot give a cpuset cgroup CPUs {cpus} here: {error}"
    return os.path.join(path, "cgroup.procs"), None


def remove_cgroup(test, path):
    """Kills the test's runs, then removes the cgroup once it is empty."""
    for run in test.runs:
        run.kill()
    deadline = time.monotonic() + programs.WINDOW_TIMEOUT
    while True:
        try:
            os.rmdir(path)
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)
