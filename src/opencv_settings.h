// Settings of OpenCV, from the environment, that it cannot read or store.
#ifndef OPENCV_SETTINGS_H
#define OPENCV_SETTINGS_H

#include <string>

// How OpenCV reads a setting: a size (digits, then nothing, KB or MB) that
// it keeps in a size_t or casts to an int, or a flag (1, 0, true, false).
enum class setting_kind { size, int_size, flag };

// Which programs have OpenCV read a setting.
enum setting_reader : unsigned { refmatch_reads = 1, grabshot_reads = 2, both_read = 3 };

struct opencv_setting {
	const char *name; // null ends a list
	setting_kind kind;
	unsigned readers; // setting_reader bits
};

// What the programs have OpenCV read after main, on the OpenCVs they are
// built on (4.6 and 4.10, the lean one and Debian's): found in their sources
// and in a trace of the getenv calls of a whole run (docs/behaviour.md).
extern const opencv_setting opencv_settings[];

// The first of SETTINGS that READER has OpenCV read whose value OpenCV could
// not read (it throws, uncaught, and the program aborts) or store (it casts
// the number to fewer bits, or asserts); name null when none. PROBLEM
// completes "NAME ...: VALUE".
struct setting_problem {
	const char *name = nullptr;
	const char *value = nullptr;
	std::string problem;
};
setting_problem opencv_setting_problem(const opencv_setting *settings, unsigned reader);

#endif
