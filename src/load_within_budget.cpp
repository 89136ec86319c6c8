// See load_within_budget.h.

#include "load_within_budget.h"

#include <cstdlib>
#include <iostream>
#include <new>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

namespace {

// What is left of the budget of one load, and what it was refused.
struct load_budget {
	uint64_t left;
	uint64_t per_byte;
	uint64_t taken = 0;
	uint64_t refused = 0; // the need of the request that did not fit, 0 if none
};

// The allocator of the images made while a picture loads. OpenCV reads its
// own limit on a picture's size only once, before main, so each image is
// measured here instead. The images themselves come from the standard
// allocator, which also frees them, whenever that is.
struct budget_allocator : public cv::MatAllocator {
	load_budget &budget;

	explicit budget_allocator(load_budget &of) : budget(of) {}

	// The need of an image: PER_BYTE times its bytes, UINT64_MAX if that
	// does not fit in 64 bits.
	uint64_t need(int dims, const int *sizes, int type) const
	{
		uint64_t bytes = CV_ELEM_SIZE(type);
		for (int i = 0; i < dims; i++)
			if (__builtin_mul_overflow(bytes, (uint64_t)sizes[i], &bytes))
				return UINT64_MAX;
		return __builtin_mul_overflow(bytes, budget.per_byte, &bytes) ? UINT64_MAX : bytes;
	}

	cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
			       cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
	{
		if (data == nullptr) {
			uint64_t bytes = need(dims, sizes, type);
			if (bytes > budget.left) {
				budget.refused = bytes;
				throw std::bad_alloc();
			}
			budget.left -= bytes;
			budget.taken += bytes;
		}
		return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
	}
	bool allocate(cv::UMatData *data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
	{
		return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
	}
	void deallocate(cv::UMatData *data) const override
	{
		cv::Mat::getStdAllocator()->deallocate(data);
	}
};

// OpenCV's default allocator, ALLOCATOR while this lives.
struct default_allocator_as {
	cv::MatAllocator *usual = cv::Mat::getDefaultAllocator();
	explicit default_allocator_as(cv::MatAllocator *allocator) { cv::Mat::setDefaultAllocator(allocator); }
	~default_allocator_as() { cv::Mat::setDefaultAllocator(usual); }
	default_allocator_as(const default_allocator_as &) = delete;
	default_allocator_as &operator=(const default_allocator_as &) = delete;
};

// std::cerr writes nothing while this lives, unless the user asked for the
// library's log.
struct quiet_cerr {
	std::streambuf *usual = std::cerr.rdbuf();
	quiet_cerr()
	{
		if (getenv("OPENCV_LOG_LEVEL") == nullptr)
			std::cerr.rdbuf(nullptr);
	}
	~quiet_cerr() { std::cerr.rdbuf(usual); }
	quiet_cerr(const quiet_cerr &) = delete;
	quiet_cerr &operator=(const quiet_cerr &) = delete;
};

} // namespace

// Only a regular file, or a link to one, is read as a picture: the decoder
// would wait for ever on a FIFO, or read on and on from a device.
static bool is_regular_file(const char *path)
{
	struct stat info;
	return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

loaded_picture load_within_budget(const char *path, uint64_t budget, uint64_t bytes_per_byte)
{
	if (!is_regular_file(path))
		return {load_outcome::unreadable, cv::Mat(), 0};
	load_budget left{budget, bytes_per_byte};
	budget_allocator allocator(left);
	cv::Mat picture;
	{
		quiet_cerr quiet;
		default_allocator_as budgeted(&allocator);
		try {
			picture = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
		} catch (const std::exception &) {
			// The decoder's refusal (a cv::Exception), or the budget's (std::bad_alloc).
		}
	}
	if (left.refused != 0)
		return {load_outcome::too_large, cv::Mat(),
			left.refused > UINT64_MAX - left.taken ? UINT64_MAX : left.taken + left.refused};
	if (picture.empty())
		return {load_outcome::unreadable, cv::Mat(), left.taken};
	return {load_outcome::loaded, picture, left.taken};
}
