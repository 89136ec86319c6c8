// match_floor PHOTO REFERENCE: the least work that gives refmatch's score,
// the library calls alone (no window, no labels). Prints the score line like
// refmatch, and on standard error the time of each step in milliseconds, so
// the benchmark can tell what dominates.

#include <chrono>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

static double since(std::chrono::steady_clock::time_point &mark)
{
	auto now = std::chrono::steady_clock::now();
	double ms = std::chrono::duration<double, std::milli>(now - mark).count();
	mark = now;
	return ms;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("Usage: match_floor PHOTO REFERENCE\n", stderr);
		return 2;
	}
	auto mark = std::chrono::steady_clock::now();
	cv::Mat photo = cv::imread(argv[1], cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	cv::Mat reference = cv::imread(argv[2], cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	double t_read = since(mark);
	if (photo.empty() || reference.empty()) {
		fputs("match_floor: cannot read the pictures\n", stderr);
		return 2;
	}

	cv::Mat smoothed;
	cv::GaussianBlur(photo, smoothed, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);
	double t_blur = since(mark);

	cv::Mat correlation;
	cv::matchTemplate(smoothed, reference, correlation, cv::TM_CCOEFF_NORMED);
	double t_match = since(mark);

	double best_value;
	cv::Point best_location;
	cv::minMaxLoc(correlation, nullptr, &best_value, nullptr, &best_location);
	double t_minmax = since(mark);

	printf("score = %d\n", (int)(best_value * 100.0));
	printf("best = %.6f at %d, %d\n", best_value, best_location.x, best_location.y);
	fprintf(stderr, "steps read=%.3f blur=%.3f match=%.3f minmax=%.3f\n", t_read, t_blur, t_match, t_minmax);
	return 0;
}
