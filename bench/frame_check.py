"""The frame check's cost: CPU time per camera frame of grabshot's check of a
JPEG frame (src/jpeg_frame.cpp), as it is and as it was before it judged
what the decoder did, at three webcam sizes, side by side in one run."""
import os
import subprocess

import cv2

from bench.measure import summary
from bench.report import table

HERE = os.path.dirname(os.path.abspath(__file__))
SIZES = ((640, 480), (1280, 720), (1920, 1080))
RUNS = 7  # alternating, each the median of DECODES
DECODES = 41


def frames(work):
    """The sample photo at each size, as a webcam's MJPEG frame (quality 85)."""
    photo = cv2.imread(os.path.join(HERE, "..", "samples", "photo.jpg"), cv2.IMREAD_COLOR)
    paths = []
    for width, height in SIZES:
        path = os.path.join(work, f"frame-{width}x{height}.jpg")
        picture = cv2.resize(photo, (width, height), interpolation=cv2.INTER_AREA)
        cv2.imwrite(path, picture, [cv2.IMWRITE_JPEG_QUALITY, 85])
        paths.append(path)
    return paths


def measure(bench):
    checks = {"before": os.path.join(os.path.dirname(bench.floor), "frame_check_before"),
              "now": os.path.join(os.path.dirname(bench.floor), "frame_check")}
    if not all(os.path.exists(check) for check in checks.values()):
        return None
    paths = frames(bench.work)
    seconds = {name: {path: [] for path in paths} for name in checks}
    for _ in range(RUNS):
        for name, check in checks.items():
            out = subprocess.run([check, str(DECODES), *paths], capture_output=True, text=True, check=True).stdout
            for line in out.splitlines():
                path, value = line.rsplit(" ", 1)
                seconds[name][path].append(float(value))
    results = {}
    for (width, height), path in zip(SIZES, paths):
        results[f"{width}x{height}"] = {name: summary(seconds[name][path]) for name in checks}
        bench.log(f"frame check {width}x{height}: " + ", ".join(
            f"{name} {results[f'{width}x{height}'][name]['median'] * 1000:.2f} ms" for name in checks))
    return results


def section(results):
    lines = ["## The frame check", "",
             "CPU time per frame of grabshot's check of a camera's JPEG frame (decoding it, and telling whether it "
             "is whole), as it is and as it was before it judged what the decoder did (`frame_check_before`), on "
             f"the sample photo as a quality-85 MJPEG frame; medians of {RUNS} alternating runs of {DECODES} "
             "decodes each.", ""]
    rows = [[size, f"{v['before']['median'] * 1000:.2f}", f"{v['now']['median'] * 1000:.2f}",
             f"{v['now']['median'] / v['before']['median']:.3f}"] for size, v in results["frame_check"].items()]
    return lines + table(["frame", "before, ms", "now, ms", "now / before"], rows)
