// Checks that matching in bands gives, byte for byte, the map of one
// cv::matchTemplate call on the whole image, over a table of image and
// template sizes at the edges of OpenCV's tile grid (odd sizes,
// remainders that get a call of their own or join the part before, a
// template nearly as large as the image, 1 x 1) and kinds of content. As a
// control, parts whose step is off the grid must give a different map
// somewhere: otherwise the comparison could not tell.
// The parts are matched on 1, 2 and 4 of OpenCV's threads: each writes
// only its own cells, whatever the order. Prints one line per case; exits 0
// when every map is identical, the control differs and the plans of workers
// keep the memory rule, 1 otherwise.

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "match_bands.h"

enum content { smooth, flat, saturated, pattern, jpeg };
static const char *const content_names[] = {"smooth", "flat", "saturated", "pattern", "jpeg"};

struct match_case {
	int width, height, templ_width, templ_height;
	content kind;
};

// Each grid axis is named by the template's size t and the map's size c; the
// tile B is 256 for t = 1, 297 for t = 64, 223 for t = 48 and 477 for t = 100.
static const match_case cases[] = {
	{700, 530, 1, 1, smooth},	 // remainders of 188 and 18 join the part before
	{257, 256, 1, 1, pattern},	 // a remainder of one column
	{512, 512, 1, 1, saturated},	 // the map is exactly two tiles each way
	{927, 657, 64, 64, smooth},	 // remainders of 270 and 0: one gets its own call
	{927, 657, 64, 48, jpeg},	 // y: B 223, a remainder of 164 joins
	{641, 479, 37, 23, smooth},	 // odd sizes
	{641, 479, 37, 23, flat},	 // flat areas: windows without variance
	{1150, 700, 100, 100, smooth},	 // a large template: x 1051 = 477 + 477 + 97
	{1000, 640, 3, 200, pattern},	 // a narrow template, a tall one
	{300, 200, 290, 195, smooth},	 // template nearly the image: an 11 x 6 map
	{300, 200, 300, 200, jpeg},	 // the same size: a 1 x 1 map
	{1300, 600, 120, 2, saturated},	 // wide tiles (556), a very short template (255)
	{820, 610, 64, 64, flat},	 // remainders of 163 and 250 join
};

// Deterministic content of each kind, 8-bit BGR.
static cv::Mat make_image(int width, int height, content kind, uint64 seed)
{
	cv::RNG rng(seed);
	cv::Mat image(height, width, CV_8UC3);
	switch (kind) {
	case smooth:
		rng.fill(image, cv::RNG::UNIFORM, 0, 256);
		cv::GaussianBlur(image, image, cv::Size(0, 0), 6);
		break;
	case flat:
		image = cv::Scalar(90, 120, 150);
		for (int i = 0; i < 12; i++) {
			cv::Point corner(rng.uniform(0, width), rng.uniform(0, height));
			cv::Scalar colour(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256));
			cv::rectangle(image, corner, corner + cv::Point(rng.uniform(1, 80), rng.uniform(1, 80)), colour, cv::FILLED);
		}
		break;
	case saturated:
		rng.fill(image, cv::RNG::UNIFORM, 0, 2);
		image *= 255;
		break;
	case pattern:
		for (int y = 0; y < height; y++)
			for (int x = 0; x < width; x++)
				image.at<cv::Vec3b>(y, x) = cv::Vec3b((uchar)((x / 7 + y / 5) % 2 * 200), (uchar)(x * 3 ^ y),
								       (uchar)((x * x + y * 7) % 251));
		break;
	case jpeg: {
		rng.fill(image, cv::RNG::NORMAL, 128, 60);
		cv::GaussianBlur(image, image, cv::Size(0, 0), 2);
		std::vector<uchar> bytes;
		cv::imencode(".jpg", image, bytes);
		image = cv::imdecode(bytes, cv::IMREAD_COLOR);
		break;
	}
	}
	return image;
}

static size_t differing_cells(const cv::Mat &a, const cv::Mat &b)
{
	size_t count = 0;
	for (int y = 0; y < a.rows; y++)
		for (int x = 0; x < a.cols; x++)
			count += memcmp(a.ptr(y, x), b.ptr(y, x), sizeof(float)) != 0;
	return count;
}

// The plan of workers for matching: a table of photos, threads and the
// memory free, each with the workers it must get. Every plan also keeps to the
// rule: no more workers than threads or parts, the need that many times the
// largest call's, and within what is free unless one worker is left.
struct plan_case {
	cv::Size image, templ;
	int threads;
	int free_less;	   // free: what 4 workers need, less this many bytes (-1: none free)
	int workers;	   // what the plan must give
};

static const plan_case plan_cases[] = {
	{{4000, 3000}, {64, 48}, 4, 0, 4},	// memory enough: one worker a thread
	{{4000, 3000}, {64, 48}, 4, 1, 3},	// a byte short: one worker fewer
	{{4000, 3000}, {64, 48}, 4, -1, 1},	// nothing free: one worker, refused by the caller
	{{4000, 3000}, {64, 48}, 1, 0, 1},	// one CPU
	{{300, 200}, {290, 195}, 4, 0, 1},	// a map of one part
};

static bool plans_keep_the_rule()
{
	const uint64_t budget = 64 << 20;
	bool right = true;
	for (const plan_case &c : plan_cases) {
		uint64_t four = 4 * match_call_bytes(c.image, c.templ, 3, budget / 4);
		uint64_t free_bytes = c.free_less < 0 ? 0 : four - (uint64_t)c.free_less;
		matching_plan plan = plan_matching(c.image, c.templ, 3, budget, c.threads, free_bytes);
		bool kept = plan.workers >= 1 && plan.workers <= c.threads &&
			    plan.workers <= match_part_count(c.image, c.templ, 3, plan.call_budget) &&
			    plan.need == (uint64_t)plan.workers * match_call_bytes(c.image, c.templ, 3, plan.call_budget) &&
			    (plan.need <= free_bytes || plan.workers == 1);
		bool ok = kept && plan.workers == c.workers;
		printf("plan for %dx%d, %dx%d template, %d threads, %" PRIu64 " MiB free: %d workers, %" PRIu64
		       " MiB a call, %" PRIu64 " MiB in all: %s\n",
		       c.image.width, c.image.height, c.templ.width, c.templ.height, c.threads, free_bytes >> 20,
		       plan.workers, plan.call_budget >> 20, plan.need >> 20, ok ? "right" : "WRONG");
		right = right && ok;
	}
	return right;
}

int main()
{
	bool all_identical = true;
	size_t control_cells = 0, control_differing = 0;
	printf("OpenCV %s\n", cv::getVersionString().c_str());

	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		const match_case &c = cases[i];
		cv::Mat image = make_image(c.width, c.height, c.kind, 1000 + i);
		// Half the templates are cut from the image, so the map has a clear peak.
		cv::Mat templ = i % 2 == 0 ? make_image(c.templ_width, c.templ_height, c.kind, 2000 + i)
					   : image(cv::Rect((c.width - c.templ_width) / 3, (c.height - c.templ_height) / 2,
							    c.templ_width, c.templ_height)).clone();
		cv::Mat whole;
		cv::matchTemplate(image, templ, whole, cv::TM_CCOEFF_NORMED);
		cv::Size tile(opencv_tile(whole.cols, c.templ_width), opencv_tile(whole.rows, c.templ_height));

		// One grid tile, two tiles in x, two each way, whole rows, and the
		// choice match_in_bands makes for two small budgets, on one thread;
		// on 2 and 4 OpenCV's threads match the parts at once, so the
		// steps with the most parts, and match_in_bands, are run there too.
		std::vector<cv::Size> steps = {tile, cv::Size(2 * tile.width, tile.height),
					       cv::Size(2 * tile.width, 2 * tile.height), cv::Size(whole.cols, tile.height)};
		size_t differing = 0, parts = 0;
		for (int threads : {1, 2, 4}) {
			cv::setNumThreads(threads);
			for (size_t k = 0; k < (threads == 1 ? steps.size() : 1); k++) {
				cv::Mat banded(whole.size(), CV_32FC1, cv::Scalar(-2));
				match_in_steps(image, templ, banded, steps[k], threads);
				differing += differing_cells(whole, banded);
				if (threads == 1)
					parts += (part_edges(whole.rows, c.templ_height, steps[k].height).size() - 1) *
						 (part_edges(whole.cols, c.templ_width, steps[k].width).size() - 1);
			}
			for (uint64_t budget : {uint64_t(1) << 20, uint64_t(8) << 20}) {
				cv::Mat banded(whole.size(), CV_32FC1, cv::Scalar(-2));
				match_in_bands(image, templ, banded, budget, threads);
				differing += differing_cells(whole, banded);
			}
		}

		// The control: a step one cell short of the grid, where there is more
		// than one tile to cut.
		const char *control = "";
		if (tile.width > 1 && tile.height > 1 && (tile.width < whole.cols || tile.height < whole.rows)) {
			cv::Mat off_grid(whole.size(), CV_32FC1, cv::Scalar(-2));
			match_in_steps(image, templ, off_grid, cv::Size(tile.width - 1, tile.height - 1), 4);
			size_t off = differing_cells(whole, off_grid);
			control_cells += whole.total();
			control_differing += off;
			control = off > 0 ? ", off the grid: differs" : ", off the grid: no difference";
		}

		printf("%dx%d image, %dx%d template, %s: map %dx%d, tile %dx%d, %zu parts, 1, 2 and 4 threads: %s%s\n", c.width, c.height,
		       c.templ_width, c.templ_height, content_names[c.kind], whole.cols, whole.rows, tile.width,
		       tile.height, parts, differing == 0 ? "identical" : "DIFFERS", control);
		if (differing != 0)
			all_identical = false;
	}

	printf("off the grid: %zu of %zu cells differ\n", control_differing, control_cells);
	if (!all_identical) {
		puts("FAILED: a banded map differs from the one call's");
		return 1;
	}
	if (control_differing == 0) {
		puts("FAILED: maps cut off the grid are identical too, so the comparison shows nothing");
		return 1;
	}
	if (!plans_keep_the_rule()) {
		puts("FAILED: a plan of workers breaks the memory rule");
		return 1;
	}
	puts("every banded map is identical to the one call's; every plan of workers keeps the rule");
	return 0;
}
