# What the scripts share. Sourced from the top of the source tree:
#   cd "$(dirname "$0")/.." && . scripts/lib/common.sh
# cache: the user's cache of what is built once per machine (the OpenCV of
# scripts/opencv-lean.sh, the armhf sysroot); armhf_sysroot: the sysroot in it;
# jobs: parallel build jobs (JOBS, or one per core); releases: the table of
# the Debian releases built for.
cache=${XDG_CACHE_HOME:-$HOME/.cache}/refmatch-grabshot
armhf_sysroot=$cache/sysroot-bookworm-armhf
jobs=${JOBS:-$(nproc)}
releases=$PWD/packaging/releases.tsv

release_field() { # RELEASE COLUMN: the release's value in packaging/releases.tsv; fails for no such release
	awk -F '\t' -v release="$1" -v column="$2" '
		/^#/ { next }
		!named { for (i = 1; i <= NF; i++) at[$i] = i; named = 1; next }
		$1 == release && at[column] { print $at[column]; found = 1 }
		END { exit !found }' "$releases"
}

release_names() { # the releases of packaging/releases.tsv, one a line
	awk -F '\t' '/^#/ { next } named { print $1 } { named = 1 }' "$releases"
}

armhf_toolchain() { # SYSROOT: the CMake arguments of the armhf cross build (paths without spaces)
	echo "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake -DARMHF_SYSROOT=$1"
}

arm64_toolchain() { # SYSROOT: the CMake arguments of the arm64 cross build (paths without spaces)
	echo "-DCMAKE_TOOLCHAIN_FILE=$PWD/cmake/toolchains/aarch64-linux-gnu.cmake -DARM64_SYSROOT=$1"
}

debian_opencv() { # [ARCH SYSROOT]: Debian's OpenCV (libopencv-dev) for -DOpenCV_DIR, here or in ARCH's SYSROOT
	echo "${2:-}/usr/lib/$(dpkg-architecture ${1:+-a"$1"} -qDEB_HOST_MULTIARCH 2>/dev/null)/cmake/opencv4"
}

configure_and_build() { # SOURCE-DIR BUILD-DIR [CMAKE-ARGS...]: configures quietly, then builds everything
	source_dir=$1 build_dir=$2
	shift 2
	cmake -S "$source_dir" -B "$build_dir" "$@" >/dev/null
	cmake --build "$build_dir" -j"$jobs"
}

register_binfmt() { # registers qemu-arm and qemu-aarch64 with binfmt_misc where it can (as root)
	binfmt=/proc/sys/fs/binfmt_misc
	for emulator in qemu-arm qemu-aarch64; do
		[ "$(id -u)" -eq 0 ] && [ -f /usr/lib/binfmt.d/$emulator.conf ] || continue
		[ -f $binfmt/status ] || mount -t binfmt_misc binfmt_misc $binfmt 2>/dev/null || true
		[ -e $binfmt/$emulator ] || cat /usr/lib/binfmt.d/$emulator.conf >$binfmt/register 2>/dev/null || true
		[ -e $binfmt/$emulator ] || echo "could not register $emulator with binfmt_misc" >&2
	done
}
