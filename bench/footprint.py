"""What apt adds when it installs each package into a fresh Debian root of
its release and architecture (testkit.debroot, as the package tests make it)."""
import os
import shutil
import tempfile
import time

from bench.report import table
from testkit import debroot


def measure(bench):
    """None without packages. BENCH.packages: (label, path of the .deb)."""
    if not bench.packages:
        return None
    results = []
    for label, deb in bench.packages:
        architecture = debroot.control_fields(deb)["Architecture"]
        refused = debroot.emulation_refused(architecture)
        root_dir = tempfile.mkdtemp(prefix="bench-root-")
        try:
            started = time.monotonic()
            added = debroot.make_fresh_root(deb, architecture, os.path.join(root_dir, "root"))
            results.append({"label": label, "architecture": architecture, "packages": len(added),
                            "kib": sum(added.values()), "seconds": time.monotonic() - started,
                            "runs": refused is None})
            bench.log(f"fresh {architecture} root, {label}: {len(added)} packages, {sum(added.values()) / 1024:.0f} MB")
        except AssertionError as e:
            bench.log(f"fresh root for {label} failed: {e}")
        finally:
            shutil.rmtree(root_dir, ignore_errors=True)
    return results


def section(results):
    """Part of the builds' section: shown only with it."""
    if not results.get("builds") or not results.get("footprint"):
        return []
    lines = ["What apt adds when it installs each package into a fresh Debian root of its release and architecture "
             "(`mmdebstrap --variant=apt`, then `apt-get install --no-install-recommends ./PACKAGE.deb`):", ""]
    rows = [[f["label"], f["architecture"], f["packages"], f"{f['kib'] / 1024:.0f}", f"{f['seconds']:.0f}"]
            for f in results["footprint"]]
    return lines + table(["package", "architecture", "packages added", "installed MB",
                          "making the root and installing, s"], rows)
