#!/bin/sh
# Makes DIR a sysroot of Debian RELEASE (bookworm or trixie) for ARCH (armhf or
# arm64) from Debian's packages: what the cross build links against, and what
# its programs load when they run under qemu-user here (with -L DIR). Reuses
# DIR when an earlier run completed it with the same packages and steps;
# otherwise rebuilds it from scratch.
# Usage: scripts/sysroot.sh RELEASE ARCH DIR    (as root; needs mmdebstrap, arch-test)
set -eu
[ $# -eq 3 ] || { echo "Usage: scripts/sysroot.sh RELEASE ARCH DIR" >&2; exit 2; }
suite=$1 arch=$2
mkdir -p "$(dirname "$3")"
dir=$(cd "$(dirname "$3")" && pwd -P)/$(basename "$3")
script=$(cd "$(dirname "$0")" && pwd -P)/sysroot.sh
cd "$(dirname "$script")/.."
. scripts/lib/common.sh
# What differs by release (packaging/releases.tsv): the C++ library of its
# cross compiler, and the name of Qt's GUI library.
gcc=$(release_field "$suite" gcc) qtgui=$(release_field "$suite" qt5gui) ||
	{ echo "sysroot: no release $suite ($(echo $(release_names)))" >&2; exit 2; }
case $arch in
armhf) triplet=arm-linux-gnueabihf ;;
arm64) triplet=aarch64-linux-gnu ;;
*) echo "sysroot: no architecture $arch (armhf, arm64)" >&2; exit 2 ;;
esac

# To build: OpenCV, the C and C++ libraries, xcb (and Xlib, which CMake's
# FindX11 wants). To run under qemu: Qt's xcb platform plugin (in the Qt GUI
# library) so the windows open on the host's X server. To name the release
# (/etc/os-release, which the package's version is made from): base-files.
packages="libopencv-dev libc6-dev libstdc++-$gcc-dev libxcb1-dev libx11-dev $qtgui base-files"
# For the lean OpenCV the packages carry (scripts/opencv-lean.sh): Qt 5, TBB
# and the decoders' libraries.
packages="$packages qtbase5-dev libtbb-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libtiff-dev libwebp-dev"

# One maker at a time (a package build beside the banded-map check, the
# benchmark beside the tests); another waits, then finds it made.
exec 7>"$dir.lock"
flock -w 3600 7 || { echo "sysroot: $dir.lock was held for an hour" >&2; exit 1; }
stamp=$dir/.sysroot-complete
# The key: the packages and the steps that make the tree of them (the lines
# from "work=" on, less comments: a comment edited rebuilds nothing).
steps=$(sed -n '/^work=/,$p' "$script" | grep -v '^[[:space:]]*#' | cksum | cut -d' ' -f1)
wanted="$suite $arch: $packages; steps $steps"
# A complete one is made anew when Debian's archive changed the release
# since (testkit/debroot.py), so the builds are on today's packages.
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
	why=$(python3 -m testkit.debroot outdated "$suite" "$stamp")
	[ -n "$why" ] || { echo "sysroot: $dir is complete"; exit 0; }
	echo "sysroot: making $dir anew: $why"
fi

# Built beside DIR and moved into place at the end, so an interrupted run never
# leaves a DIR that looks usable.
work=$dir.partial
rm -rf "$work"
mkdir -p "$work"
# No mirror given: mmdebstrap takes Debian's own, with the updates and
# security suites of a stable release.
# extract: unpack only, run no maintainer scripts (running them under emulation
# takes minutes); the fixes below stand in for what they would have done.
# A fixed SOURCE_DATE_EPOCH keeps the file times independent of the day.
# testkit/debroot.py runs it within a time limit, leaving nothing behind.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000} python3 -m testkit.debroot mmdebstrap "$work" "$arch" --quiet \
	--architectures="$arch" --variant=extract \
	--include="$(echo $packages | tr ' ' ,)" \
	--extract-hook='mkdir "$1/.debs" && ln "$1"/var/cache/apt/archives/*.deb "$1/.debs/"' \
	"$suite" "$work"

# The programs under qemu must see the host's devices (the camera, /dev/null).
rm -rf "$work/dev"

# Debian 13's packages no longer ship the merged-/usr links (lib -> usr/lib):
# a system gets them from its installer, and the loader is looked for as
# /lib/ld-linux-armhf.so.3.
for link in bin lib sbin; do
	[ -e "$work/$link" ] || [ -L "$work/$link" ] || ln -s "usr/$link" "$work/$link"
done

# Absolute symlinks point at the host's files: make each one relative, inside
# the sysroot, from the link's physical directory.
find "$work" -type l -lname '/*' | while IFS= read -r link; do
	from=$(cd "$(dirname "$link")" && pwd -P)
	ln -sfn "$(realpath -s -m --relative-to="$from" "$work$(readlink "$link")")" "$link"
done

# The symbols and shlibs files of every package, where dpkg-shlibdeps looks for
# them when a library it finds is in no installed package: DEBIAN/ at the root
# of the tree the library is in. So packaging for armhf (-l DIR/usr/lib/...)
# gets its Depends from the armhf packages without a dpkg database here.
mkdir "$work/DEBIAN" "$work/.control"
for deb in "$work"/.debs/*.deb; do
	dpkg-deb --control "$deb" "$work/.control"
	for file in symbols shlibs; do
		[ ! -f "$work/.control/$file" ] || cat "$work/.control/$file" >>"$work/DEBIAN/$file"
	done
	rm -f "$work"/.control/*
done
(cd "$work/.debs" && ls) >"$work/.sysroot-packages"
rm -rf "$work/.control" "$work/.debs"

# The alternatives links that update-alternatives would have made.
lib=$work/usr/lib/$triplet
ln -sfn blas/libblas.so.3 "$lib/libblas.so.3"
ln -sfn lapack/liblapack.so.3 "$lib/liblapack.so.3"
for target in "$lib/libblas.so.3" "$lib/liblapack.so.3"; do
	[ -e "$target" ] || { echo "sysroot: $target points at nothing" >&2; exit 1; }
done

echo "$wanted" >"$work/.sysroot-complete"
# The one it replaces is moved aside, not removed: a build or a program
# under qemu-user may still use it.
rm -rf "$dir.old"
[ ! -e "$dir" ] || mv "$dir" "$dir.old"
mv "$work" "$dir"
echo "sysroot: made $dir"
