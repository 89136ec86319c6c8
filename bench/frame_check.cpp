// The CPU time of grabshot's check of a camera's JPEG frame: each FILE is
// decoded ROUNDS times, and the median CPU seconds of one decode printed as
// "FILE SECONDS". Built on the check as it is, and as it was (see
// CMakeLists.txt), so the two can be run side by side.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "jpeg_frame.h"

static double cpu_seconds()
{
	timespec now;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char **argv)
{
	if (argc < 3) {
		fputs("Usage: frame_check ROUNDS FILE...\n", stderr);
		return 2;
	}
	int rounds = atoi(argv[1]);
	for (int i = 2; i < argc; i++) {
		std::ifstream file(argv[i], std::ios::binary);
		std::vector<uchar> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
		cv::Mat data(1, (int)bytes.size(), CV_8UC1, bytes.data());
		cv::Mat frame(cv::imdecode(data, cv::IMREAD_COLOR).size(), CV_8UC3);
		std::vector<double> times;
		for (int round = 0; round < rounds; round++) {
			double start = cpu_seconds();
			if (!decode_jpeg_frame(data, frame)) {
				fprintf(stderr, "frame_check: %s is not whole\n", argv[i]);
				return 1;
			}
			times.push_back(cpu_seconds() - start);
		}
		std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
		printf("%s %.9f\n", argv[i], times[(size_t)rounds / 2]);
	}
	return 0;
}
