// How refmatch uses glibc's heap while it matches: one heap for every
// thread, and large blocks kept in it between parts (docs/behaviour.md).
#ifndef HEAP_POLICY_H
#define HEAP_POLICY_H

// OpenCV's threads would allocate from heaps of their own (glibc's arenas),
// which hand a large block back to the system as soon as it is freed (on a
// 32-bit system they cannot hold one over 1 MiB at all), so each part would
// fault in fresh pages and the heap kept while matching would not serve
// them. Called before any thread but the first exists, this makes all of
// them share the one heap, unless the user chose otherwise: at 12
// megapixels on 4 CPUs, 36 MiB less at the peak, in the same time.
void one_heap_for_all_threads();

// glibc maps each large block afresh from the kernel and unmaps it when
// freed, so every part's integral images would cost new pages, faulted in
// and zeroed (a quarter of the matching's time at 12 megapixels). While this
// lives, large blocks come from the heap and stay there when freed, so each
// part reuses the last one's pages; then the settings go back to the user's
// or glibc's and the pages to the system. glibc cannot say what its settings
// were; and once either is set, its threshold for mapping a block no longer
// grows with the blocks a program frees, for the rest of the run.
struct heap_kept_while_matching {
	heap_kept_while_matching();
	~heap_kept_while_matching();
	heap_kept_while_matching(const heap_kept_while_matching &) = delete;
	heap_kept_while_matching &operator=(const heap_kept_while_matching &) = delete;
};

#endif
