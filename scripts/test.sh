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
# A test class that skips a test for a reason not in tests/allowed_skips.py
# fails (tests/run_class.py). At the end, passed or not, it prints a table of
# its phases with their times, and the skips the suites were allowed.
set -eu
cd "$(dirname "$0")/.."
ARMHF=${ARMHF:-1}

# The summary's phases: name, seconds, result, one a line in build/phases.
# A phase lasts until the next begins; one still running when the script
# exits is the one that failed (set -e).
mkdir -p build
phases=build/phases
: >$phases
run_start=$(date +%s)
phase=
begin() { # NAME: ends the phase running and starts NAME
	end_phase passed
	phase=$1 phase_start=$(date +%s)
	echo "=== $1"
}
end_phase() { # RESULT
	[ -n "$phase" ] || return 0
	printf '%s\t%s\t%s\n' "$phase" $(($(date +%s) - phase_start)) "$1" >>$phases
	phase=
}
summary() {
	end_phase failed
	echo "=== summary"
	printf '%-56s %7s  %s\n' phase seconds result
	while IFS='	' read -r name seconds result; do
		printf '%-56s %7s  %s\n' "$name" "$seconds" "$result"
	done <$phases
	printf '%-56s %7s\n' "the whole run" $(($(date +%s) - run_start))
	# The skips each build tree's classes were allowed (tests/run_class.py
	# records them), one line per class and reason.
	echo "skips allowed (tests/allowed_skips.py):"
	for tree in build/*/tests/skips; do
		[ -d "$tree" ] || continue
		cat "$tree"/* 2>/dev/null | awk -F '\t' -v tree="${tree#build/}" '
			{ key = $1 "\t" $3 "\t" $4; if (!(key in count)) order[n++] = key; count[key]++ }
			END { for (i = 0; i < n; i++) { split(order[i], f, "\t")
				printf "  %s: %s (%d): %s -- %s\n", substr(tree, 1, length(tree) - 12), f[1], count[order[i]], f[2], f[3] } }'
	done
}
# At the exit, passed or failed: the summary, and the package builds (below)
# end with the run (dash's kill takes no "--").
builds= desktops=
trap 'summary; for group in $builds $desktops; do kill -TERM -$group 2>/dev/null || true; done' EXIT
# dash runs the EXIT trap on a signal only when the signal has a trap of its
# own: without these, a run stopped by Ctrl-C or kill left the builds going.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# Records of an earlier run's skips go: each suite writes its own.
rm -rf build/*/tests/skips

begin "installing what the tests need (scripts/deps.sh)"
groups="build lean test repository"
[ "$ARMHF" = 1 ] && groups="$groups armhf package booted"
scripts/deps.sh $groups
. scripts/lib/common.sh
# This machine's dpkg state, compared at the end.
dpkg_state() { dpkg-query -W -f '${Package}:${Architecture} ${Version} ${Status}\n'; }
dpkg_state >build/dpkg-before
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export CTEST_PARALLEL_LEVEL=$((jobs * 2))  # the tests mostly wait for windows and frames

suite() { # PRESET [VARIABLE=VALUE...]: configures, builds and tests that suite of
	# CMakePresets.json, with the variables its preset reads
	preset=$1
	shift
	begin "$preset suite"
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
			start=$(date +%s) result=built
			scripts/package.sh ${package%-*} ${package#*-} \
				>$packages/$package.deb-path 2>$packages/$package.log || result=failed
			echo $(($(date +%s) - start)) >$packages/$package.seconds
			touch $packages/$package.$result
		done' sh $packages $other_packages </dev/null >$packages/builds.log 2>&1 &
	builds=$!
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

# The Debian 13 amd64 package on booted desktops (scripts/booted.sh
# desktops: labwc and wayfire on the DRM screen, GNOME through gdm), as
# soon as it is built, beside the other phases: guests under TCG, mostly
# waiting on a machine of many cores. In a process group of its own, ended with the run;
# its phase near the end waits for it.
if [ "$ARMHF" = 1 ]; then
	setsid sh -c 'package=$1 builds=$2
		while [ ! -e $package.built ] && [ ! -e $package.failed ] && kill -0 $builds 2>/dev/null; do
			sleep 2
		done
		[ -e $package.built ] || { echo "the trixie amd64 package was not built"; exit 1; }
		start=$(date +%s)
		status=0
		scripts/booted.sh desktops || status=$?
		echo $(($(date +%s) - start)) >$3.seconds
		exit $status' sh $packages/trixie-amd64 $builds build/booted-desktops </dev/null >build/booted-desktops.log 2>&1 &
	desktops=$!
fi

begin "OpenCV for the packages, amd64 (scripts/opencv-lean.sh)"
lean=$(scripts/opencv-lean.sh amd64 | tail -n1)
suite native OPENCV_LEAN_DIR="$lean"
suite sanitizers

# armhf: the same tests on the cross build, each program under qemu-user with
# the sysroot as its root. The sysroot is made once and then reused, in the
# cache beside the OpenCV built against it (whose CMake files name its paths).
if [ "$ARMHF" = 1 ]; then
begin "armhf sysroot (scripts/sysroot.sh)"
scripts/sysroot.sh bookworm armhf "$armhf_sysroot"
begin "OpenCV for the packages, armhf"
lean=$(scripts/opencv-lean.sh armhf "$armhf_sysroot" | tail -n1)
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

# Each package's tests in its build tree, on the package itself (not one
# CPack makes again): the whole suite of the Debian 13 armhf and arm64
# builds under qemu-user, but the banded-map check, which package.sh ran on
# that build; of the others, the package's contents and the programs
# installed by apt into a fresh root. On arm64 the heap check is left out
# too: qemu-aarch64 maps the libraries right after the program's heap, so
# brk cannot grow it and glibc grows it by mmap, which it never gives back
# (on a board the heap grows by brk). The time a package's build took
# beside the suites is in its own line of the summary; its phase here is the
# wait for it and its tests.
for package in $other_packages; do
	case $package in
	trixie-armhf) tests=. skip='^refmatch\.match_bands$' ;;
	trixie-arm64) tests=. skip='^refmatch\.(match_bands|heap_policy)$' ;;
	*) tests='^packages\.(contents|unpacked|fresh_root)$' skip='^refmatch\.match_bands$' ;;
	esac
	begin "$package package: waiting for its build, then its tests"
	deb=$(built_package $package)
	echo "$package: $deb"
	(cd build/package-$package && PACKAGE_DEB=$deb ctest -R "$tests" -E "$skip" \
		--no-tests=error --output-on-failure)
	end_phase passed
	printf '%s\t%s\t%s\n' "  $package package's build (scripts/package.sh, beside the above)" \
		"$(cat $packages/$package.seconds)" built >>$phases
done

# The signed apt repository of the six packages (the Debian 12 amd64 and
# armhf ones from the suites' build trees), made by the tests with a key of
# their own, and fresh Debian 12 roots upgraded to 13 through it.
begin "the repository, and boards upgraded from Debian 12 to 13"
debs=
for package in $other_packages; do debs="$debs $(built_package $package)"; done
for build in native armhf; do
	rm -rf build/$build/repository-packages
	(cd build/$build && cpack -G DEB -B "$PWD/repository-packages" >/dev/null)
	debs="$debs $(ls $PWD/build/$build/repository-packages/*.deb)"
done
(cd build/native && REPOSITORY_PACKAGES=$debs ctest -R '^packages\.(repository|upgrade\.)' \
	--no-tests=error --output-on-failure)

# The banded-map check (refmatch matches in bands on the library's tile grid)
# on Debian's own OpenCV where the suites do not build against it: Debian 12's
# 4.6 and Debian 13's 4.10 for armhf (under qemu-user); Debian 13's 4.10 for
# amd64 is checked in the Debian 13 desktop root (debian13.desktops). Only
# the check is built, in each release's builder. The two run at once: each is
# mostly one thread (on 2 cores the two took 120 s together, 233 s one after
# the other).
begin "the banded-map check on Debian's OpenCV (scripts/bands-check.sh)"
targets="bookworm-armhf trixie-armhf"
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

# The Debian 13 armhf package installed by apt on a whole board booted under
# qemu-system (docs/booted-systems.md).
begin "the Debian 13 armhf package on a booted board (scripts/booted.sh)"
scripts/booted.sh test-command

begin "the Debian 13 amd64 package on booted desktops: waiting for them"
status=0
wait $desktops || status=$?
desktops=
cat build/booted-desktops.log
[ $status = 0 ] || { echo "test.sh: the booted desktops failed (log above: build/booted-desktops.log)" >&2; exit 1; }
end_phase passed
printf '%s\t%s\t%s\n' "  the booted desktops (scripts/booted.sh desktops, beside the above)" \
	"$(cat build/booted-desktops.seconds)" passed >>$phases
fi

# What the tests install goes into roots and layers of their own, so the
# programs' package is where it was; other packages may have changed by an
# apt run of another user meanwhile, which is shown, not failed.
begin "this machine's dpkg state as before the suites"
dpkg_state >build/dpkg-after
if cmp -s build/dpkg-before build/dpkg-after; then
	echo "unchanged: $(wc -l <build/dpkg-after) packages"
	end_phase unchanged
else
	diff build/dpkg-before build/dpkg-after >build/dpkg-changes || true
	echo "changed during the run (< before, > after):"
	cat build/dpkg-changes
	if grep -q '^[<>] refmatch-grabshot:' build/dpkg-changes; then
		echo "test.sh: the programs' package was installed or removed on this machine during the run" >&2
		exit 1
	fi
	end_phase "other packages changed (build/dpkg-changes)"
fi
