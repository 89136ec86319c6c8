// What a machine without a camera module lacks for libcamera's virtual
// camera to reach a V4L2 program through libcamerify (v4l2-compat): loaded
// with LD_PRELOAD ahead of v4l2-compat, for the tests only.
//
// - No DMA-BUF provider here: libcamera's allocator then takes /dev/udmabuf,
//   hands it a sealed memfd with UDMABUF_CREATE and maps what comes back. A
//   descriptor of our own stands in for /dev/udmabuf and answers with a
//   duplicate of the memfd, which maps the same memory.
// - v4l2-compat takes over an open only of a character device of major 81:
//   /dev/video0 is a node with /dev/null's numbers (testkit/libcamera_root.py
//   makes it in each run's /dev), and fstat reports 81:0 for it.
// - v4l2-compat finds the camera for that device number among the camera's
//   SystemDevices property, which virtual cameras lack: it is added.
// - v4l2-compat reads the default of FrameDurationLimits as a 64-bit
//   integer, which the virtual camera gives none: it gets 64-bit limits.
// - The virtual camera makes a frame as soon as one is asked for: a frame
//   is handed out (VIDIOC_DQBUF) at 30 frames a second at most, a camera
//   module's pace.
//
// Made for libcamera 0.4.0: what stands in for Camera::properties() and
// Camera::controls(), and what v4l2-compat is taken to check, lean on its
// internals.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/udmabuf.h>
#include <linux/videodev2.h>
#include <time.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <libcamera/camera.h>
#include <libcamera/control_ids.h>
#include <libcamera/controls.h>
#include <libcamera/property_ids.h>

namespace {

const char udmabuf_path[] = "/dev/udmabuf";
const char video_path[] = "/dev/video0";
const dev_t video_device = makedev(81, 0);
const dev_t placeholder_device = makedev(1, 3); // /dev/null's numbers

std::mutex lock;
std::set<int> udmabuf_fds; // each allocator opens its own
const long frame_interval_ns = 1000000000L / 30;
struct timespec next_frame_due;

void wait_for_frame_due()
{
	struct timespec now, due;
	clock_gettime(CLOCK_MONOTONIC, &now);
	{
		std::lock_guard<std::mutex> guard(lock);
		bool late = next_frame_due.tv_sec < now.tv_sec ||
			    (next_frame_due.tv_sec == now.tv_sec && next_frame_due.tv_nsec < now.tv_nsec);
		due = late ? now : next_frame_due;
		next_frame_due = due;
		next_frame_due.tv_nsec += frame_interval_ns;
		if (next_frame_due.tv_nsec >= 1000000000L) {
			next_frame_due.tv_sec++;
			next_frame_due.tv_nsec -= 1000000000L;
		}
	}
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR)
		;
}

// The definition of NAME that this one stands in front of; none is a
// mistake (another libcamera, another C library) that must not pass quietly.
template <typename Function> Function next(const char *name)
{
	void *found = dlsym(RTLD_NEXT, name);
	if (found == nullptr) {
		fprintf(stderr, "libcamera stand-in: no %s to pass on to\n", name);
		abort();
	}
	return reinterpret_cast<Function>(found);
}

int open_udmabuf(int flags)
{
	std::lock_guard<std::mutex> guard(lock);
	int fd = memfd_create("udmabuf stand-in", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
	if (fd >= 0)
		udmabuf_fds.insert(fd);
	return fd;
}

bool is_udmabuf(int fd)
{
	std::lock_guard<std::mutex> guard(lock);
	return udmabuf_fds.count(fd) != 0;
}

// Whether FD is the placeholder /dev/video0.
bool is_video_placeholder(int fd, const struct stat *st)
{
	if (!S_ISCHR(st->st_mode) || st->st_rdev != placeholder_device)
		return false;
	char link[32], target[sizeof video_path + 1];
	snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
	ssize_t length = readlink(link, target, sizeof target);
	return length == (ssize_t)strlen(video_path) && memcmp(target, video_path, (size_t)length) == 0;
}

mode_t mode_argument(int flags, va_list arguments)
{
	return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(arguments, int) : 0;
}

} // namespace

extern "C" {

#define OPEN(name)                                                                  \
	int name(const char *path, int flags, ...)                                  \
	{                                                                           \
		va_list arguments;                                                  \
		va_start(arguments, flags);                                         \
		mode_t mode = mode_argument(flags, arguments);                      \
		va_end(arguments);                                                  \
		if (strcmp(path, udmabuf_path) == 0)                                \
			return open_udmabuf(flags);                                 \
		static const auto real = next<int (*)(const char *, int, ...)>(#name); \
		return real(path, flags, mode);                                     \
	}
#define OPENAT(name)                                                                     \
	int name(int dirfd, const char *path, int flags, ...)                            \
	{                                                                                \
		va_list arguments;                                                       \
		va_start(arguments, flags);                                              \
		mode_t mode = mode_argument(flags, arguments);                           \
		va_end(arguments);                                                       \
		if (strcmp(path, udmabuf_path) == 0)                                     \
			return open_udmabuf(flags);                                      \
		static const auto real = next<int (*)(int, const char *, int, ...)>(#name); \
		return real(dirfd, path, flags, mode);                                   \
	}
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)

int fstat(int fd, struct stat *st)
{
	static const auto real = next<int (*)(int, struct stat *)>("fstat");
	int result = real(fd, st);
	if (result == 0 && is_video_placeholder(fd, st))
		st->st_rdev = video_device;
	return result;
}

int ioctl(int fd, unsigned long request, ...)
{
	va_list arguments;
	va_start(arguments, request);
	void *argument = va_arg(arguments, void *);
	va_end(arguments);
	if (request == UDMABUF_CREATE && is_udmabuf(fd)) {
		const struct udmabuf_create *create = static_cast<const struct udmabuf_create *>(argument);
		return fcntl((int)create->memfd, (create->flags & UDMABUF_FLAGS_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
	}
	static const auto real = next<int (*)(int, unsigned long, void *)>("ioctl");
	if (request == VIDIOC_DQBUF)
		wait_for_frame_due();
	return real(fd, request, argument);
}

} // extern "C"

namespace libcamera {

const ControlList &Camera::properties() const
{
	static std::map<const Camera *, ControlList> amended;
	std::lock_guard<std::mutex> guard(lock);
	auto found = amended.find(this);
	if (found == amended.end()) {
		static const auto real = next<const ControlList &(*)(const Camera *)>("_ZNK9libcamera6Camera10propertiesEv");
		ControlList list = real(this);
		static const int64_t devices[] = { (int64_t)video_device };
		if (!list.contains(properties::SystemDevices.id()))
			list.set(properties::SystemDevices, Span<const int64_t>(devices));
		found = amended.emplace(this, std::move(list)).first;
	}
	return found->second;
}

const ControlInfoMap &Camera::controls() const
{
	static std::map<const Camera *, ControlInfoMap> amended;
	std::lock_guard<std::mutex> guard(lock);
	auto found = amended.find(this);
	if (found == amended.end()) {
		static const auto real = next<const ControlInfoMap &(*)(const Camera *)>("_ZNK9libcamera6Camera8controlsEv");
		const ControlInfoMap &given = real(this);
		ControlInfoMap::Map map(given.begin(), given.end());
		map.erase(&controls::FrameDurationLimits);
		map.emplace(&controls::FrameDurationLimits,
			    ControlInfo(ControlValue(int64_t(16666)), ControlValue(int64_t(33333)),
					ControlValue(int64_t(33333))));
		found = amended.emplace(this, ControlInfoMap(std::move(map), given.idmap())).first;
	}
	return found->second;
}

} // namespace libcamera
