// refmatch: find reference.jpg in a smoothed photo by normalized correlation,
// show the annotated photo until a key is pressed, then print the score and
// exit with it.

#include <cfloat>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "desktop.h"
#include "match_bands.h"
#include "standard_streams.h"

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

// A number from the first line of PATH that starts with KEY ("" for the
// first line), or UINT64_MAX if there is none ("max" in cgroup v2).
static uint64_t read_number(const std::string &path, const char *key = "")
{
	FILE *file = fopen(path.c_str(), "r");
	if (file == nullptr)
		return UINT64_MAX;
	char line[256];
	uint64_t value = UINT64_MAX;
	size_t key_length = strlen(key);
	while (fgets(line, sizeof line, file) != nullptr) {
		if (strncmp(line, key, key_length) == 0) {
			char *end;
			unsigned long long number = strtoull(line + key_length, &end, 10);
			if (end != line + key_length)
				value = number;
			break;
		}
	}
	fclose(file);
	return value;
}

// The memory this process may still take: what the kernel reports as
// available, or less where the memory cgroup the process runs in, or one
// above it, has less left under its limit (its usage without the file cache
// it can drop, as the kernel counts it before it kills). cgroup v1 and v2.
static uint64_t memory_free_here()
{
	uint64_t available = read_number("/proc/meminfo", "MemAvailable:");
	if (available != UINT64_MAX)
		available *= 1024;

	FILE *cgroups = fopen("/proc/self/cgroup", "r");
	if (cgroups == nullptr)
		return available;
	char line[4096];
	std::string v1, v2;
	while (fgets(line, sizeof line, cgroups) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		char *controllers = strchr(line, ':'), *path = controllers ? strchr(controllers + 1, ':') : nullptr;
		if (path == nullptr)
			continue;
		std::string names(controllers + 1, path), dir(path + 1);
		if (("," + names + ",").find(",memory,") != std::string::npos)
			v1 = "/sys/fs/cgroup/memory" + dir;
		else if (names.empty() && strncmp(line, "0:", 2) == 0)
			v2 = "/sys/fs/cgroup" + dir;
	}
	fclose(cgroups);
	bool is_v1 = !v1.empty();
	std::string dir = is_v1 ? v1 : v2;
	const char *root = is_v1 ? "/sys/fs/cgroup/memory" : "/sys/fs/cgroup";
	while (!dir.empty() && dir.size() >= strlen(root)) {
		uint64_t limit = read_number(dir + (is_v1 ? "/memory.limit_in_bytes" : "/memory.max"));
		uint64_t usage = read_number(dir + (is_v1 ? "/memory.usage_in_bytes" : "/memory.current"));
		uint64_t droppable = read_number(dir + "/memory.stat", is_v1 ? "total_inactive_file " : "inactive_file ");
		if (limit != UINT64_MAX && usage != UINT64_MAX) {
			if (droppable != UINT64_MAX)
				usage -= std::min(usage, droppable);
			available = std::min(available, limit - std::min(limit, usage));
		}
		if (dir.size() == strlen(root))
			break;
		dir.erase(dir.find_last_of('/'));
	}
	return available;
}

// OpenCV reads its own limit on a picture's size only once, before main, so
// the pictures are measured here instead: the allocator of the images made
// while they load, which takes memory_per_picture_byte times the size of
// each from what is free for the run, before its pages exist. A decoder
// allocates the picture from the size in its header before it reads a pixel.
struct memory_guard : public cv::MatAllocator {
	const uint64_t free_bytes;	   // free for the run at its start
	mutable uint64_t left;		   // of that, not yet taken
	mutable uint64_t refused_need = 0; // what the last refused request needed

	explicit memory_guard(uint64_t free_here) : free_bytes(free_here), left(free_here) {}

	// Takes NEED bytes of what is left, or notes that they are not there.
	bool take(uint64_t need) const
	{
		if (need > left) {
			refused_need = need;
			return false;
		}
		left -= need;
		return true;
	}

	cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
			       cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
	{
		uint64_t bytes = CV_ELEM_SIZE(type);
		for (int i = 0; i < dims; i++)
			bytes *= (uint64_t)sizes[i];
		if (data == nullptr && !take(bytes * memory_per_picture_byte))
			throw std::bad_alloc();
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

// Loads as 8-bit BGR without EXIF rotation, the pixels as stored in the file.
// A picture the decoder refuses by throwing counts as unreadable; one that
// the memory here cannot hold is refused by GUARD before it is decoded.
// OpenCV writes its complaint about an unreadable file to std::cerr whatever
// its log level; the error line says it, so it stays off standard error
// unless the user asked for the library's log.
static cv::Mat load_color(const char *path, memory_guard &guard)
{
	std::streambuf *standard_error = std::cerr.rdbuf();
	if (getenv("OPENCV_LOG_LEVEL") == nullptr)
		std::cerr.rdbuf(nullptr);
	cv::MatAllocator *usual = cv::Mat::getDefaultAllocator();
	cv::Mat::setDefaultAllocator(&guard);
	guard.refused_need = 0;
	cv::Mat picture;
	try {
		picture = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	} catch (...) {
		// A cv::Exception from the decoder, or the guard's refusal.
	}
	cv::Mat::setDefaultAllocator(usual);
	std::cerr.rdbuf(standard_error);
	if (guard.refused_need != 0)
		picture.release();
	return picture;
}

// The whole run's need: what was taken before, and what was refused.
static void say_too_large(const char *path, const memory_guard &guard)
{
	uint64_t need = guard.free_bytes - guard.left + guard.refused_need;
	printf("Error: %s is too large for the memory here (%" PRIu64 " MiB needed, %" PRIu64 " MiB free)\n", path,
	       need >> 20, guard.free_bytes >> 20);
}

// How the map is matched: WORKERS parts at once, each call within CALL_BUDGET;
// NEED is what they keep at once besides the map.
struct matching_plan {
	int workers;
	uint64_t call_budget, need;
};

// The budget of one call alone, BUDGET, shared among as many workers as the
// library has threads (as many as the CPUs the process may run on) and the
// map has parts; fewer, down to one, where FREE_BYTES cannot hold a part for
// each. With one worker the need may still be more than FREE_BYTES.
static matching_plan plan_matching(cv::Size photo, cv::Size reference, int channels, uint64_t budget,
				   uint64_t free_bytes)
{
	for (int workers = std::max(cv::getNumThreads(), 1); workers > 1; workers--) {
		uint64_t share = budget / (uint64_t)workers;
		if (match_part_count(photo, reference, channels, share) < workers)
			continue;
		uint64_t need = match_call_bytes(photo, reference, channels, share) * (uint64_t)workers;
		if (need <= free_bytes)
			return {workers, share, need};
	}
	return {1, budget, match_call_bytes(photo, reference, channels, budget)};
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

// Run at exit, on every path: output that could not be written (a full disk,
// a pipe nobody reads) is said on standard error and ends the run with 255.
static void check_standard_output()
{
	if (fflush(stdout) != 0 || ferror(stdout)) {
		perror("refmatch: standard output");
		_exit(255);
	}
}

int main(int argc, char **argv)
{
	if (!set_up_standard_streams())
		return -1;
	atexit(check_standard_output);
	if (argc <= 1) {
		puts("Usage: refmatch jpegfile");
		return -1;
	}

	// The decoders log their own complaint about every unreadable file; the
	// error line below says it, unless the user asked for the library's log.
	if (getenv("OPENCV_LOG_LEVEL") == nullptr)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

	one_heap_for_all_threads();
	const char *photo_path = argv[1];
	memory_guard guard(memory_free_here());
	cv::Mat photo = load_color(photo_path, guard);
	if (guard.refused_need != 0) {
		say_too_large(photo_path, guard);
		return -1;
	}
	cv::Mat reference = load_color("reference.jpg", guard);
	if (guard.refused_need != 0) {
		say_too_large("reference.jpg", guard);
		return -1;
	}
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
	const matching_plan plan = plan_matching(photo.size(), reference.size(), photo.channels(),
						 std::max(match_call_budget, (uint64_t)photo.total() * photo.elemSize()),
						 guard.left);
	if (!guard.take(plan.need)) {
		say_too_large(photo_path, guard);
		return -1;
	}
	set_up_window_toolkit("refmatch");
	window_watch *watch = connect_to_display(stdout, "Error: Lost the display %s\n");
	if (watch == nullptr) {
		const char *display = getenv("DISPLAY");
		printf("Error: Failed to open display %s\n", display ? display : "(DISPLAY is not set)");
		return -1;
	}

	double best_value;
	try {
		// Neither the photo after smoothing nor the map after its best value
		// is needed again: freed, they leave room for the window's pictures.
		cv::Mat smoothed;
		cv::GaussianBlur(photo, smoothed, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);
		photo.release();

		watch_windows(watch);
		ask_place_before_map(window_name, window_x, window_y);
		cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);

		cv::Mat correlation(smoothed.rows - reference.rows + 1, smoothed.cols - reference.cols + 1, CV_32FC1);
		match_in_bands(smoothed, reference, correlation, plan.call_budget, plan.workers);
		cv::Point best_location;
		cv::minMaxLoc(correlation, nullptr, &best_value, nullptr, &best_location);
		correlation.release();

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
	return score;
}
