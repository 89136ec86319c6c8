// refmatch: find reference.jpg in a smoothed photo by normalized correlation,
// show the annotated photo until a key is pressed, then print the score and
// exit with it.

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <sched.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "available_memory.h"
#include "error_reason.h"
#include "heap_policy.h"
#include "load_within_budget.h"
#include "match_bands.h"
#include "opencv_settings.h"
#include "printable_name.h"
#include "standard_streams.h"
#include "usage.h"
#include "x_window.h"

static const char window_name[] = "Input Picture";
static const int window_x = 150, window_y = 100;

// A run is reckoned to need this many times the decoded size of its pictures:
// the photo, its smoothed copy, the map (4 bytes a cell), the window's
// picture and its backing store (4 bytes a pixel); and, besides, the largest
// call of the matcher times the calls that run at once.
static const uint64_t memory_per_picture_byte = 6;
// The calls of the matcher that run at once keep their integral images
// within this together, or within the photo's decoded size if that is more:
// then matching never takes more than the window's pictures later, which
// take the map's place.
static const uint64_t match_call_budget = 64 << 20;

// What a run maps besides its pictures once it has started: the window
// toolkit's libraries and buffers (some 45 MiB here) and, for each CPU, a
// worker thread's stack of OpenCV's parallel loops (8 MiB each).
static uint64_t address_space_reserve()
{
	cpu_set_t cpus;
	int count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
	return (64 << 20) + (uint64_t)count * (8 << 20);
}

// Every refusal is one line on standard output and this status; the
// score's own statuses are 0 to 255 too, so only the line tells them apart.
static const int refused = 255;
static const char error_prefix[] = "Error: ";

// Writes PREFIX and the message as one line on standard output, and gives
// the status of a refused run. The usage line has no prefix ("").
__attribute__((format(printf, 2, 3))) static int refuse(const char *prefix, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	fputs(prefix, stdout);
	vprintf(format, args);
	va_end(args);
	putchar('\n');
	return refused;
}

// Refuses PATH as too large for the memory here: the run needs NEED bytes
// besides the TAKEN ones of its earlier pictures.
static int refuse_too_large(const char *path, uint64_t taken, uint64_t need, uint64_t free_bytes)
{
	uint64_t run_need = need > UINT64_MAX - taken ? UINT64_MAX : taken + need;
	return refuse(error_prefix, "%s is too large for the memory here (%" PRIu64 " MiB needed, %" PRIu64 " MiB free)",
		      printable_name(path).c_str(), run_need >> 20, free_bytes >> 20);
}

// A reference whose channels are each constant has no variance, so its
// normalized correlation with anything is 0/0. OpenCV fills the whole map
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
// kept on every pass so a dragged window snaps back. Each pass must
// find the display answering.
static void preview_until_key(const cv::Mat &picture)
{
	display_calls_begin();
	cv::imshow(window_name, picture);
	for (;;) {
		display_calls_begin();
		if (cv::getWindowProperty(window_name, cv::WND_PROP_VISIBLE) <= 0) {
			make_window(picture.cols, picture.rows);
			cv::imshow(window_name, picture);
		}
		keep_window_in_place();
		if (cv::waitKey(1) >= 0)
			break;
	}
	display_calls_end();
}

// Run at exit, on every path: output that could not be written (a full disk,
// a pipe nobody reads) is said on standard error and ends the run with 255.
static void check_standard_output()
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("refmatch: standard output");
		_exit(refused);
	}
}

int main(int argc, char **argv)
{
	if (!set_up_standard_streams())
		return refused;
	atexit(check_standard_output);
	if (argc <= 1)
		return refuse("", REFMATCH_USAGE);
	if (unsigned long allowed = descriptor_limit_too_low())
		return refuse(error_prefix, "only %lu file descriptors allowed (ulimit -n); refmatch needs %lu", allowed, descriptors_needed);
	// Settings OpenCV would abort on, or cast to a value not asked for.
	const setting_problem setting = opencv_setting_problem(opencv_settings, refmatch_reads);
	if (setting.name != nullptr)
		return refuse(error_prefix, "%s %s: %s", setting.name, setting.problem.c_str(), printable_name(setting.value).c_str());

	// The decoders log their own complaint about every unreadable file; the
	// error line below says it, unless the user asked for OpenCV's log.
	if (getenv("OPENCV_LOG_LEVEL") == nullptr)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

	one_heap_for_all_threads();
	const char *photo_path = argv[1];
	const uint64_t free_bytes = std::min(available_memory(), address_space_left(address_space_reserve()));
	loaded_picture photo = load_within_budget(photo_path, free_bytes, memory_per_picture_byte);
	if (photo.outcome == load_outcome::too_large)
		return refuse_too_large(photo_path, 0, photo.need, free_bytes);
	loaded_picture reference = load_within_budget("reference.jpg", free_bytes - photo.need, memory_per_picture_byte);
	if (reference.outcome == load_outcome::too_large)
		return refuse_too_large("reference.jpg", photo.need, reference.need, free_bytes);
	if (photo.outcome != load_outcome::loaded || reference.outcome != load_outcome::loaded)
		return refuse(error_prefix, "Failed to load%s", printable_name(photo_path).c_str());
	const cv::Size photo_size = photo.picture.size(), reference_size = reference.picture.size();
	// The matcher throws, or silently swaps image and template, otherwise.
	if (reference_size.width > photo_size.width || reference_size.height > photo_size.height)
		return refuse(error_prefix, "reference.jpg is larger than %s", printable_name(photo_path).c_str());
	if (!has_detail(reference.picture))
		return refuse(error_prefix, "reference.jpg has no detail to look for");
	const uint64_t pictures_need = photo.need + reference.need;
	const matching_plan plan = plan_matching(
		photo_size, reference_size, photo.picture.channels(),
		std::max(match_call_budget, (uint64_t)photo.picture.total() * photo.picture.elemSize()),
		cv::getNumThreads(), free_bytes - pictures_need);
	if (plan.need > free_bytes - pictures_need)
		return refuse_too_large(photo_path, pictures_need, plan.need, free_bytes);
	const display_words words = {stdout, "Error: Failed to open display %s\n", "Error: Lost the display %s\n", nullptr};
	if (!open_display("refmatch", window_name, window_x, window_y, words))
		return refused;

	double best_value;
	try {
		// Neither the photo after smoothing nor the map after its best value
		// is needed again: freed, they leave room for the window's pictures.
		cv::Mat smoothed;
		cv::GaussianBlur(photo.picture, smoothed, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);
		photo.picture.release();

		display_calls_begin();
		make_window(smoothed.cols, smoothed.rows);
		display_calls_end();

		cv::Mat correlation(smoothed.rows - reference_size.height + 1, smoothed.cols - reference_size.width + 1, CV_32FC1);
		match_in_bands(smoothed, reference.picture, correlation, plan.call_budget, plan.workers);
		cv::Point best_location;
		cv::minMaxLoc(correlation, nullptr, &best_value, nullptr, &best_location);
		correlation.release();

		draw_labels(smoothed, best_value, best_location);
		preview_until_key(smoothed);
	} catch (const std::exception &e) {
		// Any other refusal of OpenCV, and memory that Qt or OpenCV could not
		// have (std::bad_alloc), end the run with one line, not an abort.
		close_display();
		return refuse(error_prefix, "%s", reason_of(e));
	}
	close_display();

	// Truncated toward zero, not rounded: 0.879 scores 87.
	int score = (int)(best_value * 100.0);
	printf("score = %d\n", score);
	return score;
}
