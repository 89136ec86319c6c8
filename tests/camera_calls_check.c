/* Checks the software camera's answers to calls at the edges of their
 * contracts, in a process that has it preloaded (CTest sets LD_PRELOAD):
 * the fstatat forms asked about a descriptor itself (an empty or a NULL path
 * with AT_EMPTY_PATH), mmap once the camera is unplugged, and a setting read
 * once, when the camera is opened. Built twice, like camera_client.c, so
 * that on a 32-bit machine the 64-bit-time forms are checked too.
 * Prints one line per case; exits 0 when every case gives what it should. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/videodev2.h>

#define FRAME_WAIT_MS 20000

/* The C library declares the path never NULL, which the kernel accepts with
 * AT_EMPTY_PATH (since Linux 6.11): passed as the compiler cannot see it. */
static const char *volatile no_path = NULL;

/* What a case returns where it does not apply. */
static const char not_here[] = "does not apply to this form";

/* The camera opened with SETTINGS ("NAME=VALUE ...", FAKECAM_ left out), or -1. */
static int open_camera_with(const char *settings)
{
	static const char *const names[] = { "FAKECAM_FAIL", "FAKECAM_STOP", "FAKECAM_STOP_AFTER", "FAKECAM_SIZE",
					     "FAKECAM_FPS" };
	for (size_t i = 0; i < sizeof names / sizeof names[0]; i++)
		unsetenv(names[i]);
	char copy[256];
	snprintf(copy, sizeof copy, "%s", settings);
	for (char *setting = strtok(copy, " "); setting != NULL; setting = strtok(NULL, " ")) {
		char name[64];
		char *value = strchr(setting, '=');
		if (value == NULL)
			return -1;
		snprintf(name, sizeof name, "FAKECAM_%.*s", (int)(value - setting), setting);
		setenv(name, value + 1, 1);
	}
	return open("/dev/video0", O_RDWR);
}

/* Whether ST describes the camera: the character device of V4L2 number 0. */
static int is_camera_stat(const struct stat *st)
{
	return S_ISCHR(st->st_mode) && major(st->st_rdev) == 81 && minor(st->st_rdev) == 0;
}

/* fstatat on the camera's descriptor itself, with the path PATH. */
static const char *stat_descriptor(const char *path)
{
	int fd = open_camera_with("");
	if (fd < 0)
		return "the camera does not open";
	struct stat st;
	int result = fstatat(fd, path, &st, AT_EMPTY_PATH);
	close(fd);
	if (result != 0)
		return strerror(errno);
	return is_camera_stat(&st) ? NULL : "not the camera's character device";
}

static const char *fstatat_empty_path(void)
{
	return stat_descriptor("");
}

/* The kernel takes a NULL path with AT_EMPTY_PATH as an empty one. */
static const char *fstatat_null_path(void)
{
	return stat_descriptor(no_path);
}

/* Another descriptor, with a NULL path, goes to the C library as it is: the
 * kernel answers, or refuses the path (EFAULT, before Linux 6.11). */
static const char *fstatat_null_path_elsewhere(void)
{
	int fd = open("/dev/null", O_RDONLY);
	struct stat by_path, by_descriptor;
	if (fd < 0 || fstat(fd, &by_descriptor) != 0)
		return "no /dev/null";
	int result = fstatat(fd, no_path, &by_path, AT_EMPTY_PATH);
	int error = errno;
	close(fd);
	if (result != 0)
		return error == EFAULT ? NULL : strerror(error);
	return by_path.st_rdev == by_descriptor.st_rdev && by_path.st_ino == by_descriptor.st_ino ? NULL
												 : "another file's status";
}

/* glibc's older entry point, which programs built before glibc 2.33 call,
 * with the layout of the plain struct stat first (_STAT_VER, which the
 * headers no longer give); the software camera exports it. */
#if defined(__x86_64__)
#define STAT_LAYOUT 1
#elif defined(__arm__) && !(defined(_FILE_OFFSET_BITS) && _FILE_OFFSET_BITS == 64)
#define STAT_LAYOUT 3
#endif

static const char *fxstatat_empty_path(void)
{
#ifndef STAT_LAYOUT
	return not_here; /* not this form's structure, or its layout number is not known here */
#else
	int (*fxstatat)(int, int, const char *, struct stat *, int);
	*(void **)&fxstatat = dlsym(RTLD_DEFAULT, "__fxstatat");
	if (fxstatat == NULL)
		return "__fxstatat is not there";
	int fd = open_camera_with("");
	if (fd < 0)
		return "the camera does not open";
	struct stat st;
	int result = fxstatat(STAT_LAYOUT, fd, "", &st, AT_EMPTY_PATH);
	close(fd);
	if (result != 0)
		return strerror(errno);
	return is_camera_stat(&st) ? NULL : "not the camera's character device";
#endif
}

/* A camera unplugged after its first frame: mapping a buffer then fails with ENODEV. */
static const char *mmap_after_unplug(void)
{
	int fd = open_camera_with("STOP=unplug STOP_AFTER=1 SIZE=160x120 FPS=0");
	if (fd < 0)
		return "the camera does not open";
	struct v4l2_requestbuffers request = { .count = 2, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
					       .memory = V4L2_MEMORY_MMAP };
	struct v4l2_buffer buffer = { .index = 0, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP };
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	if (ioctl(fd, VIDIOC_REQBUFS, &request) != 0 || ioctl(fd, VIDIOC_QUERYBUF, &buffer) != 0)
		return "no buffers";
	size_t length = buffer.length;
	off_t offset = buffer.m.offset;
	for (unsigned i = 0; i < request.count; i++) {
		struct v4l2_buffer queued = { .index = i, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
					      .memory = V4L2_MEMORY_MMAP };
		if (ioctl(fd, VIDIOC_QBUF, &queued) != 0)
			return "a buffer is not queued";
	}
	if (ioctl(fd, VIDIOC_STREAMON, &type) != 0)
		return "no stream";
	/* The frames until the camera is gone: then poll reports a hang-up. */
	for (;;) {
		struct pollfd ready = { .fd = fd, .events = POLLIN };
		if (poll(&ready, 1, FRAME_WAIT_MS) != 1)
			return "the camera neither sent a frame nor went away";
		if (ready.revents & POLLHUP)
			break;
		struct v4l2_buffer done = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP };
		if (ioctl(fd, VIDIOC_DQBUF, &done) != 0 && errno == ENODEV)
			break;
		ioctl(fd, VIDIOC_QBUF, &done);
	}
	errno = 0;
	void *mapping = mmap(NULL, length, PROT_READ, MAP_SHARED, fd, offset);
	int error = errno;
	close(fd);
	if (mapping != MAP_FAILED)
		return "mapped";
	return error == ENODEV ? NULL : error == 0 ? "failed with errno 0" : strerror(error);
}

/* FAKECAM_FAIL=querycap, read when the camera opens: the settings of a run
 * are those of its open, whatever the program does to its environment later. */
static const char *fail_read_at_open(void)
{
	int fd = open_camera_with("FAIL=querycap");
	if (fd < 0)
		return "the camera does not open";
	unsetenv("FAKECAM_FAIL");
	struct v4l2_capability capability;
	int result = ioctl(fd, VIDIOC_QUERYCAP, &capability), error = errno;
	close(fd);
	if (result == 0)
		return "VIDIOC_QUERYCAP answered";
	if (error != EIO)
		return strerror(error);
	fd = open_camera_with("");
	if (fd < 0)
		return "the camera does not open";
	setenv("FAKECAM_FAIL", "querycap", 1);
	result = ioctl(fd, VIDIOC_QUERYCAP, &capability);
	close(fd);
	return result == 0 ? NULL : "VIDIOC_QUERYCAP failed with a setting made after the open";
}

static const struct {
	const char *name;
	const char *(*check)(void);
} cases[] = {
	{ "fstatat, empty path, AT_EMPTY_PATH: the camera", fstatat_empty_path },
	{ "fstatat, NULL path, AT_EMPTY_PATH: the camera", fstatat_null_path },
	{ "fstatat, NULL path, AT_EMPTY_PATH, another file: the C library's answer", fstatat_null_path_elsewhere },
	{ "__fxstatat, empty path, AT_EMPTY_PATH: the camera", fxstatat_empty_path },
	{ "FAKECAM_FAIL read once, at the open", fail_read_at_open },
	/* Last: an unplugged camera is gone for the rest of the process. */
	{ "mmap once unplugged: ENODEV", mmap_after_unplug },
};

int main(void)
{
	int failed = 0;
	for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
		const char *problem = cases[i].check();
		const char *verdict = problem == NULL ? "ok" : problem == not_here ? "skipped" : "FAILED";
		printf("%s: %s%s%s\n", verdict, cases[i].name, problem ? ": " : "", problem ? problem : "");
		fflush(stdout);
		failed += problem != NULL && problem != not_here;
	}
	return failed == 0 ? 0 : 1;
}
