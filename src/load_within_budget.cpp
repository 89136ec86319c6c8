// See load_within_budget.h.

// The size of a file beyond 2 GiB, on a 32-bit build too.
#define _FILE_OFFSET_BITS 64

#include "load_within_budget.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

namespace {

// What is left of the budget of one load, and what it was refused.
struct load_budget {
	uint64_t left;
	uint64_t per_byte;
	uint64_t taken = 0;
	uint64_t refused = 0; // the need of the request that did not fit, 0 if none
};

// The allocator of the images made while a picture loads. OpenCV reads its
// own limit on a picture's size only once, before main, so each image is
// measured here instead. The images themselves come from the standard
// allocator, which also frees them, whenever that is.
struct budget_allocator : public cv::MatAllocator {
	load_budget &budget;

	explicit budget_allocator(load_budget &of) : budget(of) {}

	// The need of an image: PER_BYTE times its bytes, UINT64_MAX if that
	// does not fit in 64 bits.
	uint64_t need(int dims, const int *sizes, int type) const
	{
		uint64_t bytes = CV_ELEM_SIZE(type);
		for (int i = 0; i < dims; i++)
			if (__builtin_mul_overflow(bytes, (uint64_t)sizes[i], &bytes))
				return UINT64_MAX;
		return __builtin_mul_overflow(bytes, budget.per_byte, &bytes) ? UINT64_MAX : bytes;
	}

	cv::UMatData *allocate(int dims, const int *sizes, int type, void *data, size_t *step,
			       cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
	{
		if (data == nullptr) {
			uint64_t bytes = need(dims, sizes, type);
			if (bytes > budget.left) {
				budget.refused = bytes;
				throw std::bad_alloc();
			}
			budget.left -= bytes;
			budget.taken += bytes;
		}
		return cv::Mat::getStdAllocator()->allocate(dims, sizes, type, data, step, flags, usage);
	}
	bool allocate(cv::UMatData *data, cv::AccessFlag flags, cv::UMatUsageFlags usage) const override
	{
		return cv::Mat::getStdAllocator()->allocate(data, flags, usage);
	}
	void deallocate(cv::UMatData *data) const override
	{
		cv::Mat::getStdAllocator()->deallocate(data);
	}
};

// OpenCV's default allocator, ALLOCATOR while this lives.
struct default_allocator_as {
	cv::MatAllocator *usual = cv::Mat::getDefaultAllocator();
	explicit default_allocator_as(cv::MatAllocator *allocator) { cv::Mat::setDefaultAllocator(allocator); }
	~default_allocator_as() { cv::Mat::setDefaultAllocator(usual); }
	default_allocator_as(const default_allocator_as &) = delete;
	default_allocator_as &operator=(const default_allocator_as &) = delete;
};

// Standard error takes nothing while this lives (OpenCV's complaint on
// std::cerr, libjpeg's, libpng's and libtiff's own lines), unless the user
// asked for OpenCV's log; no other thread runs while a picture loads.
struct quiet_stderr {
	std::streambuf *usual = std::cerr.rdbuf();
	int saved = -1;
	quiet_stderr()
	{
		if (getenv("OPENCV_LOG_LEVEL") != nullptr)
			return;
		std::cerr.rdbuf(nullptr);
		fflush(stderr);
		int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
		saved = null >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
		if (saved >= 0 && dup2(null, STDERR_FILENO) < 0) {
			close(saved);
			saved = -1;
		}
		if (null >= 0)
			close(null);
	}
	~quiet_stderr()
	{
		std::cerr.rdbuf(usual);
		if (saved < 0)
			return;
		fflush(stderr);
		dup2(saved, STDERR_FILENO);
		close(saved);
	}
	quiet_stderr(const quiet_stderr &) = delete;
	quiet_stderr &operator=(const quiet_stderr &) = delete;
};

} // namespace

// The most file bytes per byte of the BGR picture, with room to spare (an
// uncompressed TIFF of four 64-bit samples takes 32 for 3). A file up to
// file_read_anyway is read whatever its size: its header says the exact need.
static const uint64_t file_bytes_per_picture_byte = 16;
static const off_t file_read_anyway = 16 << 20;

// The size of the regular file PATH (or of the one a link names), or -1 for
// anything else: the decoder would wait for ever on a FIFO, or read on and on
// from a device.
static off_t regular_file_size(const char *path)
{
	struct stat info;
	return stat(path, &info) == 0 && S_ISREG(info.st_mode) ? info.st_size : -1;
}

// What a JPEG file's own markers say before it is decoded.
struct jpeg_layout {
	bool is_jpeg = false;
	bool ends_early = false; // no end-of-image marker, or too few bytes for its picture
	uint64_t width = 0, height = 0;
};

// libjpeg fills a JPEG whose data ends early in grey, with a warning, and
// reads all that follows for a marker; so its end marker is looked for here
// (scan data never holds 0xff 0xd9), no further than its data could go.
static jpeg_layout read_jpeg_layout(const char *path, off_t size)
{
	jpeg_layout layout;
	FILE *file = fopen(path, "rb");
	if (file == nullptr)
		return layout;
	int components = 0;
	bool sequential_huffman = false;
	if (getc(file) != 0xff || getc(file) != 0xd8) {
		fclose(file);
		return layout;
	}
	layout.is_jpeg = true;
	layout.ends_early = true;
	for (;;) {
		int c = getc(file);
		if (c != 0xff)
			break; // not a marker: libjpeg refuses it too
		int marker;
		while ((marker = getc(file)) == 0xff)
			;
		if (marker == EOF || marker == 0xd9)
			break;
		if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01)
			continue;
		int high = getc(file), low = getc(file);
		if (low == EOF || (high << 8 | low) < 2)
			break;
		long length = (high << 8 | low) - 2;
		bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
		if (frame && length >= 6) {
			unsigned char header[6];
			if (fread(header, 1, 6, file) != 6)
				break;
			layout.height = header[1] << 8 | header[2];
			layout.width = header[3] << 8 | header[4];
			components = header[5];
			sequential_huffman = marker == 0xc0 || marker == 0xc1;
			length -= 6;
		}
		if (fseeko(file, length, SEEK_CUR) != 0)
			break;
		if (marker != 0xda)
			continue;
		// A sequential Huffman-coded picture takes at least a bit per 8 x 8
		// block; scans and tables at most 1 KiB per block and component.
		uint64_t blocks = ((layout.width + 7) / 8) * ((layout.height + 7) / 8);
		if (sequential_huffman && (uint64_t)size * 8 < blocks)
			break;
		uint64_t most = blocks * (uint64_t)(components > 0 ? components : 1) * 1024 + (16 << 20);
		unsigned char chunk[1 << 16];
		uint64_t read = 0;
		bool after_ff = false;
		size_t n;
		while (read < most && (n = fread(chunk, 1, sizeof chunk, file)) > 0) {
			for (size_t i = 0; i < n; i++) {
				if (after_ff && chunk[i] == 0xd9) {
					layout.ends_early = false;
					fclose(file);
					return layout;
				}
				after_ff = chunk[i] == 0xff;
			}
			read += n;
		}
		break;
	}
	fclose(file);
	return layout;
}

loaded_picture load_within_budget(const char *path, uint64_t budget, uint64_t bytes_per_byte)
{
	off_t size = regular_file_size(path);
	if (size < 0)
		return {load_outcome::unreadable, cv::Mat(), 0};
	// The least need of any picture a file this large holds.
	uint64_t least_need;
	if (__builtin_mul_overflow((uint64_t)size / file_bytes_per_picture_byte, bytes_per_byte, &least_need))
		least_need = UINT64_MAX;
	if (size > file_read_anyway && least_need > budget)
		return {load_outcome::too_large, cv::Mat(), least_need};
	// A JPEG whose picture the budget refuses is left to the budget's
	// refusal, which names its need.
	jpeg_layout jpeg = read_jpeg_layout(path, size);
	uint64_t claimed_need;
	bool claim_fits = !__builtin_mul_overflow(jpeg.width * jpeg.height * 3, bytes_per_byte, &claimed_need) &&
			  claimed_need <= budget;
	if (jpeg.is_jpeg && jpeg.ends_early && claim_fits)
		return {load_outcome::unreadable, cv::Mat(), 0};

	load_budget left{budget, bytes_per_byte};
	budget_allocator allocator(left);
	cv::Mat picture;
	{
		quiet_stderr quiet;
		default_allocator_as budgeted(&allocator);
		try {
			picture = cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
		} catch (const std::exception &) {
			// The decoder's refusal (a cv::Exception), or the budget's (std::bad_alloc).
		}
	}
	if (left.refused != 0)
		return {load_outcome::too_large, cv::Mat(),
			left.refused > UINT64_MAX - left.taken ? UINT64_MAX : left.taken + left.refused};
	if (picture.empty())
		return {load_outcome::unreadable, cv::Mat(), left.taken};
	return {load_outcome::loaded, picture, left.taken};
}
