"""The desktops of Debian 13 (trixie): an amd64 root from the cache
(testkit/debroot.py) with its X server, window managers and Wayland
compositors (mutter 48, weston, labwc), where this source tree is built
against Debian's OpenCV and its desktop test classes are run. Needs root
(chroot, mounts, namespaces).

The root is used as it is: each command runs in private mount, network and
process namespaces (so the X servers there share no socket names with this
machine's, and nothing started there outlives the command), with a /dev,
/proc, /tmp and /run of its own, this machine's
/sys, and a directory of this machine at /mnt that holds the source copy and
the build.
"""
import os
import shutil
import subprocess
import tempfile

from testkit import debroot

PACKAGES = debroot.TRIXIE_TEST_PACKAGES  # shared with libcamera's root
BUILD_TIMEOUT = 1200
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What is not copied into the root: builds and output of this tree.
LEFT_BEHIND = shutil.ignore_patterns(".git", "build", "out", "__pycache__")

# What the desktops need in the root beyond debroot.chroot_command's /dev,
# /proc and /tmp.
DESKTOP_SETUP = r"""
cp -a /dev/tty "$root/dev/"
mount --rbind /sys "$root/sys"
# As a system makes it at boot (tmpfiles.d/x11.conf): mutter refuses one
# made by an X server before it, under a umask.
mkdir -m 1777 "$root/tmp/.X11-unix" "$root/tmp/.ICE-unix"
mount -t tmpfs -o mode=755 run "$root/run"
"""


def refused():
    """Why the root's desktops cannot be run here, or None."""
    return debroot.chroot_refused("amd64")


class DesktopRoot:
    """The root, and a private directory mounted at /mnt in it."""

    def __init__(self):
        self.root = debroot.cached_root("trixie", "amd64", PACKAGES)
        self.mnt = tempfile.mkdtemp(prefix="rg-desktop13-")

    def close(self):
        shutil.rmtree(self.mnt, ignore_errors=True)

    def command(self, *argv, workdir="/mnt"):
        """The command that runs ARGV in the root, in WORKDIR (a path in it)."""
        return debroot.chroot_command(self.root, self.mnt, workdir, argv, DESKTOP_SETUP,
                                      namespaces=("--net", "--pid", "--fork"))

    def build(self, jobs):
        """Builds this source tree in the root, tests included, in /mnt/build."""
        shutil.copytree(SOURCE, os.path.join(self.mnt, "source"), ignore=LEFT_BEHIND, symlinks=True)
        script = ("cmake -S /mnt/source -B /mnt/build -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON >/dev/null"
                  f" && cmake --build /mnt/build -j{jobs} >/dev/null")
        result = subprocess.run(self.command("sh", "-c", script), capture_output=True, text=True,
                                timeout=BUILD_TIMEOUT, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise AssertionError(f"building in the Debian 13 root failed ({result.returncode}):\n"
                                 f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
