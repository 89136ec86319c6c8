// Names from outside (a path, a display, an ID) as the programs print them.
#ifndef PRINTABLE_NAME_H
#define PRINTABLE_NAME_H

#include <string>

// NAME as it is when it holds no control character; otherwise quoted as a
// shell's $'...' with \n, \r, \t, \\, \' and \xHH for the other control
// characters, so that a name cannot break or forge a line (a path such as
// $'x\nscore = 100'), and can be pasted back into a shell. Bytes from 0x80
// up (UTF-8 and others) are left as they are.
std::string printable_name(const char *name);

#endif
