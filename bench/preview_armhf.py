"""The armhf grabshot under qemu-user, in front of the armhf software camera
at 30 fps (YUYV 640x480), pinned to 1 and to 4 CPUs, a board's counts: time
to the still, the camera frame that the still shows (101 when the preview
keeps the camera's pace; a later one when frames were dropped) and CPU per
frame, figured as in preview_cost.py (the camera's own thread subtracted).

Measured where scripts/bench.sh builds the armhf programs (as root); alone:
scripts/bench.sh --only preview_armhf.
"""
import os

from bench import preview_cost
from bench.measure import summary
from bench.preview_cost import ms
from bench.report import fmt_s, table

REPEATS = 5
PINNINGS = {"1 CPU": {0}, "4 CPUs": {0, 1, 2, 3}}


def measure(bench):
    """None without an armhf build (bench.armhf: its directory and the root
    its programs run in)."""
    if not bench.armhf:
        return None
    display, (build, sysroot) = bench.display, bench.armhf
    grabshot = os.path.join(build, "grabshot")
    command = ["qemu-arm-static", "-L", sysroot, grabshot, "1"]
    env = display.env(LD_PRELOAD=os.path.join(build, "testkit", "fakecam", "libfakecam.so"),
                      FAKECAM_FORMATS="yuyv", FAKECAM_SIZE="640x480", FAKECAM_FPS="30")
    stopped = dict(env, FAKECAM_STOP_AFTER="1", FAKECAM_STOP="eio")
    runs = {label: {"full": [], "first": []} for label in PINNINGS}
    for _ in range(REPEATS):
        for label, cpus in PINNINGS.items():  # interleaved
            runs[label]["full"].append(preview_cost.run_grabshot(command, env, "qemu-arm-static", cpus))
            runs[label]["first"].append(preview_cost.run_grabshot(command, stopped, "qemu-arm-static", cpus))
    results = []
    for label in PINNINGS:
        full = [r for r in runs[label]["full"] if r and r["frame"] is not None]
        first = [r for r in runs[label]["first"] if r]
        if not full or not first:
            results.append({"pinning": label, "ok": False, "n": REPEATS})
            continue
        total = preview_cost.per_frame(full, first, lambda r: r["total"])
        camera = preview_cost.per_frame(full, first, lambda r: r["groups"]["camera"])
        workers = preview_cost.per_frame(full, first, lambda r: r["groups"]["library workers"])
        row = {"pinning": label, "ok": True, "n": len(full), "wall": summary([r["wall"] for r in full]),
               "frames": sorted({r["frame"] for r in full}), "total": total, "camera": camera,
               "workers": workers,
               "own": {k: total[k] - camera["median"] for k in ("median", "min", "max")}}
        results.append(row)
        bench.log(f"armhf under qemu, {label}: {row['wall']['median']:.2f} s to the still, frames {row['frames']}, "
            f"{row['own']['median'] * 1000:.1f} ms per frame")
    return results


def section(results):
    rows_in = results.get("preview_armhf")
    if not rows_in:
        return []

    lines = ["## The armhf grabshot under qemu-user, pinned to a board's CPU counts", "",
             "The armhf package's grabshot run by `qemu-arm-static` on this machine, in front of the armhf "
             "software camera at 30 fps (YUYV 640x480, the still is due on camera frame 101, 3.4 s after the "
             f"stream starts), pinned to 1 and to 4 CPUs; {REPEATS} interleaved runs of each, CPU per frame as "
             "in the preview section above (the camera's own thread, emulated too, subtracted).", "",
             "What this tells about a board: whether the program's work per frame, emulated, still fits between "
             "two frames of a 30 fps camera on one core and on four, and that no thread of it competes for the "
             "cores. What it does not: the time on a board. qemu translates every ARM instruction into several of "
             "this machine's (its cost is in every figure), models no cache nor memory bandwidth of a board, "
             "emulates no NEON that the package leaves unused anyway, and the X server (with its MIT-SHM "
             "transfer) runs natively here: the milliseconds are this machine's emulating, not a board's.", ""]
    rows = []
    for row in rows_in:
        if not row["ok"]:
            rows.append([row["pinning"], f"0/{row['n']}"] + ["–"] * 5)
            continue
        rows.append([row["pinning"], f"{row['n']}/{REPEATS}", ", ".join(map(str, row["frames"])),
                     fmt_s(row["wall"], digits=2), ms(row["own"], 1), ms(row["workers"], 1), ms(row["camera"], 1)])
    return lines + table(["pinned to", "stills", "camera frame in the still", "time to the still (s)",
                          "grabshot's CPU per frame (ms)", "of it the library's workers (ms)", "camera's thread (ms)"],
                         rows)
