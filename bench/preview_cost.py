"""What grabshot's preview costs per camera frame, thread by thread, beside
the floor: bench/preview_floor, the least work that shows the same YUYV frame
in an X window (a MIT-SHM image, converted with the library's formula).

grabshot runs in front of the software camera at 30 fps, once to the still
(101 frames shown) and once stopped after its first frame (the camera fails
the next read); CPU per frame is the difference over 100. While it runs, each
thread's CPU time is read from /proc (schedstat, in nanoseconds) and sorted:
the main thread, the library's workers (threads that carry the program's
name), Qt's threads (named by Qt) and the camera's own thread ("fakecam"),
which a real camera does not have: it is subtracted for grabshot's own cost.

Alone: scripts/bench.sh --only preview_cost.
"""
import glob
import os
import shutil
import tempfile

from bench.measure import BOUND, Process, summary
from bench.report import fmt_ratio, table
from testkit import camera
from testkit.programs import command

REPEATS = 5
FLOOR_FRAMES = 300
# (label, camera formats, camera size, the floor's size or None)
CASES = (("YUYV 640x480", "yuyv", "640x480", "640x480"),
         ("YUYV 1280x720", "yuyv", "1280x720", "1280x720"),
         ("MJPEG 640x480", "mjpeg", "640x480", None))
QT_THREADS = "Qt's threads"
GROUPS = ("main thread", "library workers", QT_THREADS, "camera")


def thread_group(tid, pid, name, program):
    if name == "fakecam":
        return "camera"
    if tid == pid:
        return "main thread"
    if name == program[:15]:  # the kernel keeps 15 characters of a name
        return "library workers"
    return QT_THREADS


def run_grabshot(command, env, program, cpus=None):
    """Wall seconds, total CPU seconds (from wait4), CPU seconds per thread
    group and the frame number of the still (None without one) of one run,
    pinned to the set CPUS if given; None if it did not end within BOUND."""
    work = tempfile.mkdtemp(prefix="bench-preview-")
    try:
        process = Process(command, cwd=work, env=env, measure=False, cpus=cpus)
        threads = {}

        def read_threads():
            for task in glob.glob(f"/proc/{process.popen.pid}/task/*"):
                try:
                    with open(task + "/comm") as f:
                        name = f.read().strip()
                    with open(task + "/schedstat") as f:
                        ns = int(f.read().split()[0])
                except (OSError, ValueError, IndexError):
                    continue  # the thread has just ended
                threads[int(os.path.basename(task))] = (name, ns)
        run = process.finish(BOUND, watch=read_threads)
        if run["status"] is None:
            return None
        still = os.path.join(work, "CAM1.jpg")
        frame = camera.frame_number(still) if os.path.exists(still) else None
    finally:
        shutil.rmtree(work, ignore_errors=True)
    groups = dict.fromkeys(GROUPS, 0.0)
    for tid, (name, ns) in threads.items():
        groups[thread_group(tid, process.popen.pid, name, program)] += ns / 1e9
    return {"wall": run["wall"], "total": run["cpu"], "groups": groups, "frame": frame}


def per_frame(full, first, value):
    """VALUE per frame: the median, min and max of the runs to the still less
    the median of the runs stopped after one frame, over 100 (the start-up
    of a run varies more than its frames do)."""
    a = summary([value(r) for r in full])
    b = summary([value(r) for r in first])
    return {k: (a[k] - b["median"]) / 100 for k in ("median", "min", "max")}


def run_floor(floor, size, env):
    run = Process([floor, size, str(FLOOR_FRAMES)], env=env, measure=False).finish()
    words = " ".join(run["stdout"]).split()
    return float(words[3]) / 1000 if run["status"] == 0 and len(words) >= 4 else None


def measure(bench):
    display, grabshot, fakecam = bench.display, bench.grabshot, bench.fakecam
    floor = os.path.join(os.path.dirname(bench.floor), "preview_floor")
    program = os.path.basename(grabshot)
    runs = {label: {"full": [], "first": [], "floor": []} for label, *_ in CASES}
    for _ in range(REPEATS):
        for label, formats, size, floor_size in CASES:  # interleaved: a slow spell hits every case alike
            env = display.env(LD_PRELOAD=fakecam, FAKECAM_FORMATS=formats, FAKECAM_SIZE=size, FAKECAM_FPS="30")
            runs[label]["full"].append(run_grabshot(command(grabshot, "1"), env, program))
            stopped = dict(env, FAKECAM_STOP_AFTER="1", FAKECAM_STOP="eio")
            runs[label]["first"].append(run_grabshot(command(grabshot, "1"), stopped, program))
            if floor_size:
                runs[label]["floor"].append(run_floor(floor, floor_size, display.env()))
    results = []
    for label, *_ in CASES:
        full = [r for r in runs[label]["full"] if r]
        first = [r for r in runs[label]["first"] if r]
        if not full or not first:
            results.append({"case": label, "ok": False})
            continue
        row = {"case": label, "ok": True, "n": len(full),
               "total": per_frame(full, first, lambda r: r["total"]),
               "groups": {g: per_frame(full, first, lambda r, g=g: r["groups"][g]) for g in GROUPS}}
        own = {k: row["total"][k] - row["groups"]["camera"]["median"] for k in ("median", "min", "max")}
        row["own"] = own
        floors = [f for f in runs[label]["floor"] if f]
        row["floor"] = summary(floors) if floors else None
        results.append(row)
        bench.log(f"preview {label}: grabshot {own['median'] * 1000:.2f} ms per frame"
            + (f", floor {row['floor']['median'] * 1000:.2f} ms" if row["floor"] else ""))
    return results


def ms(stat, digits=2):
    """A summary of seconds as "median (min–max)" in milliseconds."""
    if stat is None:
        return "–"
    text = " ".join(f"{stat[k] * 1000:.{digits}f}" for k in ("median", "min", "max"))
    median, low, high = text.replace(f"-{0:.{digits}f}", f"{0:.{digits}f}").split()  # a hair below zero
    return f"{median} ({low}–{high})"


def workers_share(row):
    own = row["own"]["median"]
    return row["groups"]["library workers"]["median"] / own if own > 0 else 0.0


def section(results):
    rows_in = results.get("preview_cost")
    if not rows_in:
        return []
    lines = ["## grabshot's preview: CPU per frame, thread by thread, beside the floor", "",
             "grabshot in front of the software camera at 30 fps, one format and size offered; CPU per frame = "
             "(run to the still, 101 frames shown and the still encoded, minus a run stopped after its first "
             f"frame) / 100, medians of {REPEATS} interleaved runs of each, with the range of the longer runs. "
             "Threads are read from /proc while it runs: the main thread, the library's workers, Qt's threads, "
             "and the software camera's own thread (drawing and converting each frame: no cost of grabshot's, "
             "subtracted for its own figure). The floor (`bench/preview_floor`) converts the same YUYV frame with "
             "the library's formula into a MIT-SHM image and puts it into an X window, "
             f"{FLOOR_FRAMES} frames, built for the compiler's baseline (SSE2 on amd64) like the package; it "
             "decodes no JPEG, so the MJPEG row has none. The X server's own work is in neither figure. "
             "Times in ms.", ""]
    rows = []
    for row in rows_in:
        if not row["ok"]:
            rows.append([row["case"], "no complete runs"] + [""] * 8)
            continue
        g, floor = row["groups"], row["floor"]
        versus = row["own"]["median"] / floor["median"] if floor and floor["median"] else None
        rows.append([row["case"], ms(row["own"]), ms(floor), fmt_ratio(versus), ms(g["main thread"]),
                     ms(g["library workers"]), ms(g[QT_THREADS]), f"{workers_share(row) * 100:.1f} %",
                     ms(g["camera"]), ms(row["total"])])
    return lines + table(["camera", "grabshot's own", "floor", "own / floor", "main thread", "library workers",
                          "Qt's threads", "workers' share of own", "camera's thread", "total with the camera"],
                         rows)


def findings(results):
    rows = [r for r in results.get("preview_cost") or [] if r["ok"]]
    first = next((r for r in rows if r["floor"]), None)
    if not first:
        return []
    return [f"- grabshot's preview costs {first['own']['median'] * 1000:.2f} ms of CPU per frame at {first['case']} "
            f"(the camera's thread subtracted), {first['own']['median'] / first['floor']['median']:.2f} times the "
            f"floor's; the library's workers take at most "
            f"{max(workers_share(r) for r in rows) * 100:.1f} % of it in any case."]
