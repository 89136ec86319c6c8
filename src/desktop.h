// The X desktop around the library's windows, as both programs need it: the
// toolkit's set-up, whether a display answers before any window call, and a
// watch that keeps the window library's idea of where its window is in step
// with the X server.
#ifndef DESKTOP_H
#define DESKTOP_H

#include <cstdio>

// Before the first window: what the window library would set up but a plain
// picture never uses is switched off: Qt's GLX integration (Mesa and LLVM,
// some 50 MiB and 100 ms) and OpenCV's search for GTK UI plugins (this build's
// UI is Qt). Values the user set stay. The window is an X window even in a
// Wayland session (through XWayland): the display was checked and the window
// is watched on X, and Qt would otherwise take its Wayland plugin wherever
// XDG_SESSION_TYPE says wayland, or complain on standard error when it lacks
// one. Qt's debug, info and warning messages of every category (such as a
// missing XDG_RUNTIME_DIR, or an X error about a window that is already gone)
// stay off standard error unless QT_LOGGING_RULES asks for them. A session
// manager has nothing to save or restore of a run and would only restart it
// at the next login, so Qt is not told of one (a stale SESSION_MANAGER also
// makes libICE and Qt print errors). The window's WM_CLASS is PROGRAM, so task
// bars and window-manager rules can tell the programs' windows apart.
void set_up_window_toolkit(const char *program);

// Qt maps a window before the program can move it, and asks for its place
// only afterwards (a place it believes the window has, such as (0, 0), not at
// all). Window managers that take a position only from what a window asked
// before its map (wayfire) would place it themselves and never move it. So
// from the first window on, the library's window NAME asks for (X, Y), its
// frame's corner, just before each of its maps: a configure with x and y,
// and the position flag in its size hints.
void ask_place_before_map(const char *name, int x, int y);

// Qt takes every position it asks the X server for as the window's position
// at once, and learns better only from a ConfigureNotify. A window manager
// that drops the request while the user drags the window by its title bar
// (xfwm4 does) sends none, so Qt goes on believing the window is in place and
// every later move to the same place returns early: the window stays where it
// was dropped. So the window's frame is watched here as the X server reports
// it, and after the frame has moved and the pointer is released Qt is told
// where the window really is, with the synthetic ConfigureNotify that window
// managers send for a move (ICCCM 4.1.5); the next move then puts it back.
struct window_watch;

// The window library aborts the process when it cannot reach the display, so
// the X server is asked here before any window call: a watch on a connection
// of its own, or null when no display answers. Once connected, Qt ends the
// process with exit(1) and no word (its warnings are off) when the display
// goes away, which a script would read as a score of 1 or a status nobody
// documented; until disconnect_from_display, such an exit instead writes
// LOST_FORMAT (one %s: the display's name) to STREAM and ends with 255.
window_watch *connect_to_display(FILE *stream, const char *lost_format);

// From now on the watch hears of every window mapped, moved or gone.
void watch_windows(window_watch *watch);

// Called on every pass of a preview loop, before the window is moved to its place.
void keep_toolkit_informed(window_watch *watch, const char *name);

// Closes the watch's connection; an exit from here on is the program's own.
void disconnect_from_display(window_watch *watch);

#endif
