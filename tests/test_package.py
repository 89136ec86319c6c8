"""The Debian package of this build, made with CPack from the build's own
CPackConfig.cmake: what it declares and holds, and the programs it ships,
installed with dpkg on this machine's system in a throwaway layer over it
(native build), or unpacked and run under
the emulator against the sysroot (armhf build), and installed with apt into a
fresh Debian root of its release and architecture, as a board would install
it.

CTest passes CPACK (the cpack program), CPACK_CONFIG and OPENCV_SHARED (how
the build's OpenCV is linked: ON for Debian's libraries, OFF when it is built
in). PACKAGE_DEB, where set, is the package that scripts/package.sh made from
this build, tested as it is instead of one that CPack makes again.
"""
import gzip
import os
import re
import shutil
import subprocess
import tempfile
import sys
import unittest

import numpy as np
from PIL import Image

import model
from harness import ProgramTest, Run
from testkit import camera
from testkit import debroot
from testkit.contract import GRABSHOT_USAGE, REFMATCH_USAGE, REFMATCH_WINDOW
from testkit.debroot import control_fields, emulation_refused, make_fresh_root, release_of
from testkit.programs import FAKECAM, GRABSHOT, REFMATCH, SLOW

CPACK = os.environ.get("CPACK", "")
CPACK_CONFIG = os.environ.get("CPACK_CONFIG", "")
PACKAGE_DEB = os.environ.get("PACKAGE_DEB", "")
PACKAGE = "refmatch-grabshot"
PROGRAMS = ("refmatch", "grabshot")
PACKAGE_TIMEOUT = 300 * SLOW
OPENCV_BUILT_IN = os.environ.get("OPENCV_SHARED", "ON").upper() in ("OFF", "0", "FALSE", "NO")
# The OpenCV modules the programs link, by their Debian runtime packages,
# named for OpenCV's version in each release (406, 410).
OPENCV_VERSION = {release: facts["opencv"] for release, facts in debroot.RELEASE_FACTS.items()}
OPENCV_MODULES = {
    "refmatch": ("core", "imgproc", "imgcodecs", "highgui"),
    "grabshot": ("core", "imgcodecs", "highgui", "videoio"),
}
# With OpenCV built in: the shared libraries it uses, by their packages (the Qt
# windows, the parallel back end, the decoders). Debian 13 renamed those whose
# interfaces carry a time_t (t64), so their names are the release's.
BUILT_IN_OPENCV_PACKAGES = {
    release: tuple(facts[column] for column in ("qt5core", "qt5gui", "qt5widgets", "qt5test")) +
    ("libtbb12", "libjpeg62-turbo", facts["png16"], "libtiff6", "libwebp7", "zlib1g")
    for release, facts in debroot.RELEASE_FACTS.items()
}
# ELF e_machine -> the Debian architecture a package of such programs must name.
ARCHITECTURES = {40: "armhf", 62: "amd64", 183: "arm64"}
EF_ARM_ABI_FLOAT_HARD = 0x400
# What the amd64 build's refmatch prints for the sample pictures (samples/,
# drawn by scripts/make-samples.py): each package, of every release and
# architecture, must print the same.
SAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples")
SAMPLE_SCORE = 92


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
    """Runs CPack on this build into DIR; the path of the one .deb it wrote.
    CPack first runs the build tool in this build's tree, where the other
    tests run the programs meanwhile: two build tools at once in one tree are
    not safe, and a program being linked again is missing or cut short for a
    moment, which fails whatever test starts it then (under qemu-user, with
    status 1 and nothing printed). So the package classes run CPack one at a
    time, and one that rebuilt a program fails, naming it."""
    if PACKAGE_DEB:
        shutil.copy(PACKAGE_DEB, dir)
        return os.path.join(dir, os.path.basename(PACKAGE_DEB))
    lock_path = os.path.join(os.path.dirname(CPACK_CONFIG), "package-tests.lock")
    with open(lock_path, "w") as lock:
        debroot.lock_within(lock, 3 * PACKAGE_TIMEOUT)  # the other two classes' runs, then this one
        before = program_files()
        result = subprocess.run([CPACK, "--config", CPACK_CONFIG, "-B", dir],
                                capture_output=True, text=True, timeout=PACKAGE_TIMEOUT)
        rebuilt = [path for path, identity in program_files().items() if identity != before[path]]
    if result.returncode != 0:
        raise AssertionError(f"cpack failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    if rebuilt:
        raise AssertionError(f"cpack built {', '.join(rebuilt)} again, which fails any test running it"
                             " meanwhile: build everything before running the tests")
    debs = [name for name in os.listdir(dir) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack wrote {debs}, not one .deb")
    return os.path.join(dir, debs[0])


def program_files():
    """Path -> (inode, size, modification time) of the programs and the
    software camera that the tests run from this build."""
    identities = {}
    for path in filter(None, (REFMATCH, GRABSHOT, FAKECAM)):
        info = os.stat(path)
        identities[path] = (info.st_ino, info.st_size, info.st_mtime_ns)
    return identities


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


class ShippedPrograms(PackageTest):
    """The programs as the package ships them, each class starting them where
    it put them (start_program); they work in the folder self.work."""

    @classmethod
    def setUpClass(cls):
        if cls is ShippedPrograms:
            raise unittest.SkipTest("a base class: its subclasses say where the programs are")
        super().setUpClass()

    def setUp(self):
        super().setUp()
        self.work = self.dir

    def start_program(self, name, *args, env=None):
        raise NotImplementedError

    def test_usage(self):
        """Each refuses to run without its argument."""
        for name, expected_out, expected_err in (
                ("refmatch", REFMATCH_USAGE, b""),
                ("grabshot", b"", GRABSHOT_USAGE)):
            with self.subTest(name):
                status, out, err = self.start_program(name).finish()
                self.assertEqual((status, out), (255, expected_out))
                self.assertEqual(err, expected_err)

    def test_refmatch_scores(self):
        """refmatch finds the reference, shows the photo until a key is
        pressed, and prints and returns the score: the model's for a tiny
        photo, and for the sample pictures the amd64 build's, whatever the
        package's release and architecture."""
        photo, reference = tiny_scene()
        value, location, _ = model.best_match(photo, reference)
        self.assertEqual(location, (50, 35), "fixture: the model does not find the reference")
        photo_path, reference_path = os.path.join(self.work, "photo"), os.path.join(self.work, "reference.jpg")

        def tiny():
            Image.fromarray(photo).save(photo_path, "PNG")
            Image.fromarray(reference).save(reference_path, "PNG")

        def samples():
            shutil.copy(os.path.join(SAMPLES, "photo.jpg"), photo_path)
            shutil.copy(os.path.join(SAMPLES, "reference.jpg"), reference_path)

        for fixture, expected, tolerance in ((tiny, int(value * 100), 1), (samples, SAMPLE_SCORE, 0)):
            with self.subTest(fixture.__name__):
                fixture()
                run = self.start_program("refmatch", "photo")
                window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
                self.assertEqual(run.stdout_so_far(), b"", "printed before the key")
                self.xvfb.press_until_end(run.process, window)
                status, out, err = run.finish()
                score = self.assert_score_line(status, out)
                self.assertLessEqual(abs(score - expected), tolerance, f"expected {expected}")

    @unittest.skipUnless(FAKECAM, "the software camera was not built")
    def test_grabshot_saves(self):
        """In an X session, and in a Wayland session as a desktop has it
        (XDG_SESSION_TYPE) whose compositor this X server is not: the window
        stays an X window, with or without Qt's Wayland plugin in the root."""
        for session in ({}, {"XDG_SESSION_TYPE": "wayland", "WAYLAND_DISPLAY": "rg-no-compositor"}):
            with self.subTest(**session):
                env = {**self.camera_env(), **session}
                status, out, err = self.start_program("grabshot", "3", env=env).finish()
                self.assertEqual((status, out, err), (0, b"", b""))
                self.assertEqual(camera.frame_number(os.path.join(self.work, "CAM3.jpg")), 101)
                os.unlink(os.path.join(self.work, "CAM3.jpg"))

    def camera_env(self):
        return self.env(**camera.environment(size="160x120", fps=0))


class Contents(PackageTest):
    """What the package declares and holds."""

    uses_display = False

    def test_control(self):
        architecture = elf_architecture(REFMATCH)
        self.assertEqual(self.fields["Package"], PACKAGE)
        self.assertEqual(self.fields["Architecture"], architecture, "the package is named for another machine")
        self.assertRegex(os.path.basename(self.deb), rf"^{PACKAGE}_[^_]+_{architecture}\.deb$")
        # The version names the Debian release it is built for.
        self.assertRegex(self.fields["Version"], rf"^\d+\.\d+\.\d+~deb({'|'.join(debroot.RELEASES.values())})$")
        # Computed from the libraries the programs load: each OpenCV module
        # linked (or, with OpenCV built in, the libraries it uses and no
        # OpenCV package), and the C, C++ and xcb libraries.
        names = depends_names(self.fields.get("Depends", ""))
        self.assertTrue(names, "no Depends: dpkg-shlibdeps found no package for the libraries")
        release = release_of(self.deb)
        if OPENCV_BUILT_IN:
            self.assertEqual(sorted(name for name in names if name.startswith("libopencv")), [])
            self.assertLessEqual(set(BUILT_IN_OPENCV_PACKAGES[release]), names)
        else:
            for program, modules in OPENCV_MODULES.items():
                with self.subTest(program):
                    self.assertLessEqual({f"libopencv-{module}{OPENCV_VERSION[release]}" for module in modules}, names)
        # grabshot decodes a JPEG camera's frames with libjpeg itself.
        self.assertLessEqual({"libc6", "libstdc++6", "libxcb1", "libjpeg62-turbo"}, names)

    def test_files(self):
        listing = subprocess.run(["dpkg-deb", "--contents", self.deb], capture_output=True, text=True,
                                 check=True, timeout=60).stdout
        modes = {line.split()[-1].lstrip("."): line.split()[0] for line in listing.splitlines()}
        expected = {f"/usr/bin/{name}": "-rwxr-xr-x" for name in PROGRAMS}
        expected.update({f"/usr/share/man/man1/{name}.1.gz": "-rw-r--r--" for name in PROGRAMS})
        expected.update({f"/usr/share/doc/{PACKAGE}/{name}": "-rw-r--r--"
                         for name in ("README", "copyright", "changelog.gz")})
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

    def test_licence_and_changelog(self):
        """The copyright file is machine-readable, with the project's licence
        for its own files and OpenCV's paragraphs when OpenCV is linked in;
        the changelog's latest entry is this version, by the maintainer."""
        unpacked = self.path("root")
        subprocess.run(["dpkg-deb", "--extract", self.deb, unpacked], check=True, timeout=60)
        doc = os.path.join(unpacked, "usr/share/doc", PACKAGE)
        with open(os.path.join(doc, "copyright")) as f:
            paragraphs = [dict(re.findall(r"^(\S+): (.*)$", text, re.M)) for text in f.read().split("\n\n")]
        self.assertEqual(paragraphs[0].get("Format"),
                         "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        licences = {p["Files"]: p.get("License") for p in paragraphs if "Files" in p}
        self.assertEqual(licences.get("*"), "Apache-2.0")
        defined = {p["License"].strip() for p in paragraphs if "License" in p and "Files" not in p}
        used = {name for value in licences.values() for name in re.split(r" AND | OR ", value)}
        self.assertLessEqual(used, defined, "a licence named without its text")
        if OPENCV_BUILT_IN:
            self.assertTrue(any(files.startswith("modules/core/") for files in licences), "no OpenCV paragraph")

        changelog = subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(doc, "changelog.gz"), "-S", "Version"],
                                   capture_output=True, text=True, timeout=60)
        if changelog.returncode != 0:  # older dpkg-parsechangelog reads no compressed file
            with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f, open(self.path("changelog"), "w") as out:
                out.write(f.read())
            changelog = subprocess.run(["dpkg-parsechangelog", "-l", self.path("changelog"), "-S", "Version"],
                                       capture_output=True, text=True, timeout=60)
        self.assertEqual(changelog.stdout.strip(), self.fields["Version"])
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            self.assertIn(f" -- {self.fields['Maintainer']}  ", f.read())

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed (scripts/deps.sh test)")
    def test_lintian(self):
        """No error or warning from Debian's package checker."""
        result = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", self.deb],
                                capture_output=True, text=True, timeout=PACKAGE_TIMEOUT)
        tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
        self.assertEqual((result.returncode, tags), (0, []), result.stdout + result.stderr)

    def test_man_pages(self):
        """Each page has the sections a reader looks for and gives the usage
        line that its program prints (which test_usage holds the shipped
        programs to: the programs are not run here, where those of another
        release may not run); it renders without a complaint from groff
        where man is installed."""
        usage = {"refmatch": REFMATCH_USAGE.decode().strip(), "grabshot": GRABSHOT_USAGE.decode().strip()}
        unpacked = self.path("root")
        subprocess.run(["dpkg-deb", "--extract", self.deb, unpacked], check=True, timeout=60)
        for name in PROGRAMS:
            with self.subTest(name):
                page = os.path.join(unpacked, f"usr/share/man/man1/{name}.1.gz")
                with gzip.open(page, "rt") as f:
                    source = f.read()
                self.assertRegex(source, rf"^\.TH {name.upper()} 1 ")
                headings = re.findall(r"^\.SH (.*)$", source, re.M)
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "FILES", '"EXIT STATUS"', "EXAMPLES"):
                    self.assertIn(heading, headings)
                self.assertIn(usage[name], source)
                if shutil.which("man"):
                    rendered = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                              env={**os.environ, "MANWIDTH": "80"}, timeout=60)
                    self.assertEqual((rendered.returncode, rendered.stderr), (0, ""))


class Installed(ShippedPrograms):
    """Installed with dpkg on this machine's system, as a user would, and
    looked up there, in a throwaway layer over it (debroot.host_layer_command):
    the machine that runs the tests keeps its files and dpkg state."""

    @classmethod
    def setUpClass(cls):
        refused = debroot.host_layer_refused()
        if refused:
            raise unittest.SkipTest(refused)
        super().setUpClass()
        try:
            cls.layer = os.path.join(cls.package_dir, "layer")
            debroot.make_host_layer(cls.layer)
            cls.host_before = host_dpkg_state()
            # One already there (a user's) is replaced, in the layer only.
            result = subprocess.run(cls.in_layer(["dpkg", "-i", cls.deb], "/"), capture_output=True, text=True,
                                    timeout=PACKAGE_TIMEOUT, stdin=subprocess.DEVNULL)
            if result.returncode != 0:
                raise AssertionError(f"dpkg -i failed ({result.returncode}):\n{result.stdout}{result.stderr}")
        except BaseException:
            super().tearDownClass()
            raise

    @classmethod
    def in_layer(cls, argv, workdir):
        return debroot.host_layer_command(cls.layer, workdir, argv)

    def layer_output(self, *argv):
        result = subprocess.run(self.in_layer(list(argv), "/"), capture_output=True, text=True, timeout=60,
                                stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_files_where_dpkg_says(self):
        listed = self.layer_output("dpkg", "-L", PACKAGE).split()
        for path in [f"/usr/bin/{name}" for name in PROGRAMS] + [f"/usr/share/doc/{PACKAGE}/copyright"]:
            with self.subTest(path):
                self.assertIn(path, listed)
                self.layer_output("test", "-f", path)
        for name in PROGRAMS:
            with self.subTest(f"man {name}"):
                self.assertEqual(self.layer_output("man", "-w", name).strip(), f"/usr/share/man/man1/{name}.1.gz")

    def test_host_unchanged(self):
        """The install went to the layer: on this machine the package and
        its programs are as they were."""
        self.assertEqual(host_dpkg_state(), self.host_before)
        self.assertIn(PACKAGE, self.layer_output("dpkg-query", "-W", "-f", "${Package}\n", PACKAGE).split())

    def start_program(self, name, *args, env=None):
        run = Run(self.in_layer([f"/usr/bin/{name}", *args], self.work), self.dir, env or self.env())
        self.runs.append(run)
        return run


def host_dpkg_state():
    """The package's version and state on this machine, and which of its
    programs' paths exist there."""
    status = subprocess.run(["dpkg-query", "-W", "-f", "${Version} ${Status}", PACKAGE],
                            capture_output=True, text=True, timeout=60).stdout
    return status, [path for path in (f"/usr/bin/{name}" for name in PROGRAMS) if os.path.lexists(path)]


class Unpacked(ShippedPrograms):
    """The programs as the package holds them, unpacked and started through
    the emulator (qemu-user with the sysroot for an armhf build)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = os.path.join(cls.package_dir, "root")
        subprocess.run(["dpkg-deb", "--extract", cls.deb, cls.root], check=True, timeout=60)

    def start_program(self, name, *args, env=None):
        return self.start(os.path.join(self.root, "usr/bin", name), *args, env=env)


class FreshRoot(ShippedPrograms):
    """Installed with apt into a fresh Debian root of the package's release and
    architecture, as on a board, and run there from /usr/bin (chroot; an armhf
    root's programs through qemu-arm registered with binfmt_misc) against the
    host's Xvfb (its abstract socket needs no file in the root) and the
    software camera of this build, copied in."""

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("not root: making a root with mmdebstrap and chroot needs root (CI runs as root)")
        if not shutil.which("mmdebstrap"):
            raise unittest.SkipTest("mmdebstrap is not installed (scripts/deps.sh test)")
        super().setUpClass()
        try:
            architecture = cls.fields["Architecture"]
            refused = emulation_refused(architecture)
            if refused:
                raise unittest.SkipTest(refused)
            cls.root = os.path.join(cls.package_dir, "fresh-root")
            added = make_fresh_root(cls.deb, architecture, cls.root)
            print(f"\napt added {len(added)} packages, {sum(added.values()) / 1024:.0f} MB installed,"
                  f" to a fresh {architecture} root: {' '.join(sorted(added))}", file=sys.stderr, flush=True)
            cls.added = added
            if FAKECAM:
                cls.fakecam = "/usr/local/lib/" + os.path.basename(FAKECAM)
                shutil.copy(FAKECAM, cls.root + cls.fakecam)
        except BaseException:
            super().tearDownClass()
            raise

    def setUp(self):
        super().setUp()
        self.work, self.inside = self.work_in_root(self.root, "tmp")

    def start_program(self, name, *args, env=None):
        # A library to preload is a path in the root: set only inside it, not
        # for the host's chroot.
        env = dict(env or self.env())
        preload = [f"LD_PRELOAD={env.pop('LD_PRELOAD')}"] if "LD_PRELOAD" in env else []
        run = Run(["chroot", self.root, "/usr/bin/env", "-C", self.inside, *preload, f"/usr/bin/{name}", *args],
                  self.dir, env)
        self.runs.append(run)
        return run

    def camera_env(self):
        return {**super().camera_env(), "LD_PRELOAD": self.fakecam}

    def test_apt_brought_no_opencv(self):
        """apt brought the libraries the package depends on, and no OpenCV
        library when OpenCV is built in."""
        self.assertIn("refmatch-grabshot", self.added)
        if OPENCV_BUILT_IN:
            self.assertEqual([name for name in self.added if name.startswith("libopencv")], [])
        else:
            self.assertIn(f"libopencv-core{OPENCV_VERSION[release_of(self.deb)]}", {name.split(":")[0] for name in self.added})


class ReleaseRoots(unittest.TestCase):
    """The roots of each Debian release that tests run other systems' programs
    in: of the release and architecture asked for, with the packages asked
    for, made once and then found in the cache."""

    def test_each_release(self):
        if os.geteuid() != 0:
            self.skipTest("not root: making a root with mmdebstrap and chroot needs root (CI runs as root)")
        if not shutil.which("mmdebstrap"):
            self.skipTest("mmdebstrap is not installed (scripts/deps.sh test)")
        architecture = debroot.control_architecture_of_host()
        for release, number in debroot.RELEASES.items():
            with self.subTest(release):
                root = debroot.cached_root(release, architecture, ["libjpeg62-turbo"])
                with open(os.path.join(root, "etc/os-release")) as f:
                    fields = dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', f.read(), re.M))
                self.assertEqual((fields.get("VERSION_CODENAME"), fields.get("VERSION_ID")), (release, number))
                inside = subprocess.run(["chroot", root, "dpkg", "--print-architecture"],
                                        capture_output=True, text=True, timeout=60)
                self.assertEqual((inside.returncode, inside.stdout.strip()), (0, architecture))
                self.assertIn("libjpeg62-turbo", debroot.installed_packages(root))
                made = os.stat(root).st_ino
                self.assertEqual(debroot.cached_root(release, architecture, ["libjpeg62-turbo"]), root)
                self.assertEqual(os.stat(root).st_ino, made, "made again instead of found in the cache")


if __name__ == "__main__":
    unittest.main()
