#!/usr/bin/python3
"""Draws the demo pictures: a 640 x 480 scene and reference.jpg, a patch of it.

Run from anywhere: python3 scripts/make-samples.py [OUTDIR] (default samples/).
The pictures are fixed by the seed, so the same files come out every time.
"""
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

W, H = 640, 480
rng = np.random.default_rng(2026)

# A soft background: two gradients and a little grain, like a lit table top.
y, x = np.mgrid[0:H, 0:W]
base = np.stack([90 + 60 * x / W, 110 + 40 * y / H, 150 - 50 * x / W], axis=-1)
base += rng.normal(0, 4, base.shape)
scene = Image.fromarray(np.clip(base, 0, 255).astype(np.uint8), "RGB")

draw = ImageDraw.Draw(scene)
for _ in range(14):
    x0, y0 = int(rng.integers(0, W - 80)), int(rng.integers(0, H - 80))
    w, h = int(rng.integers(30, 120)), int(rng.integers(30, 120))
    colour = tuple(int(c) for c in rng.integers(40, 230, 3))
    if rng.random() < 0.5:
        draw.ellipse([x0, y0, x0 + w, y0 + h], fill=colour)
    else:
        draw.rectangle([x0, y0, x0 + w, y0 + h], fill=colour)

# The part to look for: a target with a checker and rings, at a fixed place.
tx, ty, size = 400, 250, 96
draw.rectangle([tx, ty, tx + size - 1, ty + size - 1], fill=(245, 240, 230))
for i in range(4):
    for j in range(4):
        if (i + j) % 2 == 0:
            draw.rectangle([tx + 8 + 20 * i, ty + 8 + 20 * j, tx + 27 + 20 * i, ty + 27 + 20 * j], fill=(30, 30, 160))
draw.ellipse([tx + 28, ty + 28, tx + 67, ty + 67], outline=(200, 30, 30), width=6)

out = sys.argv[1] if len(sys.argv) > 1 else os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
os.makedirs(out, exist_ok=True)
scene.save(os.path.join(out, "photo.jpg"), quality=92)
scene.crop((tx - 8, ty - 8, tx + size + 8, ty + size + 8)).save(os.path.join(out, "reference.jpg"), quality=92)
print("wrote", os.path.join(out, "photo.jpg"), "and", os.path.join(out, "reference.jpg"))
