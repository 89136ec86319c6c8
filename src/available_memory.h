// The memory this process may still take, as the kernel counts it.
#ifndef AVAILABLE_MEMORY_H
#define AVAILABLE_MEMORY_H

#include <cstdint>
#include <string>

// What the kernel reports as available (MemAvailable), or less where the
// memory cgroup the process runs in, or one above it, has less left under
// its limit: its usage without the file cache it can drop, as the kernel
// counts it before it kills. cgroup v1 (its memory controller wherever it is
// mounted, alone or with others) and v2. UINT64_MAX when nothing says.
// ROOT comes before every path read ("" for this system's own /proc and
// /sys), so the parsing can be checked on a tree of files made up for it.
uint64_t available_memory(const std::string &root = "");

// What the limit on the address space (ulimit -v, RLIMIT_AS) leaves: the
// limit less what the process maps now (VmSize) and RESERVE, what it will map
// besides its pictures; UINT64_MAX without a limit. Memory that the kernel
// would still give is refused at that limit, with an error from the
// allocator or the thread library. ROOT as for available_memory.
uint64_t address_space_left(uint64_t reserve, const std::string &root = "");

#endif
