// Checks heap_policy with glibc's own count of its heap: while a
// heap_kept_while_matching lives, a large block comes from the heap and stays
// there once freed; after it, such a block is mapped again and the heap given
// back, unless the user's setting said otherwise; and after
// one_heap_for_all_threads, another thread allocates from the main heap.
// Prints one line per case; exits 0 when every case gives what it should.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <malloc.h>

#include "heap_policy.h"

// Above the largest threshold for mapping a block that glibc sets itself
// (32 MiB on 64-bit systems), so the control cannot move it.
static const size_t large = 40 << 20;

static int failed = 0;
static char *volatile escaped; // so that the compiler keeps each allocation

static void report(bool ok, const char *label)
{
	printf("%s: %s\n", ok ? "ok" : "FAILED", label);
	failed += !ok;
}

// Whether a large block, allocated and touched, was mapped on its own.
static bool large_block_is_mapped()
{
	size_t mapped_before = mallinfo2().hblks;
	char *block = (char *)malloc(large);
	memset(block, 1, large);
	escaped = block;
	bool mapped = mallinfo2().hblks > mapped_before;
	free(block);
	return mapped;
}

int main()
{
	report(large_block_is_mapped(), "a large block is mapped on its own (the control)");
	{
		heap_kept_while_matching kept;
		report(!large_block_is_mapped(), "while matching, a large block comes from the heap");
		report(mallinfo2().arena >= large, "while matching, the heap keeps it once freed");
	}
	report(large_block_is_mapped(), "after matching, a large block is mapped again");
	report(mallinfo2().arena < large, "after matching, the heap is given back");

	// The user's choice, in either of glibc's variables, outlives the matching.
	static const char *const choices[][2] = {{"GLIBC_TUNABLES", "glibc.malloc.mmap_max=0"}, {"MALLOC_MMAP_MAX_", "0"}};
	for (const auto &choice : choices) {
		setenv(choice[0], choice[1], 1);
		{
			heap_kept_while_matching kept;
		}
		char label[128];
		snprintf(label, sizeof label, "with %s=%s, a large block stays in the heap after matching", choice[0], choice[1]);
		report(!large_block_is_mapped(), label);
		unsetenv(choice[0]);
		{
			heap_kept_while_matching kept;
		}
		report(large_block_is_mapped(), "without it again, a large block is mapped after matching");
	}

	one_heap_for_all_threads();
	size_t in_use_before = mallinfo2().uordblks;
	size_t in_use_by_thread = 0;
	std::thread([&] {
		char *block = (char *)malloc(64 << 10);
		memset(block, 1, 64 << 10);
		escaped = block;
		in_use_by_thread = mallinfo2().uordblks;
		free(block);
	}).join();
	report(in_use_by_thread >= in_use_before + (64 << 10), "another thread allocates from the main heap");
	return failed == 0 ? 0 : 1;
}
