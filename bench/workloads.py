"""The photos and references the benchmarks match: structure at several
scales, each reference cut from its photo at a seeded place (so the best
match is known), all as JPEG. BENCH_QUICK=1 keeps one small workload, to try
the suite itself out.
"""
import os

import cv2
import numpy as np

SEED = 20261222
PHOTO_SIZES = [(640, 480), (1280, 720), (1920, 1080), (4000, 3000)]
REFERENCE_SIZES = [32, 64, 200, 400]
QUICK = bool(os.environ.get("BENCH_QUICK"))
if QUICK:
    PHOTO_SIZES, REFERENCE_SIZES = [(640, 480)], [64]


def repeats(width):
    """Runs per workload: fewer on the largest photos."""
    return 3 if width >= 4000 else 5


def name(workload):
    return f"{workload['width']}x{workload['height']} / {workload['size']}"


def make(directory):
    """The workloads, written into DIRECTORY: a list of {photo, dir (holding
    reference.jpg), width, height, size, where (x, y of the cut)}."""
    rng = np.random.default_rng(SEED)
    workloads = []
    for width, height in PHOTO_SIZES:
        photo_path = os.path.join(directory, f"photo-{width}x{height}.jpg")
        photo = write_photo(rng, photo_path, width, height)
        for size in REFERENCE_SIZES:
            if size > min(width, height):
                continue
            ref_dir = os.path.join(directory, f"{width}x{height}-{size}")
            x, y = cut_reference(rng, photo, ref_dir, size, size)
            workloads.append({"photo": photo_path, "dir": ref_dir, "width": width, "height": height,
                              "size": size, "where": (x, y)})
    return workloads


def write_photo(rng, path, width, height):
    """A WIDTH x HEIGHT photo with structure at several scales and some noise,
    drawn from RNG and written as PATH (JPEG, quality 95): its pixels."""
    coarse = rng.integers(0, 256, (height // 24 + 1, width // 24 + 1, 3), dtype=np.uint8)
    photo = cv2.resize(coarse, (width, height), interpolation=cv2.INTER_CUBIC).astype(np.int16)
    photo += rng.normal(0, 10, photo.shape).astype(np.int16)
    photo = np.clip(photo, 0, 255).astype(np.uint8)
    cv2.imwrite(path, photo, [cv2.IMWRITE_JPEG_QUALITY, 95])
    return photo


def cut_reference(rng, photo, ref_dir, width, height):
    """A WIDTH x HEIGHT piece of PHOTO at a place RNG picks, written as
    REF_DIR/reference.jpg (JPEG, quality 95): where it was cut, (x, y)."""
    x = int(rng.integers(0, photo.shape[1] - width + 1))
    y = int(rng.integers(0, photo.shape[0] - height + 1))
    os.makedirs(ref_dir)
    cv2.imwrite(os.path.join(ref_dir, "reference.jpg"), photo[y:y + height, x:x + width], [cv2.IMWRITE_JPEG_QUALITY, 95])
    return x, y


def small(workloads):
    """The 640 x 480 photo with the 64-pixel reference: the one-run figures use it."""
    return next(w for w in workloads if w["width"] == 640 and w["size"] == 64)
