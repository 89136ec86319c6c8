// The X desktop around the library's window, as both programs need it:
// whether a display answers before any window call, the window made and
// kept at its place, and a clear word when the display goes away.
#ifndef X_WINDOW_H
#define X_WINDOW_H

#include <cstdio>

// How long a display is given to answer a connection.
const int display_answer_seconds = 10;

// Sets up the window toolkit for PROGRAM, whose window is WINDOW_NAME at X,
// Y, and asks the X server whether it answers, before any window call: the
// window library aborts the process when it cannot reach the display. False
// when no display answers within display_answer_seconds, or it has no screen
// of the number DISPLAY names.
//
// The set-up, before the first window: what the window library would set up
// but a plain picture never uses is switched off: Qt's GLX integration (Mesa
// and LLVM, some 50 MiB and 100 ms) and OpenCV's search for GTK UI plugins
// (this build's UI is Qt). Values the user set stay. The window is an X
// window even in a Wayland session (through XWayland): the display was
// checked and the window is watched on X, and Qt would otherwise take its
// Wayland plugin wherever XDG_SESSION_TYPE says wayland, or complain on
// standard error when it lacks one. Qt's debug, info and warning messages of
// every category (such as a missing XDG_RUNTIME_DIR, or an X error about a
// window that is already gone) stay off standard error unless
// QT_LOGGING_RULES asks for them. A session manager has nothing to save or
// restore of a run and would only restart it at the next login, so Qt is not
// told of one (a stale SESSION_MANAGER also makes libICE and Qt print
// errors). The window's WM_CLASS is PROGRAM, so task bars and window-manager
// rules can tell the programs' windows apart.
//
// Once the window exists, Qt ends the process with exit(1) and no word (its
// warnings are off) when the display goes away, which a script would read as
// a score of 1 or a status nobody documented; until close_desktop, such an
// exit instead writes LOST_FORMAT (one %s: the display's name) to STREAM and
// ends with 255.
bool open_desktop(const char *program, const char *window_name, int x, int y, FILE *stream, const char *lost_format);

// Makes the window (the library's, sized to its picture), or makes it again
// once the user has closed it.
//
// Qt maps a window before the program can move it, and asks for its place
// only afterwards (a place it believes the window has, such as (0, 0), not at
// all). Window managers that take a position only from what a window asked
// before its map (wayfire) would place it themselves and never move it. So
// from the first window on, the window asks for its place, its frame's
// corner, just before each of its maps: a configure with x and y, and the
// position flag in its size hints.
void make_window();

// Moves the window to its place; called on every pass of a preview loop.
//
// Qt takes every position it asks the X server for as the window's position
// at once, and learns better only from a ConfigureNotify. A window manager
// that drops the request while the user drags the window by its title bar
// (xfwm4 does) sends none, so Qt goes on believing the window is in place and
// every later move to the same place returns early: the window stays where it
// was dropped. So the window's frame is watched here as the X server reports
// it, and after the frame has moved and the pointer is released Qt is told
// where the window really is, with the synthetic ConfigureNotify that window
// managers send for a move (ICCCM 4.1.5); the move then puts it back.
void keep_window_in_place();

// Closes the connection of open_desktop; an exit from here on is the program's own.
void close_desktop();

#endif
