// match_floor PHOTO REFERENCE: the least work that gives refmatch's score,
// the library calls alone (no window, no labels). Prints the score line like
// refmatch, and on standard error the time of each step in milliseconds, so
// the benchmark can tell what dominates.

#include <chrono>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "match_steps.h"

int main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("Usage: match_floor PHOTO REFERENCE\n", stderr);
		return 2;
	}
	auto mark = std::chrono::steady_clock::now();
	cv::Mat photo, reference;
	bool read = read_pictures(argv[1], argv[2], photo, reference);
	double t_read = since(mark);
	if (!read) {
		fputs("match_floor: cannot read the pictures\n", stderr);
		return 2;
	}

	cv::Mat smoothed = smooth(photo);
	double t_blur = since(mark);

	cv::Mat correlation;
	cv::matchTemplate(smoothed, reference, correlation, cv::TM_CCOEFF_NORMED);
	double t_match = since(mark);

	best_match best = best_of(correlation);
	double t_minmax = since(mark);

	print_best(best);
	fprintf(stderr, "steps read=%.3f blur=%.3f match=%.3f minmax=%.3f\n", t_read, t_blur, t_match, t_minmax);
	return 0;
}
