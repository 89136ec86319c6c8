// Checks standard_streams in child processes: for each set of descriptors 0
// to 2 that the caller closed, the closed ones come back on /dev/null and
// the open ones stay as they were, and a write to a pipe nobody reads fails
// with EPIPE and one past the limit on a file's size with EFBIG instead of
// ending the process; and the descriptor limit at,
// below and above what the programs need.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "standard_streams.h"

static bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_rdev == b.st_rdev;
}

// In a child with the descriptors in CLOSED (a bit each) closed: 0 when all
// is as it should be, else the number of the first thing that was not.
static int child_with_closed(unsigned closed)
{
	struct stat before[3], null, now;
	for (int fd = 0; fd <= 2; fd++)
		fstat(fd, &before[fd]);
	stat("/dev/null", &null);
	for (int fd = 0; fd <= 2; fd++) {
		if (closed & (1u << fd))
			close(fd);
	}
	if (!set_up_standard_streams())
		return 1;
	for (int fd = 0; fd <= 2; fd++) {
		if (fstat(fd, &now) != 0)
			return 2;
		if (!same_file(now, (closed & (1u << fd)) ? null : before[fd]))
			return 3;
	}
	int ends[2];
	if (pipe(ends) != 0)
		return 4;
	close(ends[0]);
	if (write(ends[1], "x", 1) != -1 || errno != EPIPE)
		return 5;
	FILE *file = tmpfile();
	struct rlimit size;
	if (file == nullptr || getrlimit(RLIMIT_FSIZE, &size) != 0)
		return 6;
	size.rlim_cur = 1;
	if (setrlimit(RLIMIT_FSIZE, &size) != 0)
		return 7;
	if (write(fileno(file), "xy", 2) != 1 || write(fileno(file), "y", 1) != -1 || errno != EFBIG)
		return 8;
	return 0;
}

int main()
{
	int failed = 0;
	for (unsigned closed = 0; closed < 8; closed++) {
		fflush(stdout);
		pid_t child = fork();
		if (child == 0)
			_exit(child_with_closed(closed));
		int status = 0;
		waitpid(child, &status, 0);
		bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
		printf("%s: closed:%s%s%s%s", ok ? "ok" : "FAILED", closed & 1 ? " 0" : "", closed & 2 ? " 1" : "",
		       closed & 4 ? " 2" : "", closed ? "" : " none");
		if (!ok)
			printf(" (status %d)", status);
		printf("\n");
		failed += !ok;
	}

	struct rlimit saved;
	getrlimit(RLIMIT_NOFILE, &saved);
	static const struct {
		rlim_t soft;
		unsigned long too_low;
	} limits[] = {{descriptors_needed - 1, descriptors_needed - 1}, {descriptors_needed, 0}, {1024, 0}};
	for (const auto &limit : limits) {
		if (limit.soft > saved.rlim_max)
			continue;
		struct rlimit files = {limit.soft, saved.rlim_max};
		setrlimit(RLIMIT_NOFILE, &files);
		unsigned long got = descriptor_limit_too_low();
		setrlimit(RLIMIT_NOFILE, &saved);
		bool ok = got == limit.too_low;
		printf("%s: descriptor limit %lu: %lu\n", ok ? "ok" : "FAILED", (unsigned long)limit.soft, got);
		failed += !ok;
	}
	return failed == 0 ? 0 : 1;
}
