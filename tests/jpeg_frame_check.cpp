// Checks decode_jpeg_frame over a table of frames, both ways: the quirks of
// common webcams' frames and the JPEG forms a decoder meets (every one
// whole, and decoded to the pixels OpenCV's own reader gives), and damage
// (every one refused). The frames are made here with libjpeg's encoder, in
// the encodings a case names, and then changed byte by byte.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "jpeg_frame.h"

typedef std::vector<uchar> bytes;

// How a frame is encoded.
struct encoding {
	int luma_h = 2, luma_v = 2; // sampling factors of Y against Cb and Cr (1, 1)
	bool grey = false;
	int restart_rows = 0; // a restart interval of this many MCU rows
	bool progressive = false;
	bool arithmetic = false;
	bool scan_per_component = false; // sequential, not interleaved
	int jfif_major = 1, jfif_minor = 1;
	bool adobe = false; // an Adobe APP14 segment instead of JFIF's
	int width = 320, height = 240;
};

static bytes encode(const cv::Mat &bgr, const encoding &how)
{
	cv::Mat picture;
	cv::resize(bgr, picture, cv::Size(how.width, how.height), 0, 0, cv::INTER_AREA);
	if (how.grey)
		cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
	jpeg_compress_struct info;
	jpeg_error_mgr errors;
	info.err = jpeg_std_error(&errors);
	jpeg_create_compress(&info);
	unsigned char *out = nullptr;
	unsigned long size = 0;
	jpeg_mem_dest(&info, &out, &size);
	info.image_width = (JDIMENSION)picture.cols;
	info.image_height = (JDIMENSION)picture.rows;
	info.input_components = picture.channels();
	info.in_color_space = how.grey ? JCS_GRAYSCALE : JCS_EXT_BGR;
	jpeg_set_defaults(&info);
	jpeg_set_quality(&info, 85, TRUE);
	if (!how.grey) {
		info.comp_info[0].h_samp_factor = how.luma_h;
		info.comp_info[0].v_samp_factor = how.luma_v;
	}
	info.restart_in_rows = how.restart_rows;
	info.arith_code = how.arithmetic ? TRUE : FALSE;
	info.JFIF_major_version = (UINT8)how.jfif_major;
	info.JFIF_minor_version = (UINT8)how.jfif_minor;
	if (how.adobe) {
		info.write_JFIF_header = FALSE;
		info.write_Adobe_marker = TRUE;
	}
	if (how.progressive)
		jpeg_simple_progression(&info);
	static jpeg_scan_info scans[3];
	if (how.scan_per_component) {
		for (int component = 0; component < info.num_components; component++)
			scans[component] = { 1, { component }, 0, 63, 0, 0 };
		info.scan_info = scans;
		info.num_scans = info.num_components;
	}
	jpeg_start_compress(&info, TRUE);
	while (info.next_scanline < info.image_height) {
		JSAMPROW row = picture.ptr(info.next_scanline);
		jpeg_write_scanlines(&info, &row, 1);
	}
	jpeg_finish_compress(&info);
	jpeg_destroy_compress(&info);
	bytes jpeg(out, out + size);
	free(out);
	return jpeg;
}

// The offsets of the markers FF XX for which WANTED holds, in the header and
// in the entropy-coded data (where FF 00 is a data byte).
template <typename Wanted> static std::vector<size_t> markers(const bytes &jpeg, Wanted wanted)
{
	std::vector<size_t> found;
	for (size_t at = 2; at + 1 < jpeg.size(); at++)
		if (jpeg[at] == 0xff && jpeg[at + 1] != 0x00 && jpeg[at + 1] != 0xff && wanted(jpeg[at + 1]))
			found.push_back(at);
	return found;
}

static bool restart(uchar marker) { return marker >= 0xd0 && marker <= 0xd7; }

// COUNT stray bytes (zeros) before each marker for which WANTED holds, or
// before the first one only.
template <typename Wanted> static bytes stray_bytes(bytes jpeg, size_t count, Wanted wanted, bool first_only = false)
{
	std::vector<size_t> at = markers(jpeg, wanted);
	if (first_only)
		at.resize(1);
	for (auto place = at.rbegin(); place != at.rend(); ++place)
		jpeg.insert(jpeg.begin() + (long)*place, count, 0x00);
	return jpeg;
}

// The frame up to the start of its scan number SCANS (counting from 0), then
// an end marker: what a frame cut at a scan boundary holds. A scan's tables
// (DHT) go with it.
static bytes first_scans(const bytes &jpeg, size_t scans)
{
	std::vector<size_t> starts = markers(jpeg, [](uchar m) { return m == 0xda; });
	size_t cut = starts.at(scans);
	std::vector<size_t> tables = markers(jpeg, [](uchar m) { return m == 0xc4; });
	for (size_t table : tables)
		if (table > starts.at(scans - 1) && table < cut) {
			cut = table;
			break;
		}
	bytes part(jpeg.begin(), jpeg.begin() + (long)cut);
	part.push_back(0xff);
	part.push_back(JPEG_EOI);
	return part;
}

// The offset of the entropy-coded data, after the first start of scan (FF DA).
static size_t scan_data(const bytes &jpeg)
{
	size_t at = markers(jpeg, [](uchar m) { return m == 0xda; }).at(0);
	return at + 2 + (size_t)(jpeg[at + 2] << 8 | jpeg[at + 3]);
}

struct frame_case {
	std::string name;
	bytes data;
	bool whole;
	cv::Size camera; // the size the camera sends
	bytes clean; // the frame whose picture this one must give, if not itself
};

static std::vector<frame_case> cases(const cv::Mat &picture)
{
	std::vector<frame_case> table;
	encoding plain;
	bytes jpeg = encode(picture, plain);

	// Encodings a decoder must take, and webcams' quirks: all whole.
	encoding e;
	auto form = [&](const std::string &name, const encoding &how) {
		table.push_back({name, encode(picture, how), true, cv::Size(how.width, how.height), bytes()});
	};
	cv::Size camera(plain.width, plain.height);
	form("baseline 4:2:0", plain);
	e = plain, e.luma_v = 1, form("4:2:2", e);
	e = plain, e.luma_h = 1, e.luma_v = 1, form("4:4:4", e);
	e = plain, e.grey = true, form("grey", e);
	e = plain, e.jfif_minor = 2, form("JFIF 1.02", e);
	e = plain, e.jfif_major = 2, form("JFIF 2.01 (libjpeg warns of an unknown revision)", e);
	e = plain, e.adobe = true, form("Adobe APP14", e);
	e = plain, e.restart_rows = 1, form("restart intervals", e);
	e = plain, e.progressive = true, form("progressive", e);
	e = plain, e.scan_per_component = true, form("a scan per component", e);
	e = plain, e.width = 424, form("424x240, not a multiple of 16 wide", e);
	e = plain, e.height = 288, e.width = 352, form("352x288", e);
	e = plain, e.width = 1280, e.height = 720, form("1280x720", e);
#ifdef D_ARITH_CODING_SUPPORTED
	e = plain, e.arithmetic = true, form("arithmetic coding", e);
	e = plain, e.arithmetic = true, e.progressive = true, form("arithmetic coding, progressive", e);
#endif
	auto dqt = [](uchar m) { return m == 0xdb; };
	auto eoi = [](uchar m) { return m == JPEG_EOI; };
	encoding restarts = plain;
	restarts.restart_rows = 1;
	bytes restarted = encode(picture, restarts);
	// Each must give the picture of the frame it was made from, which is
	// what OpenCV's reader makes of it too (but of a frame without its end
	// marker: its reader then stops short of the last rows).
	auto quirk = [&](const std::string &name, const bytes &data, const bytes &clean) {
		table.push_back({name, data, true, camera, clean});
	};
	auto same_picture = [](const bytes &a, const bytes &b) {
		return cv::norm(cv::imdecode(a, cv::IMREAD_COLOR), cv::imdecode(b, cv::IMREAD_COLOR), cv::NORM_INF) == 0;
	};
	quirk("a stray byte before the quantization tables", stray_bytes(jpeg, 1, dqt, true), jpeg);
	quirk("3 bytes before the end marker", stray_bytes(jpeg, 3, eoi), jpeg);
	quirk("16 bytes before the end marker", stray_bytes(jpeg, 16, eoi), jpeg);
	quirk("2 stray bytes before every restart marker", stray_bytes(restarted, 2, restart), restarted);
	quirk("16 stray bytes before every restart marker", stray_bytes(restarted, 16, restart), restarted);
	quirk("3 stray bytes before every marker of the header and the end",
	      stray_bytes(jpeg, 3, [](uchar m) { return m == 0xdb || m == 0xc4 || m == 0xc0 || m == 0xda || m == JPEG_EOI; }),
	      jpeg);
	quirk("the end marker missing", bytes(jpeg.begin(), jpeg.end() - 2), jpeg);
	// The fixture: OpenCV's reader takes each quirk for its clean frame.
	for (const frame_case &c : table)
		if (!c.clean.empty() && c.name != "the end marker missing" && !same_picture(c.data, c.clean)) {
			fprintf(stderr, "fixture: OpenCV's reader does not take \"%s\" for its clean frame\n", c.name.c_str());
			exit(2);
		}

	// Damage: all refused.
	auto damaged = [&](const std::string &name, const bytes &data) { table.push_back({name, data, false, camera, bytes()}); };
	damaged("64 bytes before the end marker", stray_bytes(jpeg, 64, eoi));
	damaged("64 stray bytes before the second restart marker",
		stray_bytes(restarted, 64, [](uchar m) { return m == 0xd1; }, true));
	bytes half(jpeg.begin(), jpeg.begin() + (long)jpeg.size() / 2);
	damaged("cut short at half", half);
	bytes stray = jpeg;
	stray[stray.size() / 2] = 0xff, stray[stray.size() / 2 + 1] = 0xd5;
	damaged("a stray marker in the middle", stray);
	// All one bits are no Huffman code: 0xFF, stuffed as FF 00, from a
	// quarter of the way through the entropy-coded data.
	bytes codes = jpeg;
	for (size_t start = scan_data(codes), from = start + (codes.size() - start) / 4, i = 0;
	     i < 64 && from + i + 1 < codes.size() - 2; i += 2)
		codes[from + i] = 0xff, codes[from + i + 1] = 0x00;
	damaged("a run of one bits: codes that do not exist", codes);
	std::vector<size_t> rst = markers(restarted, restart);
	bytes swapped = restarted;
	std::swap(swapped[rst.at(1) + 1], swapped[rst.at(2) + 1]);
	damaged("restart markers out of order", swapped);
	bytes missing = restarted;
	missing.erase(missing.begin() + (long)rst.at(1), missing.begin() + (long)rst.at(1) + 2);
	damaged("a restart marker missing", missing);
	bytes lost = restarted;
	lost.erase(lost.begin() + (long)rst.at(1) - 40, lost.begin() + (long)rst.at(1) - 20);
	damaged("20 bytes lost in a restart interval", lost);
	e = plain, e.progressive = true;
	bytes progressive = encode(picture, e);
	size_t scans = markers(progressive, [](uchar m) { return m == 0xda; }).size();
	for (size_t kept = 1; kept < scans; kept++)
		damaged("progressive, only its first " + std::to_string(kept) + " of " + std::to_string(scans) + " scans",
			first_scans(progressive, kept));
	e = plain, e.scan_per_component = true;
	bytes sequential = encode(picture, e);
	damaged("a scan per component, only the first", first_scans(sequential, 1));
	damaged("a scan per component, only the first two", first_scans(sequential, 2));
	e = plain, e.width = 336;
	damaged("a frame of another size", encode(picture, e));
	// Its coefficients alone would take gigabytes: refused unread.
	bytes huge = progressive;
	size_t frame_header = markers(huge, [](uchar m) { return m == 0xc2; }).at(0);
	huge[frame_header + 5] = 0x75, huge[frame_header + 6] = 0x30; // 30000 rows
	huge[frame_header + 7] = 0x75, huge[frame_header + 8] = 0x30; // of 30000
	damaged("a progressive frame that claims 30000x30000", huge);
	bytes scrambled = jpeg;
	for (uchar &byte : scrambled)
		byte = (uchar)(byte ^ 0x5a);
	damaged("no JPEG start", scrambled);
	damaged("no bytes", bytes());
	return table;
}

int main()
{
	// A picture with detail everywhere, so that every part of the data matters.
	cv::Mat picture(720, 1280, CV_8UC3);
	cv::randu(picture, 0, 256);
	cv::GaussianBlur(picture, picture, cv::Size(0, 0), 3);

	int failed = 0;
	for (const frame_case &c : cases(picture)) {
		cv::Mat data(1, (int)c.data.size(), CV_8UC1, const_cast<uchar *>(c.data.data()));
		cv::Mat frame(c.camera, CV_8UC3, cv::Scalar(0));
		bool whole = decode_jpeg_frame(data, frame);
		cv::Mat expected = whole ? cv::imdecode(c.clean.empty() ? c.data : c.clean, cv::IMREAD_COLOR) : cv::Mat();
		bool same_pixels = !whole || cv::norm(frame, expected, cv::NORM_INF) == 0;
		bool ok = whole == c.whole && same_pixels;
		printf("%s: %s: %s%s\n", ok ? "ok" : "FAILED", c.name.c_str(), whole ? "whole" : "damaged",
		       same_pixels ? "" : ", but not the pixels of OpenCV's reader");
		failed += !ok;
	}
	return failed == 0 ? 0 : 1;
}
