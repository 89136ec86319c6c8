#!/bin/sh
# Installs the Debian packages that a task needs, only those missing.
# Usage: scripts/deps.sh GROUP...   groups: build lean gui test armhf package booted repository bench
#        scripts/deps.sh --list GROUP...   prints the groups' packages, installs nothing
# Safe to run again: with everything present it installs nothing.
set -eu
list=
[ "${1:-}" != --list ] || { list=1; shift; }

packages=""
for group in "$@"; do
	case $group in
	build) packages="$packages cmake g++ make pkg-config libopencv-dev libxcb1-dev qtbase5-dev libjpeg62-turbo-dev" ;;
	# scripts/opencv-lean.sh: Debian's source package and what OpenCV is built with.
	lean)  packages="$packages dpkg-dev debian-archive-keyring xz-utils qtbase5-dev qtbase5-dev-tools libtbb-dev libjpeg62-turbo-dev libpng-dev zlib1g-dev libtiff-dev libwebp-dev" ;;
	gui)   packages="$packages xvfb xauth xdotool x11-utils imagemagick python3 python3-numpy python3-pil python3-xlib" ;;
	test)  packages="$packages python3 python3-numpy python3-pil python3-xlib python3-opencv xvfb xauth xdotool x11-utils imagemagick dpkg-dev file mount strace man-db lintian mmdebstrap locales"
	       packages="$packages libjpeg-dev gstreamer1.0-plugins-good gstreamer1.0-tools fswebcam ffmpeg" # the software camera and real V4L2 clients
	       packages="$packages xfwm4 openbox metacity icewm fluxbox dbus-daemon wmctrl" # window managers for the desktop tests
	       packages="$packages mutter weston xwayland qtwayland5" ;; # Wayland compositors with XWayland, and Qt's Wayland plugin
	# python3 with armhf and package: testkit/debroot.py makes the sysroots and roots.
	armhf) packages="$packages crossbuild-essential-armhf mmdebstrap arch-test qemu-user-static python3" ;;
	# scripts/package.sh: the roots it builds in, and the emulators for the tests.
	package) packages="$packages mmdebstrap arch-test qemu-user-static debian-archive-keyring python3" ;;
	# scripts/booted.sh: whole systems under qemu-system, their roots, and a screenshot's reader.
	booted) packages="$packages qemu-system-arm qemu-system-x86 mmdebstrap arch-test qemu-user-static e2fsprogs imagemagick python3 python3-numpy python3-pil" ;;
	# scripts/repository.sh: Debian's repository tool, and gpg to sign with.
	repository) packages="$packages reprepro gnupg gpgv" ;;
	bench) packages="$packages libx11-dev libxext-dev python3 python3-numpy python3-opencv python3-skimage python3-matplotlib imagemagick time libjpeg-dev gstreamer1.0-plugins-good fswebcam ffmpeg" ;;
	*) echo "deps.sh: unknown group $group" >&2; exit 2 ;;
	esac
done

if [ -n "$list" ]; then
	echo $packages
	exit 0
fi

missing=""
for p in $packages; do
	dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
	as_root=""
elif command -v sudo >/dev/null; then
	as_root="sudo"
else
	echo "deps.sh: these packages are missing and I am not root (and there is no sudo):$missing" >&2
	exit 1
fi
echo "deps.sh: installing$missing"
# Another apt or dpkg at work (an unattended upgrade, a second script) holds
# its lock for a while: wait for it rather than fail.
wait_for_lock="-o DPkg::Lock::Timeout=600"
$as_root apt-get $wait_for_lock update -q
DEBIAN_FRONTEND=noninteractive $as_root apt-get $wait_for_lock install -y -q --no-install-recommends $missing
