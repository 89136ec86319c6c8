// See heap_policy.h.

#include "heap_policy.h"

#include <climits>
#include <cstdlib>
#include <string>

#ifdef __GLIBC__
#include <malloc.h>

// The value of glibc's malloc setting NAME that the user chose, in
// GLIBC_TUNABLES or in its older variable LEGACY, or glibc's default.
static int user_malloc_setting(const char *name, const char *legacy, int glibc_default)
{
	const char *tunables = getenv("GLIBC_TUNABLES");
	// The colon put in front lets the first entry match the same key as a later one; of repeated
	// entries, rfind takes the last.
	std::string all = std::string(":") + (tunables ? tunables : ""), key = std::string(":glibc.malloc.") + name + "=";
	size_t at = all.rfind(key);
	const char *value = at != std::string::npos ? all.c_str() + at + key.size() : getenv(legacy);
	if (value == nullptr)
		return glibc_default;
	char *end;
	unsigned long long number = strtoull(value, &end, 0);
	// The number must end the string or its entry: "2:" gives 2, "2k" the default, and so does
	// "-1", which strtoull wraps far above INT_MAX.
	bool whole = end != value && (*end == '\0' || *end == ':') && number <= INT_MAX;
	return whole ? (int)number : glibc_default;
}

heap_kept_while_matching::heap_kept_while_matching()
{
	// With no mmap allowed, large blocks come from the heap, whose free top is kept up to 1 GiB.
	mallopt(M_MMAP_MAX, 0);
	mallopt(M_TRIM_THRESHOLD, 1 << 30);
}

heap_kept_while_matching::~heap_kept_while_matching()
{
	mallopt(M_MMAP_MAX, user_malloc_setting("mmap_max", "MALLOC_MMAP_MAX_", 65536));
	mallopt(M_TRIM_THRESHOLD, user_malloc_setting("trim_threshold", "MALLOC_TRIM_THRESHOLD_", 128 << 10));
	// The restored threshold alone returns nothing until a later free, so the pages are released
	// here.
	malloc_trim(0);
}

void one_heap_for_all_threads()
{
	// The fallback is 1, not glibc's own default, so an unset or malformed value still gives one
	// arena.
	mallopt(M_ARENA_MAX, user_malloc_setting("arena_max", "MALLOC_ARENA_MAX", 1));
}
#else
heap_kept_while_matching::heap_kept_while_matching() {}
heap_kept_while_matching::~heap_kept_while_matching() {}
void one_heap_for_all_threads() {}
#endif
