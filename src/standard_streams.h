// Standard input, output and error as a command-line program can rely on
// them, whatever state its caller left them in.
#ifndef STANDARD_STREAMS_H
#define STANDARD_STREAMS_H

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
// no file or connection opened later takes their place (a score written
// into the X connection); called first thing in main. A write to a pipe
// that nobody reads then fails with EPIPE, and one past the limit on a
// file's size (ulimit -f) with EFBIG, which the program reports, instead of
// SIGPIPE or SIGXFSZ ending it with no word. False when a closed descriptor
// cannot be opened.
bool set_up_standard_streams();

// The descriptors a run may have open at once, with room to spare: the
// programs' own (two X connections, the camera, a picture) and the window
// toolkit's (its event pipes) took at most 12 here; a desktop's input
// method, accessibility bus or fonts take more. Below that, Qt and GLib
// ended the programs with a trap or left the window with no key to end it.
const unsigned long descriptors_needed = 64;

// The soft limit on open descriptors (ulimit -n) when it is below
// descriptors_needed, else 0.
unsigned long descriptor_limit_too_low();

#endif
