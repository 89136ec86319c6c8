"""The signed apt repository that scripts/repository.sh makes of the packages,
and boards that install from it on Debian 12 and are upgraded to Debian 13 the
way Debian's release notes say: the sources switched to trixie (the
repository's entry too), apt update, apt upgrade --without-new-pkgs, apt
full-upgrade.

REPOSITORY_PACKAGES: the .deb files to publish (space-separated; each with its
-dbgsym .ddeb beside it), as scripts/test.sh passes the six it builds; without
it the repository is made of the package that CPack makes from this build (and
the upgrade classes, which need both releases' packages, say so and skip).
Each class makes its own throwaway signing key.
"""
import glob
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from harness import ProgramTest, Run
from test_package import PACKAGE, SAMPLE_SCORE, SAMPLES, build_package
from testkit import debroot
from testkit.contract import GRABSHOT_USAGE, REFMATCH_USAGE, REFMATCH_WINDOW
from testkit.debroot import control_fields, release_of

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
REPOSITORY_PACKAGES = os.environ.get("REPOSITORY_PACKAGES", "").split()
KEYRING = "refmatch-grabshot.gpg"
# Each apt step downloads and installs a release's worth of packages, under
# emulation for armhf.
APT_TIMEOUT = debroot.FRESH_ROOT_TIMEOUT
UPGRADE_TO_TRIXIE = r"""
find /etc/apt/sources.list /etc/apt/sources.list.d -type f -exec sed -i 's/\bbookworm\b/trixie/g' {} +
apt update
apt upgrade -y --without-new-pkgs
"""


def make_key(gnupg):
    """A throwaway ed25519 signing key in the new keyring folder GNUPG; its
    fingerprint."""
    os.makedirs(gnupg, mode=0o700)
    env = {**os.environ, "GNUPGHOME": gnupg}
    subprocess.run(["gpg", "--batch", "--quiet", "--passphrase", "", "--quick-gen-key",
                    "refmatch-grabshot tests <tests@invalid>", "ed25519", "sign", "1d"],
                   env=env, check=True, capture_output=True, timeout=60)
    listing = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys"], env=env, check=True,
                             capture_output=True, text=True, timeout=60).stdout
    return re.search(r"^fpr:+([0-9A-F]+):", listing, re.M).group(1)


def stop_agent(gnupg):
    subprocess.run(["gpgconf", "--kill", "gpg-agent"], env={**os.environ, "GNUPGHOME": gnupg},
                   capture_output=True, timeout=60)


def make_repository(dir, packages, key, gnupg):
    """Runs scripts/repository.sh DIR PACKAGES... with KEY; the result."""
    return subprocess.run([os.path.join(TOP, "scripts/repository.sh"), dir, *packages],
                          env={**os.environ, "GNUPGHOME": gnupg, "REPOSITORY_KEY": key},
                          capture_output=True, text=True, timeout=600)


def suite_packages(public, suite, architecture):
    """(package, version) pairs of a suite's index for ARCHITECTURE."""
    with open(os.path.join(public, "dists", suite, "main", f"binary-{architecture}", "Packages")) as f:
        text = f.read()
    return sorted(re.findall(r"^Package: (\S+)\n(?:.+\n)*?Version: (\S+)$", text, re.M))


class RepositoryTest(ProgramTest):
    """A repository of the packages, signed by a key of the class's own, in
    self.public (what to publish); cls.packages: {(release, architecture):
    .deb}."""

    uses_display = False

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="rg-repository-")
        cls.served = None
        try:
            cls.gnupg = os.path.join(cls.work, "gnupg")
            cls.key = make_key(cls.gnupg)
            debs = REPOSITORY_PACKAGES or [build_package(cls.work)]
            cls.packages = {(release_of(deb), control_fields(deb)["Architecture"]): deb for deb in debs}
            made = make_repository(os.path.join(cls.work, "repository"), debs, cls.key, cls.gnupg)
            if made.returncode != 0:
                raise AssertionError(f"repository.sh failed ({made.returncode}):\n{made.stdout}{made.stderr}")
            cls.public = os.path.join(cls.work, "repository", "public")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "served", None):
            cls.served.close()
        if os.path.isdir(os.path.join(cls.work, "gnupg")):
            stop_agent(cls.gnupg)
        shutil.rmtree(cls.work, ignore_errors=True)
        super().tearDownClass()


class Signed(RepositoryTest):
    """What the repository holds and how apt can trust it."""

    def test_a_suite_per_release(self):
        """Each package is in the suite of its release (and no other), for its
        architecture, with its debug-symbol companion of the same version."""
        for release in debroot.RELEASES:
            for architecture in debroot.EMULATORS:
                with self.subTest(release=release, architecture=architecture):
                    deb = self.packages.get((release, architecture))
                    expected = []
                    if deb:
                        version = control_fields(deb)["Version"]
                        expected = [(PACKAGE, version), (f"{PACKAGE}-dbgsym", version)]
                    self.assertEqual(suite_packages(self.public, release, architecture), expected)

    def test_signed_by_the_key_beside_it(self):
        """Each suite's InRelease and Release.gpg verify with the public
        keyring published beside them, and with no other key."""
        keyring = os.path.join(self.public, KEYRING)
        other = os.path.join(self.work, "other-gnupg")
        make_key(other)
        self.addCleanup(stop_agent, other)
        other_keyring = os.path.join(self.work, "other.gpg")
        with open(other_keyring, "wb") as f:
            f.write(subprocess.run(["gpg", "--batch", "--export"], env={**os.environ, "GNUPGHOME": other},
                                   check=True, capture_output=True, timeout=60).stdout)
        for suite in debroot.RELEASES:
            dists = os.path.join(self.public, "dists", suite)
            for signed in (["InRelease"], ["Release.gpg", "Release"]):
                with self.subTest(suite=suite, file=signed[0]):
                    files = [os.path.join(dists, name) for name in signed]
                    good = subprocess.run(["gpgv", "--keyring", keyring, *files], capture_output=True, timeout=60)
                    self.assertEqual(good.returncode, 0, good.stderr)
                    bad = subprocess.run(["gpgv", "--keyring", other_keyring, *files], capture_output=True, timeout=60)
                    self.assertNotEqual(bad.returncode, 0, "verified with another key")

    def test_refused(self):
        """No repository without a key to sign with, from a package whose
        version names no release, or from one without its symbols."""
        deb = next(iter(self.packages.values()))
        unnamed = os.path.join(self.work, "unnamed")
        subprocess.run(["dpkg-deb", "--raw-extract", deb, unnamed], check=True, timeout=120)
        subprocess.run(["sed", "-i", r"s/^Version: .*/Version: 1.0.1/", os.path.join(unnamed, "DEBIAN/control")],
                       check=True, timeout=60)
        unnamed_deb = os.path.join(self.work, "without", f"{PACKAGE}_1.0.1_{control_fields(deb)['Architecture']}.deb")
        os.makedirs(os.path.dirname(unnamed_deb))
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", unnamed, unnamed_deb],
                       check=True, capture_output=True, timeout=300)
        alone = os.path.join(self.work, "alone", os.path.basename(deb))
        os.makedirs(os.path.dirname(alone))
        shutil.copy(deb, alone)
        for case, packages, key, message in (
                ("no key", [deb], "", "REPOSITORY_KEY names no signing key"),
                ("unknown key", [deb], "nobody@invalid", "no secret key nobody@invalid"),
                ("no release", [unnamed_deb], self.key, "names no Debian release"),
                ("no symbols", [alone], self.key, "has no debug-symbol companion")):
            with self.subTest(case):
                dir = os.path.join(self.work, "refused-" + case.replace(" ", "-"))
                made = make_repository(dir, packages, key, self.gnupg)
                self.assertNotEqual(made.returncode, 0)
                self.assertIn(message, made.stderr)
                self.assertFalse(glob.glob(os.path.join(dir, "public", "dists", "*", "InRelease")),
                                 "signed a repository anyway")


class Served:
    """The folder DIR on a web server of this machine's loopback, as a
    static web server publishes the repository; .url is its address."""

    def __init__(self, dir):
        handler = lambda *args, **kwargs: QuietHandler(*args, directory=dir, **kwargs)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.server.server_port}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(60)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class UpgradedBoard(RepositoryTest):
    """A fresh Debian 12 root of ARCHITECTURE (a copy of the cached one) that
    installs the package, then is upgraded to Debian 13 by apt as the release
    notes say; the programs then run there with chroot (an armhf root's
    through qemu-arm registered with binfmt_misc) on the host's Xvfb. How it
    installs and upgrades: install_and_upgrade()."""

    architecture = None
    uses_display = True

    @classmethod
    def setUpClass(cls):
        if cls.architecture is None:
            raise unittest.SkipTest("a base class: its subclasses name the architecture")
        if os.geteuid() != 0:
            raise unittest.SkipTest("not root: making a root with mmdebstrap and chroot needs root (CI runs as root)")
        if not shutil.which("mmdebstrap"):
            raise unittest.SkipTest("mmdebstrap is not installed (scripts/deps.sh test)")
        refused = debroot.emulation_refused(cls.architecture)
        if refused:
            raise unittest.SkipTest(refused)
        missing = [release for release in debroot.RELEASES
                   if (release, cls.architecture) not in cls.given_packages()]
        if missing:
            raise unittest.SkipTest(f"REPOSITORY_PACKAGES has no {cls.architecture} package for {', '.join(missing)}:"
                                    " scripts/test.sh passes all six")
        super().setUpClass()
        try:
            cls.old = cls.packages[("bookworm", cls.architecture)]
            cls.new = cls.packages[("trixie", cls.architecture)]
            cls.root = os.path.join(cls.work, "root")
            base = debroot.cached_root("bookworm", cls.architecture)
            subprocess.run(["cp", "-a", base, cls.root], check=True, timeout=600)
            shutil.copy("/etc/resolv.conf", os.path.join(cls.root, "etc/resolv.conf"))
            # As in a chroot: no services started by the packages' scripts.
            policy = os.path.join(cls.root, "usr/sbin/policy-rc.d")
            with open(policy, "w") as f:
                f.write("#!/bin/sh\nexit 101\n")
            os.chmod(policy, 0o755)
            cls.log = os.path.join(cls.work, "apt.log")
            cls.served = Served(cls.public)
            cls.install_and_upgrade()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def given_packages(cls):
        return {(release_of(deb), control_fields(deb)["Architecture"]) for deb in REPOSITORY_PACKAGES}

    @classmethod
    def install_and_upgrade(cls):
        raise NotImplementedError

    @classmethod
    def in_root(cls, script, mnt=None):
        """Runs the shell lines SCRIPT (set -e) as root in the root, with its
        own /dev, /proc and /tmp and the folder MNT of this machine at /mnt;
        their output, also appended to the class's log."""
        mnt = mnt or cls.work
        argv = debroot.chroot_command(cls.root, mnt, "/root", ["sh", "-ec", script])
        env = {**os.environ, "DEBIAN_FRONTEND": "noninteractive", "LC_ALL": "C.UTF-8"}
        env.pop("DISPLAY", None)
        result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=APT_TIMEOUT)
        with open(cls.log, "a") as f:
            f.write(f"$ {script.strip()}\n{result.stdout}{result.stderr}\n")
        if result.returncode != 0:
            raise AssertionError(f"in the {cls.architecture} root, failed ({result.returncode}):\n{script}\n"
                                 f"{result.stdout[-4000:]}{result.stderr[-4000:]}")
        return result.stdout + result.stderr

    @classmethod
    def record(cls, name):
        """What the root is at this step: its Debian release and the
        package's version (empty when it is not installed)."""
        with open(os.path.join(cls.root, "etc/debian_version")) as f:
            release = f.read().strip()
        status = subprocess.run(["dpkg-query", f"--admindir={cls.root}/var/lib/dpkg", "-W", "-f",
                                 "${db:Status-Abbrev} ${Version}", PACKAGE], capture_output=True, text=True, timeout=60)
        version = status.stdout.split()[-1] if status.stdout.startswith("ii ") else ""
        cls.steps[name] = (release.split(".")[0], version)
        print(f"{cls.architecture} root, {name}: Debian {release}, {PACKAGE} {version or 'not installed'}",
              file=sys.stderr, flush=True)

    def setUp(self):
        super().setUp()
        self.inside_dir, self.inside = self.work_in_root(self.root, "var/tmp")

    def start_in_root(self, name, *args):
        run = Run(["chroot", self.root, "/usr/bin/env", "-C", self.inside, f"/usr/bin/{name}", *args],
                  self.dir, self.env())
        self.runs.append(run)
        return run

    def assert_upgraded(self):
        """On Debian 13, with the package built for 13, and dpkg has nothing
        half-done."""
        self.assertEqual(self.steps["upgraded"], ("13", control_fields(self.new)["Version"]))
        audit = self.in_root("dpkg --audit")
        self.assertEqual(audit, "")

    def test_usage(self):
        """Both programs start on Debian 13 and refuse to run without their
        argument."""
        for name, expected_out, expected_err in (
                ("refmatch", REFMATCH_USAGE, b""),
                ("grabshot", b"", GRABSHOT_USAGE)):
            with self.subTest(name):
                self.assertEqual(self.start_in_root(name).finish(), (255, expected_out, expected_err))

    def test_refmatch_scores(self):
        """refmatch shows the sample photo on the X display until a key is
        pressed and prints the amd64 build's score for it."""
        shutil.copy(os.path.join(SAMPLES, "photo.jpg"), os.path.join(self.inside_dir, "photo.jpg"))
        shutil.copy(os.path.join(SAMPLES, "reference.jpg"), os.path.join(self.inside_dir, "reference.jpg"))
        run = self.start_in_root("refmatch", "photo.jpg")
        window = self.xvfb.wait_window(REFMATCH_WINDOW, process=run.process)
        self.xvfb.press_until_end(run.process, window)
        status, out, err = run.finish()
        self.assertEqual(self.assert_score_line(status, out), SAMPLE_SCORE)


class FromRepository(UpgradedBoard):
    """Installed from the repository (its keyring in /etc/apt/keyrings/, one
    deb822 sources entry naming the codename), as the README says; the
    upgrade moves it to the package built for Debian 13 in the same
    full-upgrade. Its debug symbols come from the repository too."""

    @classmethod
    def install_and_upgrade(cls):
        cls.steps = {}
        keyrings = os.path.join(cls.root, "etc/apt/keyrings")
        os.makedirs(keyrings, exist_ok=True)
        shutil.copy(os.path.join(cls.public, KEYRING), keyrings)
        with open(os.path.join(cls.root, "etc/apt/sources.list.d/refmatch-grabshot.sources"), "w") as f:
            f.write(f"Types: deb\nURIs: {cls.served.url}\nSuites: bookworm\nComponents: main\n"
                    f"Signed-By: /etc/apt/keyrings/{KEYRING}\n")
        cls.in_root("apt update\napt install -y refmatch-grabshot")
        cls.record("installed")
        cls.in_root(UPGRADE_TO_TRIXIE)
        cls.record("upgraded without new packages")
        cls.in_root("apt full-upgrade -y")
        cls.record("upgraded")

    def test_upgraded_to_the_package_for_13(self):
        self.assertEqual(self.steps["installed"], ("12", control_fields(self.old)["Version"]))
        self.assert_upgraded()

    def test_debug_symbols(self):
        """gdb finds no symbols in the installed programs until their
        companion is installed from the repository; then it finds main in
        the program's source."""
        gdb = "gdb -nx -batch -ex 'info line main' /usr/bin/{}"
        self.in_root("apt install -y gdb")
        for name in ("refmatch", "grabshot"):
            with self.subTest(name, companion=False):
                self.assertIn('Function "main" not defined', self.in_root(gdb.format(name) + " || true"))
        self.in_root("apt install -y refmatch-grabshot-dbgsym")
        for name in ("refmatch", "grabshot"):
            with self.subTest(name, companion=True):
                self.assertRegex(self.in_root(gdb.format(name)), rf'Line \d+ of "[^"]*src/{name}\.cpp" starts at')


class FromRepositoryArmhf(FromRepository):
    architecture = "armhf"


class FromRepositoryAmd64(FromRepository):
    architecture = "amd64"


class FromFileArmhf(UpgradedBoard):
    """Installed from the package's file (apt install ./...~deb12_armhf.deb),
    with no source that offers the package for Debian 13: the full-upgrade
    would remove it (Debian 13 armhf's Qt provides no libqt5core5a). Given
    the Debian 13 package's file as the last step instead (apt full-upgrade
    ./...~deb13_armhf.deb), the upgrade ends with it installed."""

    architecture = "armhf"

    @classmethod
    def install_and_upgrade(cls):
        cls.steps = {}
        files = os.path.join(cls.work, "files")
        os.makedirs(files)
        for deb in (cls.old, cls.new):
            shutil.copy(deb, files)
        old, new = (f"/mnt/{os.path.basename(deb)}" for deb in (cls.old, cls.new))
        cls.in_root(f"apt update\napt install -y {old}", mnt=files)
        cls.record("installed")
        cls.in_root(UPGRADE_TO_TRIXIE)
        cls.record("upgraded without new packages")
        cls.plan = cls.in_root("apt-get --simulate full-upgrade")
        cls.in_root(f"apt full-upgrade -y {new}", mnt=files)
        cls.record("upgraded")

    def test_removed_by_a_plain_full_upgrade(self):
        old = control_fields(self.old)["Version"]
        self.assertEqual(self.steps["installed"], ("12", old))
        self.assertEqual(self.steps["upgraded without new packages"][1], old)
        self.assertRegex(self.plan, rf"(?m)^Remv {PACKAGE} \[{re.escape(old)}\]")

    def test_upgraded_by_the_file_as_the_last_step(self):
        self.assert_upgraded()


if __name__ == "__main__":
    unittest.main()
