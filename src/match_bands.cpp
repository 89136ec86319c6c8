// See match_bands.h.

#include "match_bands.h"

#include <algorithm>
#include <atomic>

#include <opencv2/imgproc.hpp>

#include "heap_policy.h"

// Whether the grid below is the one of the OpenCV this runs on: its
// versions on which tests/match_bands_check.cpp has shown it.
static bool grid_is_proved()
{
	int major = cv::getVersionMajor(), minor = cv::getVersionMinor();
	return major == 4 && (minor == 6 || minor == 10);
}

// The length of the DFT OpenCV picks along one axis, for a map of
// MAP_LENGTH cells and a template of TEMPL_LENGTH pixels.
static int opencv_dft_length(int map_length, int templ_length)
{
	int block = std::min(std::max(cvRound(templ_length * 4.5), 257 - templ_length), map_length);
	return cv::getOptimalDFTSize(block + templ_length - 1);
}

// OpenCV's tile along that axis: the step of its grid.
int opencv_tile(int map_length, int templ_length)
{
	return std::min(opencv_dft_length(map_length, templ_length) - templ_length + 1, map_length);
}

// Where the parts along one axis begin, every STEP cells, and MAP_LENGTH at the
// end. A last part shorter than STEP is a part of its own only if a call on it
// picks the whole map's DFT length, as the one call does for its last tile;
// otherwise it joins the part before.
std::vector<int> part_edges(int map_length, int templ_length, int step)
{
	std::vector<int> edges;
	for (int start = 0; start < map_length; start += step)
		edges.push_back(start);
	int last = map_length - edges.back();
	if (edges.size() > 1 && last < step &&
	    opencv_dft_length(last, templ_length) != opencv_dft_length(map_length, templ_length))
		edges.pop_back();
	edges.push_back(map_length);
	return edges;
}

// The parts of STEP map cells that cover a map of MAP cells.
static std::vector<cv::Rect> map_parts(cv::Size map, cv::Size templ, cv::Size step)
{
	std::vector<int> rows = part_edges(map.height, templ.height, step.height);
	std::vector<int> cols = part_edges(map.width, templ.width, step.width);
	std::vector<cv::Rect> parts;
	for (size_t i = 0; i + 1 < rows.size(); i++)
		for (size_t j = 0; j + 1 < cols.size(); j++)
			parts.emplace_back(cols[j], rows[i], cols[j + 1] - cols[j], rows[i + 1] - rows[i]);
	return parts;
}

void match_in_steps(const cv::Mat &image, const cv::Mat &templ, cv::Mat &map, cv::Size step, int workers)
{
	const std::vector<cv::Rect> parts = map_parts(map.size(), templ.size(), step);
	std::atomic<size_t> next(0);
	// Each worker takes the next part until none is left: never more than
	// WORKERS parts' buffers at once, however OpenCV hands out stripes.
	auto match_parts = [&](const cv::Range &) {
		for (size_t k; (k = next++) < parts.size();) {
			const cv::Rect &p = parts[k];
			cv::Mat window = image(cv::Rect(p.x, p.y, p.width + templ.cols - 1, p.height + templ.rows - 1));
			cv::Mat part = map(p);
			cv::matchTemplate(window, templ, part, cv::TM_CCOEFF_NORMED);
			// A part of the right size and type is written in place.
			CV_Assert(part.data == map.ptr(p.y, p.x));
		}
	};
	int stripes = (int)std::min<size_t>(std::max(workers, 1), parts.size());
	cv::parallel_for_(cv::Range(0, stripes), match_parts, stripes);
}

// Bytes of the two integral images that a call on a part of the map takes.
static uint64_t integral_bytes(int channels, cv::Size templ, cv::Size part)
{
	return 2 * sizeof(double) * (uint64_t)channels * (uint64_t)(part.height + templ.height) *
	       (uint64_t)(part.width + templ.width);
}

// The step of the parts on OpenCV's grid whose integral images take at
// most BUDGET bytes (one grid tile if even that is more): bands of whole rows
// where one grid row fits, tiles otherwise; the whole map where it fits, or
// where the grid is not known.
static cv::Size band_step(cv::Size map, cv::Size templ, int channels, uint64_t budget)
{
	if (!grid_is_proved())
		return map;
	const int tile_cols = opencv_tile(map.width, templ.width), tile_rows = opencv_tile(map.height, templ.height);
	cv::Size step(map.width, tile_rows);
	if (integral_bytes(channels, templ, step) > budget) {
		step.width = tile_cols;
		while (step.width + tile_cols < map.width &&
		       integral_bytes(channels, templ, cv::Size(step.width + tile_cols, step.height)) <= budget)
			step.width += tile_cols;
	}
	while (step.height < map.height &&
	       integral_bytes(channels, templ, cv::Size(step.width, step.height + tile_rows)) <= budget)
		step.height += tile_rows;
	return step;
}

// The parts of the map, on OpenCV's grid, of calls within BUDGET.
static std::vector<cv::Rect> budget_parts(cv::Size image, cv::Size templ, int channels, uint64_t budget)
{
	cv::Size map(image.width - templ.width + 1, image.height - templ.height + 1);
	return map_parts(map, templ, band_step(map, templ, channels, budget));
}

int match_part_count(cv::Size image, cv::Size templ, int channels, uint64_t budget)
{
	return (int)budget_parts(image, templ, channels, budget).size();
}

// What the largest call of match_in_bands keeps besides the map: its integral
// images and its DFT buffers (the template's planes and one of the image, 4
// bytes a cell for 8-bit data).
uint64_t match_call_bytes(cv::Size image, cv::Size templ, int channels, uint64_t budget)
{
	cv::Size largest(0, 0);
	for (const cv::Rect &part : budget_parts(image, templ, channels, budget)) {
		largest.width = std::max(largest.width, part.width);
		largest.height = std::max(largest.height, part.height);
	}
	uint64_t dft = (uint64_t)opencv_dft_length(largest.width, templ.width) *
		       (uint64_t)opencv_dft_length(largest.height, templ.height);
	return integral_bytes(channels, templ, largest) + 4 * (uint64_t)(channels + 1) * dft;
}

matching_plan plan_matching(cv::Size image, cv::Size templ, int channels, uint64_t budget, int threads,
			    uint64_t free_bytes)
{
	for (int workers = threads; workers > 1; workers--) {
		uint64_t share = budget / (uint64_t)workers;
		if (match_part_count(image, templ, channels, share) < workers)
			continue;
		uint64_t need = match_call_bytes(image, templ, channels, share) * (uint64_t)workers;
		if (need <= free_bytes)
			return {workers, share, need};
	}
	return {1, budget, match_call_bytes(image, templ, channels, budget)};
}

void match_in_bands(const cv::Mat &image, const cv::Mat &templ, cv::Mat &map, uint64_t budget, int workers)
{
	heap_kept_while_matching kept;
	match_in_steps(image, templ, map, band_step(map.size(), templ.size(), image.channels(), budget), workers);
}
