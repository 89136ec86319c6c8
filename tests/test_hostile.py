"""refmatch against hostile pictures and paths: every case ends with the
documented line and status, or with a score where the file is in fact a
picture; never a signal, never a hang, and no input file is touched. And both
programs against a hostile start: standard streams closed or unwritable.

The corpus is drawn here (no downloaded files). Most cases fail before any
window opens; the few pictures that decode get their key press on Xvfb.
"""
import hashlib
import os
import resource
import shutil
import signal
import struct
import subprocess

import numpy as np
from PIL import Image

import harness
from harness import ProgramTest
from testkit import camera, programs
from testkit.contract import GRABSHOT_WINDOW, REFMATCH_WINDOW, load_error
from testkit.pictures import encoded, png_claiming
from testkit.programs import EMULATOR, FAKECAM, GRABSHOT, REFMATCH

# Unreadable cases end before any window; this many run side by side.
BATCH = 4
# Where the reference is cut out of the photo; near the top, so that a JPEG cut
# short in its scan data still holds it (and the smoothing around it) whole.
CROP = (24, 6, 56, 38)  # left, top, right, bottom


def scene():
    """A 160 x 120 picture with smooth shapes that survive the smoothing."""
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:120, 0:160]
    pixels = np.stack([60 + x, 80 + y, 200 - x], axis=-1).astype(np.float64)
    for _ in range(8):
        x0, y0 = rng.integers(0, 130), rng.integers(0, 90)
        pixels[y0:y0 + rng.integers(10, 40), x0:x0 + rng.integers(10, 40)] = rng.integers(0, 255, 3)
    pixels[10:30, 30:50] = (250, 250, 250)
    pixels[16:24, 36:44] = (20, 20, 160)
    return Image.fromarray(pixels.clip(0, 255).astype(np.uint8), "RGB")


def jpeg_markers(data):
    """Offsets of the header markers up to and including the start of scan."""
    offsets, i = [0], 2
    while i + 4 <= len(data):
        assert data[i] == 0xFF, "unexpected JPEG layout"
        offsets.append(i)
        if data[i + 1] == 0xDA:
            return offsets
        i += 2 + struct.unpack(">H", data[i + 2:i + 4])[0]
    raise AssertionError("no start of scan")


def patched(data, offset, replacement):
    return data[:offset] + replacement + data[offset + len(replacement):]


def unreadable_pictures():
    """(name, bytes) of files that no decoder can turn into a picture."""
    jpeg = encoded(scene(), "JPEG", quality=90)
    png = encoded(scene(), "PNG")
    bmp = encoded(scene(), "BMP")
    markers = jpeg_markers(jpeg)
    sof = jpeg.index(b"\xff\xc0")
    sos = markers[-1]
    rng = np.random.default_rng(11)
    cases = [("empty.jpg", b""), ("empty.png", b"")]
    # Cut inside the headers: at every marker, one byte after it, and in the
    # middle of each segment, up to the first bytes of the scan header.
    cuts = sorted({1, 2, 3} | {m for m in markers[1:]} | {m + 1 for m in markers[1:]}
                  | {(a + b) // 2 for a, b in zip(markers, markers[1:])} | {sos + 4, sos + 9})
    cases += [(f"cut-{n}.jpg", jpeg[:n]) for n in cuts]
    # Cut in the scan data, or only its end marker: libjpeg would fill the
    # rest in grey and warn on standard error.
    scan = len(jpeg) - sos
    cases += [(f"cut-{n}.jpg", jpeg[:n]) for n in (sos + scan // 2, sos + scan * 6 // 10, len(jpeg) - 2, len(jpeg) - 1)]
    idat = png.index(b"IDAT") - 4
    cases += [(f"cut-{n}.png", png[:n]) for n in (1, 7, 8, 16, 29, 33, idat + 10, (idat + len(png)) // 2,
                                                   len(png) - 12, len(png) - 1)]
    cases += [
        ("bad-soi.jpg", patched(jpeg, 0, b"\xff\x00")),
        ("zero-width.jpg", patched(jpeg, sof + 7, b"\0\0")),
        ("zero-height.jpg", patched(jpeg, sof + 5, b"\0\0")),
        ("twelve-bit.jpg", patched(jpeg, sof + 4, b"\x0c")),
        ("no-components.jpg", patched(jpeg, sof + 9, b"\0")),
        # Beyond OpenCV's pixel limit, within the decoder's own.
        ("huge.jpg", patched(jpeg, sof + 5, struct.pack(">HH", 40000, 40000))),
        # Within every limit, but more 8 x 8 blocks than the file has bits.
        ("claims-more-than-its-data.jpg", patched(jpeg, sof + 5, struct.pack(">HH", 3000, 3000))),
        ("garbage-tables.jpg", jpeg[:markers[2]] + b"\xff" * (sos - markers[2]) + jpeg[sos:]),
        ("huge.png", png_claiming(100000, 100000)),
        ("bad-crc.png", patched(png, 29, b"\0\0\0\0")),
        # Headers that OpenCV's own decoders refuse by raising an error.
        ("bad-compression.bmp", patched(bmp, 30, b"\xff\0\0\0")),
        ("letter-in-size.ppm", b"P6\n60 x40\n255\n" + bytes(60 * 40 * 3)),
        ("random-1.jpg", rng.bytes(1)),
        ("random-100.jpg", rng.bytes(100)),
        ("random-20000.jpg", rng.bytes(20000)),
        ("random-after-soi.jpg", b"\xff\xd8\xff" + rng.bytes(5000)),
        ("random-after-signature.png", b"\x89PNG\r\n\x1a\n" + rng.bytes(5000)),
    ]
    return cases


def snapshot(top):
    """Every file and directory under TOP with the hash of its bytes."""
    seen = {}
    for parent, dirs, files in os.walk(top):
        for name in dirs:
            seen[os.path.relpath(os.path.join(parent, name), top)] = "directory"
        for name in files:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                seen[os.path.relpath(path, top)] = "link to " + os.readlink(path)
                continue
            if not os.path.isfile(path):  # a FIFO: reading it would wait for a writer
                seen[os.path.relpath(path, top)] = f"mode {os.stat(path).st_mode:o}"
                continue
            with open(path, "rb") as f:
                seen[os.path.relpath(path, top)] = hashlib.sha256(f.read()).hexdigest()
    return seen


class HostileTest(ProgramTest):

    def setUp(self):
        super().setUp()
        self.photo = scene()
        self.jpeg = encoded(self.photo, "JPEG", quality=90)
        self.reference = encoded(self.photo.crop(CROP), "JPEG", quality=90)

    def write(self, path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def case_dir(self, name, reference=None):
        """A working directory of its own for one case, with its reference.jpg."""
        path = os.path.join(self.dir, "case-" + hashlib.sha1(os.fsencode(name)).hexdigest()[:12])
        os.mkdir(path)
        if reference is not None:
            self.write(os.path.join(path, "reference.jpg"), reference)
        return path

    def outcome(self, photo, cwd):
        """(status, stdout, window shown) of refmatch PHOTO run in CWD; a
        window that comes up gets key presses until the program ends."""
        before = snapshot(cwd)
        run = self.start(REFMATCH, photo, cwd=cwd)
        shown = self.press_keys_until_end(run, REFMATCH_WINDOW)
        status, out, err = run.finish()
        self.assertGreaterEqual(status, 0, f"killed by signal {-status}: {err.decode(errors='replace')}")
        self.assertEqual(snapshot(cwd), before, "the files in the working directory changed")
        return status, out, shown

    def assert_all_unreadable(self, cases):
        """Runs refmatch on every (label, photo, working directory) of CASES, a
        few at a time (they end before any window), and checks each answer."""
        before = {cwd: snapshot(cwd) for _, _, cwd in cases}
        results = []
        for first in range(0, len(cases), BATCH):
            runs = [self.start(REFMATCH, photo, cwd=cwd) for _, photo, cwd in cases[first:first + BATCH]]
            results += [run.finish() for run in runs]
        for (label, photo, cwd), (status, out, err) in zip(cases, results):
            with self.subTest(label[:60]):
                self.assertGreaterEqual(status, 0, f"killed by signal {-status}: {err.decode(errors='replace')}")
                self.assertEqual(out, load_error(photo))
                self.assertEqual(status, 255)
                # Nothing but the line: not OpenCV's complaint, which it writes
                # to std::cerr whatever its log level, nor a decoder's warning.
                self.assertEqual(err, b"")
        for cwd, files in before.items():
            self.assertEqual(snapshot(cwd), files, "the files in the working directory changed")

    def assert_score(self, photo, cwd, expected=None):
        status, out, shown = self.outcome(photo, cwd)
        self.assertTrue(shown, f"no window; the program said {out!r} ({status})")
        score = self.assert_score_line(status, out)
        if expected is not None:
            self.assertEqual(score, expected)
        return score


class UnreadablePhoto(HostileTest):
    """Photos that cannot be read, beside a good reference.jpg."""

    uses_display = False  # they fail before the display is looked for

    def test_broken_files(self):
        cases = unreadable_pictures()
        cwd = self.case_dir("broken files", self.reference)
        for name, data in cases:
            self.write(os.path.join(cwd, name), data)
        self.assert_all_unreadable([(name, name, cwd) for name, _ in cases])

    def test_sparse_files_of_a_terabyte(self):
        """A JPEG header and then zeros, a terabyte of them (a sparse file),
        which libjpeg would read to the end looking for a marker; a PNG
        header likewise: no picture the memory here could take fills such a
        file, so it is refused before it is read."""
        cwd = self.case_dir("sparse", self.reference)
        sos = jpeg_markers(self.jpeg)[-1]
        for name, header in (("sparse.jpg", self.jpeg[:sos + 20]), ("sparse.png", encoded(self.photo, "PNG"))):
            with open(os.path.join(cwd, name), "wb") as f:
                f.write(header)
                f.truncate(1 << 40)
        for name in ("sparse.jpg", "sparse.png"):
            with self.subTest(name):
                status, out, err = self.run_to_end(REFMATCH, name, cwd=cwd)
                self.assertRegex(out, rb"^Error: " + name.encode() +
                                 rb" is too large for the memory here \(\d+ MiB needed, \d+ MiB free\)\n$")
                self.assertEqual((status, err), (255, b""))

    def test_paths_that_are_no_picture(self):
        cwd = self.case_dir("paths", self.reference)
        os.mkdir(os.path.join(cwd, "folder.jpg"))
        os.symlink("nowhere.jpg", os.path.join(cwd, "dangling.jpg"))
        os.symlink("loop.jpg", os.path.join(cwd, "loop.jpg"))
        self.write(os.path.join(cwd, "%s%n%x%p.jpg"), b"")
        # A FIFO with a writer that never writes, and links to it and to a
        # device that never ends.
        os.mkfifo(os.path.join(cwd, "fifo.jpg"))
        writer = os.open(os.path.join(cwd, "fifo.jpg"), os.O_RDWR)
        self.addCleanup(os.close, writer)
        os.symlink("fifo.jpg", os.path.join(cwd, "link-to-fifo.jpg"))
        os.symlink("/dev/zero", os.path.join(cwd, "link-to-zero.jpg"))
        paths = [
            "fifo.jpg", "link-to-fifo.jpg", "link-to-zero.jpg", "/dev/zero", "/dev/stdin",
            "folder.jpg", "folder.jpg/", ".", "/", "missing.jpg", "", "dangling.jpg", "loop.jpg",
            "%s%n%x%p.jpg",                      # exists, empty: the name must pass unformatted
            "%s%s%s%s%n%n%n%n",                  # does not exist
            "/dev/null",
            os.fsdecode(b"\xff\xfe-not-utf8.jpg"),
            "missing/" * 700 + "photo.jpg",      # longer than any path the system takes
            "x" * 300 + ".jpg",                  # a name longer than any file name
        ]
        self.assert_all_unreadable([(path, path, cwd) for path in paths])


class UnreadableReference(HostileTest):
    """A good photo beside a reference.jpg that cannot be read: the line names the photo."""

    uses_display = False  # they fail before the display is looked for

    def test_broken_reference(self):
        # The reference goes through the same loader as the photo: every kind
        # of damage, but only every third of the cut files.
        pictures = unreadable_pictures()
        cut = [picture for picture in pictures if picture[0].startswith("cut-")]
        cases = []
        for name, data in [picture for picture in pictures if picture not in cut] + cut[::3]:
            cwd = self.case_dir(name, data)
            self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
            cases.append(("reference " + name, "photo.jpg", cwd))
        self.assert_all_unreadable(cases)

    def test_reference_that_is_no_file(self):
        makers = {
            "missing": lambda path: None,
            "directory": os.mkdir,
            "dangling link": lambda path: os.symlink("nowhere.jpg", path),
            "link to /dev/null": lambda path: os.symlink("/dev/null", path),
            "link to /dev/zero": lambda path: os.symlink("/dev/zero", path),
            "FIFO without a writer": os.mkfifo,  # opening it to read waits for one
        }
        cases = []
        for what, make in makers.items():
            cwd = self.case_dir(what)
            make(os.path.join(cwd, "reference.jpg"))
            self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
            cases.append(("reference " + what, "photo.jpg", cwd))
        self.assert_all_unreadable(cases)

    def test_reference_larger_than_photo(self):
        tiny = encoded(Image.new("RGB", (1, 1), (90, 120, 200)), "PNG")
        cwd = self.case_dir("larger", self.reference)
        self.write(os.path.join(cwd, "one-pixel.png"), tiny)
        status, out, _ = self.run_to_end(REFMATCH, "one-pixel.png", cwd=cwd)
        self.assertEqual(out, b"Error: reference.jpg is larger than one-pixel.png\n")
        self.assertEqual(status, 255)


    def test_one_pixel_reference(self):
        """A reference of one pixel has nothing to look for, in a photo of one
        pixel or a whole one: refused before any window."""
        pixel = encoded(Image.new("RGB", (1, 1), (90, 120, 200)), "PNG")
        for name, photo in (("one-pixel.png", pixel), ("photo.jpg", self.jpeg)):
            with self.subTest(name):
                cwd = self.case_dir(name, pixel)
                self.write(os.path.join(cwd, name), photo)
                status, out, _ = self.run_to_end(REFMATCH, name, cwd=cwd)
                self.assertEqual(out, b"Error: reference.jpg has no detail to look for\n")
                self.assertEqual(status, 255)


class OddButReadable(HostileTest):
    """Files that are in fact pictures, however odd: they reach the window and score."""

    def test_partial_and_odd_pictures(self):
        cwd = self.case_dir("readable", self.reference)
        self.write(os.path.join(cwd, "whole.jpg"), self.jpeg)
        whole = self.assert_score("whole.jpg", cwd)
        self.assertGreaterEqual(whole, 90, "the reference is a crop of the photo")

        # Bytes after the end marker are no part of the picture.
        with self.subTest("bytes after the end"):
            self.write(os.path.join(cwd, "trailing.jpg"), self.jpeg + bytes(1000))
            self.assert_score("trailing.jpg", cwd, whole)

        odd_names = ["%s%n%x%p.jpg", "x" * 251 + ".jpg", os.fsdecode(b"\xff\xfe.jpg"), "-photo.jpg"]
        for name in odd_names:
            with self.subTest(name[:40]):
                self.write(os.path.join(cwd, name), self.jpeg)
                self.assert_score(name, cwd, whole)

        with self.subTest("long path"):
            folder = os.path.join(*["d" * 200] * 15)  # 3000 characters, inside the system's limit
            self.write(os.path.join(cwd, folder, "photo.jpg"), self.jpeg)
            self.assert_score(os.path.join(folder, "photo.jpg"), cwd, whole)

    def test_reference_with_bytes_after_its_end(self):
        cwd = self.case_dir("reference with trailing bytes", self.reference + b"\0" * 100)
        self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
        self.assert_score("photo.jpg", cwd)


class StandardStreams(HostileTest):
    """Started with standard input, output or error closed, or with output
    that cannot be written: no file or connection takes the place of a closed
    stream, and output that fails ends with 255 and a word on standard error
    (where that is the stream that failed, with 255 alone)."""

    def programs(self):
        """name: (program, arguments, window, environment), each run in a
        folder of its own with what it needs."""
        cwd = self.case_dir("streams", self.reference)
        self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
        cases = {"refmatch": (REFMATCH, ["photo.jpg"], REFMATCH_WINDOW, {}, cwd)}
        if FAKECAM:
            # Slow frames: the window stays up while its descriptors are read.
            cases["grabshot"] = (GRABSHOT, ["3"], GRABSHOT_WINDOW, camera.environment(fps=5, size="160x120"), cwd)
        return cases

    def test_closed_streams_stay_closed_to_others(self):
        if EMULATOR:
            self.skipTest("under qemu-user the emulator's own files take the closed descriptors first")
        # What the shell closes before it starts the program.
        closings = {"all three": ("<&- >&- 2>&-", (0, 1, 2)), "output": (">&-", (1,)), "input": ("<&-", (0,))}
        for (name, (program, args, window, extra, cwd)), (closing, (redirect, closed)) in \
                [(p, c) for p in self.programs().items() for c in closings.items()]:
            with self.subTest(name, closed=closing):
                argv = ["sh", "-c", f'exec "$@" {redirect}', "sh", program, *args]
                run = harness.Run(argv, cwd, self.env(**extra))
                self.runs.append(run)
                window_id = self.xvfb.wait_window(window, process=run.process)
                held = {fd: os.readlink(f"/proc/{run.process.pid}/fd/{fd}") for fd in closed}
                self.xvfb.press_until_end(run.process, window_id)
                status, _, _ = run.finish()
                self.assertEqual(held, {fd: "/dev/null" for fd in closed})
                if program == REFMATCH:
                    self.assertIn(status, range(90, 101), "the score of the reference's own place")
                else:
                    self.assertEqual(status, 0)
                    self.assertEqual(os.listdir(cwd).count("CAM3.jpg"), 0, "a key cancels the still")

    def test_output_that_cannot_be_written(self):
        cwd = self.case_dir("unwritable", self.reference)
        self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
        # (program, arguments, DISPLAY, the stream that fails (the other one
        # is read), whether a window comes up)
        cases = {
            "usage": (REFMATCH, [], self.xvfb.display, 1, False),
            "unreadable photo": (REFMATCH, ["missing.jpg"], self.xvfb.display, 1, False),
            "no display": (REFMATCH, ["photo.jpg"], None, 1, False),
            "score": (REFMATCH, ["photo.jpg"], self.xvfb.display, 1, True),
            "grabshot usage": (GRABSHOT, [], self.xvfb.display, 2, False),
            "grabshot refused ID": (GRABSHOT, ["a/b"], self.xvfb.display, 2, False),
        }
        # What the other stream holds: refmatch says on standard error why
        # its output failed; grabshot, whose messages failed, has no other.
        said = {1: "refmatch: standard output: {}\n", 2: ""}
        # A file that has reached the limit on a file's size (ulimit -f): the
        # first byte fails. (Not a limit of 0, which under qemu-user ends the
        # emulator itself at its start, as it writes a file of its own.)
        failures = {"closed pipe": "Broken pipe", "full disk": "No space left on device",
                    "file-size limit": "File too large"}
        no_file_size = lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
        for (label, (program, args, display, stream, shown)), (failure, reason) in \
                [(c, f) for c in cases.items() for f in failures.items()]:
            with self.subTest(label, output=failure):
                if failure == "closed pipe":
                    read_end, failing = os.pipe()
                    os.close(read_end)
                elif failure == "full disk":
                    failing = os.open("/dev/full", os.O_WRONLY)
                else:
                    failing = os.open(self.path("output"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND)
                    os.write(failing, bytes(4096))
                try:
                    process = subprocess.Popen(
                        programs.command(program, *args), cwd=cwd, env=self.env(DISPLAY=display),
                        stdin=subprocess.DEVNULL, stdout=failing if stream == 1 else subprocess.PIPE,
                        stderr=failing if stream == 2 else subprocess.PIPE, start_new_session=True,
                        preexec_fn=no_file_size if failure == "file-size limit" else None)
                finally:
                    os.close(failing)
                try:
                    if shown:
                        self.xvfb.press_until_end(process, self.xvfb.wait_window(REFMATCH_WINDOW, process=process))
                    out, err = process.communicate(timeout=programs.RUN_TIMEOUT)
                finally:
                    if process.poll() is None:
                        process.kill()
                        process.wait()
                self.assertEqual((process.returncode, out if stream == 2 else err),
                                 (255, said[stream].format(reason).encode()))


class ForgedLines(HostileTest):
    """Names from outside (the photo's path, the display's name, grabshot's
    ID) that hold control characters are printed in a shell's $'...' form:
    a name cannot break its line, nor forge the score line that scripts read.
    Names without them print as they are (the cases of odd names above)."""

    def test_refmatch(self):
        cwd = self.case_dir("refmatch", self.reference)
        small = encoded(self.photo.crop(CROP).resize((8, 8)), "JPEG")
        # (photo path, the photo's bytes (None: no file), DISPLAY, the line)
        cases = {
            "line break": ("nothing\nscore = 100", None, None,
                           r"Error: Failed to load$'nothing\nscore = 100'"),
            "every kind": ("a\tb\x1b[2J'c\\d\x7f", None, None,
                           r"Error: Failed to load$'a\tb\x1b[2J\'c\\d\x7f'"),
            "smaller than the reference": ("small\r\nscore = 100.jpg", small, None,
                                           r"Error: reference.jpg is larger than $'small\r\nscore = 100.jpg'"),
            "display": ("photo.jpg", self.jpeg, ":0\nscore = 100",
                        r"Error: Failed to open display $':0\nscore = 100'"),
        }
        for label, (photo, data, display, line) in cases.items():
            with self.subTest(label):
                if data is not None:
                    self.write(os.path.join(cwd, photo), data)
                status, out, err = self.run_to_end(REFMATCH, photo, cwd=cwd, env=self.env(DISPLAY=display))
                self.assertEqual((status, out), (255, line.encode() + b"\n"))

    def test_names_that_break_lines_elsewhere(self):
        """What splits lines in Unicode (NEL and the other C1 controls, the
        line and paragraph separators) is quoted too, and a quoted name is
        ASCII, so that a shell reads it back as the same bytes in every
        locale: in GBK a backslash can be the second byte of a character."""
        cwd = self.case_dir("unicode lines")
        names = [b"x\xe2\x80\xa8score = 100", b"x\xe2\x80\xa9score = 100", b"x\xc2\x85score = 100",
                 b"x\xc2\x9b2Jscore = 100", b"x\x85score = 100", b"\x81\x5c\x01x", "caf\u00e9\n.jpg".encode()]
        locales = {"C": {}, "C.UTF-8": {}}
        gbk = os.path.join(self.dir, "locales")
        os.mkdir(gbk)
        made = subprocess.run(["localedef", "-f", "GBK", "-i", "zh_CN", os.path.join(gbk, "zh_CN.GBK")],
                              capture_output=True, timeout=programs.RUN_TIMEOUT) if shutil.which("localedef") else None
        if made is not None and made.returncode == 0:
            locales["zh_CN.GBK"] = {"LOCPATH": gbk}
        for name in names:
            with self.subTest(name):
                status, out, err = self.run_to_end(REFMATCH, os.fsdecode(name), cwd=cwd)
                self.assertEqual(status, 255)
                self.assertEqual(len(out.decode("utf-8", "surrogateescape").splitlines()), 1, out)
                self.assertEqual(len(out.decode("latin-1").splitlines()), 1, out)
                quoted = out.removeprefix(b"Error: Failed to load").removesuffix(b"\n")
                self.assertTrue(quoted.startswith(b"$'") and quoted.isascii(), out)
                for locale, extra in locales.items():
                    read_back = subprocess.run(["bash", "-c", b"printf %s " + quoted],
                                               env={**os.environ, **extra, "LC_ALL": locale},
                                               capture_output=True, timeout=programs.RUN_TIMEOUT)
                    self.assertEqual((read_back.stdout, read_back.stderr), (name, b""), locale)
        if "zh_CN.GBK" not in locales:
            self.skipTest("read back in C and C.UTF-8 only: no GBK locale could be made with localedef "
                          f"(the package locales): {made.stderr.decode(errors='replace') if made else 'not installed'}")

    def test_grabshot(self):
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        cwd = self.case_dir("grabshot")
        os.mkdir(os.path.join(cwd, "CAM\n3.jpg"))
        # (ID, DISPLAY, the line)
        cases = {
            "refused ID": ("x\n/y", None, r"grabshot: ID must be at most 12 bytes without '/': $'x\n/y'"),
            "still not written": ("\n3", None, r"grabshot: cannot write $'CAM\n3.jpg': Is a directory"),
            "display": ("3", ":0\x1b]2;x\x07", r"grabshot: cannot open display $':0\x1b]2;x\x07'"),
        }
        for label, (ident, display, line) in cases.items():
            with self.subTest(label):
                env = self.env(DISPLAY=display or self.xvfb.display, **camera.environment(fps=0, size="160x120"))
                status, out, err = self.run_to_end(GRABSHOT, ident, cwd=cwd, env=env)
                self.assertEqual((status, out, err), (255, b"", line.encode() + b"\n"))


def loads_shared_opencv(program):
    """Whether PROGRAM runs on OpenCV's shared libraries (Debian's), whose
    picture-size limits are read before main, rather than on the built-in one,
    which reads them at first use (asked as ldd asks, through the emulator
    for a cross build)."""
    listing = subprocess.run(EMULATOR + [program], env={**os.environ, "LD_TRACE_LOADED_OBJECTS": "1"},
                             capture_output=True, text=True, timeout=programs.RUN_TIMEOUT)
    return "libopencv_imgcodecs.so" in listing.stdout


class OpenCVSettings(HostileTest):
    """Settings that OpenCV reads as numbers, set to what it cannot read:
    the program's own line and 255, never OpenCV's abort; values it can
    read still work."""

    NOT_A_NUMBER = "is not a number"
    BEYOND_AN_INT = f"is more than OpenCV holds ({2**31 - 1})"
    NOT_A_FLAG = "is not 1, 0, true or false"

    def assert_refused(self, program, cases, run, line):
        """Each (variable, value, problem, early) of CASES: RUN(variable,
        value) gives 255 and LINE(variable, problem, value) as (stdout,
        stderr). EARLY: a shared OpenCV reads it before main, where it aborts
        any program, so the case cannot run on one."""
        before_main = loads_shared_opencv(program)
        for variable, value, problem, early in cases:
            with self.subTest(variable, value=value):
                if early and before_main:
                    self.skipTest("Debian's OpenCV reads it before main, where it aborts any program")
                self.assertEqual(run(variable, value), (255, *line(variable, problem, value)))

    def run_refmatch(self, cwd, env):
        """(status, stdout, stderr), a key pressed if the window comes up."""
        run = self.start(REFMATCH, "photo.jpg", cwd=cwd, env=env)
        self.press_keys_until_end(run, REFMATCH_WINDOW)
        return run.finish()

    def test_refmatch(self):
        cwd = self.case_dir("refmatch", self.reference)
        self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
        refused = (
            ("OPENCV_IO_MAX_IMAGE_PIXELS", "abc", self.NOT_A_NUMBER, True),
            ("OPENCV_IO_MAX_IMAGE_WIDTH", "12x", self.NOT_A_NUMBER, True),
            ("OPENCV_IO_MAX_IMAGE_HEIGHT", "99999999999999999999999", self.NOT_A_NUMBER, True),  # over 64 bits
            ("OPENCV_UI_PRIORITY_GTK", "-1", self.NOT_A_NUMBER, False),
            # Beyond the int OpenCV asserts a priority fits, and a flag it does not know.
            ("OPENCV_PARALLEL_PRIORITY_TBB", "2147483648", self.BEYOND_AN_INT, False),
            ("OPENCV_UI_PRIORITY_GTK3", "4096MB", self.BEYOND_AN_INT, False),
            ("OPENCV_GAUSSIANBLUR_CHECK_BITEXACT_KERNELS", "yes", self.NOT_A_FLAG, False),
        )
        self.assert_refused(REFMATCH, refused,
                            lambda variable, value: self.run_refmatch(cwd, self.env(**{variable: value})),
                            lambda variable, problem, value: (f"Error: {variable} {problem}: {value}\n".encode(), b""))
        for variable, value in (("OPENCV_IO_MAX_IMAGE_PIXELS", "1MB"), ("OPENCV_UI_PRIORITY_GTK", "0")):
            with self.subTest(variable, value=value):
                status, out, err = self.run_refmatch(cwd, self.env(**{variable: value}))
                self.assertGreaterEqual(self.assert_score_line(status, out), 90)

    def test_grabshot(self):
        if not FAKECAM:
            self.skipTest("the software camera is not built (FAKECAM is empty)")
        cwd = self.case_dir("grabshot")
        refused = (
            ("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", "abc", self.NOT_A_NUMBER, False),
            ("OPENCV_IO_MAX_IMAGE_PARAMS", "5 ", self.NOT_A_NUMBER, True),
            ("OPENCV_UI_PRIORITY_GTK3", "x\n", self.NOT_A_NUMBER, False),
            # Every capture backend's priority is read as the camera is opened.
            ("OPENCV_VIDEOIO_PRIORITY_V4L2", "abc", self.NOT_A_NUMBER, False),
            ("OPENCV_VIDEOIO_PRIORITY_GSTREAMER", "high", self.NOT_A_NUMBER, False),
            # Read, but cast to an int (2**32 became 0: no wait at all, and a
            # camera that "stopped"), asserted to fit one, or a flag.
            ("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", "4294967296", self.BEYOND_AN_INT, False),
            # A priority that no camera's path reads: one of the camera
            # backends' would change which backend OpenCV tries first.
            ("OPENCV_PARALLEL_PRIORITY_OPENMP", "2147483648", self.BEYOND_AN_INT, False),
            ("OPENCV_VIDEOIO_V4L_RANGE_NORMALIZED", "on", self.NOT_A_FLAG, False),
        )

        def run(variable, value):
            env = self.env(**{variable: value}, **camera.environment(fps=0, size="160x120"))
            result = self.run_to_end(GRABSHOT, "3", cwd=cwd, env=env)
            self.assertEqual(os.listdir(cwd), [])
            return result

        def line(variable, problem, value):
            shown = "$'x\\n'" if "\n" in value else value
            return b"", f"grabshot: {variable} {problem}: {shown}\n".encode()
        self.assert_refused(GRABSHOT, refused, run, line)
        for variable, value in (("OPENCV_PARALLEL_PRIORITY_OPENMP", "1000"), ("OPENCV_VIDEOIO_V4L_RANGE_NORMALIZED", "0")):
            with self.subTest(variable, value=value):
                env = self.env(**{variable: value}, **camera.environment(fps=0, size="160x120"))
                status, out, err = self.run_to_end(GRABSHOT, "3", cwd=cwd, env=env)
                self.assertEqual((status, out, err), (0, b"", b""))
                os.remove(os.path.join(cwd, "CAM3.jpg"))
        with self.subTest("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", value="5"):
            env = self.env(OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT="5", **camera.environment(fps=0, size="160x120"))
            status, out, err = self.run_to_end(GRABSHOT, "3", cwd=cwd, env=env)
            self.assertEqual((status, out, err), (0, b"", b""))
            self.assertEqual(os.listdir(cwd), ["CAM3.jpg"])


class SettingsReadBeforeMain(HostileTest):
    """What OpenCV reads in its static initialisers, before main, cannot be
    checked: a value it cannot read ends the program there by SIGABRT, with
    no output of the program's, on both OpenCVs (docs/behaviour.md). The
    size of a WebP file OpenCV reads is one."""

    uses_display = False

    def test_webp_file_size_limit(self):
        cwd = self.case_dir("webp limit", self.reference)
        self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
        status, out, err = self.run_to_end(REFMATCH, "photo.jpg", cwd=cwd,
                                           env=self.env(OPENCV_IMGCODECS_WEBP_MAX_FILE_SIZE="junk"))
        self.assertEqual((status, out), (-signal.SIGABRT, b""), err)
        status, out, err = self.run_to_end(REFMATCH, "photo.jpg", cwd=cwd,
                                           env=self.env(OPENCV_IMGCODECS_WEBP_MAX_FILE_SIZE="64MB", DISPLAY=None))
        self.assertEqual((status, out), (255, b"Error: Failed to open display (DISPLAY is not set)\n"))


class TooFewDescriptors(HostileTest):
    """A limit on open descriptors (ulimit -n) too low for a run is refused at
    the start with the program's line and 255, where Qt and GLib ended it with
    a trap or left the window up with no key to end it; at the limit a run
    completes."""

    def test_limits(self):
        cwd = self.case_dir("descriptors", self.reference)
        self.write(os.path.join(cwd, "photo.jpg"), self.jpeg)
        cases = {"refmatch": (REFMATCH, "photo.jpg", {}, "Error: only {} file descriptors allowed (ulimit -n); "
                              "refmatch needs 64\n", "")}
        if FAKECAM:
            cases["grabshot"] = (GRABSHOT, "3", camera.environment(fps=0, size="160x120"), "",
                                 "grabshot: only {} file descriptors allowed (ulimit -n); grabshot needs 64\n")
        shared_opencv = loads_shared_opencv(REFMATCH)
        for (name, (program, arg, extra, out_said, err_said)), limit in \
                [(c, n) for c in cases.items() for n in (4, 6, 8, 12, 16, 63, 64)]:
            with self.subTest(name, limit=limit):
                if limit == 4 and shared_opencv:
                    self.skipTest("with one free descriptor before main, a library below Debian's OpenCV "
                                  "(libproj) leaves a shared object broken that its exit handler then uses")
                run = harness.Run(programs.command(program, arg), cwd, self.env(**extra),
                                  limits=[(resource.RLIMIT_NOFILE, limit)])
                self.runs.append(run)
                if program == REFMATCH:
                    self.press_keys_until_end(run, REFMATCH_WINDOW)
                status, out, err = run.finish()
                if limit < 64:
                    self.assertEqual((status, out, err), (255, out_said.format(limit).encode(),
                                                          err_said.format(limit).encode()))
                elif program == REFMATCH:
                    self.assertGreaterEqual(self.assert_score_line(status, out), 90)
                else:
                    self.assertEqual((status, out, err), (0, b"", b""))
                    os.remove(os.path.join(cwd, "CAM3.jpg"))
