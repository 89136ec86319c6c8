// See jpeg_frame.h.

#include "jpeg_frame.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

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

// The jump back from libjpeg passes over nothing with a destructor: only
// plain C data live between setjmp and the calls that may jump, and WHOLE,
// which changes after setjmp, is volatile.
bool decode_jpeg_frame(const cv::Mat &data, cv::Mat &frame)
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
