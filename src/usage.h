// The programs' usage lines, in one place: testkit/contract.py reads them
// from here, and the manual pages are held to them.
#ifndef USAGE_H
#define USAGE_H

#define REFMATCH_USAGE "Usage: refmatch jpegfile"
#define GRABSHOT_USAGE "Usage: grabshot ID"

#endif
