#!/bin/sh
# Runs the package on whole Debian systems booted under qemu-system
# (testkit/booted.py; docs/booted-systems.md):
#   scripts/booted.sh board [RELEASE ARCH]   the board check (default: trixie armhf;
#                                            also trixie arm64, bookworm armhf, ...)
#   scripts/booted.sh desktops               GNOME, labwc and wayfire with the trixie amd64 package
# The package is the one the test command built (build/packages), or else
# the one scripts/package.sh builds now. As root, with the network to
# Debian's archive the first time (the roots are then kept in the cache).
set -eu
usage() { echo "Usage: scripts/booted.sh board [bookworm|trixie armhf|arm64|amd64] | desktops" >&2; exit 2; }
[ $# -ge 1 ] || usage
what=$1
shift
case $what in
board) [ $# -eq 0 ] || [ $# -eq 2 ] || usage; release=${1:-trixie} arch=${2:-armhf} tests=test_booted.Board ;;
desktops) [ $# -eq 0 ] || usage; release=trixie arch=amd64 tests="test_booted.WlrootsDesktops test_booted.Gnome" ;;
*) usage ;;
esac
cd "$(dirname "$0")/.."
scripts/deps.sh booted
. scripts/lib/common.sh
register_binfmt

packages=build/packages
if [ -e $packages/$release-$arch.built ]; then
	deb=$(tail -n1 $packages/$release-$arch.deb-path)
else
	deb=$(scripts/package.sh "$release" "$arch" | tail -n1)
fi
echo "=== booted $what: $deb"
start=$(date +%s)
(cd tests && BOOTED_DEB=$deb PYTHONPATH=.. PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m unittest -v $tests)
echo "booted $what ($release $arch): $(($(date +%s) - start)) s"
