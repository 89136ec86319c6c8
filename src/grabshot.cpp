// grabshot: preview camera 0, let it run 100 frames and save the next one as
// CAM<ID>.jpg in the current directory; a key press cancels.

#include <algorithm>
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
#include <opencv2/imgproc.hpp>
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
// and so does any warning but one, a few bytes before the end marker, after
// which the picture is still whole: many webcams put them there in every
// frame. More than that are data the decoder did not need for the picture:
// it has lost its place in damaged data and ended early. One that runs out
// of data while it still needs some warns that the data segment ended early.
struct frame_errors {
	jpeg_error_mgr manager;
	std::jmp_buf damaged;
};

static const int max_padding = 16; // bytes before the end marker

static void jpeg_damaged(j_common_ptr info)
{
	std::longjmp(reinterpret_cast<frame_errors *>(info->err)->damaged, 1);
}

static void jpeg_warned(j_common_ptr info, int level)
{
	const jpeg_error_mgr *errors = info->err;
	bool padding = errors->msg_code == JWRN_EXTRANEOUS_DATA && errors->msg_parm.i[1] == JPEG_EOI &&
		       errors->msg_parm.i[0] <= max_padding;
	if (level < 0 && !padding)
		jpeg_damaged(info);
}

// libjpeg's source of a frame's bytes, handed over in pieces. libjpeg-turbo
// decodes on a fast path while at least 512 bytes per block of a unit are
// left in its input, and that path takes a code that does not exist (a run
// of one bits) for a zero without a word; in pieces smaller than that, every
// code goes through its careful path, which warns. The frame's own bytes
// are decoded alike on both paths.
struct frame_pieces {
	jpeg_source_mgr manager;
	const JOCTET *data;
	size_t size, handed;
};

static const size_t source_piece = 256;

static void source_start(j_decompress_ptr) {}

static boolean source_fill(j_decompress_ptr info)
{
	// Past the data, an end marker, as libjpeg's memory source gives. OpenCV's
	// V4L2 backend, handing out a frame unconverted, keeps the length of an
	// earlier one when the new length rounds up to the same multiple of 4: up
	// to 3 bytes at the end, the end marker, go missing.
	static const JOCTET end_of_image[] = { 0xFF, JPEG_EOI };
	frame_pieces *source = reinterpret_cast<frame_pieces *>(info->src);
	size_t piece = std::min(source->size - source->handed, source_piece);
	source->manager.next_input_byte = piece > 0 ? source->data + source->handed : end_of_image;
	source->manager.bytes_in_buffer = piece > 0 ? piece : sizeof end_of_image;
	source->handed += piece;
	return TRUE;
}

static void source_skip(j_decompress_ptr info, long count)
{
	jpeg_source_mgr *source = info->src;
	for (; count > (long)source->bytes_in_buffer; source_fill(info))
		count -= (long)source->bytes_in_buffer;
	if (count > 0) {
		source->next_input_byte += count;
		source->bytes_in_buffer -= (size_t)count;
	}
}

static void source_end(j_decompress_ptr) {}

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
	frame_pieces source = { {}, data.ptr(), data.total(), 0 };
	source.manager.init_source = source_start;
	source.manager.fill_input_buffer = source_fill;
	source.manager.skip_input_data = source_skip;
	source.manager.resync_to_restart = jpeg_resync_to_restart;
	source.manager.term_source = source_end;
	volatile bool whole = false;
	if (setjmp(errors.damaged) == 0) {
		info.src = &source.manager;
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

// How the camera's frames come from the capture: converted by the library,
// converted by the library to RGB, or unconverted JPEG data, as the camera
// sent them, for grabshot to decode.
enum frame_source { LIBRARY_FRAMES, LIBRARY_RGB_FRAMES, JPEG_FRAMES };

// The source for a camera that sends FOURCC through the V4L2 backend. A JPEG
// frame is taken unconverted and checked as it is decoded: the library's
// conversion would leave the damage in the picture, or an older picture.
// NV12 and NV21 frames the library converts to RGB, where every other frame
// it hands out is BGR (OpenCV 4.6 and 4.10): red and blue come out
// exchanged. They are not taken unconverted, because the library then copies
// only the bytes the driver says a frame has, and libcamera's V4L2 layer
// says 0 for its virtual camera; converted, the whole buffer is read.
static frame_source source_for(int fourcc)
{
	if (fourcc == cv::VideoWriter::fourcc('M', 'J', 'P', 'G') || fourcc == cv::VideoWriter::fourcc('J', 'P', 'E', 'G'))
		return JPEG_FRAMES;
	if (fourcc == cv::VideoWriter::fourcc('N', 'V', '1', '2') || fourcc == cv::VideoWriter::fourcc('N', 'V', '2', '1'))
		return LIBRARY_RGB_FRAMES;
	return LIBRARY_FRAMES;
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
	if (source == LIBRARY_RGB_FRAMES)
		cv::cvtColor(frame, frame, cv::COLOR_RGB2BGR);
	return GOOD_FRAME;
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

	// The capture backends log every camera they fail to open, some as an
	// error (OpenCV 4.10's Orbbec backend); keep standard error to our own
	// messages unless the user asked for the library's log. The same for
	// libcamera, whose V4L2 layer (libcamerify) brings a camera module in as
	// camera 0 and logs its INFO and WARN lines: it reads the variable when
	// the camera is opened.
	bool library_log_asked = getenv("OPENCV_LOG_LEVEL") != nullptr;
	if (!library_log_asked)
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
	// the order of the library's old C interface: OpenCV 4 tries GStreamer
	// first, which picks the camera's largest size and cannot time out.
	cv::VideoCapture capture(0, cv::CAP_V4L2);
	if (!capture.isOpened())
		capture.open(0, cv::CAP_ANY);
	if (!capture.isOpened()) {
		fwrite("can not find a camera!! \n", 1, 25, stderr);
		return -1;
	}
	if (!library_log_asked)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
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
		frame_source source = read_can_hang ? LIBRARY_FRAMES : source_for((int)capture.get(cv::CAP_PROP_FOURCC));
		if (source == JPEG_FRAMES && !capture.set(cv::CAP_PROP_CONVERT_RGB, 0))
			source = LIBRARY_FRAMES;
		cv::Mat data, frame;
		if (source == JPEG_FRAMES)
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
			frame_kind got = read_frame(capture, source, data, frame);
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
