// See available_memory.h.

#include "available_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <sys/resource.h>

// A number from the first line of PATH that starts with KEY ("" for the
// first line), or UINT64_MAX if there is none ("max" in cgroup v2).
static uint64_t read_number(const std::string &path, const char *key = "")
{
	FILE *file = fopen(path.c_str(), "r");
	if (file == nullptr)
		return UINT64_MAX;
	char line[256];
	uint64_t value = UINT64_MAX;
	size_t key_length = strlen(key);
	while (fgets(line, sizeof line, file) != nullptr) {
		if (strncmp(line, key, key_length) == 0) {
			char *end;
			unsigned long long number = strtoull(line + key_length, &end, 10);
			if (end != line + key_length)
				value = number;
			break;
		}
	}
	fclose(file);
	return value;
}

static bool lists(const std::string &comma_separated, const char *name)
{
	return ("," + comma_separated + ",").find("," + std::string(name) + ",") != std::string::npos;
}

// The group this process is in, as /proc/self/cgroup names it within its
// hierarchy: the v1 hierarchy with the memory controller if there is one
// (a hybrid system keeps memory there), else the v2 one. "" if neither.
static std::string own_group(const std::string &root, bool &is_v1)
{
	FILE *cgroups = fopen((root + "/proc/self/cgroup").c_str(), "r");
	if (cgroups == nullptr)
		return "";
	char line[4096];
	std::string v1, v2;
	while (fgets(line, sizeof line, cgroups) != nullptr) {
		line[strcspn(line, "\n")] = '\0';
		char *controllers = strchr(line, ':'), *path = controllers ? strchr(controllers + 1, ':') : nullptr;
		if (path == nullptr)
			continue;
		std::string names(controllers + 1, path);
		if (lists(names, "memory"))
			v1 = path + 1;
		else if (names.empty() && strncmp(line, "0:", 2) == 0)
			v2 = path + 1;
	}
	fclose(cgroups);
	is_v1 = !v1.empty();
	return is_v1 ? v1 : v2;
}

// Where GROUP of the hierarchy shows in the file system, and the mount point
// above it: from the mount of that hierarchy (cgroup with the memory option,
// or cgroup2) whose root holds the group. A container may mount only a
// subtree, whose root is then the group's beginning. False if none does.
static bool find_group_dir(const std::string &root, const std::string &group, bool is_v1, std::string &dir,
			   std::string &mount_point)
{
	FILE *mounts = fopen((root + "/proc/self/mountinfo").c_str(), "r");
	if (mounts == nullptr)
		return false;
	char line[4096];
	bool found = false;
	while (!found && fgets(line, sizeof line, mounts) != nullptr) {
		// ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS
		std::istringstream fields(line);
		std::string id, parent, device, mount_root, point, options, field, type, source, super_options;
		fields >> id >> parent >> device >> mount_root >> point >> options;
		while (fields >> field && field != "-")
			;
		fields >> type >> source >> super_options;
		bool hierarchy = is_v1 ? type == "cgroup" && lists(super_options, "memory") : type == "cgroup2";
		if (!hierarchy)
			continue;
		std::string below;
		if (mount_root == "/")
			below = group == "/" ? "" : group;
		else if (group == mount_root || group.compare(0, mount_root.size() + 1, mount_root + "/") == 0)
			below = group.substr(mount_root.size());
		else
			continue;
		mount_point = root + point;
		dir = mount_point + below;
		found = true;
	}
	fclose(mounts);
	return found;
}

uint64_t available_memory(const std::string &root)
{
	uint64_t available = read_number(root + "/proc/meminfo", "MemAvailable:");
	if (available != UINT64_MAX)
		available = available > UINT64_MAX / 1024 ? UINT64_MAX : available * 1024;

	bool is_v1 = false;
	std::string group = own_group(root, is_v1), dir, mount_point;
	if (group.empty() || !find_group_dir(root, group, is_v1, dir, mount_point))
		return available;
	for (;;) {
		uint64_t limit = read_number(dir + (is_v1 ? "/memory.limit_in_bytes" : "/memory.max"));
		uint64_t usage = read_number(dir + (is_v1 ? "/memory.usage_in_bytes" : "/memory.current"));
		uint64_t droppable = read_number(dir + "/memory.stat", is_v1 ? "total_inactive_file " : "inactive_file ");
		if (limit != UINT64_MAX && usage != UINT64_MAX) {
			if (droppable != UINT64_MAX)
				usage -= std::min(usage, droppable);
			available = std::min(available, limit - std::min(limit, usage));
		}
		if (dir.size() <= mount_point.size())
			break;
		dir.erase(dir.find_last_of('/'));
	}
	return available;
}

uint64_t address_space_left(uint64_t reserve, const std::string &root)
{
	struct rlimit space;
	if (getrlimit(RLIMIT_AS, &space) != 0 || space.rlim_cur == RLIM_INFINITY)
		return UINT64_MAX;
	uint64_t mapped = read_number(root + "/proc/self/status", "VmSize:");
	mapped = mapped == UINT64_MAX ? 0 : mapped * 1024;
	uint64_t limit = space.rlim_cur;
	return limit - std::min(limit, mapped + reserve);
}
