#!/bin/sh
# The whole chain on the bundled sample pictures: grabshot takes a still,
# refmatch looks for samples/reference.jpg in it and reports the score.
# Without a camera the software camera from the tests stands in, showing
# samples/photo.jpg; without a display a virtual one (Xvfb) does, the key is
# pressed automatically and screenshots of the windows are saved.
# Builds in build/demo, on Debian's OpenCV (libopencv-dev), whatever other
# builds there are. Installs what it needs; safe to run again. Output goes to
# out/demo/.
set -eu
cd "$(dirname "$0")/.."
top=$(pwd)
scripts/deps.sh build gui
. scripts/lib/common.sh
# The windows' names, as the tests know them.
eval "$(python3 -m testkit.contract)"
bin=$top/build/demo
echo "Building the programs in $bin on Debian's OpenCV."
configure_and_build . "$bin" -DCMAKE_BUILD_TYPE=Release -DOpenCV_DIR="$(debian_opencv)" >/dev/null

out=$top/out/demo
rm -rf "$out"
mkdir -p "$out"
cp samples/reference.jpg "$out/"
cd "$out"

virtual=0
if ! { [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; }; then
	virtual=1
	mkfifo xvfb.fifo
	Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>xvfb.fifo >/dev/null 2>&1 &
	xvfb=$!
	trap 'kill $xvfb 2>/dev/null' EXIT
	DISPLAY=:$(head -n 1 xvfb.fifo)
	export DISPLAY
	rm xvfb.fifo
	export XDG_RUNTIME_DIR="$out/xdg"
	mkdir -m 700 "$XDG_RUNTIME_DIR"
	echo "No display answers: using a virtual one ($DISPLAY); keys are pressed for you."
fi

# On a virtual display: wait for window NAME, save its picture as SHOT, press a key if asked.
watch_window() { # NAME SHOT PRESS
	[ "$virtual" = 1 ] || return 0
	id=$(timeout 30 xdotool search --sync --onlyvisible --name "^$1\$" | head -n 1)
	sleep 0.5
	import -window "$id" "$2"
	echo "Screenshot of the window \"$1\": $out/$2"
	if [ "$3" = press ]; then
		xdotool windowfocus --sync "$id" 2>/dev/null
		xdotool key space
	fi
}

echo "--- grabshot 3"
if [ -e /dev/video0 ]; then
	"$bin/grabshot" 3 &
else
	echo "No camera at /dev/video0: the software camera stands in, showing samples/photo.jpg."
	convert "$top/samples/photo.jpg" scene.ppm
	FAKECAM_PICTURE=$out/scene.ppm "$bin/testkit/fakecam/fakecam" "$bin/grabshot" 3 &
fi
grab=$!
watch_window "$GRABSHOT_WINDOW" grabshot-window.png nopress
status=0
wait $grab || status=$?
echo "grabshot exit status: $status"
[ "$status" = 0 ] || exit 1
echo "Saved $out/CAM3.jpg"

echo "--- refmatch CAM3.jpg (reference.jpg from samples/)"
"$bin/refmatch" CAM3.jpg &
match=$!
[ "$virtual" = 1 ] || echo "Press a key in the window \"$REFMATCH_WINDOW\" to finish."
watch_window "$REFMATCH_WINDOW" refmatch-window.png press
status=0
wait $match || status=$?
echo "refmatch exit status: $status (the score)"
