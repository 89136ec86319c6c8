#!/bin/sh
# Builds the programs and runs every test suite: the native build and the
# armhf build under qemu-user, both on the OpenCV that the packages carry
# (scripts/opencv-lean.sh, built once per machine and then reused), and the
# native build on Debian's OpenCV under AddressSanitizer and
# UndefinedBehaviorSanitizer, so that the programs keep building and working
# on both; then the packages of the other Debian releases and architectures,
# each installed by apt into a fresh root of its own, and the banded-map check
# on Debian's other OpenCV builds. Installs what it needs; safe to run again.
# ARMHF=0 leaves out the armhf suites, the packages of other releases and
# architectures and those checks (they are run by default).
set -eu
cd "$(dirname "$0")/.."
ARMHF=${ARMHF:-1}

groups="build lean test"
[ "$ARMHF" = 1 ] && groups="$groups armhf package"
scripts/deps.sh $groups
. scripts/lib/common.sh
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export CTEST_PARALLEL_LEVEL=$((jobs * 2))  # the tests mostly wait for windows and frames

suite() { # PRESET [VARIABLE=VALUE...]: configures, builds and tests that suite of
	# CMakePresets.json, with the variables its preset reads
	preset=$1
	shift
	echo "=== $preset"
	env "$@" cmake --workflow --preset "$preset"
}

# The packages of the other releases and architectures, as scripts/package.sh
# builds them for a board (the Debian 12 amd64 and armhf packages are the
# native and armhf suites' own), are built meanwhile, one after another,
# sharing the CPU with the suites, which spend much of their time waiting for
# windows and frames (and hold on busy cores). Not niced: the builds run in a
# session of their own, and where the kernel's autogroups are on (Debian's
# default) a nice value counts only within its session, so a lower priority
# would hold only where they are off.
# Each writes its log, the .deb's path and then a mark (.built or .failed) in
# build/packages/; each package is tested as soon as the suites are done and
# it is built.
other_packages="trixie-armhf trixie-amd64 trixie-arm64 bookworm-arm64"
packages=build/packages
if [ "$ARMHF" = 1 ]; then
	rm -rf $packages
	mkdir -p $packages
	# In a process group of its own, so that a suite's failure ends it too.
	setsid sh -c 'packages=$1
		shift
		for package; do
			scripts/package.sh ${package%-*} ${package#*-} \
				>$packages/$package.deb-path 2>$packages/$package.log &&
				touch $packages/$package.built || touch $packages/$package.failed
		done' sh $packages $other_packages </dev/null >$packages/builds.log 2>&1 &
	builds=$!
	# (dash's kill takes no "--" before a process group.)
	trap 'kill -TERM -$builds 2>/dev/null || true' EXIT
fi
built_package() { # PACKAGE: waits for its build, then prints the .deb's path; fails with the log if it failed
	while [ ! -e $packages/$1.built ] && [ ! -e $packages/$1.failed ] && kill -0 $builds 2>/dev/null; do
		sleep 2
	done
	if [ ! -e $packages/$1.built ]; then
		cat $packages/$1.log >&2
		echo "test.sh: scripts/package.sh ${1%-*} ${1#*-} failed (log above: $packages/$1.log)" >&2
		return 1
	fi
	tail -n1 $packages/$1.deb-path
}

start=$(date +%s)
echo "=== OpenCV for the packages (amd64)"
lean=$(scripts/opencv-lean.sh amd64 | tail -n1)
echo "opencv-lean amd64: $(($(date +%s) - start)) s"
suite native OPENCV_LEAN_DIR="$lean"
suite sanitizers

[ "$ARMHF" = 1 ] || exit 0

# armhf: the same tests on the cross build, each program under qemu-user with
# the sysroot as its root. The sysroot is made once and then reused, in the
# cache beside the OpenCV built against it (whose CMake files name its paths).
start=$(date +%s)
echo "=== armhf sysroot and OpenCV"
scripts/sysroot.sh bookworm armhf "$armhf_sysroot"
made=$(date +%s)
lean=$(scripts/opencv-lean.sh armhf "$armhf_sysroot" | tail -n1)
built=$(date +%s)
# The package tests run the ARM programs inside fresh roots of their
# architecture, which needs qemu-arm and qemu-aarch64 registered with
# binfmt_misc. Where the kernel does not allow it (no root, a container),
# those tests say so and are skipped.
for emulator in qemu-arm qemu-aarch64; do
	[ "$(id -u)" -eq 0 ] && [ -f /usr/lib/binfmt.d/$emulator.conf ] || continue
	binfmt=/proc/sys/fs/binfmt_misc
	[ -f $binfmt/status ] || mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
	[ -e $binfmt/$emulator ] || cat /usr/lib/binfmt.d/$emulator.conf >$binfmt/register 2>/dev/null || true
	[ -e $binfmt/$emulator ] || echo "test.sh: could not register $emulator with binfmt_misc" >&2
done
suite armhf ARMHF_SYSROOT="$armhf_sysroot" OPENCV_LEAN_DIR="$lean"
echo "armhf: sysroot $((made - start)) s, OpenCV $((built - made)) s, build and tests $(($(date +%s) - built)) s"

# Each package's tests in its build tree, on the package itself (not one
# CPack makes again): the Debian 13 armhf build's whole suite under
# qemu-user; of the others, the package's contents and the programs
# installed by apt into a fresh root.
for package in $other_packages; do
	echo "=== $package"
	start=$(date +%s)
	deb=$(built_package $package)
	built=$(date +%s)
	case $package in
	trixie-armhf) tests=. ;;
	*) tests='^packages\.(contents|unpacked|fresh_root)$' ;;
	esac
	(cd build/package-$package && PACKAGE_DEB=$deb ctest -R "$tests" --no-tests=error --output-on-failure)
	echo "$package: $deb; waited $((built - start)) s for it, tests $(($(date +%s) - built)) s"
done

# The banded-map check (refmatch matches in bands on the library's tile grid)
# on Debian's own OpenCV where the suites do not build against it: Debian 13's
# 4.10 for amd64, Debian 12's 4.6 and Debian 13's 4.10 for armhf (under
# qemu-user). Only the check is built, in each release's builder. The three
# run at once: each is mostly one thread (on 2 cores the two under qemu took
# 120 s together, 233 s one after the other).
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
