// How refmatch uses glibc's heap while it matches: one heap for every
// thread, and large blocks kept in it between parts (docs/behaviour.md).
#ifndef HEAP_POLICY_H
#define HEAP_POLICY_H

// Makes OpenCV's threads allocate from the one heap, unless the user chose
// otherwise (MALLOC_ARENA_MAX): their own arenas give large blocks back at
// once. Called before any thread but the first exists.
void one_heap_for_all_threads();

// While one lives, large blocks come from the heap and stay there when
// freed, so each part reuses the last one's pages; then the user's or
// glibc's settings come back and the pages go to the system.
struct heap_kept_while_matching {
	heap_kept_while_matching();
	~heap_kept_while_matching();
	heap_kept_while_matching(const heap_kept_while_matching &) = delete;
	heap_kept_while_matching &operator=(const heap_kept_while_matching &) = delete;
};

#endif
