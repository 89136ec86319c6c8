"""Debian roots of a given release (packaging/releases.tsv) and
architecture, made with mmdebstrap from Debian's archive: a fresh one with a
package installed into it by apt, as a board would install it (for the
package tests and for the benchmark's figures of what apt adds), and roots
with a list of packages, made once per machine and kept in the user's cache
(for tests that need another release's programs, such as its desktops).
"""
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import time

# Making a fresh root downloads and installs a system: minutes, longer under
# emulation, whatever the programs' own slowness.
FRESH_ROOT_TIMEOUT = 1200


def read_releases():
    """packaging/releases.tsv: release name -> {column: value}."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "packaging", "releases.tsv")
    with open(path) as f:
        rows = [line.rstrip("\n").split("\t") for line in f if not line.startswith("#")]
    return {row[0]: dict(zip(rows[0], row)) for row in rows[1:]}


RELEASE_FACTS = read_releases()
RELEASES = {name: facts["number"] for name, facts in RELEASE_FACTS.items()}
# What the tests that build and run the programs in a Debian 13 amd64 root
# need there (libcamera's virtual camera, the desktops), in one list so that
# they share one root: one download and some 2.5 GB instead of two.
TRIXIE_TEST_PACKAGES = [
    # to build the programs, the software camera and libcamera's stand-in
    "g++", "cmake", "make", "pkgconf", "libopencv-dev", "qtbase5-dev", "libxcb1-dev", "libjpeg-dev",
    # libcamera's virtual camera and its V4L2 layer
    "libcamera-v4l2", "libcamera-tools", "libcamera-dev",
    # to run the desktop test classes
    "python3", "python3-numpy", "python3-pil", "python3-xlib", "xvfb", "xauth", "xdotool", "x11-utils", "wmctrl",
    # the desktops: X window managers, and Wayland compositors with XWayland
    "xfwm4", "openbox", "metacity", "icewm", "fluxbox", "dbus", "dbus-daemon", "dbus-bin",
    "mutter", "weston", "labwc", "xwayland", "qtwayland5",
]
# Debian architecture -> the qemu-user emulator that runs its programs here.
EMULATORS = {"armhf": "qemu-arm", "arm64": "qemu-aarch64", "amd64": None}


def control_fields(deb):
    output = subprocess.run(["dpkg-deb", "--field", deb], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    return dict(re.findall(r"^(\S+): (.*)$", output, re.M))


def release_of(deb):
    """The release a package is built for, from its version's ~debN suffix
    (1.1.0~deb13 is for trixie); a version without one is for bookworm."""
    version = control_fields(deb)["Version"]
    found = re.search(r"~deb(\d+)", version)
    number = found.group(1) if found else "12"
    for release, release_number in RELEASES.items():
        if release_number == number:
            return release
    raise AssertionError(f"{deb}: version {version} names Debian {number}, which no root here is made of")


def installed_version(root, package):
    """The version of PACKAGE installed in the system at ROOT."""
    return subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f", "${Version}", package],
                          capture_output=True, text=True, check=True, timeout=60).stdout


def installed_packages(root):
    """Package name -> installed size in KiB, of the system at ROOT."""
    output = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                             "-f", "${Package} ${Installed-Size}\n"],
                            capture_output=True, text=True, check=True, timeout=60).stdout
    return {name: int(size or 0) for name, size in (line.split(" ") for line in output.splitlines())}


def mmdebstrap(release, architecture, root, *options):
    """A Debian system of RELEASE and ARCHITECTURE at ROOT: essential packages
    and apt, then what OPTIONS (mmdebstrap's) add."""
    if release not in RELEASES:
        raise ValueError(f"no Debian release {release!r} here: {', '.join(RELEASES)}")
    result = subprocess.run(
        ["mmdebstrap", "--quiet", "--variant=apt", f"--architectures={architecture}", *options, release, root],
        capture_output=True, text=True, timeout=FRESH_ROOT_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"mmdebstrap {release} {architecture} failed ({result.returncode}):\n"
                             f"{result.stdout[-3000:]}{result.stderr[-3000:]}")


def make_fresh_root(deb, architecture, root, release=None):
    """A fresh Debian system of ARCHITECTURE at ROOT, of the release DEB is
    built for unless RELEASE is given, then DEB installed into it with apt,
    which fetches what it depends on. Returns what apt added: {package:
    installed KiB}."""
    before = os.path.join(os.path.dirname(root), "before")
    mmdebstrap(release or release_of(deb), architecture, root,
               "--customize-hook=dpkg-query --admindir=\"$1/var/lib/dpkg\" -W -f '${Package}\\n' >" + before,
               f"--customize-hook=copy-in {deb} /tmp",
               f'--customize-hook=chroot "$1" apt-get install -y -q --no-install-recommends /tmp/{os.path.basename(deb)}')
    with open(before) as f:
        base = set(f.read().split())
    return {name: size for name, size in installed_packages(root).items() if name not in base}


def cache_dir():
    return os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"),
                        "refmatch-grabshot", "roots")


def cached_root(release, architecture, packages=(), hooks=()):
    """The path of a Debian system of RELEASE and ARCHITECTURE with PACKAGES
    installed by apt (and what they recommend not), then changed by HOOKS
    (mmdebstrap's customize hooks, shell commands with the root as $1), made
    on the first call on this machine and reused after: the cache keeps one
    root per release, architecture, package list and hooks. Callers use it as it is and change
    nothing in it (they run programs there with chroot). One caller at a time
    makes it; the others wait and then find it made."""
    key = hashlib.sha256(" ".join([release, architecture, *sorted(packages), *hooks]).encode()).hexdigest()[:12]
    root = os.path.join(cache_dir(), f"{release}-{architecture}-{key}")
    os.makedirs(cache_dir(), exist_ok=True)
    with open(root + ".lock", "w") as lock:
        lock_within(lock, FRESH_ROOT_TIMEOUT + 60)  # as long as another caller may take to make it
        if os.path.isfile(os.path.join(root, ".root-complete")):
            return root
        # Made beside it and moved into place, so an interrupted run never
        # leaves a root that looks made.
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        shutil.rmtree(root, ignore_errors=True)
        include = [f"--include={','.join(sorted(packages))}"] if packages else []
        mmdebstrap(release, architecture, partial, "--aptopt=APT::Install-Recommends \"false\"", *include,
                   *(f"--customize-hook={hook}" for hook in hooks))
        with open(os.path.join(partial, ".root-complete"), "w") as f:
            f.write(f"{release} {architecture} {' '.join(sorted(packages))}\n")
        os.rename(partial, root)
    return root


# The command of chroot_command, run in its new mount namespace as
# sh -c SCRIPT enter ROOT MNT WORKDIR COMMAND..., with the caller's lines
# between the start and the end.
ENTER_START = r"""
root=$1 mnt=$2 workdir=$3
shift 3
set -e
mount -t tmpfs -o mode=755 dev "$root/dev"
for node in null zero full random urandom; do cp -a "/dev/$node" "$root/dev/"; done
mkdir "$root/dev/shm" "$root/dev/pts"
mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
"""
ENTER_END = r"""
mount --bind "$mnt" "$root/mnt"
exec chroot "$root" /bin/sh -c 'cd "$0" && exec "$@"' "$workdir" "$@"
"""


def chroot_command(root, mnt, workdir, argv, setup="", namespaces=()):
    """The command that runs ARGV with chroot in the cached root ROOT, in
    WORKDIR (a path in it), leaving the root as it is: in a private mount
    namespace (and the other NAMESPACES, unshare's options) where the root
    gets a /dev of its own (null, zero, full, random, urandom, shm, pts), its
    /proc and /tmp, the directory MNT of this machine at /mnt, and what the
    shell lines SETUP add first (with $root and $mnt set)."""
    return ["unshare", "--mount", *namespaces, "--propagation", "private", "sh", "-c",
            ENTER_START + setup + ENTER_END, "enter", root, mnt, workdir, *argv]


# The command of host_layer_command, run in its new mount namespace as
# sh -c SCRIPT layer LAYER WORKDIR COMMAND...
LAYER_ENTER = r"""
layer=$1 workdir=$2
shift 2
set -e
root=$layer/root
mount -t overlay layer -o "lowerdir=/,upperdir=$layer/upper,workdir=$layer/work" "$root"
mount --rbind /dev "$root/dev"
mount -t proc proc "$root/proc"
mount --bind /tmp "$root/tmp"
exec chroot "$root" /bin/sh -c 'cd "$0" && exec "$@"' "$workdir" "$@"
"""


def make_host_layer(layer):
    """Makes LAYER, an empty folder, the place of a throwaway layer over this
    machine's system (host_layer_command)."""
    for name in ("upper", "work", "root"):
        os.makedirs(os.path.join(layer, name))


def host_layer_command(layer, workdir, argv):
    """The command that runs ARGV in WORKDIR on this machine's system as it
    is, with every change it makes going to the layer LAYER instead (an
    overlay of the root file system in a private mount namespace, entered
    with chroot; the layer's changes stay for the next command): a package
    installed there leaves this machine's files and dpkg state as they were.
    /dev and /tmp are this machine's, so its Xvfb, devices and test folders
    are the same inside."""
    return ["unshare", "--mount", "--propagation", "private", "sh", "-c", LAYER_ENTER, "layer", layer, workdir, *argv]


def host_layer_refused():
    """Why host_layer_command cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root, for the overlay mount and chroot"
    if shutil.which("unshare") is None:
        return "needs unshare"
    return None


def chroot_refused(architecture):
    """Why chroot_command cannot run programs in a root of ARCHITECTURE
    here, or None."""
    if os.geteuid() != 0:
        return "needs root, for chroot, the mounts and the namespaces"
    if control_architecture_of_host() != architecture:
        return f"the root is made for {architecture}"
    for tool in ("mmdebstrap", "unshare"):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    return None


def lock_within(lock, seconds):
    deadline = time.monotonic() + seconds
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() > deadline:
                raise AssertionError(f"{lock.name} was held for {seconds} s")
            time.sleep(0.2)


def emulation_refused(architecture):
    """Why programs of ARCHITECTURE cannot run in a root of it here, or None.
    Native programs always can; others need their qemu-user emulator
    registered with binfmt_misc (scripts/test.sh registers it where the
    kernel lets it)."""
    if architecture == control_architecture_of_host():
        return None
    emulator = EMULATORS.get(architecture)
    if emulator is None:
        return f"no emulator here runs {architecture} programs"
    entry = f"/proc/sys/fs/binfmt_misc/{emulator}"
    if not os.path.isdir("/proc/sys/fs/binfmt_misc") or not os.path.exists("/proc/sys/fs/binfmt_misc/status"):
        return f"binfmt_misc is not mounted here, so {architecture} programs cannot run in an {architecture} root"
    try:
        with open(entry) as f:
            state = f.read()
    except OSError:
        return f"binfmt_misc has no {emulator} entry ({entry}), so {architecture} programs cannot run in an {architecture} root"
    if not state.startswith("enabled"):
        return f"binfmt_misc's {emulator} entry is disabled ({entry})"
    return None


def control_architecture_of_host():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()
