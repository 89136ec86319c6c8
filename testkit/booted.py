"""Whole Debian systems booted under qemu-system, as stand-in boards and
desktops: a root of a release and architecture with that release's kernel
(made once per machine and kept in the cache by testkit/debroot.py), a fresh
disk image of it for every run, booted under TCG (KVM does not work on these
machines), with a check that a systemd unit runs from a 9p share and that
leaves its results and screenshots there before the guest powers off.

A run is bounded on this side: the guest is killed by its PID when it has
not powered off in time, and on every other way out. Needs root (the image
is made of the root's files, owners included) and, for an ARM root the first
time, qemu-user registered with binfmt_misc.
"""
import ctypes
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from testkit import debroot

# What every booted system has: its kernel, systemd and udev, and the tools
# the checks run there (an X server and its clients, V4L2's controls).
KERNELS = {"armhf": "linux-image-armmp-lpae", "arm64": "linux-image-arm64", "amd64": "linux-image-amd64"}
BASE_PACKAGES = ["systemd-sysv", "udev", "kmod", "initramfs-tools", "procps",
                 "xvfb", "xauth", "xdotool", "x11-utils", "x11-apps", "v4l-utils"]
# A board's Wayland session: labwc with XWayland on the DRM screen (Debian 13
# only), seatd giving it the screen and the input devices.
SESSION_PACKAGES = {"trixie": ["labwc", "xwayland", "seatd"], "bookworm": []}
# The check's unit: the share at /share, the check, and power-off whatever it did.
UNIT = """[Unit]
Description=The check given in the share
RequiresMountsFor=/share
After=systemd-user-sessions.service
[Service]
Type=oneshot
ExecStart=/bin/sh /share/check.sh
ExecStopPost=/usr/bin/systemctl --no-block poweroff --force
TimeoutStartSec=1800
StandardOutput=journal+console
[Install]
WantedBy=multi-user.target
"""
# A kernel's initramfs made in a chroot (MODULES=most) lacks what finds the
# disk on a virtual machine: without these the guest stops at "/dev/vda does
# not exist".
BOOT_MODULES = ["virtio_mmio", "virtio_pci", "virtio_blk", "ext4"]
HOOKS = [
    "printf '%s\\n' " + " ".join(BOOT_MODULES) + ' >>"$1/etc/initramfs-tools/modules"',
    'chroot "$1" update-initramfs -u -k all',
    'echo "share /share 9p trans=virtio,version=9p2000.L,msize=262144 0 0" >>"$1/etc/fstab"',
    'mkdir "$1/share"',
    "printf '%s' '" + UNIT + "' >\"$1/etc/systemd/system/booted-check.service\"",
    'chroot "$1" systemctl enable booted-check.service',
    'echo booted >"$1/etc/hostname"',
]
IMAGE_SIZE = "4G"  # sparse: only what the root holds is written
# Under TCG on a busy machine of 2 cores the armhf board boots in some 30 s
# and its whole check takes 2-3 minutes; this bounds a hung guest.
RUN_TIMEOUT = 1500

# Debian architecture -> the emulator and its machine, and the kernel's console.
MACHINES = {
    "armhf": (["qemu-system-arm", "-M", "virt,highmem=on", "-cpu", "cortex-a15"], "ttyAMA0"),
    "arm64": (["qemu-system-aarch64", "-M", "virt", "-cpu", "cortex-a72"], "ttyAMA0"),
    # With AVX2 the guest's software renderer (llvmpipe) crashed.
    "amd64": (["qemu-system-x86_64", "-M", "q35", "-cpu", "max,-avx2,-avx512f"], "ttyS0"),
}


def end_with_parent():
    """In the child before it runs QEMU: killed when this process ends, also
    on a signal that leaves no chance to clean up."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def stopped(signal_number, frame):
    raise SystemExit(128 + signal_number)


def refused(architecture):
    """Why a system of ARCHITECTURE cannot be booted here, or None."""
    if os.geteuid() != 0:
        return "needs root, for the root's files and owners in the image"
    emulator = MACHINES[architecture][0][0]
    for tool in ("mmdebstrap", "mke2fs", emulator):
        if shutil.which(tool) is None:
            return f"needs {tool}"
    return debroot.emulation_refused(architecture)


def dependencies(deb):
    """The packages DEB depends on (the first of each set of alternatives),
    so that a root that has them installs DEB with apt and no network."""
    depends = debroot.control_fields(deb).get("Depends", "")
    return sorted({re.match(r"[^\s(:|]+", alternatives.strip()).group(0)
                   for alternatives in depends.split(",") if alternatives.strip()})


# The desktops of an amd64 system: GNOME through gdm, labwc and wayfire, with
# Mesa's software renderer; the user "tester" (in the groups that give a
# compositor the screen and input devices), whom gdm logs in.
DESKTOP_PACKAGES = ["gdm3", "gnome-session", "gnome-shell", "dbus-user-session", "libpam-systemd", "libglib2.0-bin",
                    "labwc", "wayfire", "xwayland", "seatd", "libgl1-mesa-dri", "libegl-mesa0"]
DESKTOP_USER = "tester"
DESKTOP_HOOKS = [
    'chroot "$1" groupadd -f render',
    f'chroot "$1" useradd -m -s /bin/sh -G video,render,input {DESKTOP_USER}',
    "printf '%s\\n' '[daemon]' AutomaticLoginEnable=true AutomaticLogin=" + DESKTOP_USER
    + ' >"$1/etc/gdm3/daemon.conf"',
]


def session_packages(release):
    return SESSION_PACKAGES[release]


def boot_root(release, architecture, packages=(), hooks=()):
    """The cached root of RELEASE and ARCHITECTURE that boots, with PACKAGES,
    changed by HOOKS (mmdebstrap's customize hooks) after what makes it boot."""
    return debroot.cached_root(release, architecture,
                               [KERNELS[architecture], *BASE_PACKAGES, *packages], HOOKS + list(hooks))


def desktop_root(deb):
    """The cached amd64 root of DEB's release with the desktops, and what DEB needs."""
    return boot_root(debroot.release_of(deb), "amd64", dependencies(deb) + DESKTOP_PACKAGES, DESKTOP_HOOKS)


class Guest:
    """One run of a booted system: a fresh image of ROOT, a share (a
    directory here) that holds the check and gets its results, and the
    guest's console and monitor. DISPLAY_DEVICES gives it a screen, a
    keyboard and a tablet (absolute pointer)."""

    def __init__(self, root, architecture, display_devices=False, memory=1024, kernel_options=""):
        self.root, self.architecture = root, architecture
        self.display_devices, self.memory, self.kernel_options = display_devices, memory, kernel_options
        self.dir = tempfile.mkdtemp(prefix="rg-booted-")
        self.share = os.path.join(self.dir, "share")
        os.mkdir(self.share)
        self.console = os.path.join(self.dir, "console.log")
        self.monitor_path = os.path.join(self.dir, "monitor")
        self.process = None

    def close(self):
        self.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=60)

    def image(self):
        """A fresh image of the root; the cached root stays as it is."""
        image = os.path.join(self.dir, "disk.img")
        if os.path.exists(image):  # an earlier boot's
            os.unlink(image)
        subprocess.run(["mke2fs", "-q", "-t", "ext4", "-d", self.root, image, IMAGE_SIZE],
                       check=True, timeout=600, capture_output=True)
        return image

    def command(self, image):
        machine, console = MACHINES[self.architecture]
        kernel = sorted(glob.glob(os.path.join(self.root, "boot", "vmlinuz-*")))[-1]
        initrd = sorted(glob.glob(os.path.join(self.root, "boot", "initrd.img-*")))[-1]
        arm = self.architecture != "amd64"
        device = "virtio-{}-device" if arm else "virtio-{}-pci"
        argv = [*machine, "-accel", "tcg,thread=multi", "-smp", "2", "-m", str(self.memory),
                "-nodefaults", "-no-reboot", "-nic", "none", "-display", "none",
                "-serial", f"file:{self.console}",
                "-monitor", f"unix:{self.monitor_path},server,nowait",
                "-kernel", kernel, "-initrd", initrd,
                "-append", f"root=/dev/vda rw console={console} panic=-1 {self.kernel_options}",
                "-drive", f"file={image},if=none,format=raw,id=disk",
                "-device", device.format("blk") + ",drive=disk",
                "-virtfs", f"local,path={self.share},mount_tag=share,security_model=mapped-xattr"]
        if arm:
            # Linux's virtio-gpu and virtio-input drivers ignore QEMU's legacy
            # virtio-mmio devices, its default.
            argv += ["-global", "virtio-mmio.force-legacy=false"]
        if self.display_devices:
            gpu = "virtio-gpu-device" if arm else "virtio-vga"
            argv += ["-device", gpu, "-device", device.format("keyboard"), "-device", device.format("tablet")]
        return argv

    def run(self, check, files=(), timeout=RUN_TIMEOUT):
        """Boots a fresh image whose unit runs the shell script CHECK with
        FILES (paths here) beside it in /share, and waits until the guest
        powers off, at most TIMEOUT seconds, meanwhile doing what the check
        asks of this side (answer_requests). Returns the share's path; the
        guest's console is in self.console."""
        # Stopped by SIGTERM (a test run ended), it ends as an exception,
        # so that the caller's cleanup removes the image (gigabytes) too.
        previous = signal.signal(signal.SIGTERM, stopped)
        try:
            for path in files:
                shutil.copy(path, self.share)
            with open(os.path.join(self.share, "check.sh"), "w") as f:
                f.write(check)
            for boot in range(2):
                argv = self.boot(timeout)
                if boot == 1 or not self.panicked_before_check():
                    break
                # Under TCG a fresh guest's kernel at times oopses in its first
                # seconds (seen: int3 in sched_clock_cpu): that boot tells
                # nothing of the check, so a fresh image is booted once more.
                print(f"the guest's kernel panicked before the check started; booting again. "
                      f"Its console ended:\n{self.console_tail(2000)}", file=sys.stderr, flush=True)
        finally:
            signal.signal(signal.SIGTERM, previous)
        output = self.process.stdout.read().decode(errors="replace")
        if self.process.returncode != 0:
            raise AssertionError(f"{argv[0]} ended with {self.process.returncode}: {output[-2000:]}")
        return self.share

    def boot(self, timeout):
        """Boots a fresh image and waits until the guest powers off (see run);
        returns QEMU's command."""
        argv = self.command(self.image())
        self.started = time.monotonic()
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, preexec_fn=end_with_parent)
        try:
            self.answer_requests(timeout)
            self.process.wait(timeout=max(1, self.remaining(timeout)))
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the guest did not power off within {timeout} s; "
                                 f"its console ends:\n{self.console_tail()}")
        finally:
            self.kill()
            self.seconds = time.monotonic() - self.started
        return argv

    def panicked_before_check(self):
        """Whether the guest's kernel panicked before the check made its results."""
        if os.path.exists(os.path.join(self.share, "out")):
            return False
        try:
            with open(self.console, errors="replace") as f:
                return "Kernel panic" in f.read()
        except OSError:
            return False

    def console_tail(self, size=4000):
        try:
            with open(self.console, errors="replace") as f:
                return f.read()[-size:]
        except OSError:
            return "(no console)"

    def remaining(self, timeout=RUN_TIMEOUT):
        return timeout - (time.monotonic() - self.started)

    def answer_requests(self, timeout):
        """Until the guest ends (at most TIMEOUT seconds from its start), does
        what the check asks in the share: a file out/ask.N holding
        "screendump NAME [WORDS]" (a picture of the screen, out/NAME.ppm,
        once self.screen_ready(PATH, WORDS) says it shows what it should),
        answered by out/answered.N once done, which holds "shown" if it
        did."""
        out = os.path.join(self.share, "out")
        answered = set()
        while self.process.poll() is None and self.remaining(timeout) > 0:
            asks = sorted(glob.glob(os.path.join(out, "ask.*")))
            for ask in asks:
                number = ask.rsplit(".", 1)[1]
                if number in answered:
                    continue
                with open(ask) as f:
                    words = f.read().split()
                if not words:
                    continue  # still being written
                shown = words[0] == "screendump" and self.steady_screendump(
                    os.path.join(out, words[1]) + ".ppm", words[2:])
                answered.add(number)
                with open(os.path.join(out, f"answered.{number}"), "w") as f:
                    f.write("shown\n" if shown else "not shown\n")
            time.sleep(0.2)

    # Whether a screenshot at PATH shows what the check's WORDS say it
    # should; a test sets its own.
    screen_ready = staticmethod(lambda path, words: True)

    def steady_screendump(self, path, words=(), timeout=90):
        """A picture of the screen in PATH once the screen has stopped
        changing (the same for 1 s) and shows what WORDS say
        (screen_ready), or the last one after TIMEOUT seconds: a compositor
        that draws with the software renderer under TCG (wayfire) may take
        seconds a frame. True if it shows it."""
        deadline = time.monotonic() + timeout
        self.monitor(f"screendump {path}")
        same = 0
        while time.monotonic() < deadline and not (same >= 2 and self.screen_ready(path, words)):
            time.sleep(0.5)
            self.monitor(f"screendump {path}.next")
            with open(path, "rb") as before, open(path + ".next", "rb") as after:
                same = same + 1 if before.read() == after.read() else 0
            os.replace(path + ".next", path)
        return same >= 2 and self.screen_ready(path, words)

    def monitor(self, command, timeout=30):
        """Sends COMMAND to the QEMU monitor and returns what it answered."""
        with socket.socket(socket.AF_UNIX) as s:
            s.settimeout(timeout)
            s.connect(self.monitor_path)
            answer = b""
            while not answer.endswith(b"(qemu) "):
                answer += s.recv(4096)
            s.sendall(command.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"(qemu) "):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer.decode(errors="replace")
