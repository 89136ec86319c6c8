// See printable_name.h.

#include "printable_name.h"

#include <cstdio>
#include <cstring>

// The length of the UTF-8 sequence at BYTES (LEFT of them), its code point
// into POINT; 0 when it is no sequence of UTF-8 (a stray byte, an overlong
// form, a surrogate, beyond U+10FFFF).
static size_t utf8_sequence(const unsigned char *bytes, size_t left, unsigned long *point)
{
	unsigned char first = bytes[0];
	size_t length = first >= 0xf8 ? 0 : first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc0 ? 2 : 0;
	if (length == 0 || length > left)
		return 0;
	unsigned long value = first & (0x7f >> length);
	for (size_t i = 1; i < length; i++) {
		if ((bytes[i] & 0xc0) != 0x80)
			return 0;
		value = value << 6 | (bytes[i] & 0x3f);
	}
	static const unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
	if (value < least[length] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
		return 0;
	*point = value;
	return length;
}

// Whether NAME holds a character that can break or forge a line somewhere it
// is read: a control character of ASCII, of UTF-8 (C1, U+0085 among them) or
// of the 8-bit codes, where a byte that is not UTF-8 from 0x80 to 0x9f is one;
// or UTF-8's line and paragraph separators.
static bool needs_quoting(const unsigned char *bytes, size_t length)
{
	for (size_t i = 0; i < length;) {
		unsigned char c = bytes[i];
		if (c < 0x20 || c == 0x7f)
			return true;
		if (c < 0x80) {
			i++;
			continue;
		}
		unsigned long point;
		size_t sequence = utf8_sequence(bytes + i, length - i, &point);
		if (sequence == 0) {
			if (c <= 0x9f)
				return true;
			i++;
			continue;
		}
		if (point <= 0x9f || point == 0x2028 || point == 0x2029)
			return true;
		i += sequence;
	}
	return false;
}

std::string printable_name(const char *name)
{
	const unsigned char *bytes = reinterpret_cast<const unsigned char *>(name);
	size_t length = strlen(name);
	if (!needs_quoting(bytes, length))
		return name;

	// Only ASCII inside the quotes: a shell in a locale whose multibyte
	// characters take a backslash as their second byte (GBK, Big5) reads
	// the escapes as written.
	std::string quoted = "$'";
	for (size_t i = 0; i < length; i++) {
		unsigned char c = bytes[i];
		if (c == '\n')
			quoted += "\\n";
		else if (c == '\r')
			quoted += "\\r";
		else if (c == '\t')
			quoted += "\\t";
		else if (c == '\\' || c == '\'')
			quoted += std::string("\\") + (char)c;
		else if (c < 0x20 || c >= 0x7f) {
			char escape[8];
			snprintf(escape, sizeof escape, "\\x%02x", c);
			quoted += escape;
		} else
			quoted += (char)c;
	}
	return quoted + "'";
}
