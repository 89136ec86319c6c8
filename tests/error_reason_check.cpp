// Checks reason_of on the exceptions that end a step: an error OpenCV raises
// gives its own text (not what() with file and line), memory that could not
// be had a fixed word, any other exception its what().
// Prints one line per case; exits 0 when every case gives what it should.

#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "error_reason.h"

static int failed = 0;

static void check(const char *label, const std::exception &e, const std::string &expected)
{
	bool ok = expected == reason_of(e);
	printf("%s: %s%s%s\n", ok ? "ok" : "FAILED", label, ok ? "" : ": got ", ok ? "" : reason_of(e));
	failed += !ok;
}

int main()
{
	try {
		cv::Mat one(2, 2, CV_8UC1), other(3, 3, CV_8UC1), sum;
		cv::add(one, other, sum); // sizes differ: OpenCV raises
		printf("FAILED: OpenCV raised nothing\n");
		failed++;
	} catch (const cv::Exception &e) {
		check("an error OpenCV raises", e, e.err);
		if (strcmp(reason_of(e), e.what()) == 0) {
			printf("FAILED: the reason is what() with OpenCV's file and line\n");
			failed++;
		}
	}
	check("memory that could not be had", std::bad_alloc(), "out of memory");
	check("any other exception", std::runtime_error("a step failed"), "a step failed");
	return failed == 0 ? 0 : 1;
}
