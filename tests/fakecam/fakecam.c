/*
 * fakecam: an LD_PRELOAD library that makes /dev/video0 open as a V4L2
 * capture camera (BGR24, memory-mapped buffers) whose frames carry their
 * sequence number, so a program that uses OpenCV's V4L2 backend runs its
 * whole capture path without a camera. Configured by FAKECAM_* environment
 * variables; see README.md beside this file.
 *
 * The descriptor handed out for the camera is a memfd: mmap, select, poll
 * and fstat then work on it natively, and only open, ioctl and close need
 * to be intercepted.
 */
#define _GNU_SOURCE
/* Fortified headers turn open() into an inline wrapper this file could not define. */
#undef _FORTIFY_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <linux/videodev2.h>

#define DEVICE_PATH "/dev/video0"
#define MAX_BUFFERS 4
/* A side of at least 16 gives every mark bit one pixel of width, keeps the divisors in
   draw_gradient above zero, and leaves room for the 8 mark rows and 2 guard rows drawn at that
   height. */
#define MIN_SIDE 16
/* With both sides at 4096, four buffers take 4 * 50331648 = 201326592 bytes, so the buffer offsets
   fit the 32-bit m.offset field. */
#define MAX_SIDE 4096
/* Sixteen bits show the frame numbers 0 to 65535; after that the marks start again from 0, while
   the buffer's sequence field goes on counting. */
#define MARK_BITS 16

/* The C library's functions, resolved once. */
static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real___open_2)(const char *, int);
static int (*real___open64_2)(const char *, int);
static int (*real___openat_2)(int, const char *, int);
static int (*real___openat64_2)(int, const char *, int);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_close)(int);

/* The wrappers may be entered first from any thread, so the lookup is tied to the first call and
   not to a constructor having run. */
static pthread_once_t resolve_once = PTHREAD_ONCE_INIT;

/* RTLD_NEXT looks only behind this library in the search order, so the result is the function a
   wrapper stands in front of and not the wrapper itself. A missing name ends the process, since a
   wrapper would otherwise call through a NULL pointer. */
static void *resolve(const char *name)
{
	void *function = dlsym(RTLD_NEXT, name);
	if (function == NULL) {
		fprintf(stderr, "fakecam: %s not found in the C library\n", name);
		abort();
	}
	return function;
}

/* POSIX's way to store dlsym's object pointer into a function pointer. */
#define RESOLVE(name) (*(void **)&real_##name = resolve(#name))

static void resolve_all(void)
{
	RESOLVE(open);
	RESOLVE(open64);
	RESOLVE(openat);
	RESOLVE(openat64);
	RESOLVE(__open_2);
	RESOLVE(__open64_2);
	RESOLVE(__openat_2);
	RESOLVE(__openat64_2);
	RESOLVE(ioctl);
	RESOLVE(close);
}

/* Comes first in every wrapper: the real_ pointers are NULL until it has run. */
static void init(void)
{
	pthread_once(&resolve_once, resolve_all);
}

/* The one camera: its settings from the environment and its stream state. */
struct camera {
	int fd; /* -1 while closed */
	pid_t owner; /* a forked child shares the descriptor but not the camera */
	unsigned width, height, fps;
	long stop_after; /* last frame delivered; -1: never stops */
	const char *log_path;
	unsigned char *background; /* width * height * 3, BGR */

	unsigned buffer_count;
	/* Also the distance between buffers in the memfd. A client passes the resulting offset to
	   mmap, which takes only multiples of the page size. */
	size_t buffer_length; /* page-aligned frame size */
	/* Shared with the client's mappings of the same memfd, so a frame drawn here appears there
	   without a copy. */
	unsigned char *buffers; /* our own mapping of the memfd */
	/* The oldest index is at 0. An index stands here at most once, which keeps the queue within
	   MAX_BUFFERS. */
	int queued[MAX_BUFFERS]; /* FIFO of queued buffer indexes */
	unsigned queue_length;
	int streaming;
	/* Restarts at 0 with each stream, and gives the marks, the due time and the sequence field of
	   a frame. */
	unsigned long frame; /* number of the next frame */
	struct timespec stream_start;
};

static struct camera camera = { .fd = -1 };
/* Held by open_camera, close_camera and the ioctl wrapper around their use of the camera's state.
   The helpers they call expect it to be held and do not take it, as it is not recursive. */
static pthread_mutex_t camera_lock = PTHREAD_MUTEX_INITIALIZER;

/* Runs without the lock. The acquire load pairs with the release store in open_camera, which sets
   owner before fd, so a thread that sees the descriptor also sees its owner. In a forked child the
   process number differs, so its calls on the inherited descriptor go to the C library and leave
   the camera's state and log alone. */
static int is_camera(int fd)
{
	return fd >= 0 && __atomic_load_n(&camera.fd, __ATOMIC_ACQUIRE) == fd && camera.owner == getpid();
}

/* Uses the C library's open and close directly: the caller holds camera_lock, which this library's
   own open could try to take again. A log that cannot be written is reported on stderr and does
   not fail the camera call. */
static void log_event(const char *event)
{
	if (camera.log_path == NULL)
		return;
	int fd = real_open(camera.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd < 0) {
		fprintf(stderr, "fakecam: cannot open log %s: %s\n", camera.log_path, strerror(errno));
		return;
	}
	char line[32];
	int length = snprintf(line, sizeof line, "%s\n", event);
	if (write(fd, line, (size_t)length) != length)
		fprintf(stderr, "fakecam: cannot write log %s\n", camera.log_path);
	real_close(fd);
}

/* Returns -1 so that a parser can report and fail in one statement; errno is left for configure to
   set. */
static int config_error(const char *name, const char *value)
{
	fprintf(stderr, "fakecam: bad %s: %s\n", name, value);
	return -1;
}

/* Takes a whole decimal number from 0 to max. An empty text, trailing characters as in "30fps", a
   negative number or an overflow is refused, and then the caller's value keeps its default. */
static int parse_number(const char *name, const char *text, long max, long *value)
{
	char *end;
	errno = 0;
	long number = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || number < 0 || number > max)
		return config_error(name, text);
	*value = number;
	return 0;
}

/* Skips whitespace and # comment lines, then reads one decimal header field. */
static int read_ppm_field(FILE *file, long *value)
{
	int c = fgetc(file);
	for (;;) {
		while (c == ' ' || c == '\t' || c == '\n' || c == '\r')
			c = fgetc(file);
		if (c != '#')
			break;
		while (c != '\n' && c != EOF)
			c = fgetc(file);
	}
	if (c < '0' || c > '9')
		return -1;
	long number = 0;
	/* The limit stops the number long before a long can overflow. For 12345678 the loop ends at
	   1234567, and the 8 still in hand is not whitespace, so the field is refused. */
	while (c >= '0' && c <= '9' && number < 1000000) {
		number = number * 10 + (c - '0');
		c = fgetc(file);
	}
	/* exactly one whitespace ends the field, so the pixel data follow it */
	if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
		return -1;
	*value = number;
	return 0;
}

/* Draws the P6 picture at PATH over the background, scaled to fill it. */
static int load_picture(const char *path)
{
	FILE *file = fopen(path, "rb");
	if (file == NULL) {
		fprintf(stderr, "fakecam: cannot open FAKECAM_PICTURE %s: %s\n", path, strerror(errno));
		return -1;
	}
	long width, height, maxval;
	unsigned char *rgb = NULL;
	/* The order of the tests matters: the fields are read in the order they stand in the file, and
	   the sizes are compared only once all three have been set. The limit of 20000 a side keeps
	   the byte count at 1200000000 or less, which a 32-bit size_t holds. */
	int ok = fgetc(file) == 'P' && fgetc(file) == '6' && read_ppm_field(file, &width) == 0 &&
		 read_ppm_field(file, &height) == 0 && read_ppm_field(file, &maxval) == 0 &&
		 width > 0 && height > 0 && width <= 20000 && height <= 20000 && maxval == 255;
	if (ok) {
		size_t size = (size_t)width * (size_t)height * 3;
		rgb = malloc(size);
		ok = rgb != NULL && fread(rgb, 1, size, file) == size;
	}
	fclose(file);
	if (!ok) {
		free(rgb);
		return config_error("FAKECAM_PICTURE (not a binary PPM with maxval 255)", path);
	}
	for (unsigned y = 0; y < camera.height; y++) {
		/* Nearest-neighbour scaling, each axis by itself, so the proportions of the picture are
		   not kept. With a source 320 wide and a camera 640 wide, x = 639 reads column 639 * 320 /
		   640 = 319, the last one; the result stays below the source size at any scale. */
		size_t source_y = (size_t)y * (size_t)height / camera.height;
		for (unsigned x = 0; x < camera.width; x++) {
			size_t source_x = (size_t)x * (size_t)width / camera.width;
			const unsigned char *from = rgb + (source_y * (size_t)width + source_x) * 3;
			unsigned char *to = camera.background + ((size_t)y * camera.width + x) * 3;
			/* The file holds red, green, blue; the camera delivers blue, green, red. */
			to[0] = from[2];
			to[1] = from[1];
			to[2] = from[0];
		}
	}
	free(rgb);
	return 0;
}

/* Blue rises from 0 to 255 from left to right and green from top to bottom, while red stays at
   128. */
static void draw_gradient(void)
{
	for (unsigned y = 0; y < camera.height; y++)
		for (unsigned x = 0; x < camera.width; x++) {
			unsigned char *pixel = camera.background + ((size_t)y * camera.width + x) * 3;
			pixel[0] = (unsigned char)(x * 255 / (camera.width - 1));
			pixel[1] = (unsigned char)(y * 255 / (camera.height - 1));
			pixel[2] = 128;
		}
}

/* An eighth of the height, but at least 8 rows: 60 rows at a height of 480, 8 at a height of 16. */
static unsigned mark_rows(void)
{
	return camera.height / 8 > 8 ? camera.height / 8 : 8;
}

/* Plain grey rows that part the marks from the background: 15 at a height of 480, never fewer than
   2. */
static unsigned guard_rows(void)
{
	return camera.height / 32 > 2 ? camera.height / 32 : 2;
}

/* Writes frame NUMBER into TO: the background under the number's marks. */
static void draw_frame(unsigned char *to, unsigned long number)
{
	size_t row = (size_t)camera.width * 3;
	memcpy(to, camera.background, row * camera.height);
	/* At a width of 640 a cell is 40 pixels. Where the width is no multiple of 16, the pixels left
	   over at the right stay grey. */
	unsigned cell = camera.width / MARK_BITS;
	unsigned marks = mark_rows();
	unsigned band = marks + guard_rows();
	for (unsigned y = 0; y < band; y++) {
		unsigned char *line = to + y * row;
		memset(line, 128, row);
		if (y >= marks)
			continue;
		for (unsigned bit = 0; bit < MARK_BITS; bit++) {
			/* The highest bit is leftmost, 1 is white and 0 is black. Frame 5, binary 101, has
			   white cells 13 and 15, counted from 0 at the left. */
			int one = (number >> (MARK_BITS - 1 - bit)) & 1;
			memset(line + (size_t)bit * cell * 3, one ? 255 : 0, (size_t)cell * 3);
		}
	}
}

/* Reads the environment; -1 with errno set when the camera cannot open. */
static int configure(void)
{
	const char *value;
	if ((value = getenv("FAKECAM_ABSENT")) != NULL && strcmp(value, "1") == 0) {
		errno = ENOENT;
		return -1;
	}
	if ((value = getenv("FAKECAM_FAIL")) != NULL && strcmp(value, "open") == 0) {
		errno = EIO;
		return -1;
	}
	/* Here value still holds FAKECAM_FAIL. An empty value counts as unset, "querycap" is acted on
	   later in camera_ioctl, and any other word refuses the open. */
	if (value != NULL && strcmp(value, "querycap") != 0 && value[0] != '\0') {
		config_error("FAKECAM_FAIL", value);
		goto bad;
	}

	camera.width = 640;
	camera.height = 480;
	if ((value = getenv("FAKECAM_SIZE")) != NULL) {
		unsigned width, height;
		char extra;
		/* The %c catches trailing text: "640x480" converts two items and passes, "640x480p"
		   converts three and is refused. */
		if (sscanf(value, "%ux%u%c", &width, &height, &extra) != 2 || width < MIN_SIDE ||
		    height < MIN_SIDE || width > MAX_SIDE || height > MAX_SIDE) {
			config_error("FAKECAM_SIZE", value);
			goto bad;
		}
		camera.width = width;
		camera.height = height;
	}
	long number = 30;
	if ((value = getenv("FAKECAM_FPS")) != NULL && parse_number("FAKECAM_FPS", value, 100000, &number) != 0)
		goto bad;
	camera.fps = (unsigned)number;
	camera.stop_after = -1;
	if ((value = getenv("FAKECAM_STOP_AFTER")) != NULL &&
	    parse_number("FAKECAM_STOP_AFTER", value, 1L << 30, &camera.stop_after) != 0)
		goto bad;
	camera.log_path = getenv("FAKECAM_LOG");

	/* The background outlives close_camera and is replaced here at the next open, since the size
	   may have changed. On the first open the pointer is NULL, which free accepts. */
	free(camera.background);
	camera.background = malloc((size_t)camera.width * camera.height * 3);
	if (camera.background == NULL) {
		errno = ENOMEM;
		return -1;
	}
	if ((value = getenv("FAKECAM_PICTURE")) != NULL) {
		if (load_picture(value) != 0)
			goto bad;
	} else {
		/* Needed only without a picture, which would cover every pixel of the background. */
		draw_gradient();
	}
	return 0;
bad:
	/* Set last, because the calls that led here may have left another errno. A bad setting, an
	   unreadable picture included, thus shows as EINVAL, with the details on stderr. */
	errno = EINVAL;
	return -1;
}

static int open_camera(int flags)
{
	pthread_mutex_lock(&camera_lock);
	int fd = -1;
	/* One open at a time in a process; a second gets EBUSY until the first descriptor is closed. A
	   forked child passes this test, since owner is its parent, and opens a camera in its own copy
	   of the state. */
	if (camera.fd >= 0 && camera.owner == getpid()) {
		errno = EBUSY;
	} else if (configure() == 0) {
		fd = memfd_create("fakecam", (flags & O_CLOEXEC) ? MFD_CLOEXEC : 0);
		if (fd >= 0) {
			camera.buffer_count = 0;
			camera.buffers = NULL;
			camera.queue_length = 0;
			camera.streaming = 0;
			camera.owner = getpid();
			/* Stored last, as this is what makes is_camera true for other threads: the state and
			   owner must be in place before it. */
			__atomic_store_n(&camera.fd, fd, __ATOMIC_RELEASE);
			log_event("open");
		}
	}
	/* The log and the unlock may change errno, which has to reach the caller as the failing step
	   left it. */
	int saved_errno = errno;
	pthread_mutex_unlock(&camera_lock);
	errno = saved_errno;
	return fd;
}

static void fill_format(struct v4l2_format *format)
{
	struct v4l2_pix_format *pix = &format->fmt.pix;
	memset(&format->fmt, 0, sizeof format->fmt);
	format->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	pix->width = camera.width;
	pix->height = camera.height;
	pix->pixelformat = V4L2_PIX_FMT_BGR24;
	pix->field = V4L2_FIELD_NONE;
	pix->bytesperline = camera.width * 3;
	pix->sizeimage = camera.width * camera.height * 3;
	pix->colorspace = V4L2_COLORSPACE_SRGB;
}

/* The mapping's length is computed from buffer_count, so the unmapping has to come before the
   count is cleared. Safe to repeat, as buffers is then NULL. A client's own mappings are not
   touched. */
static void free_buffers(void)
{
	if (camera.buffers != NULL)
		munmap(camera.buffers, camera.buffer_length * camera.buffer_count);
	camera.buffers = NULL;
	camera.buffer_count = 0;
	camera.queue_length = 0;
}

/* Replaces any earlier buffers and empties the queue. The count granted is written back, so a
   request for 10 returns 4, and a count of 0 just releases what was there. If a later step fails,
   the camera is left with no buffers. */
static int request_buffers(struct v4l2_requestbuffers *request)
{
	if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP)
		return EINVAL;
	if (camera.streaming)
		return EBUSY;
	free_buffers();
	unsigned count = request->count < MAX_BUFFERS ? request->count : MAX_BUFFERS;
	request->count = count;
	if (count == 0)
		return 0;
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	size_t frame_size = (size_t)camera.width * camera.height * 3;
	/* Rounds up to whole pages. With 4096-byte pages, a 160x120 frame of 57600 bytes takes 15
	   pages, 61440 bytes; a 640x480 frame of 921600 bytes is exactly 225 pages. */
	camera.buffer_length = (frame_size + page - 1) / page * page;
	size_t total = camera.buffer_length * count;
	/* The memfd starts out empty, and touching a mapped page beyond the end of a file raises
	   SIGBUS, so it gets its size before it is mapped. */
	if (ftruncate(camera.fd, (off_t)total) != 0)
		return errno;
	void *mapping = mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_SHARED, camera.fd, 0);
	if (mapping == MAP_FAILED)
		return errno;
	camera.buffers = mapping;
	camera.buffer_count = count;
	return 0;
}

/* Fills in what is known of a buffer apart from its contents; bytesused, sequence and timestamp
   are left to dequeue_buffer. The queued flag is worked out from the queue as it stands, so
   callers change the queue first. */
static void describe_buffer(struct v4l2_buffer *buffer, unsigned index)
{
	buffer->index = index;
	buffer->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	buffer->memory = V4L2_MEMORY_MMAP;
	buffer->length = (uint32_t)camera.buffer_length;
	buffer->m.offset = (uint32_t)(camera.buffer_length * index);
	buffer->field = V4L2_FIELD_NONE;
	buffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	for (unsigned i = 0; i < camera.queue_length; i++)
		if (camera.queued[i] == (int)index)
			buffer->flags |= V4L2_BUF_FLAG_QUEUED;
}

static int queue_buffer(struct v4l2_buffer *buffer)
{
	if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->index >= camera.buffer_count)
		return EINVAL;
	/* Refusing an index that is already queued also bounds the array: at most buffer_count
	   entries, and so at most MAX_BUFFERS, can be waiting when the next line appends. */
	for (unsigned i = 0; i < camera.queue_length; i++)
		if (camera.queued[i] == (int)buffer->index)
			return EINVAL;
	camera.queued[camera.queue_length++] = (int)buffer->index;
	describe_buffer(buffer, buffer->index);
	return 0;
}

/* Sleeps until frame NUMBER is due, so the camera keeps its frame rate. */
static void wait_for_frame(unsigned long number)
{
	/* A rate of 0 means no pacing: frames come as fast as they are dequeued. */
	if (camera.fps == 0)
		return;
	struct timespec due = camera.stream_start;
	/* Counted from the start of the stream and not from the previous frame, so a slow reader or a
	   rounded interval does not shift later frames. At 30 a second, frame 45 is due 1500000000 ns
	   after the start. */
	unsigned long long offset = (unsigned long long)number * 1000000000ULL / camera.fps;
	due.tv_sec += (time_t)(offset / 1000000000ULL);
	due.tv_nsec += (long)(offset % 1000000000ULL);
	/* Both parts are below one second, so one carry is enough: 0.8 s plus 0.5 s becomes one second
	   more and 300000000 ns. */
	if (due.tv_nsec >= 1000000000L) {
		due.tv_sec++;
		due.tv_nsec -= 1000000000L;
	}
	/* The deadline is absolute, so a sleep broken off by a signal is resumed with the same value.
	   clock_nanosleep returns its error number and does not set errno. */
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL) == EINTR)
		;
}

/* Blocks for the next frame rather than answering EAGAIN: select() on the
 * memfd returns at once, so EAGAIN would only make the caller spin. */
static int dequeue_buffer(struct v4l2_buffer *buffer)
{
	/* An empty queue is an error and not a wait, so a client has to queue a buffer before it asks
	   for a frame. */
	if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !camera.streaming || camera.queue_length == 0)
		return EINVAL;
	/* Tested before the wait, so the failure comes at once. Frames count from 0: with
	   FAKECAM_STOP_AFTER=5, frames 0 to 5 are delivered and the seventh request gets EIO. */
	if (camera.stop_after >= 0 && camera.frame > (unsigned long)camera.stop_after)
		return EIO;
	wait_for_frame(camera.frame);
	unsigned index = (unsigned)camera.queued[0];
	/* Lowered before the move, so that it is the number of entries left to shift to the front. */
	camera.queue_length--;
	memmove(camera.queued, camera.queued + 1, camera.queue_length * sizeof camera.queued[0]);
	draw_frame(camera.buffers + camera.buffer_length * index, camera.frame);

	/* The index has left the queue by now, so the client gets the buffer without the queued flag
	   and may queue it again. */
	describe_buffer(buffer, index);
	buffer->bytesused = camera.width * camera.height * 3;
	buffer->sequence = (uint32_t)camera.frame;
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	buffer->timestamp.tv_sec = now.tv_sec;
	buffer->timestamp.tv_usec = now.tv_nsec / 1000;
	camera.frame++;
	return 0;
}

/* Answers one ioctl on the camera: 0, or the errno to fail with. */
static int camera_ioctl(unsigned long request, void *arg)
{
	switch (request) {
	case VIDIOC_QUERYCAP: {
		const char *fail = getenv("FAKECAM_FAIL");
		/* The variable is looked up at every query, so this failure follows the environment at the
		   time of the call and not at the open. */
		if (fail != NULL && strcmp(fail, "querycap") == 0)
			return EIO;
		struct v4l2_capability *cap = arg;
		memset(cap, 0, sizeof *cap);
		snprintf((char *)cap->driver, sizeof cap->driver, "fakecam");
		snprintf((char *)cap->card, sizeof cap->card, "Software camera");
		snprintf((char *)cap->bus_info, sizeof cap->bus_info, "platform:fakecam");
		cap->version = 0x00050000;
		cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
		cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
		return 0;
	}
	case VIDIOC_ENUMINPUT: {
		struct v4l2_input *input = arg;
		/* A program lists inputs by raising the index until it gets EINVAL; here that happens at
		   1. */
		if (input->index != 0)
			return EINVAL;
		memset(input, 0, sizeof *input);
		snprintf((char *)input->name, sizeof input->name, "Camera");
		input->type = V4L2_INPUT_TYPE_CAMERA;
		return 0;
	}
	case VIDIOC_G_INPUT:
		*(int *)arg = 0;
		return 0;
	case VIDIOC_S_INPUT:
		return *(int *)arg == 0 ? 0 : EINVAL;
	case VIDIOC_ENUM_FMT: {
		struct v4l2_fmtdesc *description = arg;
		if (description->index != 0 || description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		memset(description->description, 0, sizeof description->description);
		snprintf((char *)description->description, sizeof description->description, "BGR24");
		description->pixelformat = V4L2_PIX_FMT_BGR24;
		description->flags = 0;
		return 0;
	}
	case VIDIOC_G_FMT:
	case VIDIOC_S_FMT:
	case VIDIOC_TRY_FMT: {
		/* One fixed format, whatever is asked for, as many webcams do. */
		struct v4l2_format *format = arg;
		if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		/* The format is settled while buffers exist. A client that wants to set it again first
		   releases them with a VIDIOC_REQBUFS of count 0. */
		if (request == VIDIOC_S_FMT && camera.buffer_count > 0)
			return EBUSY;
		fill_format(format);
		return 0;
	}
	case VIDIOC_G_PARM:
	case VIDIOC_S_PARM: {
		struct v4l2_streamparm *parm = arg;
		if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		memset(&parm->parm, 0, sizeof parm->parm);
		parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
		parm->parm.capture.timeperframe.numerator = 1;
		parm->parm.capture.timeperframe.denominator = camera.fps;
		parm->parm.capture.readbuffers = MAX_BUFFERS;
		return 0;
	}
	case VIDIOC_REQBUFS:
		return request_buffers(arg);
	case VIDIOC_QUERYBUF: {
		struct v4l2_buffer *buffer = arg;
		if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->index >= camera.buffer_count)
			return EINVAL;
		describe_buffer(buffer, buffer->index);
		return 0;
	}
	case VIDIOC_QBUF:
		return queue_buffer(arg);
	case VIDIOC_DQBUF:
		return dequeue_buffer(arg);
	case VIDIOC_STREAMON:
		if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE || camera.buffer_count == 0)
			return EINVAL;
		/* Starting a running stream again succeeds without resetting the frame number or the clock
		   the due times are counted from. */
		if (!camera.streaming) {
			camera.streaming = 1;
			camera.frame = 0;
			clock_gettime(CLOCK_MONOTONIC, &camera.stream_start);
			log_event("streamon");
		}
		return 0;
	case VIDIOC_STREAMOFF:
		if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		if (camera.streaming) {
			camera.streaming = 0;
			log_event("streamoff");
		}
		/* Stopping takes back the queued buffers even if no stream was running. They stay
		   allocated and mapped, but have to be queued again before the next frame can be dequeued. */
		camera.queue_length = 0;
		return 0;
	default:
		/* The usual answer to a request a device does not know, by which a program can tell an
		   unsupported call from a failed one. */
		return ENOTTY;
	}
}

/* Resets the state but leaves the descriptor open, for the close wrapper to close afterwards. In
   that order the number is no longer the camera's when the kernel can hand it out again for
   another file. */
static void close_camera(void)
{
	pthread_mutex_lock(&camera_lock);
	free_buffers();
	camera.streaming = 0;
	__atomic_store_n(&camera.fd, -1, __ATOMIC_RELEASE);
	log_event("close");
	pthread_mutex_unlock(&camera_lock);
}

/* The intercepted calls: each passes straight through unless it concerns the
 * camera. */

static int is_camera_path(int dirfd, const char *path)
{
	/* The exact text is compared: another spelling of the path, or a link to it, goes to the C
	   library. */
	return path != NULL && strcmp(path, DEVICE_PATH) == 0 && (dirfd == AT_FDCWD || path[0] == '/');
}

static mode_t mode_argument(int flags, va_list arguments)
{
	/* O_TMPFILE includes the bit of O_DIRECTORY, so the whole mask is compared; a test for any
	   common bit would read a mode that a plain directory open never passed. */
	if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
		return (mode_t)va_arg(arguments, int);
	return 0;
}

int open(const char *path, int flags, ...)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return open_camera(flags);
	va_list arguments;
	va_start(arguments, flags);
	mode_t mode = mode_argument(flags, arguments);
	va_end(arguments);
	return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return open_camera(flags);
	va_list arguments;
	va_start(arguments, flags);
	mode_t mode = mode_argument(flags, arguments);
	va_end(arguments);
	return real_open64(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
	init();
	if (is_camera_path(dirfd, path))
		return open_camera(flags);
	va_list arguments;
	va_start(arguments, flags);
	mode_t mode = mode_argument(flags, arguments);
	va_end(arguments);
	return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
	init();
	if (is_camera_path(dirfd, path))
		return open_camera(flags);
	va_list arguments;
	va_start(arguments, flags);
	mode_t mode = mode_argument(flags, arguments);
	va_end(arguments);
	return real_openat64(dirfd, path, flags, mode);
}

/* With _FORTIFY_SOURCE, glibc's headers send an open without a mode here when the flags are not
   known at compile time, so programs built that way would miss the camera without this and its
   three siblings. */
int __open_2(const char *path, int flags)
{
	init();
	return is_camera_path(AT_FDCWD, path) ? open_camera(flags) : real___open_2(path, flags);
}

int __open64_2(const char *path, int flags)
{
	init();
	return is_camera_path(AT_FDCWD, path) ? open_camera(flags) : real___open64_2(path, flags);
}

int __openat_2(int dirfd, const char *path, int flags)
{
	init();
	return is_camera_path(dirfd, path) ? open_camera(flags) : real___openat_2(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char *path, int flags)
{
	init();
	return is_camera_path(dirfd, path) ? open_camera(flags) : real___openat64_2(dirfd, path, flags);
}

int ioctl(int fd, unsigned long request, ...)
{
	init();
	va_list arguments;
	va_start(arguments, request);
	void *arg = va_arg(arguments, void *);
	va_end(arguments);
	if (!is_camera(fd))
		return real_ioctl(fd, request, arg);
	/* One camera call runs at a time, so the queue and the stream state cannot change under a call
	   in progress. */
	pthread_mutex_lock(&camera_lock);
	int error = camera_ioctl(request, arg);
	pthread_mutex_unlock(&camera_lock);
	/* camera_ioctl returns the error number itself; it becomes -1 and errno here, after the
	   unlock, so that nothing can overwrite it. */
	if (error != 0) {
		errno = error;
		return -1;
	}
	return 0;
}

int close(int fd)
{
	init();
	if (is_camera(fd))
		close_camera();
	return real_close(fd);
}
