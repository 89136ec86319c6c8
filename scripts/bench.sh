#!/bin/sh
# Builds the programs (Release) and the benchmark's floor programs, each on the
# OpenCV the packages carry (scripts/opencv-lean.sh) and on Debian's, runs
# every benchmark on a private Xvfb and writes docs/benchmarks.md with its
# charts (docs/benchmarks-*.png). As root it also installs the amd64 and armhf
# packages of both builds into fresh Debian roots, for what apt adds, and
# runs the armhf grabshot under qemu-user.
# Installs what it needs; safe to run again. Takes about twenty minutes once
# OpenCV is built.
# BENCH_QUICK=1 runs one small workload only (to try the suite out; its report
# goes to build/bench/quick/ instead) and makes no fresh roots.
# --only NAME measures one benchmark again (a module of bench/, e.g.
# camera_peers) and writes the whole report with the others' stored figures.
set -eu
cd "$(dirname "$0")/.."
only=
if [ "${1:-}" = --only ]; then
	only=${2:?bench.sh: --only needs the name of a benchmark}
fi
scripts/deps.sh bench build lean gui test armhf
. scripts/lib/common.sh
# What the benchmarks to run need beyond the native builds, from their
# registry (bench/registry.py): " armhf packages " or less.
needs=$(/usr/bin/python3 -m bench.run --needs ${only:+--only "$only"})
needs=" $(echo $needs) "

programs() { # BUILD-DIR OPENCV-DIR [CMAKE-ARGS...]: the programs with the software camera
	dir=$1 opencv=$2
	shift 2
	configure_and_build . "$dir" -DCMAKE_BUILD_TYPE=Release -DOpenCV_DIR="$opencv" "$@" >/dev/null
}
# The frame check before it judged what the decoder did, from git, where
# there is one, to measure beside the current one.
frame_check_before=
if git cat-file -e afa2629:src/jpeg_frame.cpp 2>/dev/null; then
	mkdir -p build/bench
	git show afa2629:src/jpeg_frame.cpp >build/bench/jpeg_frame_before.cpp
	frame_check_before=$PWD/build/bench/jpeg_frame_before.cpp
fi
floor() { # BUILD-DIR OPENCV-DIR: the floor programs in BUILD-DIR/floor
	configure_and_build bench "$1/floor" -DCMAKE_BUILD_TYPE=Release -DOpenCV_DIR="$2" \
		-DFRAME_CHECK_BEFORE="$frame_check_before" >/dev/null
}
package() { # BUILD-DIR: the path of the package made from it
	(cd "$1" && cpack >/dev/null && ls "$PWD"/refmatch-grabshot_*.deb)
}

lean=$(scripts/opencv-lean.sh amd64 | tail -n1)
programs build/bench "$lean"
floor build/bench "$lean"
# refmatch as it was before it matched in bands (one matchTemplate call on
# the whole photo), for the memory benchmark; from git, where there is one.
one_call=26013f9
if [ -z "${BENCH_QUICK:-}" ] && git cat-file -e "$one_call^{commit}" 2>/dev/null; then
	rm -rf build/bench-one-call && mkdir -p build/bench-one-call/source
	git archive "$one_call" | tar -x -C build/bench-one-call/source
	configure_and_build build/bench-one-call/source build/bench-one-call -DCMAKE_BUILD_TYPE=Release \
		-DOpenCV_DIR="$lean" -DBUILD_TESTING=OFF >/dev/null
fi
programs build/bench-debian "$(debian_opencv)"
floor build/bench-debian "$(debian_opencv)"

set --
armhf=
# The armhf programs, where a benchmark runs them under qemu-user.
if [ -z "${BENCH_QUICK:-}" ] && [ "$(id -u)" -eq 0 ] && case $needs in *" armhf "*) true ;; *) false ;; esac; then
	scripts/sysroot.sh bookworm armhf "$armhf_sysroot" >/dev/null
	lean_armhf=$(scripts/opencv-lean.sh armhf "$armhf_sysroot" | tail -n1)
	programs build/bench-armhf "$lean_armhf" $(armhf_toolchain "$armhf_sysroot")
	armhf="build/bench-armhf,$armhf_sysroot"
fi
# The packages of every build, where a benchmark installs them.
if [ -n "$armhf" ] && case $needs in *" packages "*) true ;; *) false ;; esac; then
	programs build/bench-armhf-debian "$(debian_opencv armhf "$armhf_sysroot")" $(armhf_toolchain "$armhf_sysroot")
	set -- "built-in=$(package build/bench)" "Debian's=$(package build/bench-debian)" \
		"built-in=$(package build/bench-armhf)" "Debian's=$(package build/bench-armhf-debian)"
fi

out=docs
[ -n "${BENCH_QUICK:-}" ] && out=build/bench/quick
exec /usr/bin/python3 -m bench.run ${only:+--only "$only"} ${armhf:+--armhf "$armhf"} build/bench build/bench/floor/match_floor "$out" \
	build/bench-debian build/bench-debian/floor/match_floor "$@"
