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

#include "match_bands.h"
#include "match_steps.h"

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
	cv::Mat photo, reference;
	bool read = read_pictures(argv[1], argv[2], photo, reference);
	double t_read = since(mark);
	if (!read) {
		fputs("match_parts: cannot read the pictures\n", stderr);
		return 2;
	}

	// As refmatch does, the photo is let go before the matching.
	cv::Mat smoothed = smooth(photo);
	photo.release();
	double t_blur = since(mark);

	cv::Mat correlation(smoothed.rows - reference.rows + 1, smoothed.cols - reference.cols + 1, CV_32FC1);
	match_in_bands(smoothed, reference, correlation, budget, workers);
	double t_match = since(mark);

	best_match best = best_of(correlation);
	double t_minmax = since(mark);

	print_best(best);
	fprintf(stderr, "steps read=%.3f blur=%.3f match=%.3f minmax=%.3f workers=%d\n", t_read, t_blur, t_match,
		t_minmax, workers);
	return 0;
}
