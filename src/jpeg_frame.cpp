// See jpeg_frame.h.

#include "jpeg_frame.h"

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

// libjpeg's error manager for a camera's frames: an error ends the decoding,
// and so does any warning but the two after which the picture is still whole
// (libjpeg warns that the data segment ended early when it is cut short).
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
	volatile bool whole = false;
	if (setjmp(errors.damaged) == 0) {
		jpeg_mem_src(&info, data.ptr(), data.total());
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
