// See jpeg_frame.h.

#include "jpeg_frame.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <new>

#include <jpeglib.h>
#include <jerror.h>

// libjpeg's error manager for a camera's frames. What libjpeg warns about
// says little of the picture; what the decoder had to do says it all. An
// error ends the decoding; so does every warning that data were lost or
// guessed at (a marker where data should be, a code that does not exist, a
// resynchronisation, restart markers out of order). Two warnings are about
// the header or the gaps between segments and leave the picture whole: a
// JFIF version the decoder does not know, and stray bytes before a marker
// that then comes in its place (libjpeg warns of a restart marker out of
// order or a marker inside the data on its own). The bytes libjpeg counts
// as stray can be those of several segments that ended before it looked
// for a marker (restart intervals, scans), so the bound is per segment.
struct frame_errors {
	jpeg_error_mgr manager;
	std::jmp_buf damaged;
	int segments_ended; // restart intervals and scans since the last stray bytes
	int components_scanned; // in all the scans read so far
	volatile bool out_of_memory; // set just before the jump
};

// Memory that libjpeg could not have says nothing of the frame.
static void jpeg_damaged(j_common_ptr info)
{
	frame_errors *errors = reinterpret_cast<frame_errors *>(info->err);
	errors->out_of_memory = info->err->msg_code == JERR_OUT_OF_MEMORY;
	std::longjmp(errors->damaged, 1);
}

// Markers that may follow stray bytes: those of the header a webcam writes,
// a restart marker (in sequence, else libjpeg warns again) and the end.
static bool stray_bytes_allowed_before(int marker)
{
	bool frame_start = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
	bool restart = marker >= 0xd0 && marker <= 0xd7;
	return frame_start || restart || marker == 0xc4 || marker == 0xdb || marker == 0xda || marker == JPEG_EOI;
}

static void jpeg_message(j_common_ptr info, int level)
{
	frame_errors *errors = reinterpret_cast<frame_errors *>(info->err);
	const jpeg_error_mgr &message = errors->manager;
	if (level >= 0) { // a trace of what the decoder read
		if (message.msg_code == JTRC_RST || message.msg_code == JTRC_SOS)
			errors->segments_ended++;
		if (message.msg_code == JTRC_SOS)
			errors->components_scanned += message.msg_parm.i[0];
		return;
	}
	if (message.msg_code == JWRN_JFIF_MAJOR)
		return;
	if (message.msg_code == JWRN_EXTRANEOUS_DATA && stray_bytes_allowed_before(message.msg_parm.i[1]) &&
	    message.msg_parm.i[0] <= max_stray_bytes * (errors->segments_ended + 1)) {
		errors->segments_ended = 0;
		return;
	}
	jpeg_damaged(info);
}

// Whether every scan the frame needs was there: a progressive frame cut at
// a scan boundary decodes without a word, blurred; so does a sequential one
// that lacks a component's scan. Asked once the input is all read.
static bool all_scans_read(const jpeg_decompress_struct &info, const frame_errors &errors)
{
	if (!info.progressive_mode)
		return errors.components_scanned >= info.num_components;
	for (int component = 0; component < info.num_components; component++)
		for (int coefficient = 0; coefficient < DCTSIZE2; coefficient++)
			if (info.coef_bits[component][coefficient] != 0)
				return false; // a band not sent, or not refined to its last bit
	return true;
}

// libjpeg's source of a frame's bytes, handed over in pieces. libjpeg-turbo
// decodes on a fast path while at least 512 bytes per block of a unit are
// left in its input, and that path takes a code that does not exist (a run
// of one bits) for a zero without a word, and a marker inside the data for
// zeros; in pieces smaller than that, every code goes through its careful
// path, which warns. The frame's own bytes are decoded alike on both paths.
struct frame_pieces {
	jpeg_source_mgr manager;
	const JOCTET *data;
	size_t size, handed;
};

static const size_t source_piece = 256;

static void source_start(j_decompress_ptr) {}

static boolean source_fill(j_decompress_ptr info)
{
	// Past the data, an end marker, as libjpeg's memory source gives: a
	// frame may come without its own (OpenCV's V4L2 backend may cut off up
	// to 3 bytes at the end); one whose data end early then warns.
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

// The jump back from libjpeg passes over nothing with a destructor: only
// plain C data live between setjmp and the calls that may jump, and WHOLE,
// which changes after setjmp, is volatile, as is the out-of-memory mark.
// A frame of another size is not
// decoded at all: its header may claim any size.
bool decode_jpeg_frame(const cv::Mat &data, cv::Mat &frame)
{
	jpeg_decompress_struct info;
	frame_errors errors;
	info.err = jpeg_std_error(&errors.manager);
	errors.manager.error_exit = jpeg_damaged;
	errors.manager.emit_message = jpeg_message;
	errors.segments_ended = 0;
	errors.components_scanned = 0;
	errors.out_of_memory = false;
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
		if ((int)info.image_width == frame.cols && (int)info.image_height == frame.rows) {
			jpeg_start_decompress(&info);
			while (info.output_scanline < info.output_height) {
				JSAMPROW row = frame.ptr(info.output_scanline);
				jpeg_read_scanlines(&info, &row, 1);
			}
			// A frame of one scan is read to its end marker only now. The
			// source never suspends; were it to, the frame is not whole.
			int read;
			do
				read = jpeg_consume_input(&info);
			while (read != JPEG_REACHED_EOI && read != JPEG_SUSPENDED);
			whole = read == JPEG_REACHED_EOI && all_scans_read(info, errors);
			jpeg_finish_decompress(&info);
		}
	}
	jpeg_destroy_decompress(&info);
	if (errors.out_of_memory)
		throw std::bad_alloc();
	return whole;
}
