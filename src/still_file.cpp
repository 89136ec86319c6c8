// See still_file.h.

#include "still_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

// 0, or the errno of the write that failed.
static int write_all(int fd, const unsigned char *data, size_t size)
{
	while (size > 0) {
		ssize_t n = write(fd, data, size);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0)
			return errno;
		if (n == 0)
			return EIO; // the file took no byte and the system said no reason
		data += n;
		size -= (size_t)n;
	}
	return 0;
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

// The signals that ask a program to end, held off while a still is written
// (see still_file.h); the first that came, 0 while none did.
static const int ending_signals[] = {SIGTERM, SIGINT, SIGHUP};
static volatile sig_atomic_t ending_signal;

static void note_ending_signal(int signal_number)
{
	if (ending_signal == 0)
		ending_signal = signal_number;
}

// Every thread may take a signal sent to the process, so blocking it here
// would not hold it off: a handler notes it instead, where it would end the
// process; one that is ignored stays ignored.
static void hold_off_ending_signals(struct sigaction *before)
{
	ending_signal = 0;
	struct sigaction noting = {};
	noting.sa_handler = note_ending_signal;
	sigemptyset(&noting.sa_mask);
	noting.sa_flags = SA_RESTART;
	for (size_t i = 0; i < sizeof ending_signals / sizeof *ending_signals; i++) {
		sigaction(ending_signals[i], nullptr, &before[i]);
		if (before[i].sa_handler == SIG_DFL)
			sigaction(ending_signals[i], &noting, nullptr);
	}
}

// Puts the handlers back, and ends the process as a signal that came asked.
static void end_if_asked(const struct sigaction *before)
{
	for (size_t i = 0; i < sizeof ending_signals / sizeof *ending_signals; i++)
		sigaction(ending_signals[i], &before[i], nullptr);
	if (ending_signal != 0)
		raise(ending_signal);
}

int write_still(const char *name, const void *data, size_t size)
{
	struct sigaction before[sizeof ending_signals / sizeof *ending_signals];
	hold_off_ending_signals(before);
	char temp_name[256];
	int fd = create_beside(name, temp_name, sizeof temp_name);
	int error = fd < 0 ? errno : write_all(fd, static_cast<const unsigned char *>(data), size);
	if (fd >= 0) {
		if (error == 0 && fsync(fd) != 0)
			error = errno;
		if (close(fd) != 0 && error == 0)
			error = errno;
	}
	if (error == 0 && ending_signal != 0)
		error = EINTR;
	if (error == 0 && rename(temp_name, name) != 0)
		error = errno;
	if (error != 0 && fd >= 0)
		unlink(temp_name);
	end_if_asked(before);
	return error;
}
