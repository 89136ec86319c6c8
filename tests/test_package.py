"""The Debian package of this build, made with CPack from the build's own
CPackConfig.cmake: what it declares and holds, and the programs it ships,
installed with dpkg on this machine (native build) or unpacked and run under
the emulator against the sysroot (armhf build).

CTest passes CPACK (the cpack program) and CPACK_CONFIG.
"""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import numpy as np
from PIL import Image

import camera
import model
from harness import FAKECAM, GRABSHOT, REFMATCH, SLOW, ProgramTest

CPACK = os.environ.get("CPACK", "")
CPACK_CONFIG = os.environ.get("CPACK_CONFIG", "")
PACKAGE = "refmatch-grabshot"
PROGRAMS = ("refmatch", "grabshot")
PACKAGE_TIMEOUT = 300 * SLOW
# The OpenCV modules the programs link, by their Debian runtime packages.
OPENCV_PACKAGES = {
    "refmatch": ("libopencv-core406", "libopencv-imgproc406", "libopencv-imgcodecs406", "libopencv-highgui406"),
    "grabshot": ("libopencv-core406", "libopencv-imgcodecs406", "libopencv-highgui406", "libopencv-videoio406"),
}
# ELF e_machine -> the Debian architecture a package of such programs must name.
ARCHITECTURES = {40: "armhf", 62: "amd64"}
EF_ARM_ABI_FLOAT_HARD = 0x400


def elf_architecture(path):
    """The Debian architecture of an ELF program, from its header; an ARM
    program counts as armhf only with the hard-float ABI flag."""
    with open(path, "rb") as f:
        header = f.read(52)
    assert header[:4] == b"\x7fELF", f"{path} is not an ELF file"
    machine = int.from_bytes(header[18:20], "little")
    if machine == 40:
        flags = int.from_bytes(header[36:40], "little")
        return "armhf" if flags & EF_ARM_ABI_FLOAT_HARD else "armel"
    return ARCHITECTURES.get(machine, f"machine {machine}")


def build_package(dir):
    """Runs CPack on this build into DIR; the path of the one .deb it wrote."""
    result = subprocess.run([CPACK, "--config", CPACK_CONFIG, "-B", dir],
                            capture_output=True, text=True, timeout=PACKAGE_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"cpack failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    debs = [name for name in os.listdir(dir) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack wrote {debs}, not one .deb")
    return os.path.join(dir, debs[0])


def control_fields(deb):
    output = subprocess.run(["dpkg-deb", "--field", deb], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    return dict(re.findall(r"^(\S+): (.*)$", output, re.M))


def depends_names(depends):
    """Package names in a Depends value, alternatives included."""
    return {alternative.split("(")[0].strip()
            for item in depends.split(",") for alternative in item.split("|")} - {""}


def tiny_scene():
    """A small photo with a few coloured blocks and its reference, cut out of
    it: (photo, reference), RGB arrays with one clear best placement."""
    rng = np.random.default_rng(7)
    blocks = rng.integers(30, 226, (6, 8, 3))
    photo = blocks.repeat(20, 0).repeat(20, 1).astype(np.uint8)
    return photo, photo[35:75, 50:98].copy()


class PackageTest(ProgramTest):
    """Builds the package once for the class."""

    @classmethod
    def setUpClass(cls):
        if not (CPACK and CPACK_CONFIG):
            raise unittest.SkipTest("CPACK and CPACK_CONFIG are not set: run through CTest")
        cls.package_dir = tempfile.mkdtemp(prefix="rg-package-")
        try:
            cls.deb = build_package(cls.package_dir)
        except BaseException:
            shutil.rmtree(cls.package_dir, ignore_errors=True)
            raise
        cls.fields = control_fields(cls.deb)
        super().setUpClass()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        shutil.rmtree(cls.package_dir, ignore_errors=True)

    def check_usage(self, programs):
        """PROGRAMS: name -> path; each refuses to run without its argument."""
        for name, expected_out, expected_err in (
                ("refmatch", b"Usage: refmatch jpegfile\n", b""),
                ("grabshot", b"", b"Usage: grabshot ID\n")):
            with self.subTest(name):
                status, out, err = self.run_to_end(programs[name])
                self.assertEqual((status, out), (255, expected_out))
                self.assertEqual(err, expected_err)

    def check_refmatch_scores(self, refmatch):
        """REFMATCH finds the reference in a tiny photo, shows it until a key
        is pressed, and prints and returns the model's score."""
        photo, reference = tiny_scene()
        Image.fromarray(photo).save(self.path("photo.png"))
        Image.fromarray(reference).save(self.path("reference.jpg"), "PNG")
        value, location, _ = model.best_match(photo, reference)
        self.assertEqual(location, (50, 35), "fixture: the model does not find the reference")

        run = self.start(refmatch, "photo.png")
        window = self.xvfb.wait_window("Input Picture", process=run.process)
        self.assertEqual(run.stdout_so_far(), b"", "printed before the key")
        self.xvfb.press_until_end(run.process, window)
        status, out, err = run.finish()
        match = re.fullmatch(rb"score = (-?\d+)\n", out)
        self.assertIsNotNone(match, out)
        score = int(match.group(1))
        self.assertLessEqual(abs(score - int(value * 100)), 1, f"model {value * 100:.3f}")
        self.assertEqual(status, score % 256)


class Contents(PackageTest):
    """What the package declares and holds."""

    uses_display = False

    def test_control(self):
        architecture = elf_architecture(REFMATCH)
        self.assertEqual(self.fields["Package"], PACKAGE)
        self.assertEqual(self.fields["Architecture"], architecture, "the package is named for another machine")
        self.assertRegex(os.path.basename(self.deb), rf"^{PACKAGE}_[^_]+_{architecture}\.deb$")
        # Computed from the libraries the programs load: each OpenCV module
        # linked, and the C, C++ and xcb libraries.
        names = depends_names(self.fields.get("Depends", ""))
        self.assertTrue(names, "no Depends: dpkg-shlibdeps found no package for the libraries")
        for program, packages in OPENCV_PACKAGES.items():
            with self.subTest(program):
                self.assertLessEqual(set(packages), names)
        self.assertLessEqual({"libc6", "libstdc++6", "libxcb1"}, names)

    def test_files(self):
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        modes = {line.split()[-1].lstrip("."): line.split()[0] for line in listing.splitlines()}
        expected = {f"/usr/bin/{name}": "-rwxr-xr-x" for name in PROGRAMS}
        expected.update({f"/usr/share/man/man1/{name}.1.gz": "-rw-r--r--" for name in PROGRAMS})
        expected.update({f"/usr/share/doc/{PACKAGE}/{name}": "-rw-r--r--" for name in ("README", "copyright")})
        for path, mode in expected.items():
            with self.subTest(path):
                self.assertEqual(modes.get(path), mode)
        self.assertEqual(sorted(path for path, mode in modes.items() if not mode.startswith("d")),
                         sorted(expected), "files other than the programs, man pages and docs")

        unpacked = self.path("root")
        subprocess.run(["dpkg-deb", "--extract", self.deb, unpacked], check=True, timeout=60)
        for name in PROGRAMS:
            with self.subTest(name):
                self.assertEqual(elf_architecture(os.path.join(unpacked, "usr/bin", name)),
                                 self.fields["Architecture"])

    def test_man_pages(self):
        """Each page has the sections a reader looks for and gives the usage
        line that its program prints; it renders without a complaint from
        groff where man is installed."""
        usage = {"refmatch": "Usage: refmatch jpegfile", "grabshot": "Usage: grabshot ID"}
        unpacked = self.path("root")
        subprocess.run(["dpkg-deb", "--extract", self.deb, unpacked], check=True, timeout=60)
        for name, program in (("refmatch", REFMATCH), ("grabshot", GRABSHOT)):
            with self.subTest(name):
                page = os.path.join(unpacked, f"usr/share/man/man1/{name}.1.gz")
                with gzip.open(page, "rt") as f:
                    source = f.read()
                self.assertRegex(source, rf"^\.TH {name.upper()} 1 ")
                headings = re.findall(r"^\.SH (.*)$", source, re.M)
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", '"EXIT STATUS"', "EXAMPLES"):
                    self.assertIn(heading, headings)
                status, out, err = self.run_to_end(program)
                self.assertIn(usage[name].encode(), out + err)
                self.assertIn(usage[name], source)
                if shutil.which("man"):
                    rendered = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                              env={**os.environ, "MANWIDTH": "80"}, timeout=60)
                    self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))


class Installed(PackageTest):
    """Installed with dpkg on this machine, as a user would, then removed."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("not root: installing the package with dpkg -i needs root (CI runs as root)")
        taken = [path for path in (f"/usr/bin/{name}" for name in PROGRAMS) if os.path.lexists(path)]
        status = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE],
                                capture_output=True, text=True, timeout=60).stdout.split()
        state = status[-1] if status else "not-installed"
        if taken or state not in ("not-installed", "config-files"):
            raise unittest.SkipTest(f"{PACKAGE} or its programs are already on this machine ({taken or state}):"
                                    " not replacing or removing them")
        super().setUpClass()
        try:
            result = subprocess.run(["dpkg", "-i", cls.deb], capture_output=True, text=True, timeout=PACKAGE_TIMEOUT)
            if result.returncode != 0:
                raise AssertionError(f"dpkg -i failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        except BaseException:
            cls.remove()
            super().tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.remove()
        super().tearDownClass()

    @classmethod
    def remove(cls):
        subprocess.run(["dpkg", "--purge", PACKAGE], capture_output=True, timeout=PACKAGE_TIMEOUT)

    def test_files_where_dpkg_says(self):
        listed = subprocess.run(["dpkg", "-L", PACKAGE], capture_output=True, text=True, check=True,
                                timeout=60).stdout.split()
        for path in [f"/usr/bin/{name}" for name in PROGRAMS] + [f"/usr/share/doc/{PACKAGE}/copyright"]:
            with self.subTest(path):
                self.assertIn(path, listed)
                self.assertTrue(os.path.isfile(path))
        if not shutil.which("man"):
            self.skipTest("man is not installed: the pages cannot be looked up by name")
        for name in PROGRAMS:
            with self.subTest(f"man {name}"):
                found = subprocess.run(["man", "-w", name], capture_output=True, text=True, timeout=60)
                self.assertEqual(found.stdout.strip(), f"/usr/share/man/man1/{name}.1.gz")

    def test_usage(self):
        self.check_usage({name: f"/usr/bin/{name}" for name in PROGRAMS})

    def test_refmatch_scores(self):
        self.check_refmatch_scores("/usr/bin/refmatch")

    @unittest.skipUnless(FAKECAM, "the software camera was not built")
    def test_grabshot_saves(self):
        env = self.env(**camera.environment(size="160x120", fps=0))
        status, out, err = self.run_to_end("/usr/bin/grabshot", "3", env=env)
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertEqual(camera.frame_number(self.path("CAM3.jpg")), 101)


class Unpacked(PackageTest):
    """The programs as the package holds them, unpacked and started through
    the emulator (qemu-user with the sysroot for an armhf build)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = os.path.join(cls.package_dir, "root")
        subprocess.run(["dpkg-deb", "--extract", cls.deb, cls.root], check=True, timeout=60)

    def program(self, name):
        return os.path.join(self.root, "usr/bin", name)

    def test_usage(self):
        self.check_usage({name: self.program(name) for name in PROGRAMS})

    def test_refmatch_scores(self):
        self.check_refmatch_scores(self.program("refmatch"))

    @unittest.skipUnless(FAKECAM, "the software camera was not built")
    def test_grabshot_saves(self):
        env = self.env(**camera.environment(size="160x120", fps=0))
        status, out, err = self.run_to_end(self.program("grabshot"), "3", env=env)
        self.assertEqual((status, out, err), (0, b"", b""))
        self.assertEqual(camera.frame_number(self.path("CAM3.jpg")), 101)


if __name__ == "__main__":
    unittest.main()
