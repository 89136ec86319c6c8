// grabshot: preview camera 0, let it run 100 frames and save the next one as
// CAM<ID>.jpg in the current directory; a key press cancels.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "desktop.h"
#include "jpeg_frame.h"
#include "still_file.h"
#include "standard_streams.h"

static const char window_name[] = "camcapture";
static const int warmup_frames = 100;
static const size_t max_id_bytes = 12; // "CAM" + 12 + ".jpg" fills 20 bytes
static const unsigned stall_seconds = 10; // as long as the V4L2 backend waits
static const char stopped_message[] = "grabshot: the camera stopped delivering frames; nothing saved\n";

// The library's backends other than V4L2 (GStreamer's appsink) wait for a
// frame with no time-out, so a camera that stops without an error would hang
// the preview for ever. Nothing but exiting ends that wait; the system then
// closes the camera and the window.
static void give_up_on_stalled_camera(int)
{
	ssize_t written = write(STDERR_FILENO, stopped_message, sizeof stopped_message - 1);
	(void)written; // nothing is left to report a failed write to
	_exit(255);
}

enum frame_kind { NO_FRAME, DAMAGED_FRAME, GOOD_FRAME };

// Grabs the camera's next frame into FRAME. With JPEG_DATA, the capture
// hands out the camera's JPEG data unconverted (as many bytes as the camera
// sent), decoded here into FRAME, which has the camera's size, so that a
// damaged frame shows; the library's conversion of such a frame would leave
// the damage in the picture, or an older picture. Other frames are the
// library's, as it converts them.
static frame_kind read_frame(cv::VideoCapture &capture, cv::Mat *jpeg_data, cv::Mat &frame)
{
	if (!capture.grab())
		return NO_FRAME;
	bool whole = jpeg_data != nullptr ?
			     capture.retrieve(*jpeg_data) && !jpeg_data->empty() && decode_jpeg_frame(*jpeg_data, frame) :
			     capture.retrieve(frame) && !frame.empty();
	return whole ? GOOD_FRAME : DAMAGED_FRAME;
}

// Encodes FRAME as the still FILENAME, saying what failed.
static bool save_jpeg(const char *filename, const cv::Mat &frame)
{
	std::vector<unsigned char> jpeg;
	if (!cv::imencode(".jpg", frame, jpeg)) {
		fprintf(stderr, "grabshot: cannot encode %s\n", filename);
		return false;
	}
	int error = write_still(filename, jpeg.data(), jpeg.size());
	if (error != 0)
		fprintf(stderr, "grabshot: cannot write %s: %s\n", filename, strerror(error));
	return error == 0;
}

// A JPEG camera's frames are checked as they are decoded: the V4L2 backend
// hands them out unconverted when asked.
static bool hands_out_jpeg(cv::VideoCapture &capture)
{
	int fourcc = (int)capture.get(cv::CAP_PROP_FOURCC);
	return (fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') || fourcc == cv::VideoWriter::fourcc('J', 'P', 'E', 'G')) &&
	       capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
}

// Shows the camera's frames in the window until a key is pressed, or saves
// the one after the warm-up as FILENAME; the status of the run. A damaged
// frame is not shown, counted or saved; a camera that sends nothing else is
// given as long as one that sends nothing.
static int preview_then_save(cv::VideoCapture &capture, bool read_can_hang, const char *filename)
{
	bool jpeg_camera = !read_can_hang && hands_out_jpeg(capture);
	cv::Mat jpeg_data, frame;
	if (jpeg_camera)
		frame.create((int)capture.get(cv::CAP_PROP_FRAME_HEIGHT), (int)capture.get(cv::CAP_PROP_FRAME_WIDTH), CV_8UC3);

	make_window();
	auto last_good = std::chrono::steady_clock::now();
	for (int frames = 0;;) {
		if (read_can_hang)
			alarm(stall_seconds);
		frame_kind got = read_frame(capture, jpeg_camera ? &jpeg_data : nullptr, frame);
		if (read_can_hang)
			alarm(0);
		if (got == NO_FRAME) {
			fputs(stopped_message, stderr);
			return -1;
		}
		auto now = std::chrono::steady_clock::now();
		if (got == GOOD_FRAME) {
			last_good = now;
			cv::imshow(window_name, frame);
		} else if (now - last_good > std::chrono::seconds(stall_seconds)) {
			fprintf(stderr, "grabshot: the camera sent only damaged frames for %u s; nothing saved\n", stall_seconds);
			return -1;
		}
		keep_window_at(0, 0);
		if (cv::waitKey(1) >= 0)
			return 0;
		if (got == GOOD_FRAME && frames++ == warmup_frames)
			return save_jpeg(filename, frame) ? 0 : -1;
	}
}

int main(int argc, char **argv)
{
	if (!set_up_standard_streams())
		return -1;
	if (argc <= 1) {
		fputs("Usage: grabshot ID\n", stderr);
		return -1;
	}
	const char *id = argv[1];
	if (strlen(id) > max_id_bytes || strchr(id, '/') != nullptr) {
		fprintf(stderr, "grabshot: ID must be at most %zu bytes without '/': %s\n", max_id_bytes, id);
		return -1;
	}
	char filename[20];
	snprintf(filename, sizeof filename, "CAM%s.jpg", id);

	// The capture backends log every camera they fail to open; keep standard
	// error to our own messages unless the user asked for the library's.
	if (getenv("OPENCV_LOG_LEVEL") == nullptr)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
	// A frame's conversions are too small to pay for handing them to worker
	// threads: the workers' waiting for the next piece of work cost more CPU
	// than the work itself, and took cores from the desktop.
	cv::setNumThreads(0);
	// V4L2 first and the other backends only when it cannot open the camera,
	// the order of the library's old C interface: OpenCV 4 tries GStreamer
	// first, which picks the camera's largest size and cannot time out.
	cv::VideoCapture capture(0, cv::CAP_V4L2);
	if (!capture.isOpened())
		capture.open(0, cv::CAP_ANY);
	if (!capture.isOpened()) {
		fputs("can not find a camera!! \n", stderr);
		return -1;
	}
	if (!open_desktop("grabshot", window_name, stderr, "grabshot: lost the display %s\n")) {
		const char *display = getenv("DISPLAY");
		fprintf(stderr, "grabshot: cannot open display %s\n", display ? display : "(DISPLAY is not set)");
		capture.release();
		return -1;
	}

	bool read_can_hang = capture.getBackendName() != "V4L2";
	if (read_can_hang)
		signal(SIGALRM, give_up_on_stalled_camera);

	int status;
	try {
		status = preview_then_save(capture, read_can_hang, filename);
	} catch (const cv::Exception &e) {
		fprintf(stderr, "grabshot: %s\n", e.err.c_str());
		status = -1;
	}
	// On every path, the window goes before the camera.
	try {
		cv::destroyWindow(window_name);
	} catch (const cv::Exception &) {
		// no window was made
	}
	capture.release();
	close_desktop();
	return status;
}
