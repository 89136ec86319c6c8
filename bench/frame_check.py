"""The frame check's cost: CPU time per camera frame of grabshot's check of a
JPEG frame (src/jpeg_frame.cpp), as it is and as it was before it judged
what the decoder did, at three webcam sizes, side by side in one run. And
how often a still scene's frames meet the fault of Debian's V4L2 backend
that hands a frame out cut short: one 1 to 3 bytes longer than the one
before, its length a multiple of 4."""
import io
import os
import subprocess

import cv2
import numpy as np
from PIL import Image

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


SCENE_FRAMES = 2000


def still_scene(sigma, subsampling):
    """Of SCENE_FRAMES frames of the sample photo at 640x480 with sensor noise
    SIGMA (levels), as quality-85 JPEG: how many the fault cuts short, and
    the standard deviation of their lengths."""
    photo = cv2.resize(cv2.imread(os.path.join(HERE, "..", "samples", "photo.jpg"), cv2.IMREAD_COLOR), (640, 480),
                       interpolation=cv2.INTER_AREA).astype(np.float32)
    noise = np.random.default_rng(1)
    lengths = []
    for _ in range(SCENE_FRAMES):
        frame = np.clip(photo + noise.normal(0, sigma, photo.shape), 0, 255).astype(np.uint8)
        jpeg = io.BytesIO()
        Image.fromarray(frame[:, :, ::-1]).save(jpeg, "JPEG", quality=85, subsampling=subsampling)
        lengths.append(len(jpeg.getvalue()))
    lengths = np.array(lengths)
    longer = lengths[1:] - lengths[:-1]
    cut = int(((lengths[1:] % 4 == 0) & (longer >= 1) & (longer <= 3)).sum())
    return {"cut": cut, "frames": SCENE_FRAMES, "spread": float(lengths.std())}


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
    results = {"still scene": {f"{name}, noise {sigma}": still_scene(sigma, subsampling)
                               for sigma in (1, 2) for name, subsampling in (("4:2:0", 2), ("4:4:4", 0))}}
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
    figures = results["frame_check"]
    rows = [[size, f"{v['before']['median'] * 1000:.2f}", f"{v['now']['median'] * 1000:.2f}",
             f"{v['now']['median'] / v['before']['median']:.3f}"] for size, v in figures.items() if size != "still scene"]
    lines += table(["frame", "before, ms", "now, ms", "now / before"], rows)
    lines += [f"A still scene: {SCENE_FRAMES} frames of the sample photo at 640x480 with sensor noise (a normal "
              "distribution, in levels), as quality-85 JPEG; how many of them Debian's V4L2 backend hands out cut "
              "short (1 to 3 bytes longer than the frame before, the length a multiple of 4), and how much the "
              "lengths vary.", ""]
    rows = [[scene, f"{v['cut']} of {v['frames']}", f"{v['spread']:.0f}"] for scene, v in figures["still scene"].items()]
    return lines + table(["frames", "cut short", "length, standard deviation in bytes"], rows)
