"""grabshot on libcamera's virtual camera through libcamerify (libcamera's
V4L2 layer), as a board's camera module reaches it: in a Debian 13 (trixie)
amd64 root from the cache (testkit/debroot.py), where grabshot is built
against Debian's OpenCV, with the pieces this machine lacks for the virtual
camera (testkit/libcamera/standin.cpp) preloaded. Needs root (chroot, mounts).

The root is used as it is: each run gets a private mount namespace where the
root's /dev is a small one of its own (null, zero, full, random, urandom, and
/dev/video0, a node with /dev/null's numbers, for libcamera's V4L2 layer to
take over), its /proc and /tmp are mounted, the virtual camera's
configuration is added to /usr/share (or not), and a directory of the host
is mounted at /mnt, which holds the build and the working directories.
"""
import os
import shutil
import subprocess
import tempfile

from testkit import debroot

# What the stand-in was made for: it leans on libcamera's internals.
LIBCAMERA_VERSION = "0.4.0"
PACKAGES = debroot.TRIXIE_TEST_PACKAGES  # shared with the desktops' root
BUILD_TIMEOUT = 600
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What the build of grabshot needs from the source tree.
SOURCE_PARTS = ["CMakeLists.txt", "LICENSE", "README.md", "cmake", "packaging", "src", "testkit/libcamera"]
# One camera, as the virtual pipeline handler reads it: 640x480 colour bars.
VIRTUAL_CAMERA = """%YAML 1.1
---
"Virtual0":
  supported_formats:
  - width: 640
    height: 480
  test_pattern: "bars"
  location: "CameraLocationFront"
"""

# What the camera needs in the root beyond debroot.chroot_command's /dev,
# /proc and /tmp: the node for libcamera's V4L2 layer and, where a camera is
# wanted, the virtual camera's configuration from MNT/virtual.yaml added to
# the root's /usr/share through an overlay.
VIDEO_NODE = r"""
mknod -m 666 "$root/dev/video0" c 1 3
"""
CAMERA_CONFIGURATION = r"""
mount -t tmpfs overlay "$mnt/overlay"
mkdir -p "$mnt/overlay/upper/libcamera/pipeline/virtual" "$mnt/overlay/work"
cp "$mnt/virtual.yaml" "$mnt/overlay/upper/libcamera/pipeline/virtual/"
mount -t overlay overlay -o "lowerdir=$root/usr/share,upperdir=$mnt/overlay/upper,workdir=$mnt/overlay/work" \
	"$root/usr/share"
"""


def refused():
    """Why the virtual camera cannot be run here, or None."""
    return debroot.chroot_refused("amd64")


class VirtualCamera:
    """The root, a private directory mounted at /mnt in it, and grabshot
    and the stand-in built there."""

    def __init__(self):
        self.root = debroot.cached_root("trixie", "amd64", PACKAGES)
        self.mnt = tempfile.mkdtemp(prefix="rg-libcamera-")
        os.mkdir(os.path.join(self.mnt, "overlay"))
        with open(os.path.join(self.mnt, "virtual.yaml"), "w") as f:
            f.write(VIRTUAL_CAMERA)

    def close(self):
        shutil.rmtree(self.mnt, ignore_errors=True)

    def libcamera_version(self):
        return debroot.installed_version(self.root, "libcamera-v4l2").split("-")[0]

    def command(self, *argv, workdir="/mnt", camera=True):
        """The command that runs ARGV in the root, in WORKDIR (a path in it),
        with the virtual camera configured (or, without CAMERA, none)."""
        return debroot.chroot_command(self.root, self.mnt, workdir, argv,
                                      VIDEO_NODE + (CAMERA_CONFIGURATION if camera else ""))

    def build(self):
        """Builds grabshot (/mnt/build/grabshot) and the stand-in
        (/mnt/build/standin.so) in the root from this source tree."""
        source = os.path.join(self.mnt, "source")
        for part in SOURCE_PARTS:
            origin, target = os.path.join(SOURCE, part), os.path.join(source, part)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            (shutil.copytree if os.path.isdir(origin) else shutil.copy)(origin, target)
        script = ("cmake -S /mnt/source -B /mnt/build -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null && "
                  "cmake --build /mnt/build --target grabshot -j4 >/dev/null && "
                  "g++ -shared -fPIC -O2 -Wall -Werror -o /mnt/build/standin.so "
                  "/mnt/source/testkit/libcamera/standin.cpp $(pkg-config --cflags --libs libcamera)")
        result = subprocess.run(self.command("sh", "-c", script), capture_output=True, text=True,
                                timeout=BUILD_TIMEOUT, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise AssertionError(f"building grabshot in the root failed ({result.returncode}):\n"
                                 f"{result.stdout[-3000:]}{result.stderr[-3000:]}")

    def workdir(self):
        """A new empty directory: its path here and in the root."""
        here = tempfile.mkdtemp(dir=self.mnt, prefix="run-")
        return here, "/mnt/" + os.path.basename(here)
