// See still_file.h.

#include "still_file.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

static bool write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data += n;
		size -= (size_t)n;
	}
	return true;
}

// A file of this process's own beside NAME, made with the mode of a plain
// create so the kernel applies the umask; its name into TEMP_NAME. A file
// left by an earlier process of the same number is passed by.
static int create_beside(const char *name, char *temp_name, size_t temp_size)
{
	for (unsigned attempt = 0; attempt < 100; attempt++) {
		snprintf(temp_name, temp_size, ".%s.%ld-%u", name, (long)getpid(), attempt);
		int fd = open(temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	return -1;
}

int write_still(const char *name, const void *data, size_t size)
{
	char temp_name[256];
	int fd = create_beside(name, temp_name, sizeof temp_name);
	if (fd < 0)
		return errno;
	bool ok = write_all(fd, static_cast<const unsigned char *>(data), size) && fsync(fd) == 0;
	int error = errno;
	if (close(fd) != 0 && ok) {
		ok = false;
		error = errno;
	}
	if (ok && rename(temp_name, name) != 0) {
		ok = false;
		error = errno;
	}
	if (ok)
		return 0;
	unlink(temp_name);
	return error;
}
