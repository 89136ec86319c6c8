#!/bin/sh
# Makes DIR the Debian 12 armhf sysroot of the tests' cross build
# (scripts/sysroot.sh bookworm armhf DIR).
# Usage: scripts/armhf-sysroot.sh DIR    (as root; needs mmdebstrap, arch-test)
set -eu
[ $# -eq 1 ] || { echo "Usage: scripts/armhf-sysroot.sh DIR" >&2; exit 2; }
exec "$(dirname "$0")/sysroot.sh" bookworm armhf "$1"
