// Loading a picture within a budget of memory, before its pages exist.
#ifndef LOAD_WITHIN_BUDGET_H
#define LOAD_WITHIN_BUDGET_H

#include <cstdint>

#include <opencv2/core.hpp>

enum class load_outcome { loaded, unreadable, too_large };

struct loaded_picture {
	load_outcome outcome;
	cv::Mat picture; // empty unless loaded
	uint64_t need;	 // of the budget: what the load took, and, if too large, what was refused
};

// Loads PATH as 8-bit BGR without EXIF rotation, the pixels as stored in the
// file. Every image the library makes while it loads takes BYTES_PER_BYTE
// times its size from BUDGET, and one that does not fit is refused before it
// is allocated: a decoder allocates the picture from the size in its header
// before it reads a pixel, so a small file that claims a huge picture is
// refused too. A picture the decoder refuses by throwing counts as unreadable,
// and so does anything but a regular file or a link to one (a FIFO, a device).
// The library writes its complaint about an unreadable file to std::cerr
// whatever its log level; the caller's error line says it, so it stays off
// standard error unless the user asked for the library's log
// (OPENCV_LOG_LEVEL).
loaded_picture load_within_budget(const char *path, uint64_t budget, uint64_t bytes_per_byte);

#endif
