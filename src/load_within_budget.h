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

// Loads PATH as 8-bit BGR without EXIF rotation. Each image OpenCV makes
// while loading takes BYTES_PER_BYTE times its size from BUDGET and is refused
// before it is allocated if it does not fit; a file too large for any picture
// within BUDGET, and a JPEG whose data ends early, are refused before they are
// read or decoded. Standard error takes nothing meanwhile (docs/behaviour.md,
// refmatch).
loaded_picture load_within_budget(const char *path, uint64_t budget, uint64_t bytes_per_byte);

#endif
