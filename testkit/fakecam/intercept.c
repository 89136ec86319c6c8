/*
 * fakecam: an LD_PRELOAD library that makes /dev/video0 a V4L2 capture
 * camera that answers like a USB (uvcvideo) webcam: BGR24, YUYV, YVYU or
 * MJPEG at the sizes the test chooses, memory-mapped buffers, frames at the
 * camera's own pace, each carrying its number. So programs that use OpenCV's
 * V4L2 backend, GStreamer's v4l2src, fswebcam or ffmpeg capture from it
 * without a camera. Configured by FAKECAM_* environment variables; see
 * README.md beside this file.
 *
 * The descriptor handed out for the camera is the read end of a pipe: poll
 * and select on it block until a frame is ready (a producer thread writes one
 * byte per frame) and report a hang-up when the camera is unplugged. So open,
 * ioctl, close, mmap, the stat family and the calls that duplicate a
 * descriptor are intercepted; everything else passes straight through.
 *
 * This file is that thin layer: each call checks whether it concerns the
 * camera and otherwise passes straight through to the C library (libc.c).
 * The wrappers are written out one by one, but for the stat family, whose
 * twenty forms share six shapes: those are made from the table in libc.h.
 * Only these calls leave the library: everything else in it is hidden from
 * the program.
 */
#include "fakecam.h"

#define EXPORTED __attribute__((visibility("default")))

/* The C library declares the paths of the calls wrapped here never NULL, so
 * the compiler would drop a test for NULL in a wrapper; but the kernel takes
 * NULL with AT_EMPTY_PATH, and refuses it elsewhere with EFAULT, where a
 * test would crash. PATH as given, whatever the declarations say. */
static const char *as_given(const char *path)
{
	__asm__("" : "+r"(path));
	return path;
}

static int is_camera_path(int dirfd, const char *path)
{
	path = as_given(path);
	return path != NULL && strcmp(path, DEVICE_PATH) == 0 && (dirfd == AT_FDCWD || path[0] == '/');
}

/* The open calls. The mode is read only where the flags say there is one. */
#define READ_MODE(mode, flags) \
	mode_t mode = 0; \
	if (((flags) & O_CREAT) || ((flags) & O_TMPFILE) == O_TMPFILE) { \
		va_list arguments; \
		va_start(arguments, flags); \
		mode = (mode_t)va_arg(arguments, int); \
		va_end(arguments); \
	}

EXPORTED int open(const char *path, int flags, ...)
{
	READ_MODE(mode, flags);
	resolve_c_library();
	return is_camera_path(AT_FDCWD, path) ? open_camera(flags) : real_open(path, flags, mode);
}

EXPORTED int open64(const char *path, int flags, ...)
{
	READ_MODE(mode, flags);
	resolve_c_library();
	return is_camera_path(AT_FDCWD, path) ? open_camera(flags) : real_open64(path, flags, mode);
}

EXPORTED int openat(int dirfd, const char *path, int flags, ...)
{
	READ_MODE(mode, flags);
	resolve_c_library();
	return is_camera_path(dirfd, path) ? open_camera(flags) : real_openat(dirfd, path, flags, mode);
}

EXPORTED int openat64(int dirfd, const char *path, int flags, ...)
{
	READ_MODE(mode, flags);
	resolve_c_library();
	return is_camera_path(dirfd, path) ? open_camera(flags) : real_openat64(dirfd, path, flags, mode);
}

/* What fortified builds call instead: no mode. */
EXPORTED int __open_2(const char *path, int flags)
{
	resolve_c_library();
	return is_camera_path(AT_FDCWD, path) ? open_camera(flags) : real___open_2(path, flags);
}

EXPORTED int __open64_2(const char *path, int flags)
{
	resolve_c_library();
	return is_camera_path(AT_FDCWD, path) ? open_camera(flags) : real___open64_2(path, flags);
}

EXPORTED int __openat_2(int dirfd, const char *path, int flags)
{
	resolve_c_library();
	return is_camera_path(dirfd, path) ? open_camera(flags) : real___openat_2(dirfd, path, flags);
}

EXPORTED int __openat64_2(int dirfd, const char *path, int flags)
{
	resolve_c_library();
	return is_camera_path(dirfd, path) ? open_camera(flags) : real___openat64_2(dirfd, path, flags);
}

/* The stat family. The camera is answered with what the same call says of
 * /dev/null (a character device, in the caller's structure), its device
 * number made the camera's. The forms with a directory also ask about the
 * directory's descriptor itself, with AT_EMPTY_PATH and an empty path, or
 * none at all (which the kernel takes for an empty one since Linux 6.11). */

static int concerns_camera_at(int dirfd, const char *path, int flags)
{
	path = as_given(path);
	return is_camera_path(dirfd, path) ||
	       ((path == NULL || path[0] == '\0') && (flags & AT_EMPTY_PATH) && is_camera(dirfd));
}

static void set_rdev(void *to)
{
	((struct stat *)to)->st_rdev = makedev(DEVICE_MAJOR, 0);
}

static void set_rdev64(void *to)
{
	((struct stat64 *)to)->st_rdev = makedev(DEVICE_MAJOR, 0);
}

static void set_camera_rdev_time64(void *to)
{
	set_rdev_time64(to, DEVICE_MAJOR);
}

/* The camera's answer, from what the answering call said of /dev/null. */
static int camera_stat(int answered, void *to, void (*set_camera_rdev)(void *))
{
	if (camera_absent()) {
		errno = ENOENT;
		return -1;
	}
	if (answered != 0)
		return -1;
	set_camera_rdev(to);
	return 0;
}

/* The wrappers of each shape. */
#define STAT_PATH(name, structure, answer, set_rdev) \
	EXPORTED int name(const char *path, structure *to) \
	{ \
		resolve_c_library(); \
		return is_camera_path(AT_FDCWD, path) ? camera_stat(real_##answer("/dev/null", to), to, set_rdev) \
						      : real_##name(path, to); \
	}
#define STAT_FD(name, structure, answer, set_rdev) \
	EXPORTED int name(int fd, structure *to) \
	{ \
		resolve_c_library(); \
		return is_camera(fd) ? camera_stat(real_##answer("/dev/null", to), to, set_rdev) : real_##name(fd, to); \
	}
#define STAT_AT(name, structure, answer, set_rdev) \
	EXPORTED int name(int dirfd, const char *path, structure *to, int flags) \
	{ \
		resolve_c_library(); \
		return concerns_camera_at(dirfd, path, flags) ? camera_stat(real_##answer("/dev/null", to), to, set_rdev) \
							      : real_##name(dirfd, path, to, flags); \
	}
#define STAT_VERSION_PATH(name, structure, answer, set_rdev) \
	EXPORTED int name(int version, const char *path, structure *to) \
	{ \
		resolve_c_library(); \
		return is_camera_path(AT_FDCWD, path) ? camera_stat(real_##answer(version, "/dev/null", to), to, set_rdev) \
						      : real_##name(version, path, to); \
	}
#define STAT_VERSION_FD(name, structure, answer, set_rdev) \
	EXPORTED int name(int version, int fd, structure *to) \
	{ \
		resolve_c_library(); \
		return is_camera(fd) ? camera_stat(real_##answer(version, "/dev/null", to), to, set_rdev) \
				     : real_##name(version, fd, to); \
	}
#define STAT_VERSION_AT(name, structure, answer, set_rdev) \
	EXPORTED int name(int version, int dirfd, const char *path, structure *to, int flags) \
	{ \
		resolve_c_library(); \
		return concerns_camera_at(dirfd, path, flags) \
			       ? camera_stat(real_##answer(version, "/dev/null", to), to, set_rdev) \
			       : real_##name(version, dirfd, path, to, flags); \
	}
#define WRAP(shape, name, structure, answer, set_rdev, required) STAT_##shape(name, structure, answer, set_rdev)
STAT_CALLS(WRAP)

/* The calls of a shape of their own. */

/* The third argument of ioctl and fcntl: an int or a pointer, passed on as
 * the widest. */
#define READ_ARGUMENT(arg, last) \
	va_list arguments; \
	va_start(arguments, last); \
	void *arg = va_arg(arguments, void *); \
	va_end(arguments)

static int ioctl_call(int (*real)(int, unsigned long, ...), int (*answer)(int, unsigned long, void *), int fd,
		      unsigned long request, void *arg)
{
	if (!is_camera(fd))
		return real(fd, request, arg);
	int error = answer(fd, request, arg);
	if (error != 0) {
		errno = error;
		return -1;
	}
	return 0;
}

EXPORTED int ioctl(int fd, unsigned long request, ...)
{
	READ_ARGUMENT(arg, request);
	resolve_c_library();
	return ioctl_call(real_ioctl, camera_ioctl, fd, request, arg);
}

/* Only a 32-bit C library has it, and there the buffer requests of a
 * 64-bit-time program carry their own layout (time64.c). */
EXPORTED int __ioctl_time64(int fd, unsigned long request, ...)
{
	READ_ARGUMENT(arg, request);
	resolve_c_library();
	return ioctl_call(real___ioctl_time64 != NULL ? real___ioctl_time64 : real_ioctl, camera_ioctl_time64, fd, request,
			  arg);
}

EXPORTED int close(int fd)
{
	resolve_c_library();
	forget_descriptor(fd);
	return real_close(fd);
}

EXPORTED int dup(int fd)
{
	resolve_c_library();
	return follow_duplicate(fd, real_dup(fd));
}

EXPORTED int dup2(int fd, int newfd)
{
	resolve_c_library();
	if (fd != newfd)
		forget_descriptor(newfd);
	return follow_duplicate(fd, real_dup2(fd, newfd));
}

EXPORTED int dup3(int fd, int newfd, int flags)
{
	resolve_c_library();
	forget_descriptor(newfd);
	return follow_duplicate(fd, real_dup3(fd, newfd, flags));
}

static int fcntl_call(int (*real)(int, int, ...), int fd, int command, void *arg)
{
	int result = real(fd, command, arg);
	if (command == F_DUPFD || command == F_DUPFD_CLOEXEC)
		follow_duplicate(fd, result);
	return result;
}

EXPORTED int fcntl(int fd, int command, ...)
{
	READ_ARGUMENT(arg, command);
	resolve_c_library();
	return fcntl_call(real_fcntl, fd, command, arg);
}

EXPORTED int fcntl64(int fd, int command, ...)
{
	READ_ARGUMENT(arg, command);
	resolve_c_library();
	return fcntl_call(real_fcntl64 != NULL ? real_fcntl64 : real_fcntl, fd, command, arg);
}

EXPORTED int __fcntl_time64(int fd, int command, ...)
{
	READ_ARGUMENT(arg, command);
	resolve_c_library();
	return fcntl_call(real___fcntl_time64 != NULL ? real___fcntl_time64 : real_fcntl, fd, command, arg);
}

EXPORTED void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
	resolve_c_library();
	if (is_camera(fd))
		return map_camera(address, length, protection, flags, offset);
	return real_mmap(address, length, protection, flags, fd, offset);
}

EXPORTED void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
	resolve_c_library();
	if (is_camera(fd))
		return map_camera(address, length, protection, flags, (off_t)offset);
	return real_mmap64(address, length, protection, flags, fd, offset);
}
