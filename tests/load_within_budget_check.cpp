// Checks load_within_budget over a table of real files and budgets: a
// picture that fits, one a byte too large, a small file whose header claims
// a huge picture, files the decoder refuses, and a need that overflows 64
// bits; JPEG files whose data end early (cut, without their end marker, or a
// header that claims more than the data can hold), refused before decoding,
// beside whole ones; and a file larger than any picture the budget takes.
// After every load, whatever its outcome, OpenCV's default
// allocator and std::cerr's buffer must be the ones from before.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "load_within_budget.h"

static const uint64_t per_byte = 6;
static const uint64_t picture_need = 40 * 30 * 3 * per_byte; // the 40 x 30 colour picture below
static const uint64_t sparse_size = 32 << 20; // beyond what is read anyway

struct load_case {
	const char *name;
	const char *file;
	uint64_t budget, per_byte;
	load_outcome outcome;
	uint64_t need;
};

static const load_case cases[] = {
	{"a picture within the budget", "picture.png", picture_need, per_byte, load_outcome::loaded, picture_need},
	{"a picture one byte over", "picture.png", picture_need - 1, per_byte, load_outcome::too_large, picture_need},
	{"a header that claims 30000 x 30000", "claims.jpg", 1 << 30, per_byte, load_outcome::too_large,
	 UINT64_C(30000) * 30000 * 3 * per_byte},
	{"a need beyond 64 bits", "picture.png", UINT64_MAX - 1, UINT64_MAX / 1000, load_outcome::too_large, UINT64_MAX},
	{"not a picture", "text.png", UINT64_MAX, per_byte, load_outcome::unreadable, 0},
	{"no file", "missing.png", UINT64_MAX, per_byte, load_outcome::unreadable, 0},
	{"an empty budget", "picture.png", 0, per_byte, load_outcome::too_large, picture_need},
	{"a whole JPEG", "whole.jpg", picture_need, per_byte, load_outcome::loaded, picture_need},
	{"a JPEG with bytes after its end", "trailing.jpg", picture_need, per_byte, load_outcome::loaded, picture_need},
	{"a JPEG cut in its scan data", "cut.jpg", UINT64_MAX, per_byte, load_outcome::unreadable, 0},
	{"a JPEG without its end marker", "no-end.jpg", UINT64_MAX, per_byte, load_outcome::unreadable, 0},
	{"a header that claims more than the data holds", "claims-more.jpg", UINT64_MAX, per_byte,
	 load_outcome::unreadable, 0},
	{"a JPEG header, then zeros", "zeros.jpg", UINT64_MAX, per_byte, load_outcome::unreadable, 0},
	{"a file larger than any picture within the budget", "sparse.png", picture_need, per_byte,
	 load_outcome::too_large, sparse_size / 16 * per_byte},
};

static const char *const outcome_names[] = {"loaded", "unreadable", "too large"};

static bool write_bytes(const std::string &path, const std::vector<uchar> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	return fclose(f) == 0 && ok;
}

// A real 16 x 16 JPEG whose frame header says CLAIMED_WIDTH x CLAIMED_HEIGHT.
static std::vector<uchar> jpeg_claiming(int claimed_width, int claimed_height)
{
	std::vector<uchar> bytes;
	cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC3, cv::Scalar(10, 200, 30)), bytes);
	size_t frame = 2;
	while (frame + 9 < bytes.size() && !(bytes[frame] == 0xff && bytes[frame + 1] == 0xc0))
		frame++;
	// The baseline frame: marker, length, precision, then height and width.
	bytes[frame + 5] = (uchar)(claimed_height >> 8);
	bytes[frame + 6] = (uchar)claimed_height;
	bytes[frame + 7] = (uchar)(claimed_width >> 8);
	bytes[frame + 8] = (uchar)claimed_width;
	return bytes;
}

int main()
{
	char dir[] = "/tmp/load-within-budget-check.XXXXXX";
	if (mkdtemp(dir) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	std::string base = dir;
	cv::Mat colour(30, 40, CV_8UC3);
	cv::randu(colour, 0, 256);
	std::vector<uchar> text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e', '\n'};
	std::vector<uchar> png, jpeg;
	cv::imencode(".png", colour, png);
	cv::imencode(".jpg", colour, jpeg);
	std::vector<uchar> trailing = jpeg, cut(jpeg.begin(), jpeg.begin() + jpeg.size() / 2),
			   no_end(jpeg.begin(), jpeg.end() - 2);
	trailing.insert(trailing.end(), 100, 0);
	if (!write_bytes(base + "/picture.png", png) || !write_bytes(base + "/claims.jpg", jpeg_claiming(30000, 30000)) ||
	    !write_bytes(base + "/text.png", text) || !write_bytes(base + "/whole.jpg", jpeg) ||
	    !write_bytes(base + "/trailing.jpg", trailing) || !write_bytes(base + "/cut.jpg", cut) ||
	    !write_bytes(base + "/no-end.jpg", no_end) ||
	    !write_bytes(base + "/claims-more.jpg", jpeg_claiming(4000, 4000)) ||
	    !write_bytes(base + "/sparse.png", png) || truncate((base + "/sparse.png").c_str(), sparse_size) != 0 ||
	    !write_bytes(base + "/zeros.jpg", cut) || truncate((base + "/zeros.jpg").c_str(), sparse_size) != 0) {
		fprintf(stderr, "cannot write the pictures in %s\n", dir);
		return 1;
	}

	cv::MatAllocator *usual_allocator = cv::Mat::getDefaultAllocator();
	std::streambuf *usual_cerr = std::cerr.rdbuf();
	int failed = 0;
	for (const load_case &c : cases) {
		loaded_picture got = load_within_budget((base + "/" + c.file).c_str(), c.budget, c.per_byte);
		bool restored = cv::Mat::getDefaultAllocator() == usual_allocator && std::cerr.rdbuf() == usual_cerr;
		bool picture_as_said = got.outcome == load_outcome::loaded
					       ? got.picture.type() == CV_8UC3 && got.picture.size() == cv::Size(40, 30)
					       : got.picture.empty();
		bool ok = got.outcome == c.outcome && got.need == c.need && picture_as_said && restored;
		printf("%s: %s: %s, need %" PRIu64 " (expected %s, %" PRIu64 ")%s%s\n", ok ? "ok" : "FAILED", c.name,
		       outcome_names[(int)got.outcome], got.need, outcome_names[(int)c.outcome], c.need,
		       picture_as_said ? "" : ", not the picture said", restored ? "" : ", allocator or std::cerr not restored");
		failed += !ok;
	}
	for (const char *name : {"picture.png", "claims.jpg", "text.png", "whole.jpg", "trailing.jpg", "cut.jpg",
				 "no-end.jpg", "claims-more.jpg", "sparse.png", "zeros.jpg"})
		remove((base + "/" + name).c_str());
	rmdir(dir);
	return failed == 0 ? 0 : 1;
}
