"""grabshot with the software camera: start to the saved still, paced at two
rates and unpaced, and at the faster rate before the change too (the unused
window set-up forced back on)."""
import os
import shutil
import tempfile

from bench.measure import WINDOW_SETUP_ON, run_once, summary
from bench.report import fmt_mib, fmt_s, table
from testkit.programs import command

RUNS = 5
VARIANTS = ((100, {}), (50, {}), (0, {}), (100, WINDOW_SETUP_ON))  # (camera rate, extra environment)


def still(display, grabshot, fakecam, fps, extra=None):
    """One run of `grabshot 1` before a 640x480 software camera at FPS (0:
    unpaced): run_once's figures and the still's bytes (None if none was saved)."""
    work = tempfile.mkdtemp(prefix="bench-grab-")
    try:
        env = display.env(LD_PRELOAD=fakecam, FAKECAM_SIZE="640x480", FAKECAM_FPS=str(fps), **(extra or {}))
        run = run_once(command(grabshot, "1"), cwd=work, env=env)
        path = os.path.join(work, "CAM1.jpg")
        run["still"] = None
        if run["status"] == 0 and os.path.exists(path):
            with open(path, "rb") as f:
                run["still"] = f.read()
        return run
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(bench):
    saved = [[] for _ in VARIANTS]
    for _ in range(RUNS):
        # Interleaved, so a slow spell of the machine hits every variant alike.
        for i, (fps, extra) in enumerate(VARIANTS):
            run = still(bench.display, bench.grabshot, bench.fakecam, fps, extra)
            if run["still"] is not None:
                saved[i].append(run)
    results = []
    for runs, (fps, extra) in zip(saved, VARIANTS):
        results.append({"fps": fps, "wall": summary([r["wall"] for r in runs]),
                        "rss": summary([r["rss"] for r in runs]), "before": bool(extra)})
        bench.log(f"grabshot at {fps} fps{' (before)' if extra else ''}: {fmt_s(results[-1]['wall'])} s")
    return results


def section(results):
    lines = ["## grabshot with the software camera", "",
             f"From start to the saved still (CAM1.jpg, 640 x 480), {RUNS} runs per rate. At a paced rate the 101 "
             "frame intervals alone take 101 / rate; what is left is start-up plus any time the loop falls behind. "
             "Unpaced (0), the camera hands out frames as fast as they are asked for, so the difference to the "
             "paced excess is the loop's own cost of 101 passes. The last row is the same grabshot before the "
             "change: with the unused window set-up forced back on from the environment, as above.", ""]
    rows = []
    for r in results["grabshot"]:
        intervals = 101 / r["fps"] if r["fps"] else 0
        excess = r["wall"]["median"] - intervals if r["wall"] else None
        label = f"{r['fps']} fps" if r["fps"] else "unpaced"
        if r["before"]:
            label += ", before the change (window set-up on)"
        rows.append([label, fmt_s(r["wall"]), f"{intervals:.3f}", "–" if excess is None else f"{excess:.3f}",
                     fmt_mib(r["rss"])])
    lines += table(["camera rate", "start to saved still", "101 frame intervals", "excess", "peak MiB"], rows)[:-1]
    g = [r for r in results["grabshot"] if not r["before"]]
    paced = [r["wall"]["median"] - 101 / r["fps"] for r in g if r["fps"] and r["wall"]]
    unpaced = [r["wall"]["median"] for r in g if not r["fps"] and r["wall"]]
    if paced and unpaced:
        per_frame = (unpaced[0] - min(paced)) / 101
        lines += ["", f"Loop cost per frame beyond the camera's pace: about {max(per_frame, 0) * 1000:.2f} ms "
                  f"(unpaced time minus the smallest paced excess, over 101 frames); the loop keeps up with "
                  f"{'both rates' if per_frame < 0.01 else 'the slower rate only'}."]
    return lines + [""]
