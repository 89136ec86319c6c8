// Checks available_memory on small trees of /proc and /sys files made up for
// each case: cgroup v2 and v1, nested groups, a v1 memory controller mounted
// with another, a container that sees only its own subtree, no limit, no
// cgroup at all, and numbers that overflow. Runs without root.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "available_memory.h"

// Each entry of the table pairs a set of files with the number available_memory must give for
// them. The program writes every set below its own numbered directory in a fresh temporary
// directory, passes that directory as the root and compares the answer exactly, so the machine's
// real limits play no part. A wrong number is counted and the next case still runs, while a file
// that cannot be written ends the run at once. The trees are removed after the last case.
static const uint64_t MiB = 1 << 20;

// One file of a case's tree. The path is relative to the case's root and has no leading slash; the
// text is written as it stands.
struct file {
	const char *path, *text;
};

// The expected value is in bytes. UINT64_MAX stands for no number, which differs from 0, the
// answer for a group that has used up its limit.
struct memory_case {
	const char *name;
	std::vector<file> files;
	uint64_t expected;
};

// The lines of /proc/self/mountinfo for the usual mounts of cgroup v2 and
// of v1 with each controller alone.
#define V2_MOUNT "36 27 0:32 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:9 - cgroup2 cgroup2 rw\n"
// Has a v2 mount beside the v1 ones, so the memory controller must be found by its mount options
// and not by the mere presence of cgroup2.
#define V1_MOUNTS                                                                                   \
	"36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"                       \
	"37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"                      \
	"40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:12 - cgroup cgroup rw,memory\n"      \
	"46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n"
// 8388608 kB is 8192 MiB. The three values differ, so reading the wrong line shows up as a wrong
// result.
#define MEMINFO_8G "MemTotal:       16000000 kB\nMemFree:         1000000 kB\nMemAvailable:    8388608 kB\n"

// The smallest figure wins among MemAvailable and each group's limit less its usage. First case:
// 512 MiB less (100 used - 20 inactive_file) gives 432 MiB. Tighter group above: 300 - 100 gives
// 200 MiB, as the inner group has no limit. The v1 case counts total_inactive_file, not
// inactive_file: 512 - (200 - 100) gives 412 MiB. The v1 limit 9223372036854771712 is 2^63 - 4096
// and means unlimited. 18014398509481984 kB is 2^54, which times 1024 is 2^64, just past what
// uint64_t holds.
static const memory_case cases[] = {
	{"v2, the group's own limit less its usage, without the file cache it can drop",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "0::/app\n"},
	  {"proc/self/mountinfo", V2_MOUNT},
	  {"sys/fs/cgroup/app/memory.max", "536870912\n"},
	  {"sys/fs/cgroup/app/memory.current", "104857600\n"},
	  {"sys/fs/cgroup/app/memory.stat", "anon 12345\nfile 30000000\ninactive_file 20971520\nactive_file 1\n"}},
	 512 * MiB - 80 * MiB},
	{"v2 nested: the tighter group above",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "0::/a/b\n"},
	  {"proc/self/mountinfo", V2_MOUNT},
	  {"sys/fs/cgroup/a/b/memory.max", "max\n"},
	  {"sys/fs/cgroup/a/b/memory.current", "10485760\n"},
	  {"sys/fs/cgroup/a/memory.max", "314572800\n"},
	  {"sys/fs/cgroup/a/memory.current", "104857600\n"}},
	 200 * MiB},
	{"v2 nested: the tighter group below",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "0::/a/b\n"},
	  {"proc/self/mountinfo", V2_MOUNT},
	  {"sys/fs/cgroup/a/b/memory.max", "104857600\n"},
	  {"sys/fs/cgroup/a/b/memory.current", "52428800\n"},
	  {"sys/fs/cgroup/a/memory.max", "1073741824\n"},
	  {"sys/fs/cgroup/a/memory.current", "104857600\n"}},
	 50 * MiB},
	{"v2, no limit anywhere: MemAvailable",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "0::/user.slice/session-1.scope\n"},
	  {"proc/self/mountinfo", V2_MOUNT},
	  {"sys/fs/cgroup/user.slice/session-1.scope/memory.max", "max\n"},
	  {"sys/fs/cgroup/user.slice/session-1.scope/memory.current", "104857600\n"},
	  {"sys/fs/cgroup/user.slice/memory.max", "max\n"},
	  {"sys/fs/cgroup/user.slice/memory.current", "204857600\n"}},
	 8192 * MiB},
	{"v2, a group over its limit: nothing",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "0::/app\n"},
	  {"proc/self/mountinfo", V2_MOUNT},
	  {"sys/fs/cgroup/app/memory.max", "104857600\n"},
	  {"sys/fs/cgroup/app/memory.current", "209715200\n"}},
	 0},
	{"v2 in a container that sees its own subtree at /sys/fs/cgroup",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "0::/system.slice/docker-1.scope\n"},
	  {"proc/self/mountinfo",
	   "700 650 0:32 /system.slice/docker-1.scope /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"},
	  {"sys/fs/cgroup/memory.max", "268435456\n"},
	  {"sys/fs/cgroup/memory.current", "67108864\n"}},
	 192 * MiB},
	{"v1, memory alone, beside a v2 hierarchy without controllers",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "12:pids:/\n4:memory:/grp\n1:cpu:/\n0::/\n"},
	  {"proc/self/mountinfo", V1_MOUNTS},
	  {"sys/fs/cgroup/memory/grp/memory.limit_in_bytes", "536870912\n"},
	  {"sys/fs/cgroup/memory/grp/memory.usage_in_bytes", "209715200\n"},
	  {"sys/fs/cgroup/memory/grp/memory.stat", "cache 1\ninactive_file 9\ntotal_inactive_file 104857600\n"},
	  {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
	  {"sys/fs/cgroup/memory/memory.usage_in_bytes", "4294967296\n"}},
	 512 * MiB - 100 * MiB},
	{"v1, memory mounted with cpu at /sys/fs/cgroup/cpu,memory",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "3:cpu,memory:/grp\n0::/\n"},
	  {"proc/self/mountinfo", "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
				  "37 36 0:33 / /sys/fs/cgroup/cpu,memory rw,relatime - cgroup cgroup rw,cpu,memory\n"},
	  {"sys/fs/cgroup/cpu,memory/grp/memory.limit_in_bytes", "314572800\n"},
	  {"sys/fs/cgroup/cpu,memory/grp/memory.usage_in_bytes", "104857600\n"}},
	 200 * MiB},
	{"v1, nested, the tighter group above",
	 {{"proc/meminfo", MEMINFO_8G},
	  {"proc/self/cgroup", "4:memory:/a/b\n"},
	  {"proc/self/mountinfo", V1_MOUNTS},
	  {"sys/fs/cgroup/memory/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
	  {"sys/fs/cgroup/memory/a/b/memory.usage_in_bytes", "10485760\n"},
	  {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "157286400\n"},
	  {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "52428800\n"}},
	 100 * MiB},
	{"no /proc/self/cgroup: MemAvailable", {{"proc/meminfo", MEMINFO_8G}}, 8192 * MiB},
	{"nothing at all: no number", {}, UINT64_MAX},
	{"MemAvailable too large to count in bytes: no number",
	 {{"proc/meminfo", "MemAvailable:   18014398509481984 kB\n"}},
	 UINT64_MAX},
	{"MemAvailable too large, and a limit",
	 {{"proc/meminfo", "MemAvailable:   18014398509481984 kB\n"},
	  {"proc/self/cgroup", "0::/app\n"},
	  {"proc/self/mountinfo", V2_MOUNT},
	  {"sys/fs/cgroup/app/memory.max", "1073741824\n"},
	  {"sys/fs/cgroup/app/memory.current", "0\n"}},
	 1024 * MiB},
};

// Writes TEXT to DIR/PATH, making the directories on the way.
static bool write_file(const std::string &dir, const char *path, const char *text)
{
	// DIR itself must exist already, because only the directories below it are made.
	std::string full = dir + "/" + path;
	// The search starts behind the slash that follows DIR. For proc/self/cgroup it makes proc,
	// then proc/self, and stops at the file name. EEXIST is the normal case from a tree's second
	// file on, since its files share directories.
	for (size_t slash = full.find('/', dir.size() + 1); slash != std::string::npos; slash = full.find('/', slash + 1))
		if (mkdir(full.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
			return false;
	FILE *f = fopen(full.c_str(), "w");
	if (f == nullptr)
		return false;
	bool ok = fputs(text, f) >= 0;
	// Buffered text may reach the disk only on closing, so a full disk can show up here first.
	// fclose stands on the left so that it runs even when fputs failed.
	return fclose(f) == 0 && ok;
}

int main()
{
	// A writable array, as mkdtemp puts the name it chose in place of the X's.
	char base[] = "/tmp/memory-here-check.XXXXXX";
	if (mkdtemp(base) == nullptr) {
		perror("mkdtemp");
		return 1;
	}
	int failed = 0;
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		const memory_case &c = cases[i];
		std::string root = std::string(base) + "/" + std::to_string(i);
		// Made here and not by write_file, which the case without files never calls; that case
		// thus gets an empty root, not a missing one. If this fails, the first write_file fails
		// too and reports it.
		mkdir(root.c_str(), 0755);
		for (const file &f : c.files)
			if (!write_file(root, f.path, f.text)) {
				perror(f.path);
				return 1;
			}
		// With the root in front, proc/meminfo and the rest are read from the case's tree and not
		// from the running system.
		uint64_t got = available_memory(root);
		bool ok = got == c.expected;
		printf("%s: %s: %" PRIu64 " (expected %" PRIu64 ")\n", ok ? "ok" : "FAILED", c.name, got, c.expected);
		// Adds 1 for a wrong answer and 0 for a right one.
		failed += !ok;
	}
	// The path needs no quoting: it is the fixed prefix above plus the letters and digits mkdtemp
	// fills in.
	std::string remove = std::string("rm -rf ") + base;
	if (system(remove.c_str()) != 0)
		fprintf(stderr, "could not remove %s\n", base);
	// Depends on the cases alone; trees that could not be removed only give the message above.
	return failed == 0 ? 0 : 1;
}
