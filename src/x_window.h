// The X window of OpenCV's preview and its display, as both programs need
// them: why each step is needed is in docs/behaviour.md ("Both programs").
#ifndef X_WINDOW_H
#define X_WINDOW_H

#include <cstdio>

// How long a display is given to answer a connection, and each pass of a
// preview over it.
const int display_answer_seconds = 10;

// What a program says of its display on STREAM (%s: the display's name):
// FAILED when it cannot open it, LOST when it goes away once the window is
// up; RELEASE (or null) first gives back what others may wait for.
struct display_words {
	FILE *stream;
	const char *failed;
	const char *lost;
	void (*release)();
};

// Sets up the window toolkit for PROGRAM's window WINDOW_NAME at X, Y and
// checks, before any window call, that the display answers within
// display_answer_seconds: if not, releases, says the failed line and returns
// false. Until close_display, a display that fails Qt's start or goes away
// (or quiet, within display_calls_begin and _end) ends the run with the
// line of WORDS and 255.
bool open_display(const char *program, const char *window_name, int x, int y, const display_words &words);

// The window calls from here to display_calls_end, and from each
// display_calls_begin to the next, must end within display_answer_seconds,
// or the display is lost: around what waits on the X server, not the
// program's own work.
void display_calls_begin();
void display_calls_end();

// Makes the window for a picture of WIDTH x HEIGHT, or makes it again once
// the user has closed it; it asks for its place before each map, as some
// compositors need (wayfire), and is mapped at the picture's size, which a
// window manager may place it by.
void make_window(int width, int height);

// Moves the window back to its place, or maps it again there where the window
// manager takes no place from a shown window; called on every pass of a
// preview loop. It watches the frame itself, since Qt takes its own moves as
// granted.
void keep_window_in_place();

// Closes the connection of open_display; an exit from here on is the program's own.
void close_display();

#endif
