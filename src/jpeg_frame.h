// Decoding a camera's JPEG frame, and telling whether it is whole.
#ifndef JPEG_FRAME_H
#define JPEG_FRAME_H

#include <opencv2/core.hpp>

// Decodes the JPEG frame in DATA into FRAME, 8-bit BGR of the camera's size
// (FRAME's size, already made), as OpenCV's own reader does (the same
// library, defaults and colours), and says whether it is whole: false for
// data with no JPEG start, cut short, with corrupt data (a Huffman code that
// does not exist too), with more than a few bytes before the end marker, or
// of another size. Up to 16 bytes before the end marker leave a frame whole
// (many webcams put a few there in every frame), and so does a missing end
// marker (OpenCV's V4L2 backend, handing out a frame unconverted, may cut
// off up to 3 bytes at the end). Nothing is printed.
bool decode_jpeg_frame(const cv::Mat &data, cv::Mat &frame);

#endif
