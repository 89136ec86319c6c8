#!/bin/sh
# Runs the banded-map check (the test refmatch.match_bands) on Debian's own
# OpenCV of a release and architecture: refmatch matches in bands on the
# library's tile grid, and this proves that grid on the libraries a user may
# build the programs against. Builds only the check, in the release's builder
# (scripts/lib/builder.sh), against the release's libopencv-dev (for armhf and
# arm64, in the sysroot of scripts/sysroot.sh), and runs it there (the ARM
# ones under qemu-user). Exits non-zero unless the check ran and passed.
# Usage: scripts/bands-check.sh bookworm|trixie armhf|arm64|amd64   (as root)
# The build tree is build/bands-RELEASE-ARCH, made anew each run.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib/release_build.sh

shared=$top
cross_build
opencv=$(debian_opencv "$arch" "$sysroot")

# A fresh build tree each time: one configured against another cache's
# sysroot or an older OpenCV would keep their paths.
build=$top/build/bands-$release-$arch
rm -rf "$build"
in_builder cmake -S . -B "$build" $toolchain -DOpenCV_DIR="$opencv" -DCMAKE_BUILD_TYPE=Release \
	-DWARNINGS_AS_ERRORS=ON >/dev/null
in_builder cmake --build "$build" -j"$jobs" --target match_bands_check
# Debian's shared libraries, not an OpenCV built in.
readelf -d "$build/tests/match_bands_check" | grep -q 'NEEDED.*libopencv_imgproc\.so' ||
	{ echo "bands-check: $build/tests/match_bands_check does not load Debian's libopencv_imgproc" >&2; exit 1; }
in_builder ctest --test-dir "$build" -R '^refmatch\.match_bands$' --no-tests=error --verbose
