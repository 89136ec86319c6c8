# What scripts/package.sh and scripts/bands-check.sh share, sourced once the
# script has gone to the top of the source tree: its arguments RELEASE ARCH
# checked, the packages the builds need installed and the release's builder
# made (scripts/lib/builder.sh). Sets release, arch, top and builder.
. scripts/lib/common.sh
. scripts/lib/builder.sh

usage() { echo "Usage: scripts/${0##*/} $(release_names | paste -sd '|') armhf|arm64|amd64" >&2; exit 2; }
[ $# -eq 2 ] || usage
release=$1 arch=$2
release_field "$release" number >/dev/null || usage
case $arch in amd64 | armhf | arm64) ;; *) usage ;; esac
top=$(pwd -P)
scripts/deps.sh package
make_builder "$release"

cross_build() { # sets sysroot (made if missing) and toolchain for ARCH, empty for amd64, and adds the sysroot to shared
	sysroot= toolchain=
	[ "$arch" != amd64 ] || return 0
	sysroot=$cache/sysroot-$release-$arch
	scripts/sysroot.sh "$release" "$arch" "$sysroot" >&2
	shared="$shared $sysroot"
	toolchain=$(${arch}_toolchain "$sysroot")
}
