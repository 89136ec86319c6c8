// See opencv_settings.h.

#include "opencv_settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

// As OpenCV reads a size: digits that fit 64 bits, then nothing or one of
// its suffixes.
static bool opencv_reads_as_size(const char *value)
{
	size_t digits = strspn(value, "0123456789");
	if (digits == 0)
		return false;
	errno = 0;
	strtoull(value, nullptr, 10);
	if (errno == ERANGE)
		return false;
	const char *suffix = value + digits;
	for (const char *known : {"", "KB", "Kb", "kb", "MB", "Mb", "mb"}) {
		if (strcmp(suffix, known) == 0)
			return true;
	}
	return false;
}

const char *unreadable_opencv_setting(const char *const *names)
{
	for (; *names != nullptr; names++) {
		const char *value = getenv(*names);
		if (value != nullptr && !opencv_reads_as_size(value))
			return *names;
	}
	return nullptr;
}
