"""grabshot against what people run instead to take a still after a warm-up:
`fswebcam --skip 100` and ffmpeg taking frame 101 from its v4l2 input, all in
front of the same software camera (testkit/fakecam) offering one format, YUYV
or MJPEG, at 1280x720 and 640x480; each asks for 640x480. Paced at 30 fps and
unpaced. And how long each takes to give up on a camera that stops sending
frames without an error (each with its default time-out), and what each makes
of an MJPEG camera that sends damaged frames.

measure() runs it (medians of interleaved runs); section() turns its figures
into the report's Markdown. Alone: scripts/bench.sh --only camera_peers.

The camera's own work (drawing each frame, converting it to YUYV or
compressing it to JPEG) runs in a thread of the measured process, alike for
every tool: CPU times include it.
"""
import os
import shutil
import tempfile

import numpy as np
from PIL import Image

from bench.measure import run_once, summary
from bench.report import fmt_mib, fmt_ratio, fmt_s, ratio, table
from testkit import camera
from testkit.programs import command as program_command

REPEATS = 5
STALL_REPEATS = 3
STALL_BOUND = 60  # seconds: a tool that has not given up by then is killed
SIZES = "1280x720,640x480"
FORMATS = {"YUYV": ("yuyv", "YUYV", "yuyv422"), "MJPEG": ("mjpeg", "MJPEG", "mjpeg")}
PACES = {"30 fps": 30, "unpaced": 0}
TOOLS = ("grabshot", "fswebcam --skip 100", "ffmpeg, frame 101")
# The frames each tool takes from the camera for its still.
FRAMES = {"grabshot": 102, "fswebcam --skip 100": 101, "ffmpeg, frame 101": 102}
# MJPEG cameras at 30 fps whose frames have corrupt entropy-coded data, as
# the software camera's switches say; a tool still at it after DAMAGE_BOUND is killed.
DAMAGED = {"frame 101 corrupt": {"FAKECAM_DAMAGE_AT": "101"}, "every 10th frame corrupt": {"FAKECAM_DAMAGE_EVERY": "10"},
           "every frame corrupt": {}}
DAMAGE_REPEATS = 3
DAMAGE_BOUND = 30


def command(tool, grabshot, fmt):
    """The command line of TOOL for a still in the current directory."""
    _, palette, input_format = FORMATS[fmt]
    if tool == "grabshot":
        return program_command(grabshot, "1")
    if tool == "fswebcam --skip 100":
        return ["fswebcam", "-q", "-d", "/dev/video0", "-p", palette, "-r", "640x480", "--skip", "100",
                "--no-banner", "CAM1.jpg"]
    return ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "v4l2", "-input_format", input_format,
            "-video_size", "640x480", "-i", "/dev/video0", "-vf", r"select=eq(n\,101)", "-frames:v", "1",
            "-fps_mode", "passthrough", "CAM1.jpg"]


def run(argv, env, bound):
    """run_once's figures of one run in a fresh folder, whether a still was
    saved, and the still's frame number (None unless the tool succeeded)."""
    work = tempfile.mkdtemp(prefix="bench-peer-")
    try:
        result = run_once(argv, cwd=work, env=env, timeout=bound)
        still = os.path.join(work, "CAM1.jpg")
        result["saved"], result["frame"], result["intact"] = os.path.exists(still), None, False
        if result["status"] == 0 and result["saved"]:
            with Image.open(still) as picture:
                pixels = np.asarray(picture.convert("RGB"))
            try:
                result["frame"] = camera.frame_number(pixels)
            except AssertionError:
                pass
            if result["frame"] is not None:
                result["intact"] = camera.intact(pixels, result["frame"])
        return result
    finally:
        shutil.rmtree(work, ignore_errors=True)


def measure(bench):
    """Figures of every tool, format and pace, of the stalls and of the damaged frames."""
    base = {"LD_PRELOAD": bench.fakecam, "FAKECAM_SIZE": SIZES}
    return {"stills": stills(bench, base), "stalls": stalls(bench, base), "damaged": damaged(bench, base)}


def stills(bench, base):
    cases = [(tool, fmt, pace) for fmt in FORMATS for pace in PACES for tool in TOOLS]
    runs = {case: [] for case in cases}
    for _ in range(REPEATS):
        for tool, fmt, pace in cases:  # interleaved: a slow spell hits every tool alike
            env = bench.display.env(**base, FAKECAM_FORMATS=FORMATS[fmt][0], FAKECAM_FPS=str(PACES[pace]))
            runs[(tool, fmt, pace)].append(run(command(tool, bench.grabshot, fmt), env, STALL_BOUND))
    results = []
    for (tool, fmt, pace), rs in runs.items():
        good = [r for r in rs if r["status"] == 0 and r["frame"] is not None]
        results.append({
            "tool": tool, "format": fmt, "pace": pace, "ok": len(good), "n": len(rs),
            "wall": summary([r["wall"] for r in good]),
            "cpu_per_frame": summary([r["cpu"] / FRAMES[tool] for r in good if r["cpu"] is not None]),
            "rss": summary([r["rss"] for r in good]),
            "frames": sorted({r["frame"] for r in good})})
        bench.log(f"{tool}, {fmt} {pace}: {len(good)}/{len(rs)} stills, frames {results[-1]['frames']}")
    return results


def stalls(bench, base):
    """A camera that stops after frame 50 without an error; the tools' own
    time-outs (grabshot through GStreamer: a camera only that backend reads)."""
    cases = [(tool, "yuyv", tool) for tool in TOOLS]
    if camera.links_gstreamer(bench.grabshot):  # the built-in OpenCV captures through V4L2 only
        cases.append(("grabshot", "yvyu", "grabshot (YVYU: through GStreamer)"))
    runs = {label: [] for *_, label in cases}
    for _ in range(STALL_REPEATS):
        for tool, formats, label in cases:
            env = bench.display.env(**base, FAKECAM_FORMATS=formats, FAKECAM_FPS="30", FAKECAM_STOP="stall",
                                    FAKECAM_STOP_AFTER="50")
            runs[label].append(run(command(tool, bench.grabshot, "YUYV"), env, STALL_BOUND))
    results = []
    for label, rs in runs.items():
        ended = [r for r in rs if r["status"] is not None]
        results.append({"tool": label, "ended": len(ended), "n": len(rs),
                        "wall": summary([r["wall"] for r in ended]),
                        "statuses": sorted({r["status"] for r in ended}),
                        "saved": sum(r["saved"] for r in rs)})
        bench.log(f"stall, {label}: {len(ended)}/{len(rs)} gave up")
    return results


def damaged(bench, base):
    """An MJPEG camera that sends corrupt frames (the cameras of DAMAGED)."""
    runs = {(camera_name, tool): [] for camera_name in DAMAGED for tool in TOOLS}
    for _ in range(DAMAGE_REPEATS):
        for camera_name, tool in runs:
            env = bench.display.env(**base, FAKECAM_FORMATS="mjpeg", FAKECAM_FPS="30", FAKECAM_DAMAGE="corrupt",
                                    **DAMAGED[camera_name])
            runs[(camera_name, tool)].append(run(command(tool, bench.grabshot, "MJPEG"), env, DAMAGE_BOUND))
    results = []
    for (camera_name, tool), rs in runs.items():
        ended = [r for r in rs if r["status"] is not None]
        results.append({
            "camera": camera_name, "tool": tool, "n": len(rs), "ended": len(ended),
            "statuses": sorted({r["status"] for r in ended}), "saved": sum(r["saved"] for r in rs),
            "intact": sum(r["intact"] for r in rs), "frames": sorted({r["frame"] for r in rs if r["frame"] is not None}),
            "wall": summary([r["wall"] for r in ended])})
        bench.log(f"damaged, {camera_name}, {tool}: {results[-1]['saved']}/{len(rs)} saved, {results[-1]['intact']} intact")
    return results


def section(results):
    """The report's section on the camera peers, as Markdown lines."""
    peers = results.get("camera_peers")
    if not peers:
        return []
    lines = ["## grabshot and the tools people use instead, same software camera", "",
             "Each takes one 640x480 still after a warm-up from the software camera (one format offered, "
             f"sizes {SIZES}): grabshot (its preview window on the virtual display, frame 101 saved), "
             "`fswebcam --skip 100` (frames 0–99 skipped, frame 100 saved, no banner) and ffmpeg's v4l2 input "
             "with `select=eq(n\\,101)` (frame 101). Interleaved runs, "
             f"{REPEATS} of each; time to the still is start to exit; CPU time (user + system) per frame taken "
             "from the camera includes the camera's own drawing and conversion, alike for all; peak RSS in MiB. "
             "Ratios are grabshot's median over the tool's.", ""]
    stills, rows = peers["stills"], []
    for row in stills:
        mine = next(r for r in stills if r["tool"] == "grabshot" and r["format"] == row["format"]
                    and r["pace"] == row["pace"])
        ratios = ["" if row is mine else fmt_ratio(ratio(mine[key], row[key])) for key in ("wall", "cpu_per_frame", "rss")]
        rows.append([row["format"], row["pace"], row["tool"], f"{row['ok']}/{row['n']}",
                     ", ".join(map(str, row["frames"])) or "–", fmt_s(row["wall"], digits=2),
                     fmt_s(row["cpu_per_frame"], 1000, 2), fmt_mib(row["rss"])] + ratios)
    lines += table(["format", "pace", "tool", "stills", "frame saved", "time to the still (s)", "CPU per frame (ms)",
                    "peak RSS (MiB)", "time ratio", "CPU ratio", "RSS ratio"], rows)
    lines += ["### Giving up on a camera that stalls", "",
              "The camera stops after frame 50 without an error (no frame, poll blocks, a non-blocking "
              "DQBUF answers EAGAIN); each tool with its default time-out, "
              f"{STALL_REPEATS} runs, killed after {STALL_BOUND} s. grabshot through V4L2 ends after the "
              "library's select time-out (`OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT`, 10 s); through GStreamer, where "
              "its OpenCV has that backend (a YVYU-only camera, which the V4L2 backend does not read), after "
              "its own 10 s bound.", ""]
    rows = [[row["tool"], f"{row['ended']}/{row['n']}",
             fmt_s(row["wall"], digits=1) if row["ended"] else f"never (killed at {STALL_BOUND} s)",
             ", ".join(map(str, row["statuses"])) or "–", f"{row.get('saved', 0)}/{row['n']}"]
            for row in peers["stalls"]]
    lines += table(["tool", "gave up", "time to give up (s)", "exit status", "still written"], rows)
    if not peers.get("damaged"):
        return lines
    lines += ["### A camera that sends damaged frames", "",
              "An MJPEG-only camera at 30 fps whose frames (frame 101, every 10th frame, or every frame) carry "
              "corrupt entropy-coded data (the software camera's `FAKECAM_DAMAGE=corrupt`), each tool as above, "
              f"{DAMAGE_REPEATS} runs, killed after {DAMAGE_BOUND} s. A still is intact when its marks show a "
              f"frame and it matches that frame as the camera made it (mean error under {camera.INTACT_ERROR} levels "
              "per channel). fswebcam's still is frame 100, the others' frame 101, when nothing is skipped. "
              "ffmpeg's decoder fills what it cannot decode from the frame before, which the software camera's "
              "still picture hides (only the marks change from frame to frame).", ""]
    rows = [[row["camera"], row["tool"], f"{row['saved']}/{row['n']}", f"{row['intact']}/{row['n']}",
             ", ".join(map(str, row["frames"])) or "–", ", ".join(map(str, row["statuses"])) or "–",
             fmt_s(row["wall"], digits=1) if row["ended"] else f"never (killed at {DAMAGE_BOUND} s)"]
            for row in peers["damaged"]]
    return lines + table(["camera", "tool", "still written", "still intact", "frame it shows", "exit status",
                          "time to the end (s)"], rows)
