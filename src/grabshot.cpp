// grabshot: preview camera 0, let it run 100 frames and save the next one as
// CAM<ID>.jpg in the current directory; a key press cancels.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "desktop.h"

static const char window_name[] = "camcapture";
static const int warmup_frames = 100;
static const size_t max_id_length = 12; // "CAM" + 12 + ".jpg" fills 20 bytes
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

static bool write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data += n;
		size -= (size_t)n;
	}
	return true;
}

// Writes the JPEG to a temporary file beside the target and renames it over
// the target only once it is complete and on disk, so a failed or interrupted
// save never leaves a truncated still nor destroys the previous one.
static bool save_jpeg(const char *filename, const cv::Mat &frame)
{
	std::vector<unsigned char> jpeg;
	if (!cv::imencode(".jpg", frame, jpeg)) {
		fprintf(stderr, "grabshot: cannot encode %s\n", filename);
		return false;
	}

	char temp_name[64];
	snprintf(temp_name, sizeof temp_name, ".%s.XXXXXX", filename);
	int fd = mkstemp(temp_name);
	if (fd < 0) {
		fprintf(stderr, "grabshot: cannot write %s: %s\n", filename, strerror(errno));
		return false;
	}
	// mkstemp makes the file private; give it the mode a plain create would.
	mode_t mask = umask(0);
	umask(mask);
	bool ok = fchmod(fd, 0666 & ~mask) == 0 && write_all(fd, jpeg.data(), jpeg.size()) && fsync(fd) == 0;
	int saved_errno = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		saved_errno = errno;
	}
	if (ok && rename(temp_name, filename) != 0) {
		ok = false;
		saved_errno = errno;
	}
	if (!ok) {
		unlink(temp_name);
		fprintf(stderr, "grabshot: cannot write %s: %s\n", filename, strerror(saved_errno));
	}
	return ok;
}

int main(int argc, char **argv)
{
	if (argc <= 1) {
		fputs("Usage: grabshot ID\n", stderr);
		return -1;
	}
	const char *id = argv[1];
	if (strlen(id) > max_id_length || strchr(id, '/') != nullptr) {
		fprintf(stderr, "grabshot: ID must be at most %zu characters without '/': %s\n", max_id_length, id);
		return -1;
	}
	char filename[20];
	snprintf(filename, sizeof filename, "CAM%s.jpg", id);

	// The capture backends log every camera they fail to open; keep standard
	// error to our own messages unless the user asked for the library's.
	if (getenv("OPENCV_LOG_LEVEL") == nullptr)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
	// V4L2 first and the other backends only when it cannot open the camera,
	// the order of the library's old C interface: OpenCV 4 tries GStreamer
	// first, which picks the camera's largest size and cannot time out.
	cv::VideoCapture capture(0, cv::CAP_V4L2);
	if (!capture.isOpened())
		capture.open(0, cv::CAP_ANY);
	if (!capture.isOpened()) {
		fwrite("can not find a camera!! \n", 1, 25, stderr);
		return -1;
	}
	set_up_window_toolkit("grabshot");
	window_watch *watch = connect_to_display();
	if (watch == nullptr) {
		const char *display = getenv("DISPLAY");
		fprintf(stderr, "grabshot: cannot open display %s\n", display ? display : "(DISPLAY is not set)");
		capture.release();
		return -1;
	}

	bool read_can_hang = capture.getBackendName() != "V4L2";
	if (read_can_hang)
		signal(SIGALRM, give_up_on_stalled_camera);

	int status = 0;
	try {
		watch_windows(watch);
		cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
		cv::Mat frame;
		for (int frames = 0;; frames++) {
			if (read_can_hang)
				alarm(stall_seconds);
			bool grabbed = capture.read(frame);
			if (read_can_hang)
				alarm(0);
			if (!grabbed || frame.empty()) {
				fputs(stopped_message, stderr);
				status = -1;
				break;
			}
			cv::imshow(window_name, frame);
			keep_toolkit_informed(watch, window_name);
			cv::moveWindow(window_name, 0, 0);
			if (cv::waitKey(1) >= 0)
				break;
			if (frames == warmup_frames) {
				if (!save_jpeg(filename, frame))
					status = -1;
				break;
			}
		}
		cv::destroyWindow(window_name);
	} catch (const cv::Exception &e) {
		fprintf(stderr, "grabshot: %s\n", e.err.c_str());
		status = -1;
	}
	capture.release();
	disconnect_from_display(watch);
	return status;
}
