// refmatch: find reference.jpg in a smoothed photo by normalized correlation,
// show the annotated photo until a key is pressed, then print the score and
// exit with it.

#include <cfloat>
#include <cstdio>
#include <cstdlib>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "desktop.h"

static const char window_name[] = "Input Picture";
static const int window_x = 150, window_y = 100;

// Loads as 8-bit BGR without EXIF rotation, the pixels as stored in the file.
// A picture the decoder refuses by throwing counts as unreadable.
static cv::Mat load_color(const char *path)
{
	try {
		return cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	} catch (const cv::Exception &) {
		return cv::Mat();
	}
}

// A reference whose channels are each constant has no variance, so its
// normalized correlation with anything is 0/0. The library fills the whole map
// with 1 when the variance, summed over channels as meanStdDev reports it, is
// below DBL_EPSILON, so every photo, a black one too, would score 100; when
// rounding lifts that sum just above the threshold the map holds 0 instead.
// Neither is an answer, so both count as a reference without detail.
static bool has_detail(const cv::Mat &reference)
{
	cv::Scalar mean, deviation;
	cv::meanStdDev(reference, mean, deviation);
	double variance = deviation[0] * deviation[0] + deviation[1] * deviation[1] +
			  deviation[2] * deviation[2] + deviation[3] * deviation[3];
	if (variance < DBL_EPSILON)
		return false;
	cv::Mat same_as_first;
	cv::Scalar first(reference.at<cv::Vec3b>(0, 0));
	cv::inRange(reference, first, first, same_as_first);
	return cv::countNonZero(same_as_first) < (int)reference.total();
}

// Both labels share one line height, measured on the first, so their
// baselines are 80 pixels apart whatever the font measures.
static void draw_labels(cv::Mat &picture, double best_value, cv::Point best_location)
{
	const int face = cv::FONT_HERSHEY_SIMPLEX, thickness = 4;
	const double scale = 2.0;
	const cv::Scalar red(0, 0, 255, 0);
	char label[256];

	snprintf(label, sizeof label, "%4.2f", best_value);
	int line_height = cv::getTextSize(label, face, scale, thickness, nullptr).height;
	cv::putText(picture, label, cv::Point(30, line_height + 20), face, scale, red, thickness, cv::LINE_4);
	snprintf(label, sizeof label, "%d, %d", best_location.x, best_location.y);
	cv::putText(picture, label, cv::Point(30, line_height + 100), face, scale, red, thickness, cv::LINE_4);
}

// Showing the picture on every 1 ms pass costs a whole core, so it is shown
// again only when the window is gone (closed by the user); the position is
// re-applied on every pass so a dragged window snaps back.
static void preview_until_key(const cv::Mat &picture, window_watch *watch)
{
	cv::imshow(window_name, picture);
	for (;;) {
		if (cv::getWindowProperty(window_name, cv::WND_PROP_VISIBLE) <= 0) {
			cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
			cv::imshow(window_name, picture);
		}
		keep_toolkit_informed(watch, window_name);
		cv::moveWindow(window_name, window_x, window_y);
		if (cv::waitKey(1) >= 0)
			return;
	}
}

int main(int argc, char **argv)
{
	if (argc <= 1) {
		puts("Usage: refmatch jpegfile");
		return -1;
	}

	// The decoders log their own complaint about every unreadable file; the
	// error line below says it, unless the user asked for the library's log.
	if (getenv("OPENCV_LOG_LEVEL") == nullptr)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

	const char *photo_path = argv[1];
	cv::Mat photo = load_color(photo_path);
	cv::Mat reference = load_color("reference.jpg");
	if (photo.empty() || reference.empty()) {
		printf("Error: Failed to load%s\n", photo_path);
		return -1;
	}
	// The matcher throws, or silently swaps image and template, otherwise.
	if (reference.cols > photo.cols || reference.rows > photo.rows) {
		printf("Error: reference.jpg is larger than %s\n", photo_path);
		return -1;
	}
	if (!has_detail(reference)) {
		puts("Error: reference.jpg has no detail to look for");
		return -1;
	}
	set_up_window_toolkit("refmatch");
	window_watch *watch = connect_to_display();
	if (watch == nullptr) {
		const char *display = getenv("DISPLAY");
		printf("Error: Failed to open display %s\n", display ? display : "(DISPLAY is not set)");
		return -1;
	}

	double best_value;
	try {
		cv::Mat smoothed;
		cv::GaussianBlur(photo, smoothed, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);

		watch_windows(watch);
		cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);

		cv::Mat correlation(photo.rows - reference.rows + 1, photo.cols - reference.cols + 1, CV_32FC1);
		cv::matchTemplate(smoothed, reference, correlation, cv::TM_CCOEFF_NORMED);
		cv::Point best_location;
		cv::minMaxLoc(correlation, nullptr, &best_value, nullptr, &best_location);

		draw_labels(smoothed, best_value, best_location);
		preview_until_key(smoothed, watch);
	} catch (const cv::Exception &e) {
		// Any other refusal of the library ends the run with one line, not an abort.
		disconnect_from_display(watch);
		printf("Error: %s\n", e.err.c_str());
		return -1;
	}
	disconnect_from_display(watch);

	// Truncated toward zero, not rounded: 0.879 scores 87.
	int score = (int)(best_value * 100.0);
	printf("score = %d\n", score);
	if (fflush(stdout) != 0) {
		perror("refmatch: standard output");
		return -1;
	}
	return score;
}
