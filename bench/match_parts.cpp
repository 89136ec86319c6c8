// match_parts PHOTO REFERENCE MIB WORKERS: refmatch's matching alone, in parts
// whose integral images take at most MIB MiB, up to WORKERS at once (0: as
// many as the library has threads). Prints the score and best-match lines
// like match_floor, and on standard error the time of each step in
// milliseconds, so the benchmark can weigh the part size against time and
// peak memory.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "match_bands.h"

static double since(std::chrono::steady_clock::time_point &mark)
{
	auto now = std::chrono::steady_clock::now();
	double ms = std::chrono::duration<double, std::milli>(now - mark).count();
	mark = now;
	return ms;
}

int main(int argc, char **argv)
{
	if (argc < 5) {
		fputs("Usage: match_parts PHOTO REFERENCE MIB WORKERS\n", stderr);
		return 2;
	}
	uint64_t budget = strtoull(argv[3], nullptr, 10) << 20;
	int workers = atoi(argv[4]);
	if (workers <= 0)
		workers = cv::getNumThreads();
	auto mark = std::chrono::steady_clock::now();
	cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	cv::Mat reference = cv::imread(argv[2], cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	double t_read = since(mark);
	if (photo.empty() || reference.empty()) {
		fputs("match_parts: cannot read the pictures\n", stderr);
		return 2;
	}

	cv::Mat smoothed;
	cv::GaussianBlur(photo, smoothed, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);
	photo.release();
	double t_blur = since(mark);

	cv::Mat correlation(smoothed.rows - reference.rows + 1, smoothed.cols - reference.cols + 1, CV_32FC1);
	match_in_bands(smoothed, reference, correlation, budget, workers);
	double t_match = since(mark);

	double best_value;
	cv::Point best_location;
	cv::minMaxLoc(correlation, nullptr, &best_value, nullptr, &best_location);
	double t_minmax = since(mark);

	printf("score = %d\n", (int)(best_value * 100.0));
	printf("best = %.6f at %d, %d\n", best_value, best_location.x, best_location.y);
	fprintf(stderr, "steps read=%.3f blur=%.3f match=%.3f minmax=%.3f workers=%d\n", t_read, t_blur, t_match,
		t_minmax, workers);
	return 0;
}
