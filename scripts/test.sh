#!/bin/sh
# Builds the programs and runs every test suite: the native build and the
# armhf build under qemu-user, both on the OpenCV that the packages carry
# (scripts/opencv-lean.sh, built once per machine and then reused), and the
# native build on Debian's OpenCV under AddressSanitizer and
# UndefinedBehaviorSanitizer, so that the programs keep building and working
# on both. Installs what it needs; safe to run again.
# ARMHF=0 leaves the armhf suites out (they are run by default): the one on
# Debian 12 here and the one on the Debian 13 armhf package's build.
set -eu
cd "$(dirname "$0")/.."
ARMHF=${ARMHF:-1}

groups="build lean test"
[ "$ARMHF" = 1 ] && groups="$groups armhf package"
scripts/deps.sh $groups
. scripts/common.sh
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export CTEST_PARALLEL_LEVEL=$((jobs * 2))  # the tests mostly wait for windows and frames

suite() { # PRESET [VARIABLE=VALUE...]: configures, builds and tests that suite of
	# CMakePresets.json, with the variables its preset reads
	preset=$1
	shift
	echo "=== $preset"
	env "$@" cmake --workflow --preset "$preset"
}

start=$(date +%s)
echo "=== OpenCV for the packages (amd64)"
lean=$(scripts/opencv-lean.sh amd64 | tail -n1)
echo "opencv-lean amd64: $(($(date +%s) - start)) s"
suite native OPENCV_LEAN_DIR="$lean"
suite sanitizers

# armhf: the same tests on the cross build, each program under qemu-user with
# the sysroot as its root. The sysroot is made once and then reused, in the
# cache beside the OpenCV built against it (whose CMake files name its paths).
if [ "$ARMHF" = 1 ]; then
	start=$(date +%s)
	echo "=== armhf sysroot and OpenCV"
	scripts/armhf-sysroot.sh "$armhf_sysroot"
	made=$(date +%s)
	lean=$(scripts/opencv-lean.sh armhf "$armhf_sysroot" | tail -n1)
	built=$(date +%s)
	# The package test runs the armhf programs inside a fresh armhf root,
	# which needs qemu-arm registered with binfmt_misc (and an arm64 package's
	# qemu-aarch64). Where the kernel does not allow it (no root, a
	# container), that test says so and is skipped.
	for emulator in qemu-arm qemu-aarch64; do
		[ "$(id -u)" -eq 0 ] && [ -f /usr/lib/binfmt.d/$emulator.conf ] || continue
		binfmt=/proc/sys/fs/binfmt_misc
		[ -f $binfmt/status ] || mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
		[ -e $binfmt/$emulator ] || cat /usr/lib/binfmt.d/$emulator.conf >$binfmt/register 2>/dev/null || true
		[ -e $binfmt/$emulator ] || echo "test.sh: could not register $emulator with binfmt_misc" >&2
	done
	suite armhf ARMHF_SYSROOT="$armhf_sysroot" OPENCV_LEAN_DIR="$lean"
	echo "armhf: sysroot $((made - start)) s, OpenCV $((built - made)) s, build and tests $(($(date +%s) - built)) s"
fi

# Debian 13 armhf: the package as scripts/package.sh builds it for a board on
# Debian 13 (in a Debian 13 root, its cross compiler, its 64-bit time_t, the
# built-in OpenCV 4.10), then the same tests on that build under qemu-user,
# its package (not one CPack makes again) installed by apt into a fresh
# Debian 13 armhf root.
if [ "$ARMHF" = 1 ]; then
	start=$(date +%s)
	echo "=== Debian 13 armhf package"
	deb=$(scripts/package.sh trixie armhf | tail -n1)
	built=$(date +%s)
	echo "=== armhf, Debian 13"
	(cd build/package-trixie-armhf && PACKAGE_DEB=$deb ctest --output-on-failure)
	echo "armhf, Debian 13: package $((built - start)) s, tests $(($(date +%s) - built)) s"
fi

# The banded-map check (refmatch matches in bands on the library's tile grid)
# on Debian's own OpenCV where the suites do not build against it: Debian 13's
# 4.10 for amd64, Debian 12's 4.6 and Debian 13's 4.10 for armhf (under
# qemu-user). Only the check is built, in each release's builder. The three
# run at once: each is mostly one thread (on 2 cores the two under qemu took
# 120 s together, 233 s one after the other).
if [ "$ARMHF" = 1 ]; then
	start=$(date +%s)
	echo "=== the banded-map check on Debian's OpenCV"
	targets="trixie-amd64 bookworm-armhf trixie-armhf"
	checks=
	mkdir -p build
	for target in $targets; do
		scripts/bands-check.sh ${target%-*} ${target#*-} >build/bands-$target.log 2>&1 &
		checks="$checks $!"
	done
	failed=0
	for check in $checks; do
		wait $check || failed=1
	done
	for target in $targets; do
		cat build/bands-$target.log
	done
	[ $failed = 0 ] || { echo "test.sh: the banded-map check failed on Debian's OpenCV (logs above)" >&2; exit 1; }
	echo "banded-map check on Debian's OpenCV: $(($(date +%s) - start)) s"
fi
