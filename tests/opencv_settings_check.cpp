// Checks unreadable_opencv_setting on a table of values: what OpenCV reads as
// a size (digits that fit 64 bits, with or without its suffixes) passes, all
// else is named, and only the first unreadable one of a list; unset passes.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "opencv_settings.h"

struct setting_case {
	const char *label, *value; // value null: unset
	bool readable;
};

static const setting_case cases[] = {
	{"unset", nullptr, true},
	{"digits", "1024", true},
	{"zero", "0", true},
	{"the largest 64-bit number", "18446744073709551615", true},
	{"kilobytes", "64KB", true},
	{"megabytes, lower case", "1mb", true},
	{"megabytes, mixed case", "2Mb", true},
	{"empty", "", false},
	{"letters", "abc", false},
	{"an unknown suffix", "12x", false},
	{"gigabytes", "1GB", false},
	{"a sign", "-1", false},
	{"a space before", " 12", false},
	{"a space after", "12 ", false},
	{"beyond 64 bits", "18446744073709551616", false},
	{"a suffix alone", "MB", false},
};

int main()
{
	static const char *const names[] = {"OPENCV_SETTINGS_CHECK_A", "OPENCV_SETTINGS_CHECK_B", nullptr};
	int failed = 0;
	for (const setting_case &c : cases) {
		// The value in the second of two settings, behind a readable one.
		setenv(names[0], "100", 1);
		if (c.value != nullptr)
			setenv(names[1], c.value, 1);
		else
			unsetenv(names[1]);
		const char *named = unreadable_opencv_setting(names);
		bool ok = c.readable ? named == nullptr : named != nullptr && strcmp(named, names[1]) == 0;
		printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", c.label, ok ? "" : ": named ", ok ? "" : named ? named : "none");
		failed += !ok;
	}
	// The first unreadable one is named, though a later one is unreadable too.
	setenv(names[0], "12x", 1);
	setenv(names[1], "abc", 1);
	const char *named = unreadable_opencv_setting(names);
	bool ok = named != nullptr && strcmp(named, names[0]) == 0;
	printf("%s: the first of two unreadable ones\n", ok ? "ok" : "FAILED");
	failed += !ok;
	return failed == 0 ? 0 : 1;
}
