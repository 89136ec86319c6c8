// Template matching in bands: the map that one cv::matchTemplate call with
// TM_CCOEFF_NORMED gives, bit for bit, in a fraction of that call's memory.
//
// One call on a whole photo keeps two 64-bit integral images of it, 48 bytes
// a pixel of a colour photo (16 times the photo). The library's CPU path
// (OpenCV 4, crossCorr in templmatch.cpp) cuts the map into tiles on a grid
// from (0, 0); each tile reads only its own window of the image, and the box
// sums of the normalisation are exact integers. So calls on parts of the map
// whose edges sit on that grid, each given the image window it reads, fill
// exactly the cells the one call would.
#ifndef MATCH_BANDS_H
#define MATCH_BANDS_H

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

// The length of the DFT the library picks along one axis, for a map of
// MAP_LENGTH cells and a template of TEMPL_LENGTH pixels.
static inline int library_dft_length(int map_length, int templ_length)
{
	int block = std::min(std::max(cvRound(templ_length * 4.5), 257 - templ_length), map_length);
	return cv::getOptimalDFTSize(block + templ_length - 1);
}

// The library's tile along that axis: the step of its grid.
static inline int library_tile(int map_length, int templ_length)
{
	return std::min(library_dft_length(map_length, templ_length) - templ_length + 1, map_length);
}

// Where the parts along one axis begin, every STEP cells, and MAP_LENGTH at the
// end. A last part shorter than STEP is a part of its own only if a call on it
// picks the whole map's DFT length, as the one call does for its last tile;
// otherwise it joins the part before.
static inline std::vector<int> part_edges(int map_length, int templ_length, int step)
{
	std::vector<int> edges;
	for (int start = 0; start < map_length; start += step)
		edges.push_back(start);
	int last = map_length - edges.back();
	if (edges.size() > 1 && last < step &&
	    library_dft_length(last, templ_length) != library_dft_length(map_length, templ_length))
		edges.pop_back();
	edges.push_back(map_length);
	return edges;
}

// Fills MAP (already of the map's size, CV_32FC1) with one call per part of
// STEP map cells; a step of the whole map makes one call.
static inline void match_in_steps(const cv::Mat &image, const cv::Mat &templ, cv::Mat &map, cv::Size step)
{
	std::vector<int> rows = part_edges(map.rows, templ.rows, step.height);
	std::vector<int> cols = part_edges(map.cols, templ.cols, step.width);
	for (size_t i = 0; i + 1 < rows.size(); i++) {
		for (size_t j = 0; j + 1 < cols.size(); j++) {
			cv::Range map_rows(rows[i], rows[i + 1]), map_cols(cols[j], cols[j + 1]);
			cv::Mat window = image(cv::Range(map_rows.start, map_rows.end + templ.rows - 1),
					       cv::Range(map_cols.start, map_cols.end + templ.cols - 1));
			cv::Mat part = map(map_rows, map_cols);
			cv::matchTemplate(window, templ, part, cv::TM_CCOEFF_NORMED);
			// A part of the right size and type is written in place.
			CV_Assert(part.data == map.ptr(map_rows.start, map_cols.start));
		}
	}
}

// Bytes of the two integral images that a call on a part of the map takes.
static inline uint64_t integral_bytes(const cv::Mat &image, const cv::Mat &templ, int map_rows, int map_cols)
{
	return 2 * sizeof(double) * (uint64_t)image.channels() * (uint64_t)(map_rows + templ.rows) *
	       (uint64_t)(map_cols + templ.cols);
}

// Matches IMAGE against TEMPL into MAP (already of the map's size) in parts on
// the library's grid whose integral images take at most BUDGET bytes (one
// grid tile if even that is more): bands of whole rows where one grid row
// fits, tiles otherwise. A map whose one call fits is made in one call.
static inline void match_in_bands(const cv::Mat &image, const cv::Mat &templ, cv::Mat &map, uint64_t budget)
{
	const int tile_cols = library_tile(map.cols, templ.cols), tile_rows = library_tile(map.rows, templ.rows);
	cv::Size step(map.cols, tile_rows);
	if (integral_bytes(image, templ, step.height, step.width) > budget) {
		step.width = tile_cols;
		while (step.width + tile_cols < map.cols &&
		       integral_bytes(image, templ, step.height, step.width + tile_cols) <= budget)
			step.width += tile_cols;
	}
	while (step.height < map.rows && integral_bytes(image, templ, step.height + tile_rows, step.width) <= budget)
		step.height += tile_rows;
	match_in_steps(image, templ, map, step);
}

#endif
