// Checks write_still in a directory of its own: the mode a plain create gives
// under three umasks, an older still replaced, a name taken by a directory
// (the error, and nothing left behind), and a file left beside the still by
// an earlier process of the same number, and a limit on a file's size
// (ulimit -f) below the still's (the error, the older still kept). Runs
// without root.
// Prints one line per case; exits 0 when every case gives what it should.

// readdir and stat of a 32-bit build fail on file systems with 64-bit inode
// numbers otherwise.
#define _FILE_OFFSET_BITS 64

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <csignal>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "still_file.h"

enum before { nothing, older_still, directory, leftover_of_same_number };

struct still_case {
	const char *name;
	before there;
	mode_t umask_value;
	int error;	  // what write_still returns
	mode_t mode;	  // of the still, if written
	rlim_t size_limit; // on a file's size while it is written
};

static const still_case cases[] = {
	{"a new still, umask 022", nothing, 022, 0, 0644, RLIM_INFINITY},
	{"a new still, umask 077", nothing, 077, 0, 0600, RLIM_INFINITY},
	{"a new still, umask 0", nothing, 0, 0, 0666, RLIM_INFINITY},
	{"an older still replaced", older_still, 022, 0, 0644, RLIM_INFINITY},
	{"the name taken by a directory", directory, 022, EISDIR, 0, RLIM_INFINITY},
	{"a file of an earlier process of the same number beside it", leftover_of_same_number, 022, 0, 0644, RLIM_INFINITY},
	{"a file-size limit below the still's size", older_still, 022, EFBIG, 0, 8},
	{"a file-size limit of 0", older_still, 022, EFBIG, 0, 0},
};

static const char still[] = "CAM3.jpg", content[] = "the new still's bytes";

static std::set<std::string> entries(const char *dir)
{
	std::set<std::string> names;
	DIR *d = opendir(dir);
	while (dirent *entry = d ? readdir(d) : nullptr)
		if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
			names.insert(entry->d_name);
	if (d)
		closedir(d);
	return names;
}

static std::string file_text(const char *path)
{
	std::string text;
	FILE *f = fopen(path, "rb");
	if (f == nullptr)
		return "(none)";
	char buffer[256];
	size_t n;
	while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
		text.append(buffer, n);
	fclose(f);
	return text;
}

static void write_text(const char *path, const char *text)
{
	FILE *f = fopen(path, "wb");
	if (f == nullptr || fputs(text, f) < 0 || fclose(f) != 0) {
		perror(path);
		exit(1);
	}
}

int main()
{
	// As the programs set it up (standard_streams): a write past the limit
	// on a file's size fails instead of ending the process.
	signal(SIGXFSZ, SIG_IGN);
	struct rlimit no_size_limit;
	getrlimit(RLIMIT_FSIZE, &no_size_limit);
	int failed = 0;
	char leftover[64];
	snprintf(leftover, sizeof leftover, ".%s.%ld-0", still, (long)getpid());
	for (const still_case &c : cases) {
		char dir[] = "/tmp/still-file-check.XXXXXX";
		if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
			perror(dir);
			return 1;
		}
		std::set<std::string> expected_entries = {still};
		if (c.there == older_still)
			write_text(still, "an older still");
		if (c.there == directory)
			mkdir(still, 0755);
		if (c.there == leftover_of_same_number) {
			write_text(leftover, "kept");
			expected_entries.insert(leftover);
		}

		mode_t usual = umask(c.umask_value);
		struct rlimit size_limit = {c.size_limit, no_size_limit.rlim_max};
		setrlimit(RLIMIT_FSIZE, &size_limit);
		int error = write_still(still, content, sizeof content - 1);
		setrlimit(RLIMIT_FSIZE, &no_size_limit);
		umask(usual);

		struct stat status;
		bool written = stat(still, &status) == 0 && S_ISREG(status.st_mode);
		std::string problem;
		if (error != c.error)
			problem = std::string("returned ") + strerror(error) + ", expected " + strerror(c.error);
		else if (c.error == 0 && (!written || file_text(still) != content))
			problem = "the still is not the new one";
		else if (c.error == 0 && (status.st_mode & 07777) != c.mode) {
			char modes[64];
			snprintf(modes, sizeof modes, "mode %04o, expected %04o", status.st_mode & 07777, c.mode);
			problem = modes;
		}
		else if (entries(".") != expected_entries) {
			problem = "the directory holds";
			for (const std::string &name : entries("."))
				problem += " " + name;
		}
		else if (c.there == leftover_of_same_number && file_text(leftover) != "kept")
			problem = "the earlier process's file changed";
		else if (c.error != 0 && c.there == older_still && file_text(still) != "an older still")
			problem = "the older still changed";
		printf("%s: %s%s%s\n", problem.empty() ? "ok" : "FAILED", c.name, problem.empty() ? "" : ": ", problem.c_str());
		failed += !problem.empty();

		if (chdir("/") != 0)
			return 1;
		std::string remove = std::string("rm -rf ") + dir;
		if (system(remove.c_str()) != 0)
			fprintf(stderr, "could not remove %s\n", dir);
	}
	return failed == 0 ? 0 : 1;
}
