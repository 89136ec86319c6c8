// See error_reason.h.

#include "error_reason.h"

#include <new>

#include <opencv2/core.hpp>

// Picks the text by E's dynamic type; the pointer may lead into E, so use it while E lives.
const char *reason_of(const std::exception &e)
{
	if (const auto *opencv = dynamic_cast<const cv::Exception *>(&e))
		return opencv->err.c_str();
	if (dynamic_cast<const std::bad_alloc *>(&e) != nullptr)
		return "out of memory";
	return e.what();
}
