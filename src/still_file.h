// Writing a still so that it is either there whole or not changed at all.
#ifndef STILL_FILE_H
#define STILL_FILE_H

#include <cstddef>

// Writes SIZE bytes of DATA to the file NAME in the current directory: to a
// new file of its own beside it first, renamed over NAME only once it is
// complete and on disk, so a failed or interrupted write never leaves a
// truncated file nor destroys the one there before. The new file has the mode
// a plain create gives (0666 less the umask). 0, or the errno of what failed
// (EIO for a write that took no byte, which says no reason of its own);
// nothing is left behind then. A signal that asks the process to end (TERM,
// INT, HUP) while the file is written gives the write up, the new file
// removed and the old one kept, and then ends the process as it asked
// (status 128 + the signal's number, to a shell), unless it is ignored.
int write_still(const char *name, const void *data, size_t size);

#endif
