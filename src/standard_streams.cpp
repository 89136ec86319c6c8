// See standard_streams.h.

#include "standard_streams.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// A handler, not SIG_IGN, which programs started from here would inherit.
static void on_write_refused(int)
{
}

bool set_up_standard_streams()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		// The lowest free descriptor: this one, as those below are open.
		int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
		if (opened != fd) {
			if (opened >= 0)
				close(opened);
			return false;
		}
	}
	struct sigaction action = {};
	action.sa_handler = on_write_refused;
	sigemptyset(&action.sa_mask);
	action.sa_flags = SA_RESTART;
	return sigaction(SIGPIPE, &action, nullptr) == 0 && sigaction(SIGXFSZ, &action, nullptr) == 0;
}

unsigned long descriptor_limit_too_low()
{
	struct rlimit files;
	if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY || files.rlim_cur >= descriptors_needed)
		return 0;
	return (unsigned long)files.rlim_cur;
}
