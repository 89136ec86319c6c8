// Decoding a camera's JPEG frame, and telling whether it is whole.
#ifndef JPEG_FRAME_H
#define JPEG_FRAME_H

#include <opencv2/core.hpp>

// At most this many stray bytes per marker leave a frame whole: webcams pad
// a segment to a word of up to 16 bytes; a USB packet lost or sent twice
// moves hundreds.
constexpr int max_stray_bytes = 16;

// Decodes the JPEG frame in DATA into FRAME, 8-bit BGR of the camera's size
// (FRAME's size, already made), as OpenCV's own reader does, and says
// whether it is whole: every row decoded from data that were all there, in
// every scan the frame declares. Header quirks (an unknown JFIF version, a
// few stray bytes before a marker that then comes in its place, a missing
// end marker) leave it whole; data lost or guessed at do not. Nothing is
// printed.
bool decode_jpeg_frame(const cv::Mat &data, cv::Mat &frame);

#endif
