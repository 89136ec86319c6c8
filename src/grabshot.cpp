// grabshot: preview camera 0, let it run 100 frames and save the next one as
// CAM<ID>.jpg in the current directory; a key press cancels.

#include <cerrno>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "desktop.h"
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

// libjpeg's error manager for a camera's frames: an error ends the decoding,
// and so does any warning but two, after which the picture is still whole.
// Many webcams put a few bytes before the end marker of every frame. And
// OpenCV's V4L2 backend, handing out a frame unconverted, keeps the length
// of an earlier one when the new length rounds up to the same multiple of 4:
// up to 3 bytes at the end, the end marker, go missing. A frame cut short
// where its data are still needed makes libjpeg warn that the data segment
// ended early.
struct frame_errors {
	jpeg_error_mgr manager;
	std::jmp_buf damaged;
};

static void jpeg_damaged(j_common_ptr info)
{
	std::longjmp(reinterpret_cast<frame_errors *>(info->err)->damaged, 1);
}

static void jpeg_warned(j_common_ptr info, int level)
{
	const jpeg_error_mgr *errors = info->err;
	bool benign = (errors->msg_code == JWRN_EXTRANEOUS_DATA && errors->msg_parm.i[1] == JPEG_EOI) ||
		      errors->msg_code == JWRN_JPEG_EOF;
	if (level < 0 && !benign)
		jpeg_damaged(info);
}

// Decodes the JPEG frame in DATA into FRAME, 8-bit BGR of the camera's size,
// as OpenCV's own reader does (the same library, defaults and colours), and
// says whether it is whole: false for data with no JPEG start, cut short,
// with corrupt data or of another size. Nothing is printed.
static bool decode_jpeg_frame(const cv::Mat &data, cv::Mat &frame)
{
	jpeg_decompress_struct info;
	frame_errors errors;
	info.err = jpeg_std_error(&errors.manager);
	errors.manager.error_exit = jpeg_damaged;
	errors.manager.emit_message = jpeg_warned;
	jpeg_create_decompress(&info);
	volatile bool whole = false;
	if (setjmp(errors.damaged) == 0) {
		jpeg_mem_src(&info, data.ptr(), (unsigned long)data.total());
		jpeg_read_header(&info, TRUE);
		info.out_color_space = JCS_EXT_BGR;
		jpeg_start_decompress(&info);
		if ((int)info.output_width == frame.cols && (int)info.output_height == frame.rows) {
			while (info.output_scanline < info.output_height) {
				JSAMPROW row = frame.ptr(info.output_scanline);
				jpeg_read_scanlines(&info, &row, 1);
			}
			jpeg_finish_decompress(&info);
			whole = true;
		}
	}
	jpeg_destroy_decompress(&info);
	return whole;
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
		fwrite("can not find a camera!! \n", 1, 25, stderr);
		return -1;
	}
	set_up_window_toolkit("grabshot");
	window_watch *watch = connect_to_display(stderr, "grabshot: lost the display %s\n");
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
		// A JPEG camera's frames are checked as they are decoded; the
		// V4L2 backend hands them out unconverted when asked.
		int fourcc = (int)capture.get(cv::CAP_PROP_FOURCC);
		bool jpeg_camera = !read_can_hang && (fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') ||
						      fourcc == cv::VideoWriter::fourcc('J', 'P', 'E', 'G'));
		if (jpeg_camera && !capture.set(cv::CAP_PROP_CONVERT_RGB, 0))
			jpeg_camera = false;
		cv::Mat jpeg_data, frame;
		if (jpeg_camera)
			frame.create((int)capture.get(cv::CAP_PROP_FRAME_HEIGHT), (int)capture.get(cv::CAP_PROP_FRAME_WIDTH),
				     CV_8UC3);

		watch_windows(watch);
		ask_place_before_map(window_name, 0, 0);
		cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
		// A damaged frame is not shown, counted or saved; a camera that
		// sends nothing else is given as long as one that sends nothing.
		auto last_good = std::chrono::steady_clock::now();
		for (int frames = 0;;) {
			if (read_can_hang)
				alarm(stall_seconds);
			frame_kind got = read_frame(capture, jpeg_camera ? &jpeg_data : nullptr, frame);
			if (read_can_hang)
				alarm(0);
			if (got == NO_FRAME) {
				fputs(stopped_message, stderr);
				status = -1;
				break;
			}
			auto now = std::chrono::steady_clock::now();
			if (got == GOOD_FRAME) {
				last_good = now;
				cv::imshow(window_name, frame);
			} else if (now - last_good > std::chrono::seconds(stall_seconds)) {
				fprintf(stderr, "grabshot: the camera sent only damaged frames for %u s; nothing saved\n",
					stall_seconds);
				status = -1;
				break;
			}
			keep_toolkit_informed(watch, window_name);
			cv::moveWindow(window_name, 0, 0);
			if (cv::waitKey(1) >= 0)
				break;
			if (got == GOOD_FRAME && frames++ == warmup_frames) {
				if (!save_jpeg(filename, frame))
					status = -1;
				break;
			}
		}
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
	disconnect_from_display(watch);
	return status;
}
