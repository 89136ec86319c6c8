"""What a user might script instead of refmatch: the same steps in Python with
OpenCV's bindings. Usage: match_cv2.py PHOTO REFERENCE"""
import sys
import time

import cv2

if len(sys.argv) < 3:
    print("Usage: match_cv2.py PHOTO REFERENCE", file=sys.stderr)
    sys.exit(2)
start = time.perf_counter()
flags = cv2.IMREAD_COLOR | cv2.IMREAD_IGNORE_ORIENTATION
photo = cv2.imread(sys.argv[1], flags)
reference = cv2.imread(sys.argv[2], flags)
smoothed = cv2.GaussianBlur(photo, (11, 11), 0, borderType=cv2.BORDER_REPLICATE)
correlation = cv2.matchTemplate(smoothed, reference, cv2.TM_CCOEFF_NORMED)
_, best, _, (x, y) = cv2.minMaxLoc(correlation)
print(f"score = {int(best * 100.0)}")
print(f"best = {best:.6f} at {x}, {y}", flush=True)
print(f"steps total={(time.perf_counter() - start) * 1000:.3f}", file=sys.stderr)
