// Standard input, output and error as a command-line program can rely on
// them, whatever state its caller left them in.
#ifndef STANDARD_STREAMS_H
#define STANDARD_STREAMS_H

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that
// no file or connection opened later takes their place (a score written
// into the X connection); called first thing in main. A write to a pipe
// that nobody reads then fails with EPIPE, which the program reports,
// instead of SIGPIPE ending it with no word. False when a closed
// descriptor cannot be opened.
bool set_up_standard_streams();

#endif
