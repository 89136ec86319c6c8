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
 * camera and otherwise passes straight through to the C library. The calls
 * are listed once, in fakecam.h's table; the wrappers of each shape are
 * made from it here. Only these calls leave the library: everything else in
 * it is hidden from the program.
 */
#include "fakecam.h"

#define EXPORTED __attribute__((visibility("default")))

/* The C library's functions, resolved once. */
#define DEFINE_REAL(kind, name, buffer, answer, structure, required) REAL_##kind(name, buffer);
INTERCEPTED_CALLS(DEFINE_REAL)

static pthread_once_t resolve_once = PTHREAD_ONCE_INIT;

static void *resolve(const char *name, int required)
{
	void *function = dlsym(RTLD_NEXT, name);
	if (function == NULL && required) {
		fprintf(stderr, "fakecam: %s not found in the C library\n", name);
		abort();
	}
	return function;
}

/* POSIX's way to store dlsym's object pointer into a function pointer. */
#define RESOLVE(kind, name, buffer, answer, structure, required) \
	*(void **)&real_##name = resolve(#name, required);

static void resolve_all(void)
{
	INTERCEPTED_CALLS(RESOLVE)
}

static void init(void)
{
	pthread_once(&resolve_once, resolve_all);
}

static int is_camera_path(int dirfd, const char *path)
{
	return path != NULL && strcmp(path, DEVICE_PATH) == 0 && (dirfd == AT_FDCWD || path[0] == '/');
}

static mode_t mode_argument(int flags, va_list arguments)
{
	if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
		return (mode_t)va_arg(arguments, int);
	return 0;
}

/* The open calls: the mode is read only where the flags say there is one. */
#define OPEN_CALL(name, parameters, dirfd, ...) \
	EXPORTED int name parameters \
	{ \
		init(); \
		if (is_camera_path(dirfd, path)) \
			return open_camera(flags); \
		va_list arguments; \
		va_start(arguments, flags); \
		mode_t mode = mode_argument(flags, arguments); \
		va_end(arguments); \
		return real_##name(__VA_ARGS__, mode); \
	}
#define WRAP_OPEN(name, buffer, answer, structure) \
	OPEN_CALL(name, (const char *path, int flags, ...), AT_FDCWD, path, flags)
#define WRAP_OPENAT(name, buffer, answer, structure) \
	OPEN_CALL(name, (int dirfd, const char *path, int flags, ...), dirfd, dirfd, path, flags)

/* What fortified builds call instead: no mode. */
#define OPEN_2_CALL(name, parameters, dirfd, ...) \
	EXPORTED int name parameters \
	{ \
		init(); \
		return is_camera_path(dirfd, path) ? open_camera(flags) : real_##name(__VA_ARGS__); \
	}
#define WRAP_OPEN_2(name, buffer, answer, structure) \
	OPEN_2_CALL(name, (const char *path, int flags), AT_FDCWD, path, flags)
#define WRAP_OPENAT_2(name, buffer, answer, structure) \
	OPEN_2_CALL(name, (int dirfd, const char *path, int flags), dirfd, dirfd, path, flags)

/* The stat family. The camera is answered with what the same call says of
 * /dev/null (a character device, in the caller's structure), its device
 * number made the camera's (in the 64-bit-time layout for the time64
 * forms). The older __xstat forms, which programs built against glibc
 * before 2.33 call, take the structure's layout as VERSION first. */

static int absent(void)
{
	errno = ENOENT;
	return -1;
}

#define CAMERA_STAT_RDEV(call, buffer) \
	(camera_absent() ? absent() : ((call) == 0 ? ((buffer)->st_rdev = makedev(DEVICE_MAJOR, 0), 0) : -1))
#define CAMERA_STAT_RDEV_TIME64(call, buffer) \
	(camera_absent() ? absent() : ((call) == 0 ? (set_rdev_time64(buffer, DEVICE_MAJOR), 0) : -1))

/* STAT_CALL(name, parameters, whether it concerns the camera, the answering
 * call and its arguments, structure, the arguments passed through) */
#define STAT_CALL(name, parameters, concerns_camera, answer, answer_arguments, structure, ...) \
	EXPORTED int name parameters \
	{ \
		init(); \
		if (concerns_camera) \
			return CAMERA_STAT_##structure(real_##answer answer_arguments, to); \
		return real_##name(__VA_ARGS__); \
	}
#define WRAP_STAT(name, buffer, answer, structure) \
	STAT_CALL(name, (const char *path, buffer *to), is_camera_path(AT_FDCWD, path), \
		  answer, ("/dev/null", to), structure, path, to)
#define WRAP_FSTAT(name, buffer, answer, structure) \
	STAT_CALL(name, (int fd, buffer *to), is_camera(fd), answer, ("/dev/null", to), structure, fd, to)
#define WRAP_FSTATAT(name, buffer, answer, structure) \
	STAT_CALL(name, (int dirfd, const char *path, buffer *to, int flags), is_camera_path(dirfd, path), \
		  answer, ("/dev/null", to), structure, dirfd, path, to, flags)
/* Also an empty path with AT_EMPTY_PATH, which asks about DIRFD itself. */
#define WRAP_FSTATAT_EMPTY_PATH(name, buffer, answer, structure) \
	STAT_CALL(name, (int dirfd, const char *path, buffer *to, int flags), \
		  is_camera_path(dirfd, path) || (path[0] == '\0' && (flags & AT_EMPTY_PATH) && is_camera(dirfd)), \
		  answer, ("/dev/null", to), structure, dirfd, path, to, flags)
#define WRAP_XSTAT(name, buffer, answer, structure) \
	STAT_CALL(name, (int version, const char *path, buffer *to), is_camera_path(AT_FDCWD, path), \
		  answer, (version, "/dev/null", to), structure, version, path, to)
#define WRAP_FXSTAT(name, buffer, answer, structure) \
	STAT_CALL(name, (int version, int fd, buffer *to), is_camera(fd), \
		  answer, (version, "/dev/null", to), structure, version, fd, to)
#define WRAP_FXSTATAT(name, buffer, answer, structure) \
	STAT_CALL(name, (int version, int dirfd, const char *path, buffer *to, int flags), is_camera_path(dirfd, path), \
		  answer, (version, "/dev/null", to), structure, version, dirfd, path, to, flags)
#define WRAP_OWN(name, buffer, answer, structure)

#define WRAP(kind, name, buffer, answer, structure, required) WRAP_##kind(name, buffer, answer, structure)
INTERCEPTED_CALLS(WRAP)

/* The calls of a shape of their own. */

static int ioctl_call(int (*real)(int, unsigned long, ...), int (*answer)(int, unsigned long, void *), int fd,
		      unsigned long request, va_list arguments)
{
	void *arg = va_arg(arguments, void *);
	if (!is_camera(fd))
		return real(fd, request, arg);
	pthread_mutex_lock(&camera_lock);
	int error = answer(fd, request, arg);
	pthread_mutex_unlock(&camera_lock);
	if (error != 0) {
		errno = error;
		return -1;
	}
	return 0;
}

EXPORTED int ioctl(int fd, unsigned long request, ...)
{
	init();
	va_list arguments;
	va_start(arguments, request);
	int result = ioctl_call(real_ioctl, camera_ioctl, fd, request, arguments);
	va_end(arguments);
	return result;
}

/* Only a 32-bit C library has it, and there the buffer requests of a
 * 64-bit-time program carry their own layout (time64.c). */
EXPORTED int __ioctl_time64(int fd, unsigned long request, ...)
{
	init();
	va_list arguments;
	va_start(arguments, request);
	int result = ioctl_call(real___ioctl_time64 != NULL ? real___ioctl_time64 : real_ioctl, camera_ioctl_time64, fd,
				request, arguments);
	va_end(arguments);
	return result;
}

EXPORTED int close(int fd)
{
	init();
	if (is_camera(fd)) {
		pthread_mutex_lock(&camera_lock);
		if (remove_descriptor(fd))
			close_camera();
		pthread_mutex_unlock(&camera_lock);
	}
	return real_close(fd);
}

EXPORTED int dup(int fd)
{
	init();
	return follow_duplicate(fd, real_dup(fd));
}

EXPORTED int dup2(int fd, int newfd)
{
	init();
	if (fd != newfd)
		forget_replaced(newfd);
	return follow_duplicate(fd, real_dup2(fd, newfd));
}

EXPORTED int dup3(int fd, int newfd, int flags)
{
	init();
	forget_replaced(newfd);
	return follow_duplicate(fd, real_dup3(fd, newfd, flags));
}

/* fcntl's third argument is an int or a pointer: passed on as the widest. */
static int fcntl_call(int (*real)(int, int, ...), int fd, int command, va_list arguments)
{
	void *arg = va_arg(arguments, void *);
	int result = real(fd, command, arg);
	if (command == F_DUPFD || command == F_DUPFD_CLOEXEC)
		follow_duplicate(fd, result);
	return result;
}

EXPORTED int fcntl(int fd, int command, ...)
{
	init();
	va_list arguments;
	va_start(arguments, command);
	int result = fcntl_call(real_fcntl, fd, command, arguments);
	va_end(arguments);
	return result;
}

EXPORTED int fcntl64(int fd, int command, ...)
{
	init();
	va_list arguments;
	va_start(arguments, command);
	int result = fcntl_call(real_fcntl64 != NULL ? real_fcntl64 : real_fcntl, fd, command, arguments);
	va_end(arguments);
	return result;
}

EXPORTED int __fcntl_time64(int fd, int command, ...)
{
	init();
	va_list arguments;
	va_start(arguments, command);
	int result = fcntl_call(real___fcntl_time64 != NULL ? real___fcntl_time64 : real_fcntl, fd, command, arguments);
	va_end(arguments);
	return result;
}

EXPORTED void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
	init();
	if (is_camera(fd))
		return map_camera(address, length, protection, flags, offset);
	return real_mmap(address, length, protection, flags, fd, offset);
}

EXPORTED void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
	init();
	if (is_camera(fd))
		return map_camera(address, length, protection, flags, (off_t)offset);
	return real_mmap64(address, length, protection, flags, fd, offset);
}
