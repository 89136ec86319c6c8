"""Debian roots of a given release (packaging/releases.tsv) and
architecture, made with mmdebstrap from Debian's archive: a fresh one with a
package installed into it by apt, as a board would install it (for the
package tests and for the benchmark's figures of what apt adds), and roots
with a list of packages, made once per machine and kept in the user's cache
until Debian's archive changes (for the package builds and for tests that
need another release's programs, such as its desktops).

The shell scripts use it through its command line (python3 -m testkit.debroot,
from the top of the source tree): see main().
"""
import email.utils
import fcntl
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

# Making a fresh root downloads and installs a system: minutes, longer under
# emulation, whatever the programs' own slowness.
FRESH_ROOT_TIMEOUT = 1200
# A root of another architecture installs under qemu-user: Debian 12 armhf
# with a kernel took 1200 s on a loaded machine.
EMULATED_ROOT_TIMEOUT = 3600
# A cached root is made anew after a week, for the security suite's fixes.
ROOT_LIFETIME = 7 * 24 * 3600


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


def root_timeout(architecture):
    return FRESH_ROOT_TIMEOUT if architecture == control_architecture_of_host() else EMULATED_ROOT_TIMEOUT


def run_mmdebstrap(argv, root, timeout):
    """Runs the command ARGV (mmdebstrap, making ROOT) within TIMEOUT seconds
    and returns its subprocess.CompletedProcess (output as text). mmdebstrap
    forks and mounts in ROOT: on time-out its whole process group is killed
    and what it left mounted unmounted, so nothing of it outlives the call."""
    with subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True) as process:
        try:
            output, error = process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            _, error = process.communicate()
            unmount_under(root)
            raise AssertionError(f"{' '.join(argv[:4])} ... took over {timeout} s; stopped:\n{error[-3000:]}")
    return subprocess.CompletedProcess(argv, process.returncode, output, error)


def unmount_under(root):
    """Unmounts every mount at ROOT or below it, the deepest first."""
    root = os.path.realpath(root)
    with open("/proc/self/mountinfo") as f:
        points = [line.split(" ")[4].encode().decode("unicode_escape") for line in f]
    for point in sorted((p for p in points if p == root or p.startswith(root + "/")), key=len, reverse=True):
        subprocess.run(["umount", "--lazy", point], capture_output=True, timeout=60)


def mmdebstrap(release, architecture, root, *options):
    """A Debian system of RELEASE and ARCHITECTURE at ROOT: essential packages
    and apt, then what OPTIONS (mmdebstrap's) add."""
    if release not in RELEASES:
        raise ValueError(f"no Debian release {release!r} here: {', '.join(RELEASES)}")
    result = run_mmdebstrap(["mmdebstrap", "--quiet", "--variant=apt", f"--architectures={architecture}",
                             *options, release, root], root, root_timeout(architecture))
    if result.returncode != 0:
        raise AssertionError(f"mmdebstrap {release} {architecture} failed ({result.returncode}):\n"
                             f"{result.stdout[-3000:]}{result.stderr[-3000:]}")


# Where mmdebstrap takes a release's packages from besides its security
# suite (which changes most days: a week old at most is taken as today's):
# the signed Release files say when each last changed.
def archive_releases(release):
    return [f"http://deb.debian.org/debian/dists/{release}/InRelease",
            f"http://deb.debian.org/debian/dists/{release}-updates/InRelease"]


def archive_changed(release):
    """When Debian's archive last changed RELEASE (a point release, an
    update), in seconds since the epoch, from the Date of its Release files;
    None when they cannot be read."""
    dates = []
    for url in archive_releases(release):
        try:
            with urllib.request.urlopen(url, timeout=30) as response:
                head = response.read(4096).decode(errors="replace")
        except OSError:
            return None
        found = re.search(r"^Date: (.+)$", head, re.M)
        if not found:
            return None
        dates.append(email.utils.parsedate_to_datetime(found.group(1)).timestamp())
    return max(dates)


def outdated(release, made):
    """Why a root of RELEASE made at MADE (seconds since the epoch) is to be
    made anew, or None: the archive changed the release since, or the root
    is over a week old. Without the archive it cannot be made anew: None."""
    changed = archive_changed(release)
    if changed is None:
        return None
    if changed > made:
        return f"Debian's archive changed {release} since"
    return "over a week old" if time.time() - made > ROOT_LIFETIME else None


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
    on the first call on this machine and reused after, until Debian's
    archive changes the release (outdated): the cache keeps one root per
    release, architecture, package list and hooks. Callers use it as it is
    and change nothing in it (they run programs there with chroot). One
    caller at a time makes it; the others wait and then find it made."""
    key = hashlib.sha256(" ".join([release, architecture, *sorted(packages), *hooks]).encode()).hexdigest()[:12]
    root = os.path.join(cache_dir(), f"{release}-{architecture}-{key}")
    complete = os.path.join(root, ".root-complete")
    os.makedirs(cache_dir(), exist_ok=True)
    with open(root + ".lock", "w") as lock:
        lock_within(lock, root_timeout(architecture) + 60)  # as long as another caller may take to make it
        why = outdated(release, os.stat(complete).st_mtime) if os.path.isfile(complete) else "not made yet"
        if why is None:
            return root
        print(f"debroot: making {root} ({why})", file=sys.stderr)
        # Made beside it and moved into place, so an interrupted run never
        # leaves a root that looks made. The root it replaces is moved aside,
        # not removed: a program started in it may still run there.
        partial = root + ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        include = [f"--include={','.join(sorted(packages))}"] if packages else []
        mmdebstrap(release, architecture, partial, "--aptopt=APT::Install-Recommends \"false\"", *include,
                   *(f"--customize-hook={hook}" for hook in hooks))
        with open(os.path.join(partial, ".root-complete"), "w") as f:
            f.write(f"{release} {architecture} {' '.join(sorted(packages))}\n")
        replace_root(root, partial)
    return root


def replace_root(root, new):
    """Moves NEW to ROOT, ROOT (if there) to ROOT.old; the ROOT.old of the
    time before is removed."""
    old = root + ".old"
    shutil.rmtree(old, ignore_errors=True)
    if os.path.exists(root):
        os.rename(root, old)
    os.rename(new, root)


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
[ -z "$mnt" ] || mount --bind "$mnt" "$root/mnt"
exec chroot "$root" /bin/sh -c 'cd "$0" && exec "$@"' "$workdir" "$@"
"""


def chroot_command(root, mnt, workdir, argv, setup="", namespaces=()):
    """The command that runs ARGV with chroot in the cached root ROOT, in
    WORKDIR (a path in it), leaving the root as it is: in a private mount
    namespace (and the other NAMESPACES, unshare's options) where the root
    gets a /dev of its own (null, zero, full, random, urandom, shm, pts), its
    /proc and /tmp, the directory MNT of this machine at /mnt (if MNT is not
    empty), and what the shell lines SETUP add first (with $root and $mnt set)."""
    return ["unshare", "--mount", *namespaces, "--propagation", "private", "sh", "-c",
            ENTER_START + setup + ENTER_END, "enter", root, mnt, workdir, *argv]


def enter_command(root, workdir, dirs, argv):
    """The command that runs ARGV in the cached root ROOT as chroot_command
    does, in WORKDIR, with each of this machine's DIRS at the same path there
    (so a build tree's paths hold outside it too) and its resolv.conf (apt
    fetches sources there; an empty one in the root is where it goes)."""
    binds = "".join(f'mkdir -p "$root"{shlex.quote(d)}\nmount --bind {shlex.quote(d)} "$root"{shlex.quote(d)}\n'
                    for d in dirs)
    binds += '[ -e "$root/etc/resolv.conf" ] || : >"$root/etc/resolv.conf"\n'
    binds += 'mount --bind /etc/resolv.conf "$root/etc/resolv.conf"\n'
    return chroot_command(root, "", workdir, argv, binds)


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


def main(argv):
    """The command line of the shell scripts:
    root RELEASE ARCH [PACKAGE...]   prints the path of cached_root's root
    outdated RELEASE FILE            prints why a root made when FILE was written is
                                     to be made anew, nothing when it is not
    mmdebstrap ROOT ARCH ARGS...     runs mmdebstrap ARGS, which makes ROOT, as
                                     run_mmdebstrap does, its output passed on
    enter ROOT WORKDIR DIRS COMMAND...  runs COMMAND in ROOT (enter_command)"""
    what, args = (argv or [""])[0], argv[1:]
    if what == "root":
        print(cached_root(args[0], args[1], args[2:]))
    elif what == "outdated":
        print(outdated(args[0], os.stat(args[1]).st_mtime) or "")
    elif what == "mmdebstrap":
        result = run_mmdebstrap(["mmdebstrap", *args[2:]], args[0], root_timeout(args[1]))
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        return result.returncode
    elif what == "enter":
        os.execvp("unshare", enter_command(args[0], args[1], args[2].split(), args[3:]))
    else:
        print(main.__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
