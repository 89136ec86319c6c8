// See opencv_settings.h.

#include "opencv_settings.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

const opencv_setting opencv_settings[] = {
	// The picture-size limits (read before main by Debian's OpenCV).
	{"OPENCV_IO_MAX_IMAGE_PIXELS", setting_kind::size, refmatch_reads},
	{"OPENCV_IO_MAX_IMAGE_WIDTH", setting_kind::size, refmatch_reads},
	{"OPENCV_IO_MAX_IMAGE_HEIGHT", setting_kind::size, refmatch_reads},
	// The V4L2 backend's wait for a frame, in seconds, cast to an int.
	{"OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_V4L_RANGE_NORMALIZED", setting_kind::flag, grabshot_reads},
	// The still's encoding.
	{"OPENCV_IO_MAX_IMAGE_PARAMS", setting_kind::size, grabshot_reads},
	// Every capture backend's priority that either OpenCV reads to open a
	// camera (asserted to fit an int).
	{"OPENCV_VIDEOIO_PRIORITY_V4L2", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_FFMPEG", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_GSTREAMER", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_INTEL_MFX", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_CV_IMAGES", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_CV_MJPEG", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_FIREWIRE", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_UEYE", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_GPHOTO2", setting_kind::int_size, grabshot_reads},
	{"OPENCV_VIDEOIO_PRIORITY_OBSENSOR", setting_kind::int_size, grabshot_reads},
	// The priorities of the window and thread backends (asserted to fit an int).
	{"OPENCV_UI_PRIORITY_GTK", setting_kind::int_size, both_read},
	{"OPENCV_UI_PRIORITY_GTK2", setting_kind::int_size, both_read},
	{"OPENCV_UI_PRIORITY_GTK3", setting_kind::int_size, both_read},
	{"OPENCV_PARALLEL_PRIORITY_TBB", setting_kind::int_size, both_read},
	{"OPENCV_PARALLEL_PRIORITY_OPENMP", setting_kind::int_size, both_read},
	// Flags of the smoothing and of OpenCL's start.
	{"OPENCV_GAUSSIANBLUR_CHECK_BITEXACT_KERNELS", setting_kind::flag, refmatch_reads},
	{"OPENCV_OPENCL_PERF_CHECK_BYPASS", setting_kind::flag, refmatch_reads},
	{nullptr, setting_kind::size, 0},
};

// As OpenCV reads a size: digits that fit 64 bits, then nothing or one of
// its suffixes; the value into SIZE, and whether the suffix's factor takes
// it beyond 64 bits into BEYOND.
static bool read_as_size(const char *value, uint64_t *size, bool *beyond)
{
	size_t digits = strspn(value, "0123456789");
	if (digits == 0)
		return false;
	errno = 0;
	unsigned long long number = strtoull(value, nullptr, 10);
	if (errno == ERANGE)
		return false;
	const char *suffix = value + digits;
	uint64_t factor;
	if (*suffix == '\0')
		factor = 1;
	else if (strcmp(suffix, "KB") == 0 || strcmp(suffix, "Kb") == 0 || strcmp(suffix, "kb") == 0)
		factor = 1024;
	else if (strcmp(suffix, "MB") == 0 || strcmp(suffix, "Mb") == 0 || strcmp(suffix, "mb") == 0)
		factor = 1024 * 1024;
	else
		return false;
	*beyond = __builtin_mul_overflow((uint64_t)number, factor, size);
	return true;
}

setting_problem opencv_setting_problem(const opencv_setting *settings, unsigned reader)
{
	setting_problem found;
	for (; settings->name != nullptr; settings++) {
		const char *value = getenv(settings->name);
		if (value == nullptr || (settings->readers & reader) == 0)
			continue;
		found.name = settings->name;
		found.value = value;
		if (settings->kind == setting_kind::flag) {
			static const char *const words[] = {"1", "True", "true", "TRUE", "0", "False", "false", "FALSE"};
			bool known = false;
			for (const char *word : words)
				known = known || strcmp(value, word) == 0;
			if (!known) {
				found.problem = "is not 1, 0, true or false";
				return found;
			}
			continue;
		}
		uint64_t size;
		bool beyond;
		if (!read_as_size(value, &size, &beyond)) {
			found.problem = "is not a number";
			return found;
		}
		// The digits are cast to a size_t before the suffix multiplies them,
		// and that product wraps: both must fit, and an int where one keeps it.
		uint64_t most = settings->kind == setting_kind::int_size ? INT_MAX : SIZE_MAX;
		if (beyond || size > most || strtoull(value, nullptr, 10) > SIZE_MAX) {
			found.problem = "is more than OpenCV holds (" + std::to_string(most) + ")";
			return found;
		}
	}
	return {};
}
