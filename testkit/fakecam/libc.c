/* The C library's own entry points (libc.h), resolved once. */

#include "fakecam.h"

/* Holds a pointer to the C library's own version of each wrapped call and fills them in a single
   pass. resolve_c_library runs resolve_all once, which looks each name up through resolve and
   stores the result in the matching real_ pointer. The pointers are NULL until then, so nothing
   may call through one earlier. The stat family is defined and resolved from STAT_CALLS, while the
   other calls are listed by hand both here and in resolve_all. */
int (*real_open)(const char *, int, ...);
int (*real_close)(int);
int (*real_fcntl)(int, int, ...);
void *(*real_mmap)(void *, size_t, int, int, int, off_t);
int (*real_open64)(const char *, int, ...);
int (*real_openat)(int, const char *, int, ...);
int (*real_openat64)(int, const char *, int, ...);
int (*real___open_2)(const char *, int);
int (*real___open64_2)(const char *, int);
int (*real___openat_2)(int, const char *, int);
int (*real___openat64_2)(int, const char *, int);
int (*real_ioctl)(int, unsigned long, ...);
int (*real___ioctl_time64)(int, unsigned long, ...);
int (*real_dup)(int);
int (*real_dup2)(int, int);
int (*real_dup3)(int, int, int);
int (*real_fcntl64)(int, int, ...);
int (*real___fcntl_time64)(int, int, ...);
void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);

#define DEFINE_REAL(shape, name, structure, answer, set_rdev, required) int(*real_##name) PARAMETERS_##shape(structure);
STAT_CALLS(DEFINE_REAL)

static pthread_once_t resolve_once = PTHREAD_ONCE_INIT;

static void *resolve(const char *name, int required)
{
	/* RTLD_NEXT searches only the libraries loaded after this one; a default lookup could find the
	   wrapper itself, which would then call itself without end. */
	void *function = dlsym(RTLD_NEXT, name);
	/* An optional name that is missing leaves its pointer NULL, which fcntl64, for one, tests
	   before falling back to real_fcntl. */
	if (function == NULL && required) {
		fprintf(stderr, "fakecam: %s not found in the C library\n", name);
		abort();
	}
	return function;
}

/* POSIX's way to store dlsym's object pointer into a function pointer. */
#define RESOLVE(name, required) *(void **)&real_##name = resolve(#name, required)
#define RESOLVE_STAT(shape, name, structure, answer, set_rdev, required) RESOLVE(name, required);

static void resolve_all(void)
{
	RESOLVE(open, 1);
	RESOLVE(open64, 1);
	RESOLVE(openat, 1);
	RESOLVE(openat64, 1);
	RESOLVE(__open_2, 1);
	RESOLVE(__open64_2, 1);
	RESOLVE(__openat_2, 1);
	RESOLVE(__openat64_2, 1);
	RESOLVE(ioctl, 1);
	RESOLVE(__ioctl_time64, 0);
	RESOLVE(close, 1);
	RESOLVE(dup, 1);
	RESOLVE(dup2, 1);
	RESOLVE(dup3, 1);
	RESOLVE(fcntl, 1);
	RESOLVE(fcntl64, 0);
	RESOLVE(__fcntl_time64, 0);
	RESOLVE(mmap, 1);
	RESOLVE(mmap64, 1);
	STAT_CALLS(RESOLVE_STAT)
}

void resolve_c_library(void)
{
	/* Threads that arrive during the first call wait here until resolve_all has returned, so none
	   sees a half-filled set. */
	pthread_once(&resolve_once, resolve_all);
}

