// Prints the best normalized correlation of a reference in a photo as
// OpenCV computes it on this platform, with refmatch's smoothing: one
// matchTemplate call, which matching in bands reproduces byte for byte. For
// fixtures whose score depends on the platform's rounding (a reference with
// almost no variance), the tests hold refmatch to this instead of to exact
// arithmetic.
// Usage: opencv_score PHOTO REFERENCE; prints the value with 9 digits.

#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("Usage: opencv_score PHOTO REFERENCE\n", stderr);
		return 2;
	}
	// One thread: the value is the same with any number (the banded-map
	// check shows it), and a worker pool still ending as the tool exits
	// gave the sanitizer build a leak report now and then under load.
	cv::setNumThreads(0);
	const int flags = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;
	cv::Mat photo = cv::imread(argv[1], flags), reference = cv::imread(argv[2], flags);
	if (photo.empty() || reference.empty()) {
		fputs("opencv_score: cannot read the pictures\n", stderr);
		return 2;
	}
	cv::Mat smoothed, correlation;
	cv::GaussianBlur(photo, smoothed, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);
	cv::matchTemplate(smoothed, reference, correlation, cv::TM_CCOEFF_NORMED);
	double best;
	cv::minMaxLoc(correlation, nullptr, &best);
	printf("%.9g\n", best);
	return 0;
}
