"""scikit-image's match_template on the photo smoothed as refmatch smooths it.
Its normalization takes one mean over all three channels, where OpenCV takes
one per channel, so its best value can differ slightly.
Usage: match_skimage.py PHOTO REFERENCE"""
import sys
import time

import cv2
import numpy as np
from skimage.feature import match_template

if len(sys.argv) < 3:
    print("Usage: match_skimage.py PHOTO REFERENCE", file=sys.stderr)
    sys.exit(2)
start = time.perf_counter()
flags = cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION
photo = cv2.imread(sys.argv[1], flags)
reference = cv2.imread(sys.argv[2], flags)
smoothed = cv2.GaussianBlur(photo, (11, 11), 0, borderType=cv2.BORDER_REPLICATE)
prepared = time.perf_counter()
# float32 halves the memory of the default float64 and is what OpenCV uses.
correlation = match_template(smoothed.astype(np.float32), reference.astype(np.float32))[:, :, 0]
matched = time.perf_counter()
y, x = np.unravel_index(np.argmax(correlation), correlation.shape)
best = float(correlation[y, x])
print(f"score = {int(best * 100.0)}")
print(f"best = {best:.6f} at {x}, {y}", flush=True)
print(f"steps prepare={(prepared - start) * 1000:.3f} match={(matched - prepared) * 1000:.3f}", file=sys.stderr)
