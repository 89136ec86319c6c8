// Checks decode_jpeg_frame over a table of frames made from one real JPEG:
// whole, with bytes before the end marker or without the marker (both
// whole, as webcams and the V4L2 backend hand them out), cut short, with
// corrupt data, of another size, and no JPEG at all. A whole frame must
// decode to the pixels OpenCV's own reader gives.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "jpeg_frame.h"

enum damage { none, bytes_before_end, no_end_marker, cut_at_half, corrupt_data, wider, not_jpeg, empty };

struct frame_case {
	const char *name;
	damage kind;
	bool whole;
};

static const frame_case cases[] = {
	{"whole", none, true},
	{"three bytes before the end marker", bytes_before_end, true},
	{"the end marker missing", no_end_marker, true},
	{"cut short at half", cut_at_half, false},
	{"corrupt data in the middle", corrupt_data, false},
	{"a frame of another size", wider, false},
	{"no JPEG start", not_jpeg, false},
	{"no bytes", empty, false},
};

static std::vector<uchar> frame_data(const std::vector<uchar> &jpeg, const std::vector<uchar> &wide_jpeg, damage kind)
{
	std::vector<uchar> data = jpeg;
	switch (kind) {
	case none:
		break;
	case bytes_before_end:
		data.insert(data.end() - 2, {0x00, 0x12, 0x34});
		break;
	case no_end_marker:
		data.resize(data.size() - 2);
		break;
	case cut_at_half:
		data.resize(data.size() / 2);
		break;
	case corrupt_data:
		// A marker that no entropy-coded segment holds: restart 5 where none is expected.
		data[data.size() / 2] = 0xff;
		data[data.size() / 2 + 1] = 0xd5;
		break;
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
		std::vector<uchar> bytes = frame_data(jpeg, wide_jpeg, c.kind);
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
