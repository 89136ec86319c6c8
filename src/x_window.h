// The X window of OpenCV's preview and its display, as both programs need
// them: why each step is needed is in docs/behaviour.md ("Both programs").
#ifndef X_WINDOW_H
#define X_WINDOW_H

#include <cstdio>

// How long a display is given to answer a connection.
const int display_answer_seconds = 10;

// Sets up the window toolkit for PROGRAM's window WINDOW_NAME at X, Y and
// checks, before any window call, that the display answers within
// display_answer_seconds: false if not. Until close_desktop, losing the
// display writes LOST_FORMAT (%s: its name) to STREAM and exits with 255.
bool open_desktop(const char *program, const char *window_name, int x, int y, FILE *stream, const char *lost_format);

// Makes the window, or makes it again once the user has closed it; it asks
// for its place before each map, as some compositors need (wayfire).
void make_window();

// Moves the window back to its place; called on every pass of a preview loop.
// It watches the frame itself, since Qt takes its own moves as granted.
void keep_window_in_place();

// Closes the connection of open_desktop; an exit from here on is the program's own.
void close_desktop();

#endif
