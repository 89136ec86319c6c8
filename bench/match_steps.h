// The steps around the matching that match_floor and match_parts share with
// refmatch: reading both pictures, smoothing the photo and printing the best
// match; and the clock that times each step.
#ifndef MATCH_STEPS_H
#define MATCH_STEPS_H

#include <chrono>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// Milliseconds from MARK to now; MARK moves to now.
static inline double since(std::chrono::steady_clock::time_point &mark)
{
	auto now = std::chrono::steady_clock::now();
	double ms = std::chrono::duration<double, std::milli>(now - mark).count();
	mark = now;
	return ms;
}

// Reads both pictures as refmatch does; false where either cannot be read.
static inline bool read_pictures(const char *photo_file, const char *reference_file, cv::Mat &photo,
				 cv::Mat &reference)
{
	photo = cv::imread(photo_file, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	reference = cv::imread(reference_file, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	return !photo.empty() && !reference.empty();
}

// The photo smoothed as refmatch smooths it before matching.
static inline cv::Mat smooth(const cv::Mat &photo)
{
	cv::Mat out;
	cv::GaussianBlur(photo, out, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);
	return out;
}

struct best_match {
	double value;
	cv::Point location;
};

static inline best_match best_of(const cv::Mat &correlation)
{
	best_match best;
	cv::minMaxLoc(correlation, nullptr, &best.value, nullptr, &best.location);
	return best;
}

// Prints refmatch's score line, then the best match's value and place.
static inline void print_best(const best_match &best)
{
	printf("score = %d\n", (int)(best.value * 100.0));
	printf("best = %.6f at %d, %d\n", best.value, best.location.x, best.location.y);
}

#endif
