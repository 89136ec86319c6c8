#!/bin/sh
# Builds the OpenCV that the packages carry inside the programs: Debian's own
# source package (the same version and patches as libopencv-dev), as static
# libraries of the five modules the programs use, with only the window,
# decoder and capture back ends they need. The recipe is this script, the
# options in scripts/opencv-lean/options.cmake, and the patches in
# scripts/opencv-lean/patches/, applied in the order of their names on top of
# Debian's. Built once per machine and reused: the install lives in the user's
# cache, keyed by what the build is made of (the source version, the recipe,
# the compiler and flags, and for armhf and arm64 the sysroot it was built
# against); it is rebuilt when one of them changes or the cache is gone.
#
# Usage: scripts/opencv-lean.sh amd64
#        scripts/opencv-lean.sh armhf|arm64 SYSROOT   (made by scripts/sysroot.sh)
# The source is that of the release the build is for: the sysroot's (its
# /etc/os-release names it), or for amd64 this system's.
# Prints the install's CMake package directory (for -DOpenCV_DIR=) on its last
# line of standard output. Needs dpkg-dev, cmake, the compilers and the -dev
# packages of the libraries below (scripts/deps.sh build lean; for armhf and
# arm64 the sysroot holds them). OPENCV_LEAN_CACHE overrides the cache directory.
set -eu
usage() { echo "Usage: scripts/opencv-lean.sh amd64 | armhf SYSROOT | arm64 SYSROOT" >&2; exit 2; }
[ $# -ge 1 ] || usage
arch=$1
case $arch in
amd64) [ $# -eq 1 ] || usage; sysroot= ;;
armhf | arm64) [ $# -eq 2 ] || usage; sysroot=$(cd "$2" && pwd -P) ;;
*) usage ;;
esac
suite=$(sed -n 's/^VERSION_CODENAME=//p' "$sysroot/etc/os-release")
[ -n "$suite" ] || { echo "opencv-lean: $sysroot/etc/os-release names no release" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$here"
. scripts/lib/common.sh
recipe=$here/scripts/opencv-lean
cache=${OPENCV_LEAN_CACHE:-$cache/opencv-lean}
mkdir -p "$cache"
# One run at a time per cache: a second one waits, then finds the build done.
exec 9>"$cache/.lock"
flock 9

# Debian's source package, through a sources file and lists of our own: the
# system's apt configuration stays as it is. apt checks the signed Release
# files and the hashes of what it fetches; dpkg-source applies Debian's patches.
apt_dir=$cache/apt-$suite
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$apt_dir/sources.list" <<EOF
deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $suite-security main
EOF
apt_private() {
	"$@" -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=- \
		-o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir" -o Dir::Cache::archives="$apt_dir/archives" \
		-o APT::Sandbox::User=root
}
# Without the network an earlier list still names a version to look for.
apt_private apt-get update -qq >&2 || [ -n "$(ls "$apt_dir/lists" | grep Sources || true)" ]
version=$(apt_private apt-cache showsrc opencv | sed -n 's/^Version: //p' | sort -V | tail -n1)
[ -n "$version" ] || { echo "opencv-lean: apt knows no source package opencv" >&2; exit 1; }
upstream=${version%-*}
# Debian's tree as dpkg-source made it, never changed here: each build
# patches a copy of its own.
source=$cache/source-$version
if [ ! -f "$source/.pristine" ]; then
	echo "opencv-lean: fetching Debian's opencv $version" >&2
	rm -rf "$source" "$source.partial"
	mkdir -p "$source.partial"
	(cd "$source.partial" && apt_private apt-get source -qq --only-source "opencv=$version" >&2)
	mv "$source.partial/opencv-$upstream" "$source"
	rm -rf "$source.partial"
	touch "$source/.pristine"
fi
# The tree that is built: one per architecture at a fixed place, because
# Debian's flags below name it.
work=$cache/$arch.build
tree=$work/source
build=$work/build

# Debian's compiler flags for the architecture (hardening included), as its
# own build passes them; dpkg-buildflags maps the build tree to "." in them.
case $arch in
armhf) export DEB_HOST_ARCH=armhf; compiler=arm-linux-gnueabihf-g++ toolchain=$(armhf_toolchain "$sysroot") ;;
arm64) export DEB_HOST_ARCH=arm64; compiler=aarch64-linux-gnu-g++ toolchain=$(arm64_toolchain "$sysroot") ;;
*) compiler=g++ toolchain= ;;
esac
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_BUILD_PATH="$tree"
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"

set --
[ -z "$toolchain" ] || set -- $toolchain
# The recipe's options from the file, which reads the two variables ahead of
# it; Debian's compiler flags from here (and the install's place below).
set -- "$@" -DOPENCV_LEAN_ARCH="$arch" -DOPENCV_LEAN_VERSION="${upstream%%[+~]*}" -C "$recipe/options.cmake" \
	-DCMAKE_C_FLAGS_RELEASE="$cflags" -DCMAKE_CXX_FLAGS_RELEASE="$cxxflags"

# The key: what the build is made of, not this script's text: the source
# version, the recipe (options, patches), the compiler, CMake and its
# arguments (the flags among them), and for a cross build the toolchain files
# and the sysroot (path and packages). The source tree's path is left out,
# so every work tree of the same recipe shares one build.
key_text="opencv $version
$(cd "$recipe" && find . -type f | LC_ALL=C sort | xargs cksum)
$($compiler --version | head -n1)
$(cmake --version | head -n1)
$(printf '%s\n' "$@" | sed "s|$here/||")"
if [ -n "$sysroot" ]; then
	[ -f "$sysroot/.sysroot-complete" ] || { echo "opencv-lean: $sysroot is no complete sysroot" >&2; exit 1; }
	key_text="$key_text
$(cat "$here"/cmake/toolchains/*.cmake | cksum)
$sysroot
$(cat "$sysroot/.sysroot-complete" "$sysroot/.sysroot-packages")"
fi
key=$(printf '%s\n' "$key_text" | cksum | cut -d' ' -f1)
prefix=$cache/$arch-$key
config_dir=$prefix/lib/cmake/opencv4
if [ -f "$prefix/.complete" ]; then
	echo "opencv-lean: $prefix is built" >&2
	echo "$config_dir"
	exit 0
fi

# Older builds for this architecture are stale now, but for the two newest:
# a work tree on another branch (another recipe) may still be built on one.
ls -dt "$cache/$arch"-* 2>/dev/null | tail -n +3 | while read -r old; do
	rm -rf "$old"
done
echo "opencv-lean: building opencv $version for $arch in $prefix" >&2
rm -rf "$work" "$prefix"
mkdir -p "$work"
cp -a --reflink=auto "$source" "$tree"
for patch in "$recipe"/patches/*.patch; do
	[ -f "$patch" ] || continue
	patch -p1 -s -N -d "$tree" <"$patch" >"$work/patch.log" 2>&1 ||
		{ cat "$work/patch.log" >&2; echo "opencv-lean: $patch does not apply" >&2; exit 1; }
done

set -- "$@" -DCMAKE_INSTALL_PREFIX="$prefix"

CFLAGS=$cflags CXXFLAGS=$cxxflags cmake -S "$tree" -B "$build" "$@" \
	>"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; exit 1; }
cmake --install "$build" >"$work/install.log" 2>&1 || { tail -n 40 "$work/install.log" >&2; exit 1; }
# What OpenCV says it was built with, kept beside the install.
sed -n '/General configuration/,/^-- ------/p' "$work/configure.log" >"$prefix/build-information.txt"
rm -rf "$work"
printf '%s\n' "$key_text" >"$prefix/.complete"
echo "opencv-lean: built $prefix" >&2
echo "$config_dir"
