// Checks printable_name on a table of names: those without a control
// character come back unchanged (odd ones too), the others in a shell's
// $'...' form, one escape per control character, backslash and quote.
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
