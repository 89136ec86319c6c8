// Decoding a camera's JPEG frame, and telling whether it is whole.
#ifndef JPEG_FRAME_H
#define JPEG_FRAME_H

#include <opencv2/core.hpp>

// Decodes the JPEG frame in DATA into FRAME, 8-bit BGR of the camera's size
// (FRAME's size, already made), as OpenCV's own reader does (the same
// library, defaults and colours), and says whether it is whole: false for
// data with no JPEG start, cut short, with corrupt data or of another size.
// Two warnings leave a frame whole: many webcams put a few bytes before the
// end marker of every frame, and OpenCV's V4L2 backend, handing out a frame
// unconverted, keeps the length of an earlier one when the new length rounds
// up to the same multiple of 4, so up to 3 bytes at the end, the end marker,
// go missing. A frame cut short where its data are still needed is damaged.
// Nothing is printed.
bool decode_jpeg_frame(const cv::Mat &data, cv::Mat &frame);

#endif
