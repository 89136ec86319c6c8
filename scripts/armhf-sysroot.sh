#!/bin/sh
# Makes DIR an armhf sysroot from Debian's armhf packages: what the cross build
# links against, and what the armhf programs load when they run under qemu-user
# here (with -L DIR). Reuses DIR when an earlier run of this same script
# completed it; otherwise rebuilds it from scratch.
# Usage: scripts/armhf-sysroot.sh DIR    (as root; needs mmdebstrap, arch-test)
set -eu
[ $# -eq 1 ] || { echo "Usage: scripts/armhf-sysroot.sh DIR" >&2; exit 2; }

suite=bookworm
# To build: OpenCV, the C and C++ libraries, xcb (and Xlib, which CMake's
# FindX11 wants), libjpeg for the tests' software camera. To run under qemu:
# Qt's xcb platform plugin (in libqt5gui5) so the windows open on the host's
# X server.
packages="libopencv-dev libc6-dev libstdc++-12-dev libxcb1-dev libx11-dev libqt5gui5 libjpeg62-turbo-dev"

mkdir -p "$(dirname "$1")"
dir=$(cd "$(dirname "$1")" && pwd -P)/$(basename "$1")
stamp=$dir/.sysroot-complete
# Any change to this script (packages, fixes) makes the stamp stale.
wanted="$suite: $packages; script $(cksum <"$0" | cut -d' ' -f1)"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
	echo "armhf-sysroot: $dir is complete"
	exit 0
fi

# Built beside DIR and moved into place at the end, so an interrupted run never
# leaves a DIR that looks usable.
work=$dir.partial
rm -rf "$work" "$dir"
mkdir -p "$work"
# No mirror given: mmdebstrap takes Debian's own, with the updates and
# security suites of a stable release.
# extract: unpack only, run no maintainer scripts (running them under emulation
# takes minutes); the fixes below stand in for what they would have done.
# A fixed SOURCE_DATE_EPOCH keeps the file times independent of the day.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000} mmdebstrap --quiet \
	--architectures=armhf --variant=extract \
	--include="$(echo $packages | tr ' ' ,)" \
	--extract-hook='mkdir "$1/.debs" && ln "$1"/var/cache/apt/archives/*.deb "$1/.debs/"' \
	"$suite" "$work"

# The programs under qemu must see the host's devices (the camera, /dev/null).
rm -rf "$work/dev"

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
lib=$work/usr/lib/arm-linux-gnueabihf
ln -sfn blas/libblas.so.3 "$lib/libblas.so.3"
ln -sfn lapack/liblapack.so.3 "$lib/liblapack.so.3"
for target in "$lib/libblas.so.3" "$lib/liblapack.so.3"; do
	[ -e "$target" ] || { echo "armhf-sysroot: $target points at nothing" >&2; exit 1; }
done

echo "$wanted" >"$work/.sysroot-complete"
mv "$work" "$dir"
echo "armhf-sysroot: made $dir"
