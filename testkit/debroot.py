"""A fresh Debian 12 root of a given architecture with a package installed
into it by apt, as a board would install it: for the package tests and for
the benchmark's figures of what apt adds.
"""
import os
import re
import subprocess

# Making a fresh root downloads and installs a system: minutes, longer under
# emulation, whatever the programs' own slowness.
FRESH_ROOT_TIMEOUT = 1200


def control_fields(deb):
    output = subprocess.run(["dpkg-deb", "--field", deb], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    return dict(re.findall(r"^(\S+): (.*)$", output, re.M))


def installed_packages(root):
    """Package name -> installed size in KiB, of the system at ROOT."""
    output = subprocess.run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                             "-f", "${Package} ${Installed-Size}\n"],
                            capture_output=True, text=True, check=True, timeout=60).stdout
    return {name: int(size or 0) for name, size in (line.split(" ") for line in output.splitlines())}


def make_fresh_root(deb, architecture, root):
    """A fresh Debian 12 system of ARCHITECTURE at ROOT (essential packages and
    apt), then DEB installed into it with apt, which fetches what it depends
    on. Returns what apt added: {package: installed KiB}."""
    before = os.path.join(os.path.dirname(root), "before")
    result = subprocess.run(
        ["mmdebstrap", "--quiet", "--variant=apt", f"--architectures={architecture}",
         "--customize-hook=dpkg-query --admindir=\"$1/var/lib/dpkg\" -W -f '${Package}\\n' >" + before,
         f"--customize-hook=copy-in {deb} /tmp",
         f'--customize-hook=chroot "$1" apt-get install -y -q --no-install-recommends /tmp/{os.path.basename(deb)}',
         "bookworm", root],
        capture_output=True, text=True, timeout=FRESH_ROOT_TIMEOUT)
    if result.returncode != 0:
        raise AssertionError(f"mmdebstrap failed ({result.returncode}):\n{result.stdout[-3000:]}{result.stderr[-3000:]}")
    with open(before) as f:
        base = set(f.read().split())
    return {name: size for name, size in installed_packages(root).items() if name not in base}


def emulation_refused(architecture):
    """Why programs of ARCHITECTURE cannot run in a root of it here, or None.
    Native programs always can; armhf ones need qemu-arm registered with
    binfmt_misc (scripts/test.sh registers it where the kernel lets it)."""
    if architecture == control_architecture_of_host():
        return None
    entry = "/proc/sys/fs/binfmt_misc/qemu-arm"
    if not os.path.isdir("/proc/sys/fs/binfmt_misc") or not os.path.exists("/proc/sys/fs/binfmt_misc/status"):
        return "binfmt_misc is not mounted here, so armhf programs cannot run in an armhf root"
    try:
        with open(entry) as f:
            state = f.read()
    except OSError:
        return f"binfmt_misc has no qemu-arm entry ({entry}), so armhf programs cannot run in an armhf root"
    if not state.startswith("enabled"):
        return f"binfmt_misc's qemu-arm entry is disabled ({entry})"
    return None


def control_architecture_of_host():
    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True,
                          check=True, timeout=60).stdout.strip()
