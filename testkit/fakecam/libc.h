/* The C library's own entry points, each resolved once (libc.c) with
 * dlsym(RTLD_NEXT): what the wrappers pass on to, and what the camera itself
 * calls, so that nothing of the camera goes through a wrapper again. */
#ifndef LIBC_H
#define LIBC_H

/* The stat family, one line a form: CALL(shape, name, structure, answer,
 * set_rdev, required). SHAPE is its parameters: PATH, FD or AT (a directory,
 * a path and flags), with a layout VERSION first in the forms of glibc before
 * 2.33 (VERSION_PATH, ...). STRUCTURE is what the call fills. ANSWER is the
 * call that answers for the camera with what it says of /dev/null, whose
 * device number SET_RDEV then makes the camera's, in the structure's layout
 * (for a 64-bit time_t, stat_time64.c's). REQUIRED: the C library must have
 * it; the others (older or 32-bit-only entry points) may be missing, and then
 * nothing can call them. */
#define STAT_CALLS(CALL) \
	CALL(PATH, stat, struct stat, stat, set_rdev, 1) \
	CALL(PATH, lstat, struct stat, lstat, set_rdev, 1) \
	CALL(FD, fstat, struct stat, stat, set_rdev, 1) \
	CALL(AT, fstatat, struct stat, stat, set_rdev, 1) \
	CALL(PATH, stat64, struct stat64, stat64, set_rdev64, 1) \
	CALL(PATH, lstat64, struct stat64, lstat64, set_rdev64, 1) \
	CALL(FD, fstat64, struct stat64, stat64, set_rdev64, 1) \
	CALL(AT, fstatat64, struct stat64, stat64, set_rdev64, 1) \
	CALL(VERSION_PATH, __xstat, struct stat, __xstat, set_rdev, 0) \
	CALL(VERSION_PATH, __lxstat, struct stat, __lxstat, set_rdev, 0) \
	CALL(VERSION_FD, __fxstat, struct stat, __xstat, set_rdev, 0) \
	CALL(VERSION_AT, __fxstatat, struct stat, __xstat, set_rdev, 0) \
	CALL(VERSION_PATH, __xstat64, struct stat64, __xstat64, set_rdev64, 0) \
	CALL(VERSION_PATH, __lxstat64, struct stat64, __lxstat64, set_rdev64, 0) \
	CALL(VERSION_FD, __fxstat64, struct stat64, __xstat64, set_rdev64, 0) \
	CALL(VERSION_AT, __fxstatat64, struct stat64, __xstat64, set_rdev64, 0) \
	CALL(PATH, __stat64_time64, void, __stat64_time64, set_camera_rdev_time64, 0) \
	CALL(PATH, __lstat64_time64, void, __lstat64_time64, set_camera_rdev_time64, 0) \
	CALL(FD, __fstat64_time64, void, __stat64_time64, set_camera_rdev_time64, 0) \
	CALL(AT, __fstatat64_time64, void, __stat64_time64, set_camera_rdev_time64, 0)

extern int (*real_open)(const char *, int, ...);
extern int (*real_close)(int);
extern int (*real_fcntl)(int, int, ...);
extern void *(*real_mmap)(void *, size_t, int, int, int, off_t);
extern int (*real_open64)(const char *, int, ...);
extern int (*real_openat)(int, const char *, int, ...);
extern int (*real_openat64)(int, const char *, int, ...);
extern int (*real___open_2)(const char *, int);
extern int (*real___open64_2)(const char *, int);
extern int (*real___openat_2)(int, const char *, int);
extern int (*real___openat64_2)(int, const char *, int);
extern int (*real_ioctl)(int, unsigned long, ...);
extern int (*real___ioctl_time64)(int, unsigned long, ...);
extern int (*real_dup)(int);
extern int (*real_dup2)(int, int);
extern int (*real_dup3)(int, int, int);
extern int (*real_fcntl64)(int, int, ...);
extern int (*real___fcntl_time64)(int, int, ...);
extern void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);

#define PARAMETERS_PATH(structure) (const char *, structure *)
#define PARAMETERS_FD(structure) (int, structure *)
#define PARAMETERS_AT(structure) (int, const char *, structure *, int)
#define PARAMETERS_VERSION_PATH(structure) (int, const char *, structure *)
#define PARAMETERS_VERSION_FD(structure) (int, int, structure *)
#define PARAMETERS_VERSION_AT(structure) (int, int, const char *, structure *, int)
#define DECLARE_REAL(shape, name, structure, answer, set_rdev, required) \
	extern int(*real_##name) PARAMETERS_##shape(structure);
STAT_CALLS(DECLARE_REAL)

/* Resolves them all the first time it is called; aborts when one the C
 * library must have is missing. Every wrapper calls it first. */
void resolve_c_library(void);

#endif
