/* struct stat as a program built with a 64-bit time_t on a 32-bit machine
 * lays it out, which __stat64_time64 and its siblings fill: taken from the C
 * library's own headers, compiled here with that program's settings (the
 * rest of this library is compiled without them). */
#define _GNU_SOURCE
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <sys/stat.h>
#include <sys/sysmacros.h>

void set_rdev_time64(void *buffer, unsigned major_number)
{
	((struct stat *)buffer)->st_rdev = makedev(major_number, 0);
}
