// See printable_name.h.

#include "printable_name.h"

#include <cstdio>
#include <cstring>

// Looks for the first control byte and, if there is none, gives the name back unchanged; otherwise
// a second pass from the start builds the quoted form byte by byte.
static bool is_control(unsigned char c)
{
	return c < 0x20 || c == 0x7f;
}

std::string printable_name(const char *name)
{
	// Compared as unsigned, since where char is signed a UTF-8 byte such as 0xc3 would be negative
	// and pass for a control character.
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(name);
	size_t length = strlen(name), i = 0;
	while (i < length && !is_control(bytes[i]))
		i++;
	if (i == length)
		return name;

	std::string quoted = "$'";
	for (i = 0; i < length; i++) {
		unsigned char c = bytes[i];
		if (c == '\n')
			quoted += "\\n";
		else if (c == '\r')
			quoted += "\\r";
		else if (c == '\t')
			quoted += "\\t";
		else if (c == '\\' || c == '\'')
			quoted += std::string("\\") + (char)c;
		else if (is_control(c)) {
			// Holds the four characters of an escape, such as \x1b for byte 27, and the
			// terminator.
			char escape[8];
			snprintf(escape, sizeof escape, "\\x%02x", c);
			quoted += escape;
		} else
			quoted += (char)c;
	}
	return quoted + "'";
}
