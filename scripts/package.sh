#!/bin/sh
# Builds the Debian package of the programs for a Debian release and
# architecture, with OpenCV built in from that release's own opencv source
# package, and prints the .deb's path on its last line.
# Usage: scripts/package.sh RELEASE ARCH   RELEASE: bookworm (12) or trixie (13);
#                                          ARCH: armhf, arm64 or amd64
# As root, on a Debian amd64 machine with the network to Debian's archive.
#
# Everything is compiled inside a Debian root of RELEASE for amd64 (made once
# with mmdebstrap and kept in the cache), with that release's compiler and
# CMake: natively for amd64, with Debian's cross compiler of that release
# (crossbuild-essential-ARCH) for armhf and arm64, against a sysroot of the
# release and architecture (scripts/sysroot.sh). So each package has the ABI of
# its release (for armhf on Debian 13, the 64-bit time_t) and its Depends are
# computed from that release's libraries, whatever system runs this script.
# The build tree is build/package-RELEASE-ARCH; its tests run from here too
# (ctest there; armhf and arm64 programs under qemu-user with the sysroot).
# OPENCV=debian builds on that release's libopencv-dev instead (a package that
# depends on Debian's OpenCV libraries), in build/package-RELEASE-ARCH-debian.
set -eu
cd "$(dirname "$0")/.."
. scripts/lib/release_build.sh
# One package build at a time per release: they share the builder.
exec 9>"$builder.builds"
flock 9

# Shared with the builder: this source tree, the OpenCV cache, the sysroot.
lean_cache=$cache/opencv-lean-$release
mkdir -p "$lean_cache"
shared="$top $lean_cache"
cross_build
set --
[ -z "$sysroot" ] || set -- "$sysroot"

build=$top/build/package-$release-$arch
case ${OPENCV:-built-in} in
built-in) opencv=$(in_builder env OPENCV_LEAN_CACHE="$lean_cache" JOBS="$jobs" scripts/opencv-lean.sh "$arch" "$@" | tail -n1) ;;
debian) opencv=$(debian_opencv "$arch" "$sysroot") build=$build-debian ;;
*) echo "package: OPENCV is built-in or debian, not $OPENCV" >&2; exit 2 ;;
esac
# A tree configured against another sysroot or OpenCV (another cache's)
# keeps their paths, which the builder does not have: it is made anew.
configured="$sysroot $opencv"
[ "$(cat "$build/.configured-for" 2>/dev/null)" = "$configured" ] || rm -rf "$build"
in_builder cmake -S . -B "$build" $toolchain -DOpenCV_DIR="$opencv" -DCMAKE_BUILD_TYPE=Release \
	-DWARNINGS_AS_ERRORS=ON >/dev/null
echo "$configured" >"$build/.configured-for"
in_builder cmake --build "$build" -j"$jobs" >&2
# The programs match in bands on the library's own tile grid: check that this
# OpenCV's grid is the one they assume, as the tests do (the armhf and arm64
# check under qemu-user).
in_builder ctest --test-dir "$build" -R '^refmatch\.match_bands$' --no-tests=error --output-on-failure >&2
rm -f "$build"/*.deb "$build"/*.ddeb
in_builder sh -c 'cd "$1" && cpack -G DEB' sh "$build" >&2
deb=$(ls "$build"/*.deb)
echo "$deb"
