// Template matching in bands: the map that one cv::matchTemplate call with
// TM_CCOEFF_NORMED gives, bit for bit, in a fraction of its memory, by calls
// on parts cut on OpenCV's own tile grid (docs/behaviour.md, "Matching in bands").
#ifndef MATCH_BANDS_H
#define MATCH_BANDS_H

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

// OpenCV's tile along one axis, for a map of MAP_LENGTH cells and a
// template of TEMPL_LENGTH pixels: the step of its grid.
int opencv_tile(int map_length, int templ_length);

// Where the parts along one axis begin, every STEP cells, and MAP_LENGTH at the end.
std::vector<int> part_edges(int map_length, int templ_length, int step);

// Fills MAP (already of the map's size, CV_32FC1) with one call per part of
// STEP map cells, up to WORKERS calls at once on OpenCV's threads; a
// step of the whole map makes one call. Each call writes only its own part,
// so the order in which they run does not matter.
void match_in_steps(const cv::Mat &image, const cv::Mat &templ, cv::Mat &map, cv::Size step, int workers = 1);

// How many parts match_in_bands cuts the map into for BUDGET.
int match_part_count(cv::Size image, cv::Size templ, int channels, uint64_t budget);

// What the largest call of match_in_bands keeps besides the map, for BUDGET.
uint64_t match_call_bytes(cv::Size image, cv::Size templ, int channels, uint64_t budget);

// How the map is matched: WORKERS parts at once, each call within CALL_BUDGET;
// NEED is what they keep at once besides the map.
struct matching_plan {
	int workers;
	uint64_t call_budget, need;
};

// The budget of one call alone, BUDGET, shared among as many workers as
// THREADS (OpenCV's, as many as the CPUs the process may run on) and the
// map has parts; fewer, down to one, where FREE_BYTES cannot hold a part for
// each. With one worker the need may still be more than FREE_BYTES.
matching_plan plan_matching(cv::Size image, cv::Size templ, int channels, uint64_t budget, int threads,
			    uint64_t free_bytes);

// Matches IMAGE against TEMPL into MAP (already of the map's size) in parts
// whose integral images take at most BUDGET bytes where the grid allows, up
// to WORKERS at once.
void match_in_bands(const cv::Mat &image, const cv::Mat &templ, cv::Mat &map, uint64_t budget, int workers = 1);

#endif
