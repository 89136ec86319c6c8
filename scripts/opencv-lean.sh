#!/bin/sh
# Builds the OpenCV that the packages carry inside the programs: Debian's own
# source package (the same version and patches as libopencv-dev), as static
# libraries of the five modules the programs use, with only the window,
# decoder and capture back ends they need. Built once per machine and reused:
# the install lives in the user's cache, keyed by the source version and this
# recipe (and, for armhf, the sysroot it was built against); it is rebuilt
# when either changes or the cache is gone.
#
# Usage: scripts/opencv-lean.sh amd64
#        scripts/opencv-lean.sh armhf|arm64 SYSROOT   (made by scripts/sysroot.sh)
# The source is that of the release the build is for: the sysroot's (its
# /etc/os-release), or for amd64 this system's. Prints the install's CMake package directory (for -DOpenCV_DIR=) on its last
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
# The release whose source package is built: the sysroot's, or this system's.
suite=$(sed -n 's/^VERSION_CODENAME=//p' "$sysroot/etc/os-release")
[ -n "$suite" ] || { echo "opencv-lean: $sysroot/etc/os-release names no release" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd -P)
cd "$here"
. scripts/common.sh
script=$here/scripts/opencv-lean.sh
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
source=$cache/source-$version
if [ ! -f "$source/.complete" ]; then
	echo "opencv-lean: fetching Debian's opencv $version" >&2
	rm -rf "$source" "$source.partial"
	mkdir -p "$source.partial"
	(cd "$source.partial" && apt_private apt-get source -qq --only-source "opencv=$version" >&2)
	mv "$source.partial/opencv-$upstream" "$source"
	rm -rf "$source.partial"
	touch "$source/.complete"
fi

# Debian's compiler flags for the architecture (hardening included), as its
# own build passes them; dpkg-buildflags maps the build tree to "." in them.
case $arch in
armhf) export DEB_HOST_ARCH=armhf; compiler=arm-linux-gnueabihf-g++ toolchain=$(armhf_toolchain "$sysroot") ;;
arm64) export DEB_HOST_ARCH=arm64; compiler=aarch64-linux-gnu-g++ toolchain=$(arm64_toolchain "$sysroot") ;;
*) compiler=g++ toolchain= ;;
esac
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(cd "$source" && dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(cd "$source" && dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"

# The key: source version, this script, the compiler, the flags, and for armhf
# the toolchain file and what the sysroot holds.
key_text="opencv $version
$(cksum <"$script")
$($compiler --version | head -n1)
$cxxflags"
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

# Older builds for this architecture are stale now.
for old in "$cache/$arch"-*; do
	[ -e "$old" ] && rm -rf "$old"
done
echo "opencv-lean: building opencv $version for $arch in $prefix" >&2
build=$prefix.build
rm -rf "$build" "$prefix"
mkdir -p "$build"

# Debian's patch that gives the Qt windows standard icons uses QStyle, which
# window_QT.h only gets through <QtOpenGL>; this build has no OpenGL.
grep -q '^#include <QStyle>' "$source/modules/highgui/src/window_QT.h" ||
	sed -i 's/^#include <QApplication>$/&\n#include <QStyle>/' "$source/modules/highgui/src/window_QT.h"

set --
if [ -n "$sysroot" ]; then
	# Qt's CMake files in the sysroot name its moc, rcc and uic, built for
	# the target, which cannot run here: the host's tools of the same Qt
	# version stand in.
	cat >"$build/host-qt-tools.cmake" <<'EOF'
foreach(tool moc rcc uic)
  add_executable(Qt5::${tool} IMPORTED GLOBAL)
  set_target_properties(Qt5::${tool} PROPERTIES IMPORTED_LOCATION /usr/lib/qt5/bin/${tool})
endforeach()
EOF
	set -- $toolchain -DCMAKE_PROJECT_OpenCV_INCLUDE="$build/host-qt-tools.cmake"
fi
case $arch in
# No NEON in the baseline, as in Debian's armhf build: the code runs on every
# armhf board Debian supports.
armhf) set -- "$@" -DCPU_BASELINE_DISABLE="VFPV3,NEON" -DCPU_DISPATCH="VFPV3,NEON" ;;
# Only SSE2, Debian's amd64 baseline.
amd64) set -- "$@" -DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3 ;;
# arm64: OpenCV's default, NEON, which every arm64 chip has (as Debian's build).
esac
# What differs by OpenCV's version (Debian 12 has 4.6, Debian 13 4.10): 4.10's
# FlatBuffers, whose licence file Debian's tarball lacks (the install fails),
# and its backend for Orbbec depth cameras, which complains on every run
# without one.
case $upstream in
4.6.*) ;;
*) set -- "$@" -DWITH_FLATBUFFERS=OFF -DWITH_OBSENSOR=OFF ;;
esac

# What these programs want, and why.
# Debian's compiler flags, a release build, installed into the cache.
set -- "$@" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$cflags" -DCMAKE_CXX_FLAGS_RELEASE="$cxxflags" \
	-DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
# The five modules the programs use, as static libraries linked into them.
set -- "$@" -DBUILD_SHARED_LIBS=OFF -DBUILD_LIST=core,imgproc,imgcodecs,videoio,highgui
# The windows through Qt 5, as in Debian's build, built in rather than as a plugin.
set -- "$@" -DWITH_QT=5 -DHIGHGUI_ENABLE_PLUGINS=OFF
# The library's parallel loops (refmatch's smoothing) on Debian's TBB;
# grabshot keeps its small per-frame work on its own thread.
set -- "$@" -DWITH_TBB=ON -DBUILD_TBB=OFF
# The decoders refmatch reads (JPEG, PNG, TIFF, WebP, PPM/PGM/PBM), on Debian's
# libraries: no copies of OpenCV's own.
set -- "$@" -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=ON -DWITH_WEBP=ON -DWITH_IMGCODEC_PXM=ON \
	-DBUILD_ZLIB=OFF -DBUILD_JPEG=OFF -DBUILD_PNG=OFF -DBUILD_TIFF=OFF -DBUILD_WEBP=OFF -DOPENCV_FORCE_3RDPARTY_BUILD=OFF
# USB cameras through V4L2, built in rather than as a plugin.
set -- "$@" -DWITH_V4L=ON -DVIDEOIO_ENABLE_PLUGINS=OFF
# The same build every time, without the network.
set -- "$@" -DBUILD_INFO_SKIP_TIMESTAMP=ON -DOPENCV_DOWNLOAD_TRIES_LIST= -DENABLE_PRECOMPILED_HEADERS=OFF

# Switched off: what OpenCV would otherwise build or look for (Debian's build
# has much of it) and these programs do not use.
# Tests, samples, documentation, tools, language bindings, the pkg-config file.
set -- "$@" -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF \
	-DBUILD_JAVA=OFF -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF
# Other window toolkits and OpenGL; OpenMP (TBB runs the loops).
set -- "$@" -DWITH_GTK=OFF -DWITH_OPENGL=OFF -DWITH_OPENMP=OFF
# Other image formats.
set -- "$@" -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PFM=OFF -DWITH_OPENJPEG=OFF \
	-DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_GDAL=OFF -DWITH_GDCM=OFF -DWITH_SPNG=OFF \
	-DBUILD_OPENJPEG=OFF -DBUILD_JASPER=OFF -DBUILD_OPENEXR=OFF
# Other capture back ends.
set -- "$@" -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF -DWITH_1394=OFF -DWITH_GPHOTO2=OFF -DWITH_PVAPI=OFF \
	-DWITH_ARAVIS=OFF -DWITH_XIMEA=OFF -DWITH_XINE=OFF -DWITH_UNICAP=OFF -DWITH_OPENNI=OFF -DWITH_OPENNI2=OFF \
	-DWITH_LIBREALSENSE=OFF -DWITH_MFX=OFF -DWITH_VA=OFF -DWITH_VA_INTEL=OFF
# Accelerators, profilers and the libraries of other modules.
set -- "$@" -DWITH_OPENCL=OFF -DWITH_IPP=OFF -DWITH_ITT=OFF -DBUILD_ITT=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF \
	-DWITH_CAROTENE=OFF -DWITH_ADE=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF -DWITH_VTK=OFF -DWITH_CUDA=OFF \
	-DWITH_OPENVX=OFF -DWITH_HALIDE=OFF -DWITH_ONNX=OFF -DWITH_CLP=OFF

CFLAGS=$cflags CXXFLAGS=$cxxflags cmake -S "$source" -B "$build" "$@" \
	>"$build/configure.log" 2>&1 || { tail -n 40 "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || { tail -n 40 "$build/build.log" >&2; exit 1; }
cmake --install "$build" >"$build/install.log" 2>&1 || { tail -n 40 "$build/install.log" >&2; exit 1; }
# What OpenCV says it was built with, kept beside the install.
sed -n '/General configuration/,/^-- ------/p' "$build/configure.log" >"$prefix/build-information.txt"
rm -rf "$build"
printf '%s\n' "$key_text" >"$prefix/.complete"
echo "opencv-lean: built $prefix" >&2
echo "$config_dir"
