// Checks decode_jpeg_frame over a table of frames made from one real JPEG:
// whole, with up to 16 bytes before the end marker or without the marker
// (all whole, as webcams and the V4L2 backend hand them out), with more
// bytes there, cut short, with corrupt data (a stray marker, or codes that
// do not exist), of another size, and no JPEG at all. A whole frame must
// decode to the pixels OpenCV's own reader gives.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "jpeg_frame.h"

enum damage { none, bytes_before_end, no_end_marker, cut_at_half, stray_marker, no_such_codes, wider, not_jpeg, empty };

struct frame_case {
	const char *name;
	damage kind;
	size_t count; // bytes before the end marker
	bool whole;
};

static const frame_case cases[] = {
	{"whole", none, 0, true},
	{"3 bytes before the end marker", bytes_before_end, 3, true},
	{"16 bytes before the end marker", bytes_before_end, 16, true},
	{"64 bytes before the end marker", bytes_before_end, 64, false},
	{"the end marker missing", no_end_marker, 0, true},
	{"cut short at half", cut_at_half, 0, false},
	{"a stray marker in the middle", stray_marker, 0, false},
	{"a run of one bits: codes that do not exist", no_such_codes, 0, false},
	{"a frame of another size", wider, 0, false},
	{"no JPEG start", not_jpeg, 0, false},
	{"no bytes", empty, 0, false},
};

// The offset of the entropy-coded data, after the start of scan (FF DA).
static size_t scan_data(const std::vector<uchar> &jpeg)
{
	size_t at = 2;
	while (at + 4 <= jpeg.size() && !(jpeg[at] == 0xff && jpeg[at + 1] == 0xda))
		at += 2 + (size_t)(jpeg[at + 2] << 8 | jpeg[at + 3]);
	return at + 2 + (size_t)(jpeg[at + 2] << 8 | jpeg[at + 3]);
}

static std::vector<uchar> frame_data(const std::vector<uchar> &jpeg, const std::vector<uchar> &wide_jpeg,
				     const frame_case &c)
{
	std::vector<uchar> data = jpeg;
	switch (c.kind) {
	case none:
		break;
	case bytes_before_end:
		data.insert(data.end() - 2, c.count, 0x00);
		break;
	case no_end_marker:
		data.resize(data.size() - 2);
		break;
	case cut_at_half:
		data.resize(data.size() / 2);
		break;
	case stray_marker:
		// A marker that no entropy-coded segment holds: restart 5 where none is expected.
		data[data.size() / 2] = 0xff;
		data[data.size() / 2 + 1] = 0xd5;
		break;
	case no_such_codes: {
		// All one bits are no Huffman code: 0xFF, stuffed as FF 00, from a
		// quarter of the way through the entropy-coded data.
		size_t start = scan_data(data), from = start + (data.size() - start) / 4;
		for (size_t i = 0; i < 64 && from + i + 1 < data.size() - 2; i += 2) {
			data[from + i] = 0xff;
			data[from + i + 1] = 0x00;
		}
		break;
	}
	case wider:
		data = wide_jpeg;
		break;
	case not_jpeg:
		for (uchar &byte : data)
			byte = (uchar)(byte ^ 0x5a);
		break;
	case empty:
		data.clear();
		break;
	}
	return data;
}

int main()
{
	cv::Mat picture(240, 320, CV_8UC3);
	cv::randu(picture, 0, 256);
	cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3);
	std::vector<uchar> jpeg, wide_jpeg;
	cv::imencode(".jpg", picture, jpeg);
	cv::imencode(".jpg", cv::Mat(240, 336, CV_8UC3, cv::Scalar(1, 2, 3)), wide_jpeg);
	cv::Mat expected = cv::imdecode(jpeg, cv::IMREAD_COLOR);

	int failed = 0;
	for (const frame_case &c : cases) {
		std::vector<uchar> bytes = frame_data(jpeg, wide_jpeg, c);
		cv::Mat data(1, (int)bytes.size(), CV_8UC1, bytes.data()), frame(picture.size(), CV_8UC3, cv::Scalar(0));
		bool whole = decode_jpeg_frame(data, frame);
		bool same_pixels = !whole || cv::norm(frame, expected, cv::NORM_INF) == 0;
		bool ok = whole == c.whole && same_pixels;
		printf("%s: %s: %s%s\n", ok ? "ok" : "FAILED", c.name, whole ? "whole" : "damaged",
		       same_pixels ? "" : ", but not the pixels of OpenCV's reader");
		failed += !ok;
	}
	return failed == 0 ? 0 : 1;
}
