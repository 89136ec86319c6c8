"""Runs every benchmark and writes the report (Markdown and charts).

Usage: run.py BUILD-DIR FLOOR-BINARY OUT-DIR [DEBIAN-BUILD-DIR DEBIAN-FLOOR [LABEL=DEB...]]
       run.py --report BUILD-DIR OUT-DIR   (the report again, from the last run's figures)
BUILD-DIR and FLOOR-BINARY are built on the OpenCV the packages carry; the
optional DEBIAN-* ones on Debian's, compared with them in the same run; each
LABEL=DEB package is installed with apt into a fresh root of its architecture.
Figures are medians of repeated runs, with min and max; every comparison is
made in the same run. Nothing here asserts a time: it only reports.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
import harness  # noqa: E402  (the private Xvfb and the program command line)
import camera_peers  # noqa: E402

import cv2  # noqa: E402
import numpy as np  # noqa: E402
from Xlib import X, XK  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

SEED = 20261222
PHOTO_SIZES = [(640, 480), (1280, 720), (1920, 1080), (4000, 3000)]
REFERENCE_SIZES = [32, 64, 200, 400]
PYTHON = "/usr/bin/python3"
# BENCH_QUICK=1: one small workload, to try the suite itself out.
if os.environ.get("BENCH_QUICK"):
    PHOTO_SIZES, REFERENCE_SIZES = [(640, 480)], [64]
BOUND = 120  # seconds: a run that takes longer is killed and reported as such


# Both programs switch off what the window library would set up at the first
# window but a plain picture never uses (Qt's GLX integration, which loads Mesa
# and LLVM; OpenCV's search for GTK UI plugins, three listings of the library
# directory), unless the user set those variables. Setting them here brings
# that set-up back, so the same binaries show the cost as it was before: Qt's
# GLX integration by name, and the plugin search with OpenCV's own default
# priorities (any value but 0 searches).
WINDOW_SETUP_ON = {"QT_XCB_GL_INTEGRATION": "xcb_glx", "OPENCV_UI_PRIORITY_GTK3": "1000",
                   "OPENCV_UI_PRIORITY_GTK": "990", "OPENCV_UI_PRIORITY_GTK2": "980"}


def repeats(width):
    return 3 if width >= 4000 else 5


# --- inputs -----------------------------------------------------------------

def make_inputs(directory):
    """Photos with structure at several scales, each reference cut from its
    photo at a seeded place (so the best match is known), all as JPEG."""
    rng = np.random.default_rng(SEED)
    workloads = []
    for width, height in PHOTO_SIZES:
        coarse = rng.integers(0, 256, (height // 24 + 1, width // 24 + 1, 3), dtype=np.uint8)
        photo = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC).astype(np.int16)
        photo += rng.normal(0, 10, photo.shape).astype(np.int16)
        photo = np.clip(photo, 0, 255).astype(np.uint8)
        photo_path = os.path.join(directory, f"photo-{width}x{height}.jpg")
        cv2.imwrite(photo_path, photo, [cv2.IMWRITE_JPEG_QUALITY, 95])
        for size in REFERENCE_SIZES:
            if size > min(width, height):
                continue
            x = int(rng.integers(0, width - size + 1))
            y = int(rng.integers(0, height - size + 1))
            ref_dir = os.path.join(directory, f"{width}x{height}-{size}")
            os.makedirs(ref_dir)
            cv2.imwrite(os.path.join(ref_dir, "reference.jpg"), photo[y:y + size, x:x + size],
                        [cv2.IMWRITE_JPEG_QUALITY, 95])
            workloads.append({"photo": photo_path, "dir": ref_dir, "width": width, "height": height,
                              "size": size, "where": (x, y)})
    return workloads


# --- measuring one process ----------------------------------------------------

class Process:
    """A started program: its stdout lines with the time each arrived, and at
    the end its wall time and peak RSS (from wait4)."""

    def __init__(self, argv, cwd=None, env=None, measure_rss=True):
        self.lines = []
        # A child's ru_maxrss starts from its parent's size at the fork (this
        # Python process, some 150 MiB), so a small program forks it instead.
        self.rss_file = None
        if measure_rss:
            handle, self.rss_file = tempfile.mkstemp(prefix="bench-rss-")
            os.close(handle)
            argv = ["/usr/bin/time", "-q", "-f", "%M", "-o", self.rss_file, *argv]
        self.start = time.monotonic()
        self.popen = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      start_new_session=True)
        self.err = b""
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(target=self._read_err, daemon=True)
        self.err_reader.start()

    def _read(self):
        for line in self.popen.stdout:
            self.lines.append((time.monotonic() - self.start, line.decode(errors="replace").rstrip("\n")))

    def _read_err(self):
        self.err = self.popen.stderr.read()

    def running(self):
        """Without reaping it, so that wait4 still gets its resource use."""
        return os.waitid(os.P_PID, self.popen.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None

    def line_time(self, prefix):
        for when, line in self.lines:
            if line.startswith(prefix):
                return when
        return None

    def finish(self, timeout=BOUND):
        """(status, wall seconds, peak RSS in KiB), or status None if killed at the bound."""
        deadline = self.start + timeout
        status = None
        while time.monotonic() < deadline:
            pid, raw, usage = os.wait4(self.popen.pid, os.WNOHANG)
            if pid:
                status = os.waitstatus_to_exitcode(raw)
                break
            time.sleep(0.002)
        if status is None:
            os.killpg(self.popen.pid, 9)
            pid, raw, usage = os.wait4(self.popen.pid, 0)
        wall = time.monotonic() - self.start
        self.popen.returncode = status if status is not None else -9
        self.reader.join(5)
        self.err_reader.join(5)
        rss = None
        if self.rss_file:
            with open(self.rss_file) as f:
                text = f.read().split()
            os.unlink(self.rss_file)
            rss = int(text[-1]) if text and text[-1].isdigit() else None
        return status, wall, rss

    def stderr(self):
        return self.err.decode(errors="replace")


def run_once(argv, cwd=None, env=None, timeout=BOUND):
    process = Process(argv, cwd, env)
    status, wall, rss = process.finish(timeout)
    return {"status": status, "wall": wall, "rss": rss, "score_time": process.line_time("score"),
            "stdout": [line for _, line in process.lines], "stderr": process.stderr()}


def parse_best(stdout):
    """(value, x, y) from a line 'best = V at X, Y'."""
    for line in stdout:
        if line.startswith("best = "):
            value, where = line[7:].split(" at ")
            x, y = where.split(", ")
            return float(value), int(x), int(y)
    return None


def parse_steps(stderr):
    for line in stderr.splitlines():
        if line.startswith("steps "):
            return {k: float(v) for k, v in (item.split("=") for item in line.split()[1:])}
    return {}


# --- refmatch on the private display ------------------------------------------

class Display:
    def __init__(self):
        self.xvfb = harness.Xvfb()
        self.runtime_dir = tempfile.mkdtemp(prefix="bench-xdg-")
        os.chmod(self.runtime_dir, 0o700)
        self.keycode = self.xvfb.conn.keysym_to_keycode(XK.string_to_keysym("a"))
        # A key typed at a window that has just gone away is no fault here.
        self.xvfb.conn.set_error_handler(lambda error, request: None)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "LD_PRELOAD")}
        env.update(DISPLAY=self.xvfb.display, XDG_RUNTIME_DIR=self.runtime_dir, **extra)
        return env

    def wait_mapped(self, name, process, timeout=BOUND):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.xvfb.windows(name)
            if found:
                return found[0]
            if not process.running():
                return None
            time.sleep(0.002)
        return None

    def press_key(self, window_id):
        """Focus the window and type a key through XTEST, as a keyboard would."""
        conn = self.xvfb.conn
        conn.set_input_focus(window_id, X.RevertToParent, X.CurrentTime)
        xtest.fake_input(conn, X.KeyPress, self.keycode)
        xtest.fake_input(conn, X.KeyRelease, self.keycode)
        conn.sync()

    def close(self):
        self.xvfb.close()
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def run_refmatch(display, refmatch, workload, extra_env=None):
    process = Process(harness.command(refmatch, workload["photo"]), workload["dir"],
                      display.env(**(extra_env or {})))
    window = display.wait_mapped("Input Picture", process)
    mapped = time.monotonic() - process.start if window else None
    presses = 0
    if window:
        # Qt drops a key that arrives before it has taken the focus in, so the
        # key is typed again every 10 ms until the program ends.
        deadline = time.monotonic() + BOUND
        while process.running() and time.monotonic() < deadline:
            try:
                display.press_key(window)
                presses += 1
            except Exception:  # the window went away meanwhile; the bound ends the run
                break
            time.sleep(0.01)
    status, wall, rss = process.finish()
    return {"status": status, "wall": wall, "rss": rss, "mapped": mapped, "presses": presses,
            "score_time": process.line_time("score"), "stdout": [line for _, line in process.lines],
            "stderr": process.stderr()}


def window_setup_libraries(display, refmatch, workload):
    """The shared libraries refmatch initialises on a full run (LD_DEBUG=libs),
    before and after the change: how many, and those only "before" loads."""
    def initialised(extra_env):
        run = run_refmatch(display, refmatch, workload, {"LD_DEBUG": "libs", **extra_env})
        return {line.split("calling init:")[1].strip().rsplit("/", 1)[-1]
                for line in run["stderr"].splitlines() if "calling init:" in line}
    before, after = initialised(WINDOW_SETUP_ON), initialised({})
    return {"before": len(before), "after": len(after), "only_before": sorted(before - after)}


def preview_cpu(display, refmatch, workload, seconds=3.0):
    """Percent of one core that the waiting preview uses, from /proc/PID/stat."""
    process = Process(harness.command(refmatch, workload["photo"]), workload["dir"], display.env(),
                      measure_rss=False)
    window = display.wait_mapped("Input Picture", process)
    time.sleep(1.0)  # let the match finish: only the wait is measured

    def ticks():
        with open(f"/proc/{process.popen.pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    before, t0 = ticks(), time.monotonic()
    time.sleep(seconds)
    after, t1 = ticks(), time.monotonic()
    if window:
        display.press_key(window)
    process.finish()
    return 100.0 * (after - before) / os.sysconf("SC_CLK_TCK") / (t1 - t0)


# --- statistics and formatting -----------------------------------------------

def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "n": len(values)}


def fmt_s(stat, unit=1.0, digits=3):
    if stat is None:
        return "–"
    return f"{stat['median'] * unit:.{digits}f} ({stat['min'] * unit:.{digits}f}–{stat['max'] * unit:.{digits}f})"


def fmt_mib(stat):
    if stat is None:
        return "–"
    return f"{stat['median'] / 1024:.0f}"


def ratio(a, b):
    if a is None or b is None or not b["median"]:
        return None
    return a["median"] / b["median"]


def fmt_ratio(value):
    return "–" if value is None else f"{value:.2f}"


# --- the benchmarks -----------------------------------------------------------

def bench_matching(display, refmatch, floor, workloads, log):
    results = []
    for w in workloads:
        n = repeats(w["width"])
        name = f"{w['width']}x{w['height']} / {w['size']}"
        reference = os.path.join(w["dir"], "reference.jpg")
        runs = {"refmatch": [], "refmatch_before": [], "floor": [], "cv2": [], "skimage": []}
        # skimage's FFT match takes over a minute per run on the largest photo.
        skimage_runs = {640: 3, 1280: 2, 1920: 2}.get(w["width"], 1 if w["size"] == 400 else 0)
        for i in range(n):
            # Interleaved, so a slow spell of the machine hits every program alike.
            runs["refmatch"].append(run_refmatch(display, refmatch, w))
            runs["refmatch_before"].append(run_refmatch(display, refmatch, w, WINDOW_SETUP_ON))
            runs["floor"].append(run_once(harness.command(floor, w["photo"], reference)))
            runs["cv2"].append(run_once([PYTHON, os.path.join(HERE, "match_cv2.py"), w["photo"], reference]))
            if i < skimage_runs:
                runs["skimage"].append(run_once([PYTHON, os.path.join(HERE, "match_skimage.py"),
                                                 w["photo"], reference], timeout=300))
        row = {"name": name, "width": w["width"], "height": w["height"], "size": w["size"],
               "where": w["where"]}
        for tool, tool_runs in runs.items():
            ok = [r for r in tool_runs if r["status"] is not None]
            row[tool] = {
                "time": summary([r["score_time"] for r in ok]),
                "rss": summary([r["rss"] for r in ok]),
                "failed": len(tool_runs) - len(ok),
                "stdout": tool_runs[0]["stdout"] if tool_runs else [],
            }
        row["refmatch"]["mapped"] = summary([r["mapped"] for r in runs["refmatch"]])
        row["refmatch_before"]["mapped"] = summary([r["mapped"] for r in runs["refmatch_before"]])
        row["floor"]["best"] = parse_best(runs["floor"][0]["stdout"])
        row["cv2"]["best"] = parse_best(runs["cv2"][0]["stdout"])
        if runs["skimage"]:
            row["skimage"]["best"] = parse_best(runs["skimage"][0]["stdout"])
        steps = [parse_steps(r["stderr"]) for r in runs["floor"]]
        row["floor"]["steps"] = {k: statistics.median(s[k] for s in steps) / 1000 for k in steps[0]}
        row["refmatch"]["score_line"] = next((l for l in runs["refmatch"][0]["stdout"] if l.startswith("score")), None)
        log(f"{name}: refmatch {fmt_s(row['refmatch']['time'])} s, floor {fmt_s(row['floor']['time'])} s")
        results.append(row)
    return results


def bench_startup(refmatch, grabshot, floor, log):
    """The usage path of each program: what loading it costs before any work."""
    programs = {
        "refmatch": harness.command(refmatch),
        "grabshot": harness.command(grabshot),
        "match_floor": harness.command(floor),
        "python3 + cv2": [PYTHON, os.path.join(HERE, "match_cv2.py")],
        "python3 + skimage": [PYTHON, os.path.join(HERE, "match_skimage.py")],
        "ImageMagick compare (-version)": ["compare", "-version"],
    }
    results = {}
    for name, argv in programs.items():
        runs = [run_once(argv) for _ in range(10)]
        traced = run_once(argv, env={**os.environ, "LD_DEBUG": "libs"})
        libraries = {line.split("calling init:")[1].strip() for line in traced["stderr"].splitlines()
                     if "calling init:" in line}
        results[name] = {"wall": summary([r["wall"] for r in runs]), "rss": summary([r["rss"] for r in runs]),
                         "libraries": len(libraries)}
        log(f"start-up {name}: {fmt_s(results[name]['wall'])} s, {len(libraries)} libraries")
    return results


def bench_imagemagick(display, refmatch, floor, directory, log):
    """compare's sub-image search is very slow: only tiny workloads, bounded."""
    rng = np.random.default_rng(SEED + 1)
    results = []
    cases = [((64, 48), 16, 60), ((160, 120), 32, 60)]
    if os.environ.get("BENCH_QUICK"):
        cases = [((64, 48), 16, 20)]
    for (width, height), size, bound in cases:
        coarse = rng.integers(0, 256, (height // 8 + 1, width // 8 + 1, 3), dtype=np.uint8)
        photo = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC)
        work = os.path.join(directory, f"im-{width}x{height}-{size}")
        os.makedirs(work)
        photo_path = os.path.join(work, "photo.png")
        cv2.imwrite(photo_path, photo)
        x, y = int(rng.integers(0, width - size)), int(rng.integers(0, height - size))
        reference = os.path.join(work, "reference.jpg")
        cv2.imwrite(reference, photo[y:y + size, x:x + size], [cv2.IMWRITE_JPEG_QUALITY, 95])
        workload = {"photo": photo_path, "dir": work}
        # The same smoothed photo that refmatch searches.
        smoothed = os.path.join(work, "smoothed.png")
        cv2.imwrite(smoothed, cv2.GaussianBlur(photo, (11, 11), 0, borderType=cv2.BORDER_REPLICATE))
        im = run_once(["compare", "-metric", "NCC", "-subimage-search", smoothed, reference, "null:"],
                      timeout=bound)
        refmatch_runs = [run_refmatch(display, refmatch, workload) for _ in range(3)]
        floor_runs = [run_once(harness.command(floor, photo_path, reference)) for _ in range(3)]
        row = {"name": f"{width}x{height} / {size}", "bound": bound,
               "compare": {"time": im["wall"] if im["status"] is not None else None, "rss": im["rss"] or 0,
                           "output": im["stderr"].strip().splitlines()[-1:] if im["stderr"] else []},
               "refmatch": summary([r["score_time"] for r in refmatch_runs]),
               "floor": summary([r["score_time"] for r in floor_runs]),
               "floor_best": parse_best(floor_runs[0]["stdout"]), "where": (x, y)}
        log(f"compare {row['name']}: {row['compare']['time']} s")
        results.append(row)
    return results


def bench_grabshot(display, grabshot, fakecam, log):
    """Start to saved still with the software camera, paced at two rates and
    unpaced, and at the faster rate before the change too."""
    variants = ((100, {}), (50, {}), (0, {}), (100, WINDOW_SETUP_ON))
    walls, rss = [[] for _ in variants], [[] for _ in variants]
    for _ in range(5):
        # Interleaved, so a slow spell of the machine hits every variant alike.
        for i, (fps, extra) in enumerate(variants):
            work = tempfile.mkdtemp(prefix="bench-grab-")
            env = display.env(LD_PRELOAD=fakecam, FAKECAM_SIZE="640x480", FAKECAM_FPS=str(fps), **extra)
            r = run_once(harness.command(grabshot, "1"), cwd=work, env=env)
            if r["status"] == 0 and os.path.exists(os.path.join(work, "CAM1.jpg")):
                walls[i].append(r["wall"])
                rss[i].append(r["rss"])
            shutil.rmtree(work, ignore_errors=True)
    results = []
    for i, (fps, extra) in enumerate(variants):
        results.append({"fps": fps, "wall": summary(walls[i]), "rss": summary(rss[i]), "before": bool(extra)})
        log(f"grabshot at {fps} fps{' (before)' if extra else ''}: {fmt_s(results[-1]['wall'])} s")
    return results


def bench_builds(display, builds, workloads, grab_fakecams, packages, log):
    """The same programs on the two OpenCV builds, interleaved: the usage
    path, the time to the score at each photo size (64-pixel reference),
    grabshot to its still, and what apt adds for each package on a fresh
    root. BUILDS: label -> {refmatch, grabshot, floor}."""
    results = {"startup": {}, "score": [], "grabshot": {}, "footprint": []}
    for label, b in builds.items():
        for program in ("refmatch", "grabshot", "floor"):
            runs = [run_once(harness.command(b[program])) for _ in range(10)]
            traced = run_once(harness.command(b[program]), env={**os.environ, "LD_DEBUG": "libs"})
            libraries = {line.split("calling init:")[1].strip() for line in traced["stderr"].splitlines()
                         if "calling init:" in line}
            results["startup"][f"{label}/{program}"] = {
                "wall": summary([r["wall"] for r in runs]), "rss": summary([r["rss"] for r in runs]),
                "libraries": len(libraries)}
    for w in workloads:
        if w["size"] != 64:
            continue
        runs = {label: {"refmatch": [], "floor": []} for label in builds}
        reference = os.path.join(w["dir"], "reference.jpg")
        for _ in range(repeats(w["width"])):
            for label, b in builds.items():
                runs[label]["refmatch"].append(run_refmatch(display, b["refmatch"], w))
                runs[label]["floor"].append(run_once(harness.command(b["floor"], w["photo"], reference)))
        row = {"name": f"{w['width']}x{w['height']} / {w['size']}"}
        for label in builds:
            for tool, tool_runs in runs[label].items():
                ok = [r for r in tool_runs if r["status"] is not None]
                row[f"{label}/{tool}"] = {"time": summary([r["score_time"] for r in ok]),
                                          "rss": summary([r["rss"] for r in ok]),
                                          "output": tool_runs[0]["stdout"]}
        log(f"builds {row['name']}: " + ", ".join(f"{label} {fmt_s(row[label + '/refmatch']['time'])} s"
                                                   for label in builds))
        results["score"].append(row)
    stills = {}
    walls, rss = {label: [] for label in builds}, {label: [] for label in builds}
    for _ in range(5):
        for label, b in builds.items():
            work = tempfile.mkdtemp(prefix="bench-grab-")
            env = display.env(LD_PRELOAD=grab_fakecams[label], FAKECAM_SIZE="640x480", FAKECAM_FPS="100")
            r = run_once(harness.command(b["grabshot"], "1"), cwd=work, env=env)
            still = os.path.join(work, "CAM1.jpg")
            if r["status"] == 0 and os.path.exists(still):
                walls[label].append(r["wall"])
                rss[label].append(r["rss"])
                with open(still, "rb") as f:
                    stills.setdefault(label, f.read())
            shutil.rmtree(work, ignore_errors=True)
    for label in builds:
        results["grabshot"][label] = {"wall": summary(walls[label]), "rss": summary(rss[label])}
    results["same_still"] = len(set(stills.values())) == 1 and len(stills) == len(builds)
    if packages:
        import test_package  # noqa: E402  (the fresh root, as the package test makes it)
        for label, deb in packages:
            architecture = test_package.control_fields(deb)["Architecture"]
            refused = test_package.emulation_refused(architecture)
            root_dir = tempfile.mkdtemp(prefix="bench-root-")
            try:
                started = time.monotonic()
                added = test_package.make_fresh_root(deb, architecture, os.path.join(root_dir, "root"))
                results["footprint"].append({"label": label, "architecture": architecture,
                                             "packages": len(added), "kib": sum(added.values()),
                                             "seconds": time.monotonic() - started, "runs": refused is None})
                log(f"fresh {architecture} root, {label}: {len(added)} packages, {sum(added.values()) / 1024:.0f} MB")
            except AssertionError as e:
                log(f"fresh root for {label} failed: {e}")
            finally:
                shutil.rmtree(root_dir, ignore_errors=True)
    return results


# --- the report ---------------------------------------------------------------

def charts(results, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r["name"] for r in results["matching"]]
    tools = [("refmatch", "refmatch (end to end, as it is)"),
             ("refmatch_before", "refmatch before the change (unused window set-up on)"),
             ("floor", "C++ floor"), ("cv2", "Python + cv2"), ("skimage", "Python + skimage")]
    fig, ax = plt.subplots(figsize=(12, 5))
    width = 0.16
    for i, (key, label) in enumerate(tools):
        med = [r[key]["time"]["median"] if r[key]["time"] else np.nan for r in results["matching"]]
        lo = [m - r[key]["time"]["min"] if r[key]["time"] else 0 for m, r in zip(med, results["matching"])]
        hi = [r[key]["time"]["max"] - m if r[key]["time"] else 0 for m, r in zip(med, results["matching"])]
        ax.bar(np.arange(len(names)) + (i - 2) * width, med, width, yerr=[lo, hi], label=label, capsize=2)
    ax.set_yscale("log")
    ax.set_ylabel("seconds to the score (median, min–max)")
    ax.set_xticks(np.arange(len(names)))
    ax.set_xticklabels(names, rotation=45, ha="right")
    ax.legend()
    ax.set_title("Photo / reference: time from start to the score")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "benchmarks-matching.png"), dpi=90)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(12, 4.5))
    rows = [r for r in results["matching"]]
    parts = [("read", "decode"), ("blur", "smooth"), ("match", "matchTemplate"), ("minmax", "minMaxLoc")]
    bottom = np.zeros(len(rows))
    for key, label in parts:
        values = np.array([r["floor"]["steps"].get(key, 0) for r in rows])
        ax.bar(np.arange(len(rows)), values, 0.6, bottom=bottom, label=label)
        bottom += values
    loading = np.array([max(r["floor"]["time"]["median"] - b, 0) for r, b in zip(rows, bottom)])
    ax.bar(np.arange(len(rows)), loading, 0.6, bottom=bottom, label="loading OpenCV (the floor's time outside its steps)")
    bottom += loading
    other = np.array([max(r["refmatch"]["time"]["median"] - r["floor"]["time"]["median"], 0) for r in rows])
    ax.bar(np.arange(len(rows)), other, 0.6, bottom=bottom, label="refmatch beyond the floor (Qt, its window, the key)")
    ax.set_ylabel("seconds (medians)")
    ax.set_xticks(np.arange(len(rows)))
    ax.set_xticklabels(names, rotation=45, ha="right")
    ax.legend()
    ax.set_title("Where refmatch's time goes")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "benchmarks-breakdown.png"), dpi=90)
    plt.close(fig)


def report_intro(results):
    """The title and how to read the figures."""
    lines = []
    add = lines.append
    add("# Benchmarks")
    add("")
    add(f"Generated by `scripts/bench.sh` on {results['machine']} ({results['date']}). "
        "Times in seconds: median (min–max) of the runs; ratios are of medians, measured in the same run. "
        f"Inputs are generated with seed {SEED}. Peak memory is the peak RSS (GNU time's %M), in MiB. "
        "OpenCV's matchTemplate uses every core, so the spread on the largest photos mostly shows how busy "
        "the machine was; compare medians, and ratios within one row.")
    add("")
    return lines


def summary_section(results):
    """The findings in a few lines, and the charts."""
    m = results["matching"]
    lines = []
    add = lines.append
    add("## Summary")
    add("")
    by_size = {}
    for r in m:
        by_size.setdefault((r["width"], r["height"]), []).append(r)

    def span(values):
        values = [v for v in values if v is not None]
        return f"{min(values):.2f}–{max(values):.2f}" if values else "–"
    for (width, height), rows in by_size.items():
        floor_ratio = span([ratio(r["refmatch"]["time"], r["floor"]["time"]) for r in rows])
        cv2_ratio = span([ratio(r["refmatch"]["time"], r["cv2"]["time"]) for r in rows])
        sk_ratio = span([ratio(r["refmatch"]["time"], r["skimage"]["time"]) for r in rows])
        # All from the same runs: the floor's time outside its steps is loading
        # OpenCV; what refmatch takes beyond the floor is Qt (its libraries and
        # first window) and the key.
        share = []
        for r in rows:
            total = r["refmatch"]["time"]["median"]
            steps = r["floor"]["steps"]
            floor_total = r["floor"]["time"]["median"]
            share.append((steps["match"] / total, (steps["read"] + steps["blur"]) / total,
                          max(floor_total - sum(steps.values()), 0) / total,
                          max(total - floor_total, 0) / total))
        shares = [statistics.median(s[i] for s in share) * 100 for i in range(4)]
        add(f"- **{width} x {height}**: refmatch / floor {floor_ratio}, refmatch / Python+cv2 {cv2_ratio}, "
            f"refmatch / skimage {sk_ratio}. Of refmatch's time (medians over the references), matchTemplate "
            f"is {shares[0]:.0f} %, decoding and smoothing {shares[1]:.0f} %, loading OpenCV {shares[2]:.0f} %, "
            f"and Qt (its libraries and first window) with the key {shares[3]:.0f} %.")
    im_rows = results["imagemagick"]
    for r in im_rows:
        if r["compare"]["time"] is None:
            add(f"- ImageMagick `compare` on {r['name']}: timed out after {r['bound']} s; "
                f"refmatch took {r['refmatch']['median']:.2f} s.")
        else:
            add(f"- ImageMagick `compare` on {r['name']}: {r['compare']['time']:.1f} s, "
                f"{r['compare']['time'] / r['refmatch']['median']:.0f} times refmatch's {r['refmatch']['median']:.2f} s.")
    s = results["startup"]
    add(f"- Start-up (usage path): refmatch {s['refmatch']['wall']['median'] * 1000:.0f} ms and "
        f"{s['refmatch']['libraries']} shared libraries, the floor {s['match_floor']['wall']['median'] * 1000:.0f} ms "
        f"and {s['match_floor']['libraries']} (see Start-up).")
    b = results.get("builds")
    if b:
        built_in, debian = results["build_labels"]
        st = b["startup"]
        first = b["score"][0] if b["score"] else None
        add(f"- OpenCV built in (what the packages ship) against Debian's shared libraries: the usage path "
            f"{st[built_in + '/refmatch']['wall']['median'] * 1000:.0f} ms, "
            f"{st[built_in + '/refmatch']['rss']['median'] / 1024:.0f} MiB and {st[built_in + '/refmatch']['libraries']} "
            f"libraries against {st[debian + '/refmatch']['wall']['median'] * 1000:.0f} ms, "
            f"{st[debian + '/refmatch']['rss']['median'] / 1024:.0f} MiB and {st[debian + '/refmatch']['libraries']} "
            "(Debian's image codecs module alone pulls in GDAL, GDCM, HDF5 and their dependencies)"
            + (f"; refmatch to the score on {first['name']} {first[built_in + '/refmatch']['time']['median']:.3f} s "
               f"against {first[debian + '/refmatch']['time']['median']:.3f} s, peak "
               f"{first[built_in + '/refmatch']['rss']['median'] / 1024:.0f} against "
               f"{first[debian + '/refmatch']['rss']['median'] / 1024:.0f} MiB" if first else "")
            + (f"; grabshot's peak {b['grabshot'][built_in]['rss']['median'] / 1024:.0f} against "
               f"{b['grabshot'][debian]['rss']['median'] / 1024:.0f} MiB" if b["grabshot"][built_in]["rss"]
               and b["grabshot"][debian]["rss"] else "")
            + ". See OpenCV built in.")
    small = [r for r in m if r["width"] <= 1280]
    large = [r for r in m if r["width"] > 1280]
    gains = [ratio(r["refmatch"]["time"], r["refmatch_before"]["time"]) for r in small]
    after_floor = [ratio(r["refmatch"]["time"], r["floor"]["time"]) for r in small]
    sooner = [r["refmatch_before"]["mapped"]["median"] - r["refmatch"]["mapped"]["median"] for r in m]
    less = [r["refmatch_before"]["rss"]["median"] - r["refmatch"]["rss"]["median"] for r in m]
    large_text = ""
    if large:
        saved = statistics.median(r["refmatch_before"]["time"]["median"] - r["refmatch"]["time"]["median"]
                                  for r in large)
        spread = statistics.median(r["refmatch"]["time"]["max"] - r["refmatch"]["time"]["min"] for r in large)
        large_text = (f" On the larger photos the time to the score is {saved * 1000:.0f} ms shorter (median), "
                      + ("within" if abs(saved) < spread else "beyond")
                      + f" the run-to-run spread of {spread * 1000:.0f} ms that matchTemplate brings there.")
    grab = {r["before"]: r for r in results["grabshot"] if r["fps"] == 100 and r["wall"]}
    grab_text = ""
    if True in grab and False in grab:
        grab_text = (f" grabshot (100 fps camera) gets to its still in {grab[True]['wall']['median']:.2f} s "
                     f"before and {grab[False]['wall']['median']:.2f} s after, with "
                     f"{grab[True]['rss']['median'] / 1024:.0f} and {grab[False]['rss']['median'] / 1024:.0f} MiB.")
    add(f"- The window set-up that a plain picture never uses, before and after switching it off: both "
        f"programs now do that themselves (Qt's GLX integration, OpenCV's GTK plugin search; a value the user "
        f"sets is kept). Against the same binaries with it forced back on, refmatch's window is up "
        f"{statistics.median(sooner) * 1000:.0f} ms sooner and it needs {statistics.median(less) / 1024:.0f} MiB "
        f"less (medians over the workloads). Up to 1280 x 720 it now takes {span(gains)} of the time it took "
        f"before, and {span(after_floor)} times the floor's.{large_text}{grab_text}")
    add(f"- The waiting preview uses {fmt_s(results['preview_cpu'], digits=1)} % of one core.")
    add("")
    add("![time to the score](benchmarks-matching.png)")
    add("")
    add("![where the time goes](benchmarks-breakdown.png)")
    add("")
    return lines


def matching_section(results):
    """refmatch against the floor and the scripted alternatives."""
    m = results["matching"]
    lines = []
    add = lines.append
    add("## refmatch against the floor and the scripted alternatives")
    add("")
    add("Time from start to the score line. refmatch runs on a private Xvfb; the key is pressed (XTEST) "
        "as soon as its window is mapped. The floor (`bench/match_floor.cpp`) makes only the library calls "
        "(imread both, GaussianBlur 11 x 11 replicated edges, matchTemplate TM_CCOEFF_NORMED, minMaxLoc). "
        "Python + cv2 makes the same calls; skimage runs `match_template` on the same smoothed photo "
        "(fewer runs on the largest photo, where one takes about a minute).")
    add("")
    add("| photo / reference | runs | refmatch | window mapped | floor | refmatch / floor | Python + cv2 | refmatch / cv2 | skimage | refmatch / skimage |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for r in m:
        add(f"| {r['name']} | {r['refmatch']['time']['n'] if r['refmatch']['time'] else 0} | {fmt_s(r['refmatch']['time'])} | "
            f"{fmt_s(r['refmatch']['mapped'])} | {fmt_s(r['floor']['time'])} | "
            f"{fmt_ratio(ratio(r['refmatch']['time'], r['floor']['time']))} | {fmt_s(r['cv2']['time'])} | "
            f"{fmt_ratio(ratio(r['refmatch']['time'], r['cv2']['time']))} | {fmt_s(r['skimage']['time'])} | "
            f"{fmt_ratio(ratio(r['refmatch']['time'], r['skimage']['time']))} |")
    add("")
    return lines


def window_setup_section(results):
    """Before and after switching off the unused window set-up."""
    m = results["matching"]
    lines = []
    add = lines.append
    add("### Before and after switching off the unused window set-up")
    add("")
    add("Both programs now switch off, before their first window, what the window library would set up "
        "but a plain picture never uses: Qt's GLX integration (Mesa's software renderer and LLVM) and "
        "OpenCV's search for GTK UI plugins, three listings of the library directory for plugins this Qt "
        "build never has. They set `QT_XCB_GL_INTEGRATION=none` and `OPENCV_UI_PRIORITY_GTK3`, `_GTK` and "
        "`_GTK2` to 0 only where the user has not set them, so a value the user sets is kept. \"after\" "
        "is refmatch as it is; \"before\" is the same binary, in the same run, with "
        + ", ".join(f"`{k}={v}`" for k, v in WINDOW_SETUP_ON.items())
        + " in its environment, which brings that set-up back (GLX by name; any priority but 0 restores "
        "the plugin search, these are OpenCV's defaults).")
    add("")
    ws = results.get("window_setup")
    if ws:
        add(f"On a full run (640 x 480 / 64, `LD_DEBUG=libs`) refmatch initialises {ws['before']} shared "
            f"libraries before and {ws['after']} after; only before: "
            + (", ".join(f"`{name}`" for name in ws["only_before"]) or "none") + ".")
        add("")
    add("| photo / reference | before: score | before: window mapped | after: score | after: window mapped | after / before | after / floor | peak MiB before | peak MiB after |")
    add("|---|---|---|---|---|---|---|---|---|")
    for r in m:
        b = r["refmatch_before"]
        add(f"| {r['name']} | {fmt_s(b['time'])} | {fmt_s(b['mapped'])} | {fmt_s(r['refmatch']['time'])} | "
            f"{fmt_s(r['refmatch']['mapped'])} | {fmt_ratio(ratio(r['refmatch']['time'], b['time']))} | "
            f"{fmt_ratio(ratio(r['refmatch']['time'], r['floor']['time']))} | {fmt_mib(b['rss'])} | "
            f"{fmt_mib(r['refmatch']['rss'])} |")
    add("")
    return lines


def matching_details_section(results):
    """Peak memory, the floor's steps, and whether the results agree."""
    m = results["matching"]
    lines = []
    add = lines.append
    add("### Peak memory (MiB)")
    add("")
    add("| photo / reference | refmatch | floor | Python + cv2 | skimage |")
    add("|---|---|---|---|---|")
    for r in m:
        add(f"| {r['name']} | {fmt_mib(r['refmatch']['rss'])} | {fmt_mib(r['floor']['rss'])} | "
            f"{fmt_mib(r['cv2']['rss'])} | {fmt_mib(r['skimage']['rss'])} |")
    add("")
    add("### The floor's own steps (medians, ms)")
    add("")
    add("| photo / reference | decode both | smooth | matchTemplate | minMaxLoc |")
    add("|---|---|---|---|---|")
    for r in m:
        st = r["floor"]["steps"]
        add(f"| {r['name']} | {st['read'] * 1000:.1f} | {st['blur'] * 1000:.1f} | {st['match'] * 1000:.1f} | {st['minmax'] * 1000:.1f} |")
    add("")
    add("### Agreement of the results")
    add("")
    add("refmatch's score line, the floor's best value and location, and skimage's (whose normalization "
        "takes one mean over the three channels, OpenCV one per channel). The reference is cut from the "
        "photo at the place given.")
    add("")
    add("| photo / reference | cut at | refmatch | floor | Python + cv2 | skimage |")
    add("|---|---|---|---|---|---|")

    def best(b):
        return "–" if not b else f"{b[0]:.4f} at {b[1]}, {b[2]}"
    for r in m:
        add(f"| {r['name']} | {r['where'][0]}, {r['where'][1]} | {r['refmatch']['score_line']} | "
            f"{best(r['floor'].get('best'))} | {best(r['cv2'].get('best'))} | {best(r['skimage'].get('best'))} |")
    add("")
    return lines


def imagemagick_section(results):
    """ImageMagick's sub-image search."""
    im_rows = results["imagemagick"]
    lines = []
    add = lines.append
    add("## ImageMagick's sub-image search")
    add("")
    add("`compare -metric NCC -subimage-search` on the smoothed photo, one run, killed at the bound; "
        "refmatch and the floor on the same photo (3 runs each).")
    add("")
    add("| photo / reference | compare | compare peak MiB | compare says | refmatch | floor | compare / refmatch |")
    add("|---|---|---|---|---|---|---|")
    for r in im_rows:
        c = r["compare"]
        t = "timed out" + f" (> {r['bound']} s)" if c["time"] is None else f"{c['time']:.2f}"
        rr = "–" if c["time"] is None else f"{c['time'] / r['refmatch']['median']:.0f}"
        peak = "–" if c["time"] is None else f"{c['rss'] / 1024:.0f}"
        add(f"| {r['name']} | {t} | {peak} | {' '.join(c['output']) or '–'} | "
            f"{fmt_s(r['refmatch'])} | {fmt_s(r['floor'])} | {rr} |")
    add("")
    return lines


def startup_section(results):
    """The usage path of each program."""
    s = results["startup"]
    lines = []
    add = lines.append
    add("## Start-up")
    add("")
    add("The usage path of each program (no argument: it loads, prints its usage line and ends), 10 runs; "
        "shared libraries counted with `LD_DEBUG=libs` (those whose initialisers ran).")
    add("")
    add("| program | wall ms | peak MiB | shared libraries |")
    add("|---|---|---|---|")
    for name, v in s.items():
        add(f"| {name} | {fmt_s(v['wall'], 1000, 1)} | {fmt_mib(v['rss'])} | {v['libraries']} |")
    add("")
    return lines


def preview_section(results):
    """CPU of the waiting preview."""
    lines = []
    add = lines.append
    add("## refmatch's preview while it waits")
    add("")
    add(f"CPU used by the waiting preview (640 x 480 / 64, window mapped, no key for 3 s, from /proc/PID/stat): "
        f"{fmt_s(results['preview_cpu'], digits=1)} % of one core over {results['preview_cpu']['n']} runs.")
    add("")
    return lines


def grabshot_section(results):
    """grabshot with the software camera."""
    lines = []
    add = lines.append
    add("## grabshot with the software camera")
    add("")
    add("From start to the saved still (CAM1.jpg, 640 x 480), 5 runs per rate. At a paced rate the 101 frame "
        "intervals alone take 101 / rate; what is left is start-up plus any time the loop falls behind. "
        "Unpaced (0), the camera hands out frames as fast as they are asked for, so the difference to the "
        "paced excess is the loop's own cost of 101 passes. The last row is the same grabshot before the "
        "change: with the unused window set-up forced back on from the environment, as above.")
    add("")
    add("| camera rate | start to saved still | 101 frame intervals | excess | peak MiB |")
    add("|---|---|---|---|---|")
    g = [r for r in results["grabshot"] if not r["before"]]
    for r in results["grabshot"]:
        intervals = 101 / r["fps"] if r["fps"] else 0
        excess = r["wall"]["median"] - intervals if r["wall"] else None
        label = f"{r['fps']} fps" if r["fps"] else "unpaced"
        if r["before"]:
            label += ", before the change (window set-up on)"
        add(f"| {label} | {fmt_s(r['wall'])} | {intervals:.3f} | "
            f"{'–' if excess is None else f'{excess:.3f}'} | {fmt_mib(r['rss'])} |")
    paced = [r["wall"]["median"] - 101 / r["fps"] for r in g if r["fps"] and r["wall"]]
    unpaced = [r["wall"]["median"] for r in g if not r["fps"] and r["wall"]]
    if paced and unpaced:
        per_frame = (unpaced[0] - min(paced)) / 101
        add("")
        add(f"Loop cost per frame beyond the camera's pace: about {max(per_frame, 0) * 1000:.2f} ms "
            f"(unpaced time minus the smallest paced excess, over 101 frames); the loop keeps up with "
            f"{'both rates' if per_frame < 0.01 else 'the slower rate only'}.")
    add("")
    return lines


def builds_section(results):
    """The OpenCV built into the programs against Debian's shared libraries."""
    b = results.get("builds")
    if not b:
        return []
    labels = list(results["build_labels"])
    lines = []
    add = lines.append
    add("## OpenCV built in, against Debian's shared libraries")
    add("")
    add(f"The same programs and floor, built on the OpenCV that the packages carry (\"{labels[0]}\": "
        "`scripts/opencv-lean.sh`, static, five modules) and on Debian's `libopencv-dev` "
        f"(\"{labels[1]}\"), measured in the same run, interleaved. The rest of this report measures "
        f"\"{labels[0]}\". Ratios are {labels[0]} / {labels[1]}.")
    add("")
    add("Usage path (no argument), 10 runs each; shared libraries initialised (`LD_DEBUG=libs`):")
    add("")
    add("| program | " + " | ".join(f"{label}: ms | {label}: MiB | {label}: libraries" for label in labels)
        + " | time ratio |")
    add("|---|" + "---|---|---|" * len(labels) + "---|")
    for program in ("refmatch", "grabshot", "floor"):
        cells = [b["startup"][f"{label}/{program}"] for label in labels]
        add(f"| {program} | " + " | ".join(f"{fmt_s(c['wall'], 1000, 1)} | {fmt_mib(c['rss'])} | {c['libraries']}"
                                           for c in cells)
            + f" | {fmt_ratio(ratio(cells[0]['wall'], cells[1]['wall']))} |")
    add("")
    add("Start to the score line (refmatch, key pressed as soon as its window is mapped) and the floor, "
        "64-pixel reference; peak RSS in MiB:")
    add("")
    add("| photo / reference | " + " | ".join(f"refmatch {label} | peak {label}" for label in labels)
        + " | ratio | " + " | ".join(f"floor {label}" for label in labels) + " | same score |")
    add("|---|" + "---|---|" * len(labels) + "---|" + "---|" * len(labels) + "---|")
    for r in b["score"]:
        cells = [r[f"{label}/refmatch"] for label in labels]
        floors = [r[f"{label}/floor"] for label in labels]
        same = len({tuple(c["output"]) for c in cells}) == 1 and len({tuple(f["output"]) for f in floors}) == 1
        add(f"| {r['name']} | " + " | ".join(f"{fmt_s(c['time'])} | {fmt_mib(c['rss'])}" for c in cells)
            + f" | {fmt_ratio(ratio(cells[0]['time'], cells[1]['time']))} | "
            + " | ".join(fmt_s(f["time"]) for f in floors) + f" | {'yes' if same else 'no'} |")
    add("")
    g = b["grabshot"]
    add("grabshot with the software camera at 100 fps, start to the saved still (640 x 480), 5 runs: "
        + "; ".join(f"{label} {fmt_s(g[label]['wall'])} s, peak {fmt_mib(g[label]['rss'])} MiB" for label in labels)
        + f". The JPEG bytes of the stills are {'identical' if b['same_still'] else 'NOT identical'}.")
    add("")
    if b["footprint"]:
        add("What apt adds when it installs each package into a fresh Debian 12 root of its architecture "
            "(`mmdebstrap --variant=apt`, then `apt-get install --no-install-recommends ./PACKAGE.deb`):")
        add("")
        add("| package | architecture | packages added | installed MB | making the root and installing, s |")
        add("|---|---|---|---|---|")
        for f in b["footprint"]:
            add(f"| {f['label']} | {f['architecture']} | {f['packages']} | {f['kib'] / 1024:.0f} | {f['seconds']:.0f} |")
        add("")
    return lines


# The report, section by section, in this order.
def camera_peers_section(results):
    return camera_peers.section(results.get("camera_peers"))


SECTIONS = (report_intro, summary_section, builds_section, matching_section, window_setup_section,
            matching_details_section, imagemagick_section, startup_section, preview_section, grabshot_section,
            camera_peers_section)


def report(results, out):
    lines = [line for section in SECTIONS for line in section(results)]
    with open(os.path.join(out, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines))


def main():
    if sys.argv[1] == "--report":
        # Rewrites the report and charts from the figures of the last run.
        build, out = (os.path.abspath(a) for a in sys.argv[2:4])
        with open(os.path.join(build, "bench-results.json")) as f:
            results = json.load(f)
        charts(results, out)
        report(results, out)
        return
    build, floor, out = (os.path.abspath(a) for a in sys.argv[1:4])
    refmatch = os.path.join(build, "refmatch")
    grabshot = os.path.join(build, "grabshot")
    fakecam = os.path.join(build, "tests", "fakecam", "libfakecam.so")
    builds, fakecams = {}, {}
    if len(sys.argv) >= 6:
        debian_build, debian_floor = (os.path.abspath(a) for a in sys.argv[4:6])
        builds = {"built-in": {"refmatch": refmatch, "grabshot": grabshot, "floor": floor},
                  "Debian's": {"refmatch": os.path.join(debian_build, "refmatch"),
                               "grabshot": os.path.join(debian_build, "grabshot"), "floor": debian_floor}}
        fakecams = {"built-in": fakecam, "Debian's": os.path.join(debian_build, "tests", "fakecam", "libfakecam.so")}
    packages = [tuple(a.split("=", 1)) for a in sys.argv[6:]]
    os.makedirs(out, exist_ok=True)
    work = tempfile.mkdtemp(prefix="bench-")
    started = time.monotonic()

    def log(text):
        print(f"[{time.monotonic() - started:6.0f} s] {text}", flush=True)
    display = Display()
    try:
        results = {"date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
                   "machine": f"{os.cpu_count()} CPUs, {os.uname().machine}, OpenCV {cv2.__version__}"}
        workloads = make_inputs(work)
        results["startup"] = bench_startup(refmatch, grabshot, floor, log)
        cpu_workload = next(w for w in workloads if w["width"] == 640 and w["size"] == 64)
        results["preview_cpu"] = summary([preview_cpu(display, refmatch, cpu_workload) for _ in range(3)])
        log(f"preview CPU {fmt_s(results['preview_cpu'], digits=1)} %")
        results["window_setup"] = window_setup_libraries(display, refmatch, cpu_workload)
        log(f"libraries on a full run: before {results['window_setup']['before']}, "
            f"after {results['window_setup']['after']}")
        results["grabshot"] = bench_grabshot(display, grabshot, fakecam, log)
        results["camera_peers"] = camera_peers.measure(display, grabshot, fakecam, log, summary)
        results["imagemagick"] = bench_imagemagick(display, refmatch, floor, work, log)
        results["matching"] = bench_matching(display, refmatch, floor, workloads, log)
        if builds:
            results["build_labels"] = list(builds)
            results["builds"] = bench_builds(display, builds, workloads, fakecams, packages, log)
    finally:
        display.close()
        shutil.rmtree(work, ignore_errors=True)
    with open(os.path.join(build, "bench-results.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)
    charts(results, out)
    report(results, out)
    log(f"report: {os.path.join(out, 'benchmarks.md')}")


if __name__ == "__main__":
    main()
