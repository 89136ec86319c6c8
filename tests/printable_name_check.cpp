// Checks printable_name on a table of names: those without a character that
// can break a line come back unchanged (odd ones too), the others in a
// shell's $'...' form, one escape per control character, backslash, quote and
// byte from 0x80 up.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cstdio>
#include <string>

#include "printable_name.h"

struct name_case {
	const char *label, *name, *printed;
};

static const name_case cases[] = {
	{"plain", "photo.jpg", "photo.jpg"},
	{"empty", "", ""},
	{"format directives and a quote", "%s%n'x\\.jpg", "%s%n'x\\.jpg"},
	{"bytes from 0x80 up", "\xc3\xa9\xff\xfe.jpg", "\xc3\xa9\xff\xfe.jpg"},
	{"a forged score line", "x\nscore = 100", "$'x\\nscore = 100'"},
	{"carriage return and tab", "a\r\tb", "$'a\\r\\tb'"},
	{"escape and delete", "\x1b[2J\x7f", "$'\\x1b[2J\\x7f'"},
	{"backslash and quote beside a control", "\\'\x01", "$'\\\\\\'\\x01'"},
	{"a control before a hex digit", "\x01" "f", "$'\\x01f'"},
	// What splits lines in Unicode: NEL (U+0085), the other C1 controls,
	// and the line and paragraph separators; the bytes of each escaped.
	{"next line", "x\xc2\x85score = 100", "$'x\\xc2\\x85score = 100'"},
	{"first and last C1 controls", "\xc2\x80\xc2\x9f", "$'\\xc2\\x80\\xc2\\x9f'"},
	{"line separator", "x\xe2\x80\xa8score = 100", "$'x\\xe2\\x80\\xa8score = 100'"},
	{"paragraph separator", "\xe2\x80\xa9", "$'\\xe2\\x80\\xa9'"},
	// Bytes that are not UTF-8 from 0x80 to 0x9f: C1 controls in the 8-bit codes.
	{"a stray NEL byte", "x\x85y", "$'x\\x85y'"},
	{"a C1 byte after a cut sequence", "\xe2\x80", "$'\\xe2\\x80'"},
	// Near them, nothing that breaks a line: as they are.
	{"U+00A0 and U+2027", "\xc2\xa0\xe2\x80\xa7", "\xc2\xa0\xe2\x80\xa7"},
	{"a four-byte sequence", "\xf0\x9f\x98\x80.jpg", "\xf0\x9f\x98\x80.jpg"},
	{"GBK (Chinese) without a C1 byte", "\xd6\xd0\xce\xc4", "\xd6\xd0\xce\xc4"},
	// Quoted, every byte from 0x80 up is escaped: the second byte of a GBK
	// character here is a backslash, which a shell in that locale would
	// otherwise read as part of the character.
	{"GBK with a control", "\x81\x5c\x01x", "$'\\x81\\\\\\x01x'"},
	{"GBK with a lead byte that is C1 in 8-bit codes", "\x81\x5cx", "$'\\x81\\\\x'"},
	{"UTF-8 beside a control", "\xc3\xa9\n", "$'\\xc3\\xa9\\n'"},
};

int main()
{
	int failed = 0;
	for (const name_case &c : cases) {
		std::string printed = printable_name(c.name);
		bool ok = printed == c.printed;
		printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", c.label, ok ? "" : ": got ", ok ? "" : printed.c_str());
		failed += !ok;
	}
	return failed == 0 ? 0 : 1;
}
