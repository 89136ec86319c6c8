"""A private X desktop as a person has it: an X server (Xvfb) of its own, a
window manager where one is wanted, and a person's hands on it (find a window,
read where it is, drag it, close it, press a key, look at it). Every wait is
bounded, so a hung program fails its caller instead of the run.
"""
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from Xlib import X, Xatom, Xutil, display as xdisplay, protocol
from Xlib.error import XError

from testkit.programs import RUN_TIMEOUT, SLOW, WINDOW_TIMEOUT, poll


class Xvfb:
    """A private X server; its number is the one Xvfb picks (no collisions).
    OWN_SESSION: in a session of its own, as a server that is to be stopped
    (SIGSTOP) must be: the kernel sends SIGHUP and SIGCONT to a stopped
    process whose process group is orphaned, and Xvfb resets on SIGHUP."""

    def __init__(self, width=1280, height=1024, own_session=False, max_clients=None):
        read_end, write_end = os.pipe()
        limit = ["-maxclients", str(max_clients)] if max_clients else []
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset", *limit],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=own_session)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            self.process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number
        self.conn = xdisplay.Display(self.display)

    def close(self):
        self.conn.close()
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()  # reaped: nothing of the display is left behind

    def fill(self, free):
        """Takes every client slot of the server but FREE; the connections
        that hold them, to close."""
        held = []
        while True:
            try:
                held.append(xdisplay.Display(self.display))
            except Exception:  # refused: the server is full
                break
        for _ in range(min(free, len(held))):
            held.pop().close()
        self.conn.sync()  # the server has seen those go
        return held

    def xdotool(self, *args, timeout=WINDOW_TIMEOUT):
        return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display},
                              capture_output=True, text=True, timeout=timeout)

    def windows(self, name):
        """IDs of the visible windows with this exact name. A frame may
        carry its client's name too (mutter's since GNOME 44, drawn by the
        separate client mutter-x11-frames): of a window and one below it with
        the name, only the inner one counts."""
        found = []
        root = self.conn.screen().root

        # Windows come and go while the tree is walked: one that is gone by
        # the time it is asked about is simply not there.
        def walk(window):
            """Whether a window with the name lies below WINDOW."""
            try:
                children = window.query_tree().children
            except XError:
                return False
            below = False
            for child in children:
                try:
                    named = child.get_wm_name() == name and child.get_attributes().map_state == X.IsViewable
                except XError:
                    continue
                inner = walk(child)
                if named and not inner:
                    found.append(child.id)
                below = below or named or inner
            return below
        walk(root)
        return found

    def wait_window(self, name, timeout=WINDOW_TIMEOUT, process=None):
        """The ID of the mapped window NAME, once it has been painted."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = self.windows(name)
            if found:
                time.sleep(0.3)  # let the first paint land
                return found[0]
            if process is not None and process.poll() is not None:
                raise AssertionError(f"program ended ({process.returncode}) before window {name!r} appeared")
            time.sleep(0.05)
        raise AssertionError(f"window {name!r} did not appear within {timeout:.0f} s")

    def wait_gone(self, name, timeout=WINDOW_TIMEOUT):
        return not poll(lambda: self.windows(name), lambda found: not found, timeout)

    def geometry(self, window_id):
        """(x, y, width, height) of the window on the screen."""
        window = self.conn.create_resource_object("window", window_id)
        geometry = window.get_geometry()
        origin = window.translate_coords(self.conn.screen().root, 0, 0)
        return (-origin.x, -origin.y, geometry.width, geometry.height)

    def frame(self, window_id):
        """The top-level window that holds WINDOW_ID (the child of the root):
        the window manager's frame, or the window itself without one."""
        return frame_of(self.conn, self.conn.create_resource_object("window", window_id)).id

    def frame_place(self, window_id):
        """(x, y) of the outer corner of WINDOW_ID's frame, as the X server has it."""
        geometry = self.conn.create_resource_object("window", self.frame(window_id)).get_geometry()
        return (geometry.x, geometry.y)

    def frame_extents(self, window_id):
        """(left, right, top, bottom): the decorations the window manager draws
        around WINDOW_ID (its _NET_FRAME_EXTENTS), zeros without any."""
        window = self.conn.create_resource_object("window", window_id)
        extents = window.get_full_property(self.conn.intern_atom("_NET_FRAME_EXTENTS"), X.AnyPropertyType)
        return tuple(extents.value) if extents else (0, 0, 0, 0)

    def drag(self, start, end, steps=6, hold=0.5):
        """A drag with the pointer as a hand makes it (XTEST): move to START,
        press, move in STEPS to END, hold the button there for HOLD seconds
        (longer than a program's pass, so it acts while the button is down),
        release."""
        self.xdotool("mousemove", *map(str, start))
        time.sleep(0.1 * SLOW)
        self.xdotool("mousedown", "1")
        for step in range(1, steps + 1):
            time.sleep(0.1 * SLOW)
            x = start[0] + (end[0] - start[0]) * step // steps
            y = start[1] + (end[1] - start[1]) * step // steps
            self.xdotool("mousemove", str(x), str(y))
        time.sleep(hold * SLOW)
        self.xdotool("mouseup", "1")

    def move(self, window_id, x, y):
        self.xdotool("windowmove", str(window_id), str(x), str(y))

    def press_key(self, window_id, key="a"):
        """A key as a keyboard sends it: focus the window, then XTEST."""
        self.xdotool("windowfocus", "--sync", str(window_id))
        self.xdotool("key", key)

    def press_until_end(self, process, window_id):
        """Presses a key, and again while the program goes on: a key that lands
        before the window takes input is lost, and a person would press again.
        A program that never ends still fails, at its own time-out."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while process.poll() is None and time.monotonic() < deadline:
            self.press_key(window_id)
            try:
                process.wait(2 * SLOW)
            except subprocess.TimeoutExpired:
                pass

    def close_window(self, window_id):
        """What a window manager does when the user clicks the close button."""
        window = self.conn.create_resource_object("window", window_id)
        protocols = self.conn.intern_atom("WM_PROTOCOLS")
        delete = self.conn.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=window, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        window.send_event(event, event_mask=X.NoEventMask)
        self.conn.flush()

    def screenshot(self, window_id):
        """The window's pixels as an H x W x 3 array in RGB order."""
        import numpy as np
        window = self.conn.create_resource_object("window", window_id)
        geometry = window.get_geometry()
        image = window.get_image(0, 0, geometry.width, geometry.height, X.ZPixmap, 0xFFFFFFFF)
        pixels = np.frombuffer(image.data, dtype=np.uint8).reshape(geometry.height, geometry.width, 4)
        return pixels[:, :, 2::-1].copy()  # BGRX in memory on a 24-bit visual


def free_display_number():
    """A display number that no X server has, nor a socket or a lock file,
    taken with a lock file of this process: (number, lock file)."""
    with open("/proc/net/unix", "rb") as f:
        sockets = f.read()  # abstract sockets too, which have no file
    for number in range(700, 1000):
        socket_path = f"/tmp/.X11-unix/X{number}"
        if os.path.exists(socket_path) or socket_path.encode() in sockets:
            continue
        lock = f"/tmp/.X{number}-lock"
        try:
            fd = os.open(lock, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o444)
        except FileExistsError:
            continue
        os.write(fd, f"{os.getpid():10d}\n".encode())
        os.close(fd)
        return number, lock
    raise RuntimeError("no free display number")


class ScriptedDisplay:
    """An X display that is not a server: each connection to it is handed
    to ANSWER(count, socket), on a thread of its own (COUNT: how many came
    before it), for as long as the display is open."""

    def __init__(self, answer):
        number, self.lock = free_display_number()
        self.display = f":{number}"
        os.makedirs("/tmp/.X11-unix", exist_ok=True)
        self.path = f"/tmp/.X11-unix/X{number}"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.listener.settimeout(0.1)
        self.answer = answer
        self.stopping = threading.Event()
        self.clients = []
        self.thread = threading.Thread(target=self.accept, daemon=True)
        self.thread.start()

    def accept(self):
        while not self.stopping.is_set():
            try:
                client, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            client.settimeout(None)
            self.clients.append(client)
            threading.Thread(target=self.answer_quietly, args=(len(self.clients) - 1, client), daemon=True).start()

    def answer_quietly(self, count, client):
        try:
            self.answer(count, client, self.stopping)
        except OSError:  # the client went, or the display was closed
            pass

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        self.listener.close()
        for client in self.clients:
            client.close()
        os.unlink(self.path)
        os.unlink(self.lock)


def refusing(reason):
    """An ANSWER for ScriptedDisplay: the server's refusal of a connection,
    with REASON (bytes), as the X protocol words it."""
    def answer(count, client, stopping):
        order = client.recv(1)
        endian = "<" if order == b"l" else ">"
        padded = reason + b"\0" * (-len(reason) % 4)
        client.sendall(struct.pack(endian + "BBHHH", 0, len(reason), 11, 0, len(padded) // 4) + padded)
    return answer


def relaying_first(display):
    """An ANSWER for ScriptedDisplay: the first connection goes through to
    the X server of DISPLAY (":N"); later ones are taken and never answered,
    as by a relay that hangs."""
    def answer(count, client, stopping):
        if count > 0:
            while not stopping.is_set() and client.recv(4096):
                pass
            return
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(f"/tmp/.X11-unix/X{display.lstrip(':')}")
        with server:
            while not stopping.is_set():
                ready, _, _ = select.select([client, server], [], [], 0.1)
                for source in ready:
                    data = source.recv(65536)
                    if not data:
                        return
                    (server if source is client else client).sendall(data)
    return answer


def session_environment(home):
    """The environment of a desktop process with HOME and a runtime folder of
    its own, without the caller's session (D-Bus, XDG, display, preloads)."""
    runtime = os.path.join(home, "run")
    os.mkdir(runtime, 0o700)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("DBUS_", "XDG_", "SESSION_MANAGER", "LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_",
                                "DISPLAY", "XAUTHORITY", "WAYLAND_"))}
    # NO_AT_BRIDGE: no accessibility bus, which would outlive the test.
    env.update(HOME=home, XDG_RUNTIME_DIR=runtime, NO_AT_BRIDGE="1")
    return env


class WaylandSession(Xvfb):
    """A Wayland compositor, headless, with XWayland: the X display of its
    XWayland stands in for Xvfb's (self.display; X clients of this process
    find its XAUTHORITY, where it has one, in the environment), and
    self.session holds what a program of the session has
    (XDG_SESSION_TYPE=wayland, WAYLAND_DISPLAY). The compositor is its own
    X window manager. Stopped by the process group started here."""

    socket = "rg-wayland"
    reparents = True  # the compositor puts each X window into a frame window of its own

    def __init__(self, width=1280, height=1024, timeout=WINDOW_TIMEOUT):
        self.home = tempfile.mkdtemp(prefix="rg-wayland-")
        env = session_environment(self.home)
        self.log = open(os.path.join(self.home, "log"), "w+")
        self.saved_xauthority = os.environ.get("XAUTHORITY")
        self.process = None
        deadline = time.monotonic() + timeout
        try:
            self.process, self.display, xauthority = self.start(env, width, height, deadline)
            if xauthority:
                os.environ["XAUTHORITY"] = xauthority
            self.conn = self.connect(deadline)
            self.session = dict(XDG_SESSION_TYPE="wayland",
                                WAYLAND_DISPLAY=os.path.join(env["XDG_RUNTIME_DIR"], self.socket))
            wait_ready_for_windows(self.conn, deadline, self.process, reparents=self.reparents)
        except BaseException as error:
            log = self.text()
            self.close()
            if isinstance(error, Exception):
                raise RuntimeError(f"{type(self).__name__} did not start: {error}: {log}")
            raise

    def connect(self, deadline):
        while True:
            try:
                return xdisplay.Display(self.display)
            except Exception:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.05)

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        try:
            if getattr(self, "conn", None):
                self.conn.close()
        except Exception:  # the X server is gone already: stop the compositor all the same
            pass
        if self.process and self.process.poll() is None:
            self.stop()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.saved_xauthority is None:
            os.environ.pop("XAUTHORITY", None)
        else:
            os.environ["XAUTHORITY"] = self.saved_xauthority
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)

    def stop(self):
        os.killpg(self.process.pid, signal.SIGTERM)

    def start_reporting(self, name, argv, env, deadline, words):
        """Starts the compositor NAME as ARGV, where a command it starts
        prints WORDS words on a line (its X display and such): the process
        and those words."""
        process = subprocess.Popen(argv, env=env, cwd=self.home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=self.log, text=True, start_new_session=True)
        self.process = process
        ready, _, _ = select.select([process.stdout], [], [], max(0, deadline - time.monotonic()))
        line = process.stdout.readline().split() if ready else []
        process.stdout.close()
        if len(line) != words:
            raise RuntimeError(f"{name} did not report its X display")
        return process, line


class Mutter(WaylandSession):
    """GNOME's compositor, in a D-Bus session of its own. It starts XWayland
    and then a command with DISPLAY and XAUTHORITY set: here one that reports
    them and sleeps. (A command that reads mutter's standard input, such as
    cat, leaves XWayland unable to connect to mutter.)"""

    def start(self, env, width, height, deadline):
        report = 'echo "$DISPLAY $XAUTHORITY"; exec sleep 86400'
        argv = ["dbus-run-session", "--", "mutter", "--headless", "--wayland", f"--wayland-display={self.socket}",
                "--virtual-monitor", f"{width}x{height}", "--", "sh", "-c", report]
        process, (display, xauthority) = self.start_reporting("mutter", argv, env, deadline, words=2)
        return process, display, xauthority


class Weston(WaylandSession):
    """weston with its desktop shell, drawn by pixman (without it the
    headless backend shows nothing). Its XWayland, started at the first X
    client, listens on the display that weston logs; it asks no cookie."""

    def start(self, env, width, height, deadline):
        log = os.path.join(self.home, "weston.log")
        process = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--xwayland", f"--width={width}",
             f"--height={height}", f"--socket={self.socket}", f"--log={log}"],
            env=env, cwd=self.home, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True)
        self.process = process
        while True:
            text = ""
            if os.path.exists(log):
                with open(log) as file:
                    text = file.read()
            found = re.search(r"xserver listening on display (:\d+)", text)
            if found:
                return process, found.group(1), None
            if time.monotonic() > deadline or process.poll() is not None:
                self.log.write(text)
                raise RuntimeError("weston did not report its X display")
            time.sleep(0.05)

    def press_key(self, window_id, key="a"):
        """A key through XTEST, without focusing the window first: weston
        leaves the X focus to the pointer, and takes it back from an X
        client that sets it (then no key reaches any X window); a person
        gives the focus through weston. So the key goes to the window under
        the pointer, which stays at the screen's centre: XTEST cannot move
        it here (weston's XWayland ends at the first motion). No key while
        the window is not under the pointer (it may not have its picture's
        size yet): press_until_end tries again."""
        x, y, width, height = self.geometry(window_id)
        pointer = self.conn.screen().root.query_pointer()
        if x <= pointer.root_x < x + width and y <= pointer.root_y < y + height:
            self.xdotool("key", key)


class Labwc(WaylandSession):
    """labwc (Raspberry Pi OS's desktop), headless, drawn by pixman, with
    XWayland started at the first X client. A command it starts reports the
    X display that labwc gives its programs. labwc is the X windows' window
    manager; it does not reparent them."""

    reparents = False

    def start(self, env, width, height, deadline):
        # Its screen is wlroots' headless output, 1280x720, whatever WIDTH and HEIGHT say.
        env = {**env, "WLR_BACKENDS": "headless", "WLR_RENDERER": "pixman", "WLR_LIBINPUT_NO_DEVICES": "1",
               "WAYLAND_DISPLAY": self.socket}
        # labwc starts it in a session of its own, out of reach of stop(): so
        # it only reports and ends.
        report = 'echo "$DISPLAY"'
        process, (display,) = self.start_reporting("labwc", ["labwc", "--startup", f"sh -c '{report}'"], env, deadline,
                                                   words=1)
        return process, display, None


def frame_of(conn, window):
    """The ancestor of WINDOW below the root: a window manager's frame, or WINDOW."""
    root = conn.screen().root
    while True:
        parent = window.query_tree().parent
        if parent.id == root.id:
            return window
        window = parent


def wait_ready_for_windows(conn, deadline, process=None, settled=0.5, remap_after=1.0, reparents=True):
    """Waits until a window manager takes a new window for good: a probe
    window gets its frame (or, from one that REPARENTS no windows, its
    WM_STATE and is shown), and neither the frame's size around it nor its
    decorations (_NET_FRAME_EXTENTS, where the window manager tells them)
    change for SETTLED seconds. A window
    manager announces itself before it takes windows, and on a busy machine
    may frame the first ones before its theme is loaded (metacity: without
    the invisible borders around its frames) or miss them altogether
    (openbox): a probe still not taken after REMAP_AFTER seconds is
    unmapped and mapped again."""
    root = conn.screen().root
    extents_atom = conn.intern_atom("_NET_FRAME_EXTENTS")
    wm_state_atom = conn.intern_atom("WM_STATE")
    probe = root.create_window(0, 0, 160, 120, 0, X.CopyFromParent, X.InputOutput, X.CopyFromParent)
    probe.set_wm_name("window manager probe")
    probe.map()
    conn.flush()
    seen, since = None, time.monotonic()
    mapped_at = since

    def taken(state):
        if state is None:
            return False
        return state[0] != probe.id if reparents else state[-2] and state[-1] == X.IsViewable

    try:
        while True:
            try:
                frame = frame_of(conn, probe)
                extents = probe.get_full_property(extents_atom, X.AnyPropertyType)
                size = frame.get_geometry()
                inside = probe.translate_coords(frame, 0, 0)
                wm_state = probe.get_full_property(wm_state_atom, X.AnyPropertyType)
                state = (frame.id, tuple(extents.value) if extents else None,
                         size.width, size.height, -inside.x, -inside.y,
                         bool(wm_state), probe.get_attributes().map_state)
            except XError:  # the frame changed while it was read
                state = None
            now = time.monotonic()
            if state != seen:
                seen, since = state, now
            elif taken(state) and now - since >= settled:
                return
            if now > deadline or (process is not None and process.poll() is not None):
                raise RuntimeError(f"not ready for windows: the probe window is {seen}")
            if not taken(state) and now - mapped_at >= remap_after:
                probe.unmap()
                probe.map()
                conn.flush()
                mapped_at = now
            time.sleep(0.02)
    finally:
        probe.destroy()
        conn.sync()


class WindowManager:
    """A window manager on an Xvfb as on a desktop, with a home of its own and,
    for those that want one (xfwm4, metacity), a D-Bus session of its own.
    Stopped by the PIDs started here, so nothing outlives the test."""

    def __init__(self, xvfb, argv, dbus=False, timeout=WINDOW_TIMEOUT):
        self.home = tempfile.mkdtemp(prefix="rg-wm-")
        env = session_environment(self.home)
        env["DISPLAY"] = xvfb.display
        self.log = open(os.path.join(self.home, "log"), "w+")
        self.bus = None
        if dbus:
            self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True)
            ready, _, _ = select.select([self.bus.stdout], [], [], timeout)
            address = self.bus.stdout.readline().strip() if ready else ""
            if not address:
                self.process = None
                self.close()
                raise RuntimeError("the D-Bus session did not start")
            env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.process = subprocess.Popen(argv, env=env, cwd=self.home, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=self.log)
        self.conn = xvfb.conn
        deadline = time.monotonic() + timeout
        while not self.running():
            if self.process.poll() is not None or time.monotonic() > deadline:
                log = self.text()
                self.close()
                raise RuntimeError(f"{argv[0]} did not start: {log}")
            time.sleep(0.05)
        try:
            wait_ready_for_windows(self.conn, deadline, self.process)
        except RuntimeError as error:
            log = self.text()
            self.close()
            raise RuntimeError(f"{argv[0]}: {error}: {log}")

    def running(self):
        """The window manager has announced itself on the root (EWMH)."""
        check = self.conn.intern_atom("_NET_SUPPORTING_WM_CHECK")
        try:
            prop = self.conn.screen().root.get_full_property(check, X.AnyPropertyType)
            if not prop or not prop.value:
                return False
            window = self.conn.create_resource_object("window", prop.value[0])
            return window.get_attributes() is not None
        except XError:
            return False

    def text(self):
        self.log.seek(0)
        return self.log.read()

    def close(self):
        for process in (self.process, self.bus):
            if process is None or process.poll() is not None:
                continue
            process.terminate()
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if self.bus:
            self.bus.stdout.close()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


class WindowWatch:
    """Hears of every top-level window made, mapped, unmapped or destroyed on
    the display (without a window manager these are the root's children)."""

    def __init__(self, display_name):
        self.conn = xdisplay.Display(display_name)
        self.conn.screen().root.change_attributes(event_mask=X.SubstructureNotifyMask)
        self.conn.sync()

    def events(self):
        self.conn.sync()
        found = []
        while self.conn.pending_events():
            found.append(self.conn.next_event())
        return found

    def wait_for(self, kinds, window_id, timeout):
        return self.wait_until(lambda e: e.type in kinds and e.window.id == window_id, timeout)

    def wait_until(self, condition, timeout):
        """Whether an event that meets CONDITION comes within TIMEOUT seconds."""
        return poll(lambda: any(condition(e) for e in self.events()), timeout=timeout)

    def close(self):
        self.conn.close()


class LeastManager:
    """A window manager of a few rules, for a rule some window managers have
    that the common ones lack: it redirects the root's children and handles
    their requests (handle) on a thread with a connection of its own; what
    it does in its own time, tick does, 20 times a second at least."""

    def __init__(self, display_name):
        self.conn = xdisplay.Display(display_name)
        # A request about a window that is gone by then fails; nothing to do.
        self.conn.set_error_handler(lambda error, request: None)
        self.root = self.conn.screen().root
        self.root.change_attributes(event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        self.conn.sync()
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping.is_set():
            if not self.conn.pending_events():
                select.select([self.conn.fileno()], [], [], 0.05)
            while self.conn.pending_events():
                try:
                    self.handle(self.conn.next_event())
                except XError:  # the window went while it was handled
                    pass
            try:
                self.tick()
            except XError:
                pass
            self.conn.flush()

    def tick(self):
        pass

    def close(self):
        self.stopping.set()
        self.thread.join(10)
        self.conn.close()


class FirstMapPlacer(LeastManager):
    """Places X windows the way compositors do that take a window's position
    only from a request it made before it was mapped (wayfire's XWayland):
    it grants each ConfigureRequest in full until the window is mapped and
    only its size afterwards, and maps a window that asked for no place (x
    and y) before its map at the screen's centre. No frames, no focus of its
    own. Records, for each window, what it asked before each map. With
    DECORATION (left, top), it answers each request of a mapped window by
    moving it up and left by that much from where it is, as wayfire 0.9
    does with the title bar it draws (its decoration plugin)."""

    def __init__(self, display_name, decoration=None):
        self.decoration = decoration
        self.maps = []       # (window id, asked place or None, WM_NORMAL_HINTS and size as mapped), in order
        self.asked = {}      # window id -> place asked for since its last unmap
        self.mapped = set()
        super().__init__(display_name)

    def handle(self, event):
        if event.type == X.ConfigureRequest:
            window = event.window
            with self.lock:
                unmapped = window.id not in self.mapped
                if unmapped and event.value_mask & (X.CWX | X.CWY):
                    self.asked[window.id] = (event.x, event.y)
            values = {}
            if event.value_mask & X.CWWidth:
                values["width"] = event.width
            if event.value_mask & X.CWHeight:
                values["height"] = event.height
            if unmapped and event.value_mask & X.CWX:
                values["x"] = event.x
            if unmapped and event.value_mask & X.CWY:
                values["y"] = event.y
            if not unmapped and self.decoration:
                now = window.get_geometry()
                # Never past the screen's corner.
                values.update(x=max(0, now.x - self.decoration[0]), y=max(0, now.y - self.decoration[1]))
            if values:
                window.configure(**values)
        elif event.type == X.MapRequest:
            window = event.window
            hints = window.get_wm_normal_hints()
            geometry = window.get_geometry()
            with self.lock:
                place = self.asked.pop(window.id, None)
                self.maps.append((window.id, place, hints, (geometry.width, geometry.height)))
                self.mapped.add(window.id)
            if place is None:
                screen = self.conn.screen()
                window.configure(x=(screen.width_in_pixels - geometry.width) // 2,
                                 y=(screen.height_in_pixels - geometry.height) // 2)
            window.map()
        elif event.type in (X.UnmapNotify, X.DestroyNotify):
            with self.lock:
                self.mapped.discard(event.window.id)

    def maps_of(self, window_id):
        """What WINDOW_ID had asked for at each of its maps, and its size then:
        [(place or None, hints, (width, height))]."""
        with self.lock:
            return [(place, hints, size) for window, place, hints, size in self.maps if window == window_id]


class MoveHolder(LeastManager):
    """Holds a window where it put it, as a window manager does while the
    pointer drags a window (mutter): between hold and release it refuses
    every request to move the window and, as ICCCM has it, answers each with
    a synthetic ConfigureNotify of where the window stays; it counts them.
    Otherwise it grants each request in full and maps windows as asked. No
    frames."""

    def __init__(self, display_name):
        self.to_hold = None  # (window id, x, y) to take on the manager's thread
        self.held = None     # the id of the window held, or None
        self.refused = 0     # requests refused since the hold
        super().__init__(display_name)

    def hold(self, window_id, x, y):
        with self.lock:
            self.to_hold = (window_id, x, y)

    def release(self):
        """How many requests were refused while the window was held."""
        with self.lock:
            self.to_hold = self.held = None
            return self.refused

    def tick(self):
        with self.lock:
            taken, self.to_hold = self.to_hold, None
            if taken:
                self.held, self.refused = taken[0], 0
        if taken:
            window_id, x, y = taken
            self.conn.create_resource_object("window", window_id).configure(x=x, y=y)

    def handle(self, event):
        if event.type == X.MapRequest:
            event.window.map()
        elif event.type == X.ConfigureRequest:
            window = event.window
            values = {name: getattr(event, name) for name, flag in
                      (("x", X.CWX), ("y", X.CWY), ("width", X.CWWidth), ("height", X.CWHeight))
                      if event.value_mask & flag}
            with self.lock:
                held = window.id == self.held
                if held:
                    self.refused += 1
            if not held:
                window.configure(**values)
                return
            now = window.get_geometry()
            window.send_event(protocol.event.ConfigureNotify(
                event=window, window=window, above_sibling=X.NONE, x=now.x, y=now.y,
                width=now.width, height=now.height, border_width=0, override=False),
                event_mask=X.StructureNotifyMask)


class LateFramer(LeastManager):
    """Frames a window only a while after it is shown (FRAME_AFTER seconds),
    around its picture where that is (mutter 48 does so while its frames'
    client, which draws them, starts): until then it grants each
    ConfigureRequest in full. It sets _NET_FRAME_EXTENTS then, and sends no
    ConfigureNotify, as the window has not moved. A framed window is placed by the gravity in its
    WM_NORMAL_HINTS, as ICCCM has it: NorthWest puts the frame's corner at
    the place asked for, Static the window's own."""

    EXTENTS = (3, 3, 30, 3)  # left, right, top, bottom
    FRAME_AFTER = 1.0

    def __init__(self, display_name):
        self.frames = {}  # window id -> its frame
        self.unframed = {}  # window id -> (window, when it is to be framed)
        super().__init__(display_name)

    def tick(self):
        now = time.monotonic()
        for window_id, (window, when) in list(self.unframed.items()):
            if when <= now:
                del self.unframed[window_id]
                self.frame(window)

    def frame(self, window):
        left, right, top, bottom = self.EXTENTS
        shown = window.get_geometry()
        frame = self.root.create_window(shown.x - left, shown.y - top, shown.width + left + right,
                                        shown.height + top + bottom, 0, X.CopyFromParent,
                                        event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        frame.map()
        window.reparent(frame, left, top)
        window.change_property(self.conn.intern_atom("_NET_FRAME_EXTENTS"), Xatom.CARDINAL, 32, list(self.EXTENTS))
        self.frames[window.id] = frame

    def handle(self, event):
        left, right, top, bottom = self.EXTENTS
        if event.type == X.MapRequest:
            event.window.map()
            self.unframed[event.window.id] = (event.window, time.monotonic() + self.FRAME_AFTER)
        elif event.type == X.ConfigureRequest:
            window = event.window
            frame = self.frames.get(window.id)
            values = {name: getattr(event, name) for name, flag in
                      (("x", X.CWX), ("y", X.CWY), ("width", X.CWWidth), ("height", X.CWHeight))
                      if event.value_mask & flag}
            if frame is None:
                window.configure(**values)
                return
            now = frame.get_geometry()
            shown = window.get_geometry()
            width, height = values.get("width", shown.width), values.get("height", shown.height)
            hints = window.get_wm_normal_hints()
            static = hints and hints.flags & Xutil.PWinGravity and hints.win_gravity == X.StaticGravity
            x = values["x"] - (left if static else 0) if "x" in values else now.x
            y = values["y"] - (top if static else 0) if "y" in values else now.y
            frame.configure(x=x, y=y, width=width + left + right, height=height + top + bottom)
            window.configure(width=width, height=height)
            # ICCCM: the window hears where it now is on the screen.
            window.send_event(protocol.event.ConfigureNotify(
                event=window, window=window, above_sibling=X.NONE, x=x + left, y=y + top,
                width=width, height=height, border_width=0, override=False), event_mask=X.StructureNotifyMask)
        elif event.type == X.UnmapNotify and event.window.id in self.frames and event.event.id != self.root.id:
            # Withdrawn by its client (closed): let it go.
            frame = self.frames.pop(event.window.id)
            event.window.reparent(self.root, 0, 0)
            frame.destroy()
        elif event.type == X.UnmapNotify and event.event.id == self.root.id:
            self.unframed.pop(event.window.id, None)  # gone before it was framed
        elif event.type == X.DestroyNotify and event.window.id in self.frames:
            self.frames.pop(event.window.id).destroy()
