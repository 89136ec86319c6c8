#!/bin/sh
# Run on a booted system (testkit/booted.py) by its unit, with /share holding
# the package, photo.jpg, reference.jpg and the names of the sessions to run
# (sessions): installs the package with apt, then runs the programs as a user
# of a board or a desktop would, on the kernel's camera (vivid) and in each
# session, and leaves in /share/out what the host checks. Every wait is
# bounded; the unit powers the system off afterwards.
# Sessions: xvfb (an X server alone), labwc (on the DRM screen, as root, as a
# board starts it), wayfire (on the DRM screen, as the desktop user, with its
# default plugins), gnome (the desktop user's GNOME, which gdm logged in).
# Also run as "board_check.sh programs SESSION" by the session's user.
out=/share/out
user=tester

# Polls COMMAND every 0.2 s until it succeeds, at most SECONDS.
within() {
	seconds=$1
	shift
	tries=$((seconds * 5))
	while ! "$@"; do
		tries=$((tries - 1))
		[ $tries -gt 0 ] || return 1
		sleep 0.2
	done
}

# Has the host do REQUEST (testkit/booted.py's answer_requests), at most 120 s:
# "screendump NAME X Y", a screenshot once it shows the photo at X, Y.
asked=0
ask_host() {
	asked=$((asked + 1))
	echo "$*" >$out/.asking.$session
	mv $out/.asking.$session $out/ask.$session-$asked
	within 120 test -e $out/answered.$session-$asked
}

# A screenshot of the screen (the host takes it) as NAME; with X Y, once it
# shows the photo there. wayfire at times stops drawing halfway through its
# opening animation until something asks it for a frame, as the pointer's
# motion does: where the photo is not shown, the pointer is moved a little
# (clear of the window), as a person looking at a stuck screen moves the
# mouse, and the screen is looked at again, 3 times at most.
screenshot() {
	for try in 1 2 3; do
		ask_host screendump "$@" || return 1
		[ $# -lt 3 ] || grep -qx shown $out/answered.$session-$asked && return 0
		[ -p $pointer ] || return 1
		echo "$1: not shown; the pointer moved" >>$results/nudges
		read screen_width screen_height <$results/screen
		point to $((screen_width / 4 + 10 * try)) $((screen_height * 3 / 4))
	done
	return 1
}

# The top-level window that holds WINDOW: a window manager's frame, or itself.
frame_of() {
	window=$1
	root=$(xwininfo -root | awk '/Window id:/ { print $4 }')
	for depth in 1 2 3 4; do
		parent=$(xwininfo -id $window -tree | awk '/Parent window id:/ { print $4 }')
		[ "$parent" = "$root" ] || [ -z "$parent" ] && break
		window=$parent
	done
	echo $window
}

# Where WINDOW's frame is: its corner less the frame's extents where the
# window manager states them (_NET_FRAME_EXTENTS: left, right, top, bottom),
# else the corner of its top-level window.
frame_corner() {
	extents=$(xprop -id $1 _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ,)
	if [ -n "$extents" ]; then
		set -- $1 $extents
		xwininfo -id $1 | awk -v left=$2 -v top=$4 '/Absolute upper-left X/ { x = $NF }
			/Absolute upper-left Y/ { y = $NF } END { print x - left, y - top }'
	else
		xwininfo -id $(frame_of $1) | awk '/Absolute upper-left X/ { x = $NF }
			/Absolute upper-left Y/ { y = $NF } END { print x, y }'
	fi
}

# Where the window WINDOW is and how big, once settled (the same twice, 0.5 s
# apart): "X Y WIDTH HEIGHT FRAME-X FRAME-Y", X and Y of the picture and of its
# frame on the screen.
settled_geometry() {
	last=
	for try in $(seq 40); do
		now=$(xwininfo -id $1 | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
			/Width/ { w = $NF } /Height/ { h = $NF } END { printf "%s %s %s %s", x, y, w, h }')
		now="$now $(frame_corner $1)"
		[ "$now" = "$last" ] && break
		last=$now
		sleep 0.5
	done
	echo "$last"
}

# Until the process PID uses less than half a core over a second (refmatch:
# its picture is shown and it waits for a key), at most 120 s.
idle() {
	for try in $(seq 120); do
		before=$(awk '{ print $14 + $15 }' /proc/$1/stat) || return 1
		sleep 1
		after=$(awk '{ print $14 + $15 }' /proc/$1/stat) || return 1
		echo "cpu ticks in a second: $((after - before))"
		[ $((after - before)) -lt $(($(getconf CLK_TCK) / 2)) ] && return 0
	done
	return 1
}

# The pointer (testkit/pointer.py, a kernel input device): POINTER to X Y,
# down or up (its left button), the pointer's lines to the device's FIFO.
pointer=/run/pointer
point() {
	case $1 in
	to) timeout 10 sh -c 'echo "to $1 $2 $(cat $3/screen)" >$4' sh $2 $3 $results $pointer ;;
	*) timeout 10 sh -c 'echo $1 >$2' sh $1 $pointer ;;
	esac
}

# Where X was told the window went (xev's log of its ConfigureNotify
# events): "X Y" a line, the window manager's own (synthetic: on the
# screen). The host's test reads what this prints (told-places).
told_places() {
	awk '/^ConfigureNotify event.*synthetic YES/ { take = 1; next }
		take && /\([-0-9]+,[-0-9]+\)/ { match($0, /\([-0-9]+,[-0-9]+\)/)
			place = substr($0, RSTART + 1, RLENGTH - 2); sub(",", " ", place); print place }
		{ take = 0 }' $results/configures.txt
}

# A person drags WINDOW by its title bar (just above the picture) by
# DRAG_X, DRAG_Y with the pointer, the button held, then lets go: where X
# was told it went meanwhile (configures.txt), where it is while held
# ("dragging") and where it ends ("after-drag"), with screenshots; the
# places read from xev's log in told-places.
DRAG_X=200 DRAG_Y=150
drag_by_title_bar() {
	set -- $(cat $results/placed)
	placed_x=$1 placed_y=$2
	x=$(($1 + $3 / 2)) y=$(($2 + $4 / 2))
	# The session takes the device once X sees the pointer over the picture.
	pointer_over_picture() {
		point to $x $y && xdotool getmouselocation | grep -q "^x:$x y:$y "
	}
	within 60 pointer_over_picture || echo "X never saw the pointer at $x $y"
	for node in /sys/class/input/event*; do
		grep -q booted $node/device/name 2>/dev/null && udevadm info /dev/input/${node##*/} >$results/pointer-udev.txt
	done
	# xev logs the window's moves from once it logs a change of a property,
	# until the drag is done: its waits and screenshots may take minutes.
	timeout 600 stdbuf -oL xev -id $window -event structure -event property >$results/configures.txt 2>&1 &
	log=$!
	logging() {
		xprop -id $window -f BOOTED_MARK 8s -set BOOTED_MARK 1
		grep -q PropertyNotify $results/configures.txt
	}
	within 30 logging
	y=$(($2 - 8))
	point to $x $y
	point down
	# Moved a little first. A frame drawn by an X client (GNOME's) starts
	# the move once X saw the pointer leave the press, a moment later
	# (under TCG, seconds): on once X saw it, after a pause as a hand makes.
	# A title bar the compositor draws takes the pointer from the press.
	x0=$((x + DRAG_X / 10)) y0=$((y + DRAG_Y / 10))
	point to $x0 $y0
	if xprop -id $window _NET_FRAME_EXTENTS | grep -q ' = '; then
		pointer_moved() { xdotool getmouselocation | grep -q "^x:$x0 y:$y0 "; }
		within 30 pointer_moved || echo "X never saw the pointer at $x0 $y0"
		sleep 2
	fi
	point to $((x + DRAG_X)) $((y + DRAG_Y))
	settled_geometry $window >$results/dragging
	screenshot $session/dragging
	point up
	# Once X was told of the drag (some compositors tell it at the release).
	dragged() {
		told_places | awk -v x=$placed_x -v y=$placed_y -v dx=$DRAG_X -v dy=$DRAG_Y \
			'$1 - x >= dx / 2 && $2 - y >= dy / 2 { found = 1 } END { exit !found }'
	}
	within 30 dragged
	# Then until it is back at its place (the picture or its frame), at
	# most 20 s: a busy session puts it back seconds after the release.
	back_at_place() {
		xwininfo -id $window | awk '/Absolute upper-left X/ { x = $NF } /Absolute upper-left Y/ { y = $NF }
			END { exit !(x == 150 && y == 100) }' || frame_corner $window | grep -qx '150 100'
	}
	within 20 back_at_place
	settled_geometry $window >$results/after-drag
	screenshot $session/after-drag $(cut -d' ' -f1,2 $results/after-drag)
	kill $log
	told_places >$results/told-places
}

# The programs on $DISPLAY, their results in $out/SESSION.
run_programs() {
	session=$1
	results=$out/$session
	work=$(mktemp -d)
	cp /share/reference.jpg /share/photo.jpg $work/
	cd $work
	xdpyinfo | awk '/dimensions:/ { print $2 }' | tr x ' ' >$results/screen
	start=$(date +%s.%N)
	timeout 300 grabshot 3 >$results/grabshot.stdout 2>$results/grabshot.stderr
	echo $? >$results/grabshot.status
	awk -v start=$start -v end=$(date +%s.%N) 'BEGIN { print end - start }' >$results/grabshot.seconds
	cp CAM3.jpg $results/ 2>/dev/null

	# Bounded, with room for the drag and screenshots of a busy session.
	timeout 900 refmatch photo.jpg >$results/refmatch.stdout 2>$results/refmatch.stderr &
	refmatch=$!
	# By its class, then its name: under GNOME the frame's window carries
	# the name too.
	find_window() {
		for window in $(xdotool search --classname '^refmatch$'); do
			[ "$(xdotool getwindowname $window)" = "Input Picture" ] && return 0
		done
		window=
		return 1
	}
	within 120 find_window
	echo "$window" >$results/window
	if [ -n "$window" ]; then
		# Shown: a window manager may hold it back while it starts.
		viewable() { xwininfo -id $window | grep -q IsViewable; }
		within 180 viewable
		idle $(pgrep -P $refmatch -x refmatch)
		settled_geometry $window >$results/placed
		xwininfo -root -tree >$results/windows.txt # for a failure's report
		# A screenshot: of X's screen where there is one (Xvfb), else of
		# the DRM screen, which the host takes.
		if [ "$session" = xvfb ]; then
			xwd -root -silent >$results/placed.xwd
		else
			screenshot $session/placed $(cut -d' ' -f1,2 $results/placed)
		fi
		[ -p $pointer ] && drag_by_title_bar $window
		# Moved by another X client to (600, 400).
		xdotool windowmove $window 600 400
		sleep 1 # for the move, and the put-back, to land
		settled_geometry $window >$results/after-move
		xdotool windowfocus --sync $window
		xdotool key a
	fi
	wait $refmatch
	echo $? >$results/refmatch.status
	cd /
	rm -rf $work
}

# The display of the session's X server (XWayland's, the only one): ":N".
x_display() {
	within 90 sh -c 'ls /tmp/.X11-unix/X* >/dev/null 2>&1' || return 1
	ls /tmp/.X11-unix/ | sed -n 's/^X/:/p' | head -n1
}

as_user() { # COMMAND...: runs it as the desktop user, in its session's runtime directory
	runuser -u $user -- env XDG_RUNTIME_DIR=/run/user/$(id -u $user) HOME=/home/$user "$@"
}

# Until the window manager frames a plain X client (xclock), at most 180 s:
# a GNOME session starts its X side (XWayland, mutter's frames) on the first
# X client, and windows mapped meanwhile wait unshown.
frames_windows() {
	xclock -geometry 100x100+900+600 &
	clock=$!
	# By its class: the frame's window carries the client's name too.
	framed() {
		for window in $(xdotool search --classname '^xclock$'); do
			xprop -id $window _NET_FRAME_EXTENTS | grep -q ' = ' && return 0
		done
		return 1
	}
	within 180 framed
	status=$?
	kill $clock
	wait $clock
	return $status
}

# Leaves GNOME Shell's overview; true once it is left.
leave_overview() {
	shell="--session --dest org.gnome.Shell --object-path /org/gnome/Shell"
	as_user env DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS gdbus call $shell \
		--method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive '<false>' >/dev/null &&
		sleep 1 &&
		as_user env DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS gdbus call $shell \
			--method org.freedesktop.DBus.Properties.Get org.gnome.Shell OverviewActive | grep -q false
}

case ${1:-} in
programs) run_programs "$2"; exit ;;
ready) frames_windows; exit ;;
esac

mkdir -p -m 1777 $out # the session's user asks the host too
exec >$out/check.log 2>&1
set -x
export XDG_RUNTIME_DIR=/run/user/0 HOME=/root
mkdir -p -m 700 $XDG_RUNTIME_DIR

# No network here: the root holds what the package depends on.
apt-get install -y -q --no-install-recommends /share/*.deb >$out/apt.log 2>&1
echo $? >$out/apt.status
dpkg-query -W -f '${Version}' refmatch-grabshot >$out/version

# vivid: one capture device with one camera input; its picture moves right
# by a fixed step per frame, so the still's shift tells which frame it is.
modprobe vivid n_devs=1 node_types=0x1 num_inputs=1 input_types=0x0
within 30 test -c /dev/video0
v4l2-ctl -d /dev/video0 --set-ctrl=horizontal_movement=4
chmod 666 /dev/video0

# A pointer for the sessions (where the system has Python: the desktop), as
# the kernel's input device that a mouse would be; the sessions' users drive it.
if command -v python3 >/dev/null; then
	modprobe uinput
	python3 /share/pointer.py $pointer >$out/pointer.log 2>&1 &
	within 30 test -p $pointer
fi

for session in $(cat /share/sessions); do
	mkdir -p -m 777 $out/$session
	case $session in
	xvfb)
		Xvfb :1 -screen 0 1280x1024x24 -nolisten tcp &
		server=$!
		within 30 xdpyinfo -display :1 >/dev/null 2>&1
		DISPLAY=:1 run_programs xvfb
		kill $server
		wait $server
		;;
	labwc)
		# With the software renderer; seatd runs as Debian starts it.
		WLR_RENDERER=pixman WLR_BACKENDS=drm,libinput LIBSEAT_BACKEND=seatd labwc >$out/labwc.log 2>&1 &
		compositor=$!
		display=$(x_display)
		DISPLAY=$display run_programs labwc
		kill $compositor
		wait $compositor
		;;
	wayfire)
		# It refuses to run as root. Its configuration file names nothing:
		# every default holds, the default plugins among them.
		mkdir -p -m 700 /run/user/$(id -u $user)
		chown $user: /run/user/$(id -u $user)
		as_user touch /home/$user/wayfire.ini
		as_user env WLR_BACKENDS=drm,libinput LIBSEAT_BACKEND=seatd wayfire -c /home/$user/wayfire.ini >$out/wayfire.log 2>&1 &
		compositor=$!
		display=$(x_display)
		as_user env DISPLAY=$display /bin/sh /share/check.sh programs wayfire
		kill $compositor
		wait $compositor
		;;
	gnome)
		# gdm logged the user in; once its X side frames windows, the
		# shell's overview (where it starts) is left, as a user would.
		within 180 pgrep -u $user -x gnome-shell >/dev/null
		x_display >/dev/null
		within 60 sh -c 'ls /run/user/$1/.mutter-Xwaylandauth.* >/dev/null 2>&1' sh $(id -u $user)
		# The display and the authority file that open it: a busy session
		# may leave more than one of each (an older XWayland's).
		x_session() {
			for display in $(ls /tmp/.X11-unix/ | sed -n 's/^X/:/p'); do
				for authority in /run/user/$(id -u $user)/.mutter-Xwaylandauth.*; do
					as_user env DISPLAY=$display XAUTHORITY=$authority timeout 60 xdpyinfo >/dev/null 2>&1 &&
						return 0
				done
			done
			return 1
		}
		within 120 x_session
		as_user env DISPLAY=$display XAUTHORITY=$authority /bin/sh /share/check.sh ready
		export DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$(id -u $user)/bus
		within 60 leave_overview
		as_user env DISPLAY=$display XAUTHORITY=$authority /bin/sh /share/check.sh programs gnome
		;;
	esac
done
journalctl -b --no-pager >$out/journal.txt 2>&1 # for a failure's report
touch $out/done
