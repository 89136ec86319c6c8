// grabshot: preview camera 0, let it run 100 frames and save the next one as
// CAM<ID>.jpg in the current directory; a key press cancels.

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "error_reason.h"
#include "jpeg_frame.h"
#include "opencv_settings.h"
#include "printable_name.h"
#include "standard_streams.h"
#include "still_file.h"
#include "usage.h"
#include "x_window.h"

static const char window_name[] = "camcapture";
static const int warmup_frames = 100;
static const size_t max_id_bytes = 12; // "CAM" + 12 + ".jpg" fills 20 bytes
static const unsigned stall_seconds = 10; // as long as the V4L2 backend waits
static const int continue_wait_ms = 200;
static const char stopped[] = "the camera stopped delivering frames; nothing saved";

// Every failure is one line on standard error and this status.
static const int refused = 255;
static const char error_prefix[] = "grabshot: ";

// Writes PREFIX and the message as one line on standard error, in one
// write, and gives the status of a refused run. The usage and the missing
// camera have lines of their own, with no prefix ("").
__attribute__((format(printf, 2, 3))) static int refuse(const char *prefix, const char *format, ...)
{
	va_list args, measure;
	va_start(args, format);
	va_copy(measure, args);
	int length = vsnprintf(nullptr, 0, format, measure);
	va_end(measure);
	std::string line = prefix;
	size_t start = line.size();
	line.resize(start + length + 1);
	vsnprintf(&line[start], length + 1, format, args);
	va_end(args);
	line.back() = '\n';
	fputs(line.c_str(), stderr);
	return refused;
}

// Time in which grabshot was stopped (SIGSTOP, a shell's Ctrl-Z, a
// debugger) is time in which it could not receive frames, not time the
// camera failed: on each continue the stall and damaged-frames bounds start
// again. Without a handler, the V4L2 backend's wait for a frame would run
// out while grabshot is stopped; with one, it ends early on the continue.
static volatile sig_atomic_t continues;
static volatile sig_atomic_t alarm_armed;

static void count_continue(int)
{
	continues = continues + 1;
	if (alarm_armed)
		alarm(stall_seconds);
}

static void arm_stall_alarm(bool armed)
{
	alarm_armed = armed;
	alarm(armed ? stall_seconds : 0);
}

// OpenCV's backends other than V4L2 (GStreamer's appsink) wait for a
// frame with no time-out, so a camera that stops without an error would hang
// the preview for ever. Nothing but exiting ends that wait; the system then
// closes the camera and the window. An alarm that ran out while grabshot
// was stopped comes with the continue: before its handler set a new alarm,
// or after.
static void give_up_on_stalled_camera(int)
{
	if (!alarm_armed)
		return; // ran out as the read ended
	sig_atomic_t continues_seen = continues;
	unsigned newer = alarm(0);
	sigset_t pending;
	if (newer == 0 && !(sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1)) {
		// Another thread may have taken the continue at the same moment:
		// it counts it, and sets the alarm again, a moment later.
		poll(nullptr, 0, continue_wait_ms);
		newer = alarm(0);
	}
	if (newer > 0 || continues != continues_seen || (sigpending(&pending) == 0 && sigismember(&pending, SIGCONT) == 1)) {
		alarm(newer > 0 ? newer : stall_seconds);
		return;
	}
	// The line refuse would write, by write(2): a signal handler may not use stdio.
	for (const char *part : {error_prefix, stopped, "\n"})
		if (write(STDERR_FILENO, part, strlen(part)) < 0)
			break; // nothing is left to report a failed write to
	_exit(refused);
}

// The camera, given back before grabshot says that its display failed or
// went away: another program may be waiting for it.
static cv::VideoCapture *camera;
static void release_camera()
{
	camera->release();
}

enum frame_kind { NO_FRAME, DAMAGED_FRAME, GOOD_FRAME };

// How the camera's frames come from the capture: converted by OpenCV,
// converted by OpenCV to RGB, or unconverted JPEG data, as the camera
// sent them, for grabshot to decode.
enum frame_source { OPENCV_FRAMES, OPENCV_RGB_FRAMES, JPEG_FRAMES };

// The source for a camera that sends FOURCC through the V4L2 backend. A JPEG
// frame is taken unconverted and checked as it is decoded: OpenCV's
// conversion would leave the damage in the picture, or an older picture.
// NV12 and NV21 frames OpenCV converts to RGB, where every other frame
// it hands out is BGR (OpenCV 4.6 and 4.10): red and blue come out
// exchanged. They are not taken unconverted, because OpenCV then copies
// only the bytes the driver says a frame has, and libcamera's V4L2 layer
// says 0 for its virtual camera; converted, the whole buffer is read.
static frame_source source_for(int fourcc)
{
	if (fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') || fourcc == cv::VideoWriter::fourcc('J', 'P', 'E', 'G'))
		return JPEG_FRAMES;
	if (fourcc == cv::VideoWriter::fourcc('N', 'V', '1', '2') || fourcc == cv::VideoWriter::fourcc('N', 'V', '2', '1'))
		return OPENCV_RGB_FRAMES;
	return OPENCV_FRAMES;
}

// Grabs the camera's next frame into FRAME, 8-bit BGR. JPEG frames come
// into DATA and are decoded into FRAME, which has the camera's size.
static frame_kind read_frame(cv::VideoCapture &capture, frame_source source, cv::Mat &data, cv::Mat &frame)
{
	if (!capture.grab())
		return NO_FRAME;
	if (source == JPEG_FRAMES)
		return capture.retrieve(data) && !data.empty() && decode_jpeg_frame(data, frame) ? GOOD_FRAME : DAMAGED_FRAME;
	if (!capture.retrieve(frame) || frame.empty())
		return DAMAGED_FRAME;
	if (source == OPENCV_RGB_FRAMES)
		cv::cvtColor(frame, frame, cv::COLOR_RGB2BGR);
	return GOOD_FRAME;
}

// Encodes FRAME as the still FILENAME; the status of the run.
static int save_jpeg(const char *filename, const cv::Mat &frame)
{
	std::vector<unsigned char> jpeg;
	if (!cv::imencode(".jpg", frame, jpeg))
		return refuse(error_prefix, "cannot encode %s", printable_name(filename).c_str());
	if (int error = write_still(filename, jpeg.data(), jpeg.size()))
		return refuse(error_prefix, "cannot write %s: %s", printable_name(filename).c_str(), strerror(error));
	return 0;
}

// Shows the camera's frames in the window until a key is pressed, or saves
// the one after the warm-up as FILENAME; the status of the run. A damaged
// frame is not shown, counted or saved; a camera that sends nothing else is
// given as long as one that sends nothing.
static int preview_then_save(cv::VideoCapture &capture, bool read_can_hang, const char *filename)
{
	frame_source source = read_can_hang ? OPENCV_FRAMES : source_for((int)capture.get(cv::CAP_PROP_FOURCC));
	if (source == JPEG_FRAMES && !capture.set(cv::CAP_PROP_CONVERT_RGB, 0))
		source = OPENCV_FRAMES;
	cv::Mat data, frame;
	if (source == JPEG_FRAMES)
		frame.create((int)capture.get(cv::CAP_PROP_FRAME_HEIGHT), (int)capture.get(cv::CAP_PROP_FRAME_WIDTH), CV_8UC3);

	display_calls_begin();
	make_window((int)capture.get(cv::CAP_PROP_FRAME_WIDTH), (int)capture.get(cv::CAP_PROP_FRAME_HEIGHT));
	display_calls_end();
	auto last_good = std::chrono::steady_clock::now();
	sig_atomic_t continues_seen = continues;
	for (int frames = 0;;) {
		// A continue ends the V4L2 backend's wait as a failed grab: again.
		frame_kind got;
		sig_atomic_t continues_before;
		do {
			continues_before = continues;
			if (read_can_hang)
				arm_stall_alarm(true);
			got = read_frame(capture, source, data, frame);
			if (read_can_hang)
				arm_stall_alarm(false);
		} while (got == NO_FRAME && continues != continues_before);
		if (got == NO_FRAME)
			return refuse(error_prefix, "%s", stopped);
		auto now = std::chrono::steady_clock::now();
		if (continues != continues_seen) {
			continues_seen = continues;
			last_good = now;
		}
		if (got != GOOD_FRAME && now - last_good > std::chrono::seconds(stall_seconds))
			return refuse(error_prefix, "the camera sent only damaged frames for %u s; nothing saved", stall_seconds);
		display_calls_begin();
		if (got == GOOD_FRAME) {
			last_good = now;
			cv::imshow(window_name, frame);
		}
		keep_window_in_place();
		bool key = cv::waitKey(1) >= 0;
		display_calls_end();
		if (key)
			return 0;
		if (got == GOOD_FRAME && frames++ == warmup_frames)
			return save_jpeg(filename, frame);
	}
}

int main(int argc, char **argv)
{
	if (!set_up_standard_streams())
		return refused;
	if (argc <= 1)
		return refuse("", GRABSHOT_USAGE);
	const char *id = argv[1];
	if (strlen(id) > max_id_bytes || strchr(id, '/') != nullptr)
		return refuse(error_prefix, "ID must be at most %zu bytes without '/': %s", max_id_bytes, printable_name(id).c_str());
	if (unsigned long allowed = descriptor_limit_too_low())
		return refuse(error_prefix, "only %lu file descriptors allowed (ulimit -n); grabshot needs %lu", allowed, descriptors_needed);
	// Settings OpenCV would abort on, or cast to a value not asked for.
	const setting_problem setting = opencv_setting_problem(opencv_settings, grabshot_reads);
	if (setting.name != nullptr)
		return refuse(error_prefix, "%s %s: %s", setting.name, setting.problem.c_str(), printable_name(setting.value).c_str());
	char filename[20];
	snprintf(filename, sizeof filename, "CAM%s.jpg", id);

	// The capture backends log every camera they fail to open, some as an
	// error (OpenCV 4.10's Orbbec backend); keep standard error to our own
	// messages unless the user asked for OpenCV's log. The same for
	// libcamera, whose V4L2 layer (libcamerify) brings a camera module in as
	// camera 0 and logs its INFO and WARN lines: it reads the variable when
	// the camera is opened.
	bool opencv_log_asked = getenv("OPENCV_LOG_LEVEL") != nullptr;
	if (!opencv_log_asked)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
	if (getenv("LIBCAMERA_LOG_LEVELS") == nullptr && getenv("LIBCAMERA_LOG_FILE") == nullptr)
		setenv("LIBCAMERA_LOG_LEVELS", "*:ERROR", 0);
	// OpenCV 4.10's backend for Orbbec depth cameras takes camera 0 for one
	// of its own and reports an error when it is not; these programs have no
	// use for it. Off unless the user chose its priority.
	setenv("OPENCV_VIDEOIO_PRIORITY_OBSENSOR", "0", 0);
	// A frame's conversions are too small to pay for handing them to worker
	// threads: the workers' waiting for the next piece of work cost more CPU
	// than the work itself, and took cores from the desktop.
	cv::setNumThreads(0);
	// V4L2 first and the other backends only when it cannot open the camera,
	// the order of OpenCV's old C interface: OpenCV 4 alone tries GStreamer
	// first, which picks the camera's largest size and cannot time out.
	cv::VideoCapture capture;
	try {
		if (!capture.open(0, cv::CAP_V4L2))
			capture.open(0, cv::CAP_ANY);
	} catch (const std::exception &e) {
		capture.release();
		return refuse(error_prefix, "%s", reason_of(e));
	}
	if (!capture.isOpened())
		return refuse("", "can not find a camera!! ");
	if (!opencv_log_asked)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
	camera = &capture;
	const display_words words = {stderr, "grabshot: cannot open display %s\n", "grabshot: lost the display %s\n",
		release_camera};
	if (!open_display("grabshot", window_name, 0, 0, words))
		return refused;

	bool read_can_hang = capture.getBackendName() != "V4L2";
	if (read_can_hang)
		signal(SIGALRM, give_up_on_stalled_camera);
	struct sigaction on_continue = {};
	on_continue.sa_handler = count_continue;
	sigemptyset(&on_continue.sa_mask);
	on_continue.sa_flags = SA_RESTART;
	sigaction(SIGCONT, &on_continue, nullptr);

	int status;
	try {
		status = preview_then_save(capture, read_can_hang, filename);
	} catch (const std::exception &e) {
		// OpenCV's refusals, and memory that Qt or OpenCV could
		// not have (std::bad_alloc), end the run with one line, not an abort.
		status = refuse(error_prefix, "%s", reason_of(e));
	}
	// On every path, the window goes before the camera.
	display_calls_begin();
	try {
		cv::destroyWindow(window_name);
	} catch (const std::exception &) {
		// no window was made, or the toolkit could not start
	}
	display_calls_end();
	capture.release();
	close_display();
	return status;
}
