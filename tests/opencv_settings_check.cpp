// Checks opencv_setting_problem on a table of values: what OpenCV reads as a
// size (digits that fit 64 bits, with or without its suffixes) passes, all
// else is named, and so is a size beyond what OpenCV keeps it in (an int, or
// a size_t, after the suffix's factor); a flag is one of OpenCV's eight
// words; only the first problem of a list is named; unset passes, and so
// does a setting only the other program reads. And the programs' shares of
// the list end and hold the settings the window and the capture read.
// Prints one line per case; exits 0 when every case gives what it should.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "opencv_settings.h"

struct setting_case {
	const char *label;
	setting_kind kind;
	const char *value; // null: unset
	const char *problem; // null: none
};

static const std::string int_most = "is more than OpenCV holds (" + std::to_string(INT_MAX) + ")";
static const std::string size_most = "is more than OpenCV holds (" + std::to_string((uint64_t)SIZE_MAX) + ")";
static const char not_a_number[] = "is not a number", not_a_flag[] = "is not 1, 0, true or false";

static const setting_case cases[] = {
	{"unset", setting_kind::size, nullptr, nullptr},
	{"digits", setting_kind::size, "1024", nullptr},
	{"zero", setting_kind::size, "0", nullptr},
	{"kilobytes", setting_kind::size, "64KB", nullptr},
	{"megabytes, lower case", setting_kind::size, "1mb", nullptr},
	{"megabytes, mixed case", setting_kind::size, "2Mb", nullptr},
	{"empty", setting_kind::size, "", not_a_number},
	{"letters", setting_kind::size, "abc", not_a_number},
	{"an unknown suffix", setting_kind::size, "12x", not_a_number},
	{"gigabytes", setting_kind::size, "1GB", not_a_number},
	{"a sign", setting_kind::size, "-1", not_a_number},
	{"a space before", setting_kind::size, " 12", not_a_number},
	{"a space after", setting_kind::size, "12 ", not_a_number},
	{"beyond 64 bits", setting_kind::size, "18446744073709551616", not_a_number},
	{"a suffix alone", setting_kind::size, "MB", not_a_number},
	{"the largest int", setting_kind::int_size, "2147483647", nullptr},
	{"one more than the largest int", setting_kind::int_size, "2147483648", int_most.c_str()},
	{"2 to the 32 in an int", setting_kind::int_size, "4294967296", int_most.c_str()},
	{"megabytes beyond an int", setting_kind::int_size, "2048MB", int_most.c_str()},
	{"megabytes within an int", setting_kind::int_size, "2047MB", nullptr},
	{"the largest size_t", setting_kind::size, SIZE_MAX == UINT64_MAX ? "18446744073709551615" : "4294967295", nullptr},
	{"one more than the largest size_t", setting_kind::size,
	 SIZE_MAX == UINT64_MAX ? "18446744073709551616" : "4294967296",
	 SIZE_MAX == UINT64_MAX ? not_a_number : size_most.c_str()},
	{"kilobytes beyond a size_t", setting_kind::size, SIZE_MAX == UINT64_MAX ? "18014398509481984KB" : "4194304KB",
	 size_most.c_str()},
	{"a flag, 1", setting_kind::flag, "1", nullptr},
	{"a flag, FALSE", setting_kind::flag, "FALSE", nullptr},
	{"a flag, True", setting_kind::flag, "True", nullptr},
	{"a flag, yes", setting_kind::flag, "yes", not_a_flag},
	{"a flag, ON", setting_kind::flag, "ON", not_a_flag},
	{"a flag, empty", setting_kind::flag, "", not_a_flag},
	{"a flag, 2", setting_kind::flag, "2", not_a_flag},
};

int main()
{
	static const char a[] = "OPENCV_SETTINGS_CHECK_A", b[] = "OPENCV_SETTINGS_CHECK_B";
	int failed = 0;
	for (const setting_case &c : cases) {
		// The value in the second of two settings, behind a readable one.
		const opencv_setting settings[] = {{a, setting_kind::size, both_read}, {b, c.kind, refmatch_reads},
						   {nullptr, setting_kind::size, 0}};
		setenv(a, "100", 1);
		if (c.value != nullptr)
			setenv(b, c.value, 1);
		else
			unsetenv(b);
		setting_problem got = opencv_setting_problem(settings, refmatch_reads);
		bool ok = c.problem == nullptr ? got.name == nullptr
					       : got.name != nullptr && strcmp(got.name, b) == 0 && got.problem == c.problem &&
							 strcmp(got.value, c.value) == 0;
		printf("%s: %s%s%s %s\n", ok ? "ok" : "FAILED", c.label, ok ? "" : ": named ",
		       ok ? "" : got.name ? got.name : "none", ok ? "" : got.problem.c_str());
		failed += !ok;
	}
	// The first problem is named, though a later one has one too; and one
	// that only the other program reads is passed over.
	setenv(a, "12x", 1);
	setenv(b, "abc", 1);
	const opencv_setting two[] = {{a, setting_kind::size, refmatch_reads}, {b, setting_kind::size, both_read},
				      {nullptr, setting_kind::size, 0}};
	setting_problem got = opencv_setting_problem(two, refmatch_reads);
	bool ok = got.name != nullptr && strcmp(got.name, a) == 0;
	printf("%s: the first of two unreadable ones\n", ok ? "ok" : "FAILED");
	failed += !ok;
	got = opencv_setting_problem(two, grabshot_reads);
	ok = got.name != nullptr && strcmp(got.name, b) == 0;
	printf("%s: one only the other program reads\n", ok ? "ok" : "FAILED");
	failed += !ok;

	// Each program's share holds what the capture and the window read.
	for (const auto &share : {std::make_pair("refmatch", refmatch_reads), std::make_pair("grabshot", grabshot_reads)}) {
		bool priority = false, timeout = false;
		for (const opencv_setting *s = opencv_settings; s->name != nullptr; s++) {
			if ((s->readers & share.second) == 0)
				continue;
			priority = priority || strcmp(s->name, "OPENCV_UI_PRIORITY_GTK") == 0;
			timeout = timeout || strcmp(s->name, "OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT") == 0;
		}
		bool listed = priority && timeout == (strcmp(share.first, "grabshot") == 0);
		printf("%s: %s's share\n", listed ? "ok" : "FAILED", share.first);
		failed += !listed;
	}
	return failed == 0 ? 0 : 1;
}
