#!/bin/sh
# Builds the programs and runs every test suite: the native build, the same
# build under AddressSanitizer and UndefinedBehaviorSanitizer, and the armhf
# build under qemu-user. Installs what it needs; safe to run again.
# ARMHF=0 leaves the armhf suite out (it is run by default).
set -eu
cd "$(dirname "$0")/.."
ARMHF=${ARMHF:-1}

groups="build test"
[ "$ARMHF" = 1 ] && groups="$groups armhf"
scripts/deps.sh $groups

jobs=$(nproc)
ctest_jobs=$((jobs * 2))  # the tests mostly wait for windows and frames

suite() { # NAME BUILD-DIR CMAKE-ARGS...
	name=$1 dir=$2
	shift 2
	echo "=== $name"
	cmake -S . -B "$dir" "$@" >/dev/null
	cmake --build "$dir" -j"$jobs"
	(cd "$dir" && ctest --output-on-failure -j"$ctest_jobs")
}

suite native build/native -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON
suite sanitizers build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=ON -DWARNINGS_AS_ERRORS=ON

# armhf: the same tests on the cross build, each program under qemu-user with
# the sysroot as its root. The sysroot is made once and then reused.
if [ "$ARMHF" = 1 ]; then
	start=$(date +%s)
	echo "=== armhf sysroot"
	scripts/armhf-sysroot.sh build/armhf-sysroot
	made=$(date +%s)
	suite armhf build/armhf -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" \
		-DARMHF_SYSROOT="$PWD/build/armhf-sysroot" -DCMAKE_BUILD_TYPE=Release -DWARNINGS_AS_ERRORS=ON
	echo "armhf: sysroot $((made - start)) s, build and tests $(($(date +%s) - made)) s"
fi
