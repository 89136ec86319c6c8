// Names from outside (a path, a display, an ID) as the programs print them.
#ifndef PRINTABLE_NAME_H
#define PRINTABLE_NAME_H

#include <string>

// NAME as it is when it holds no character that could break a line: no
// control character (C0, DEL, C1 such as U+0085 in UTF-8, or a byte from 0x80
// to 0x9f that is not UTF-8, a C1 control in the 8-bit codes) and neither
// U+2028 nor U+2029. Otherwise quoted as a shell's $'...', with \n, \r, \t,
// \\, \' and \xHH for the other control characters and for every byte from
// 0x80 up, so that a name cannot break or forge a line (a path such as
// $'x\nscore = 100'), and can be pasted back into a shell in any locale.
std::string printable_name(const char *name);

#endif
