/* The camera's log of events (FAKECAM_LOG): one line an event, appended. */

#include "fakecam.h"

/* Appends EVENT to the log at PATH; nothing without one. */
void log_event(const char *path, const char *event)
{
	if (path == NULL)
		return;
	int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) {
		fprintf(stderr, "fakecam: cannot open log %s: %s\n", path, strerror(errno));
		return;
	}
	char line[32];
	int length = snprintf(line, sizeof line, "%s\n", event);
	if (write(fd, line, (size_t)length) != length)
		fprintf(stderr, "fakecam: cannot write log %s\n", path);
	real_close(fd);
}
