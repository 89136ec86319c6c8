#!/bin/sh
# Runs the package on whole Debian systems booted under qemu-system
# (testkit/booted.py; docs/booted-systems.md):
#   scripts/booted.sh board [RELEASE ARCH]   the board check (default: trixie armhf;
#                                            also trixie arm64, bookworm armhf, ...)
#   scripts/booted.sh boards                 the other boards: trixie arm64, bookworm armhf
#   scripts/booted.sh desktops               labwc, wayfire and GNOME with the trixie amd64 package
#                                            (scripts/test.sh runs them beside its other phases)
#   scripts/booted.sh test-command           what scripts/test.sh runs at its end: the trixie armhf board
# The package is the one the test command built (build/packages), or else
# the one scripts/package.sh builds now. As root, with the network to
# Debian's archive the first time (the roots are then kept in the cache).
set -eu
usage() {
	echo "Usage: scripts/booted.sh board [bookworm|trixie armhf|arm64|amd64] | boards | desktops | test-command" >&2
	exit 2
}
[ $# -ge 1 ] || usage
what=$1
shift
case $what in
board) [ $# -eq 0 ] || [ $# -eq 2 ] || usage ;;
boards | desktops | test-command) [ $# -eq 0 ] || usage ;;
*) usage ;;
esac
cd "$(dirname "$0")/.."
scripts/deps.sh booted
. scripts/lib/common.sh
register_binfmt

run() { # RELEASE ARCH TEST-CLASS...: the classes of tests/test_booted.py on that package
	release=$1 arch=$2
	shift 2
	packages=build/packages
	if [ -e $packages/$release-$arch.built ]; then
		deb=$(tail -n1 $packages/$release-$arch.deb-path)
	else
		deb=$(scripts/package.sh "$release" "$arch" | tail -n1)
	fi
	echo "=== booted: $* on $deb"
	start=$(date +%s)
	# Each class through the gate of the suites (tests/run_class.py: a skip
	# not in tests/allowed_skips.py fails), by its name in tests/CMakeLists.txt.
	for class; do
		name=$(awk -v class="$class" '$2 == class { print $1 }' tests/CMakeLists.txt)
		(cd tests && BOOTED_DEB=$deb SKIP_RECORDS=$PWD/../build/booted/tests/skips PYTHONPATH=.. \
			PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 run_class.py "${name:?no name for $class in tests/CMakeLists.txt}" "$class")
	done
	echo "booted $* ($release $arch): $(($(date +%s) - start)) s"
}

case $what in
board) run "${1:-trixie}" "${2:-armhf}" test_booted.Board ;;
boards)
	run trixie arm64 test_booted.Board
	run bookworm armhf test_booted.Board
	;;
desktops) run trixie amd64 test_booted.WlrootsDesktops test_booted.Gnome ;;
test-command) run trixie armhf test_booted.Board ;;
esac
