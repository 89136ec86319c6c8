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
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <jpeglib.h>
#include <linux/videodev2.h>

#define DEVICE_PATH "/dev/video0"
#define DEVICE_MAJOR 81 /* the V4L2 character devices */
#define MAX_BUFFERS 8
#define MAX_DESCRIPTORS 8
#define MAX_FORMATS 4
#define MAX_SIZES 4
#define MIN_SIDE 16
#define MAX_SIDE 4096
#define MARK_BITS 16
#define UNPACED_RATE 1000 /* the frame rate reported by a camera without pacing */

/* The C library's functions, resolved once. Those a C library may lack
 * (the __xstat and *_time64 forms) stay NULL; nothing can call them then. */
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
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_fcntl64)(int, int, ...);
static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
static void *(*real_mmap64)(void *, size_t, int, int, int, off64_t);
static int (*real_stat)(const char *, struct stat *);
static int (*real_fstat)(int, struct stat *);
static int (*real_lstat)(const char *, struct stat *);
static int (*real_fstatat)(int, const char *, struct stat *, int);
static int (*real_stat64)(const char *, struct stat64 *);
static int (*real_fstat64)(int, struct stat64 *);
static int (*real_lstat64)(const char *, struct stat64 *);
static int (*real_fstatat64)(int, const char *, struct stat64 *, int);
static int (*real___xstat)(int, const char *, struct stat *);
static int (*real___lxstat)(int, const char *, struct stat *);
static int (*real___fxstat)(int, int, struct stat *);
static int (*real___fxstatat)(int, int, const char *, struct stat *, int);
static int (*real___xstat64)(int, const char *, struct stat64 *);
static int (*real___lxstat64)(int, const char *, struct stat64 *);
static int (*real___fxstat64)(int, int, struct stat64 *);
static int (*real___fxstatat64)(int, int, const char *, struct stat64 *, int);
/* 32-bit systems with 64-bit time: the structure is the C library's own. */
static int (*real___stat64_time64)(const char *, void *);
static int (*real___lstat64_time64)(const char *, void *);
static int (*real___fstat64_time64)(int, void *);
static int (*real___fstatat64_time64)(int, const char *, void *, int);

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
#define RESOLVE(name) (*(void **)&real_##name = resolve(#name, 1))
#define RESOLVE_IF_THERE(name) (*(void **)&real_##name = resolve(#name, 0))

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
	RESOLVE(dup);
	RESOLVE(dup2);
	RESOLVE(dup3);
	RESOLVE(fcntl);
	RESOLVE_IF_THERE(fcntl64);
	RESOLVE(mmap);
	RESOLVE(mmap64);
	RESOLVE(stat);
	RESOLVE(fstat);
	RESOLVE(lstat);
	RESOLVE(fstatat);
	RESOLVE(stat64);
	RESOLVE(fstat64);
	RESOLVE(lstat64);
	RESOLVE(fstatat64);
	RESOLVE_IF_THERE(__xstat);
	RESOLVE_IF_THERE(__lxstat);
	RESOLVE_IF_THERE(__fxstat);
	RESOLVE_IF_THERE(__fxstatat);
	RESOLVE_IF_THERE(__xstat64);
	RESOLVE_IF_THERE(__lxstat64);
	RESOLVE_IF_THERE(__fxstat64);
	RESOLVE_IF_THERE(__fxstatat64);
	RESOLVE_IF_THERE(__stat64_time64);
	RESOLVE_IF_THERE(__lstat64_time64);
	RESOLVE_IF_THERE(__fstat64_time64);
	RESOLVE_IF_THERE(__fstatat64_time64);
}

static void init(void)
{
	pthread_once(&resolve_once, resolve_all);
}

enum stop_mode { STOP_EIO, STOP_UNPLUG, STOP_STALL };
/* What a damaged frame looks like, as USB webcams send them now and then. */
enum damage { DAMAGE_NONE, DAMAGE_GARBAGE, DAMAGE_CUT, DAMAGE_CORRUPT, DAMAGE_RESIZED, DAMAGE_EMPTY, DAMAGE_ERROR };
enum state { RUNNING, FAILED, UNPLUGGED, STALLED };

struct size {
	unsigned width, height;
};

/* The one camera: its settings from the environment and its stream state.
 * Guarded by camera_lock, except the descriptor list that is_camera reads. */
struct camera {
	int fds[MAX_DESCRIPTORS]; /* the descriptors open on it, duplicates included; -1: free */
	int open_count;
	pid_t owner; /* a forked child shares the descriptors but not the camera */
	int signal_fd; /* write end of the pipe: one byte per frame ready */
	int memory_fd; /* a memfd that holds the buffers */
	unsigned bytes_signalled; /* bytes in the pipe not yet read back */

	uint32_t formats[MAX_FORMATS];
	unsigned format_count;
	struct size sizes[MAX_SIZES];
	unsigned size_count;
	unsigned fps;
	long stop_after; /* last frame delivered; -1: never stops */
	enum stop_mode stop_mode;
	int huffman; /* MJPEG frames carry their Huffman tables */
	unsigned extraneous; /* bytes put before the end marker of every MJPEG frame */
	enum damage damage;
	long damage_at; /* the one damaged frame; -1: every damage_every-th frame */
	long damage_every;
	const char *log_path;
	unsigned char *picture; /* FAKECAM_PICTURE as RGB, or NULL */
	long picture_width, picture_height;

	uint32_t pixelformat; /* the format set now */
	unsigned width, height;
	unsigned char *background; /* width * height * 3, BGR, for the size set now */
	unsigned char *frame; /* the frame being made, BGR */
	unsigned char *scratch; /* the frame in the format set now, before it goes into a buffer */

	unsigned buffer_count;
	size_t buffer_length; /* page-aligned frame size */
	unsigned char *buffers; /* our own mapping of the memfd */
	unsigned queued[MAX_BUFFERS], queue_length; /* FIFO of buffers waiting for a frame */
	unsigned done[MAX_BUFFERS], done_length; /* FIFO of filled buffers */
	uint32_t bytesused[MAX_BUFFERS], sequence[MAX_BUFFERS], error_flag[MAX_BUFFERS];
	struct timeval timestamp[MAX_BUFFERS];

	int streaming;
	enum state state;
	unsigned long delivered; /* frames put into buffers: the number the next one shows */
	unsigned long camera_frames; /* frames the camera made, dropped ones included */
	struct timespec stream_start;
	pthread_t producer;
	int producer_running;
};

static struct camera camera = { .fds = { -1, -1, -1, -1, -1, -1, -1, -1 }, .signal_fd = -1, .memory_fd = -1 };
static pthread_mutex_t camera_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t camera_changed; /* on CLOCK_MONOTONIC, made in open_camera */
static int unplugged_here; /* the node is gone for the rest of this process */

static int is_camera(int fd)
{
	if (fd < 0 || camera.owner != getpid())
		return 0;
	for (int i = 0; i < MAX_DESCRIPTORS; i++)
		if (__atomic_load_n(&camera.fds[i], __ATOMIC_ACQUIRE) == fd)
			return 1;
	return 0;
}

static void add_descriptor(int fd)
{
	for (int i = 0; i < MAX_DESCRIPTORS; i++)
		if (camera.fds[i] < 0) {
			__atomic_store_n(&camera.fds[i], fd, __ATOMIC_RELEASE);
			camera.open_count++;
			return;
		}
}

/* Forgets FD; 1 when it was the camera's last descriptor. */
static int remove_descriptor(int fd)
{
	for (int i = 0; i < MAX_DESCRIPTORS; i++)
		if (camera.fds[i] == fd) {
			__atomic_store_n(&camera.fds[i], -1, __ATOMIC_RELEASE);
			return --camera.open_count == 0;
		}
	return 0;
}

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

/* --- configuration ------------------------------------------------------- */

static int config_error(const char *name, const char *value)
{
	fprintf(stderr, "fakecam: bad %s: %s\n", name, value);
	return -1;
}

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

static int load_picture(const char *path)
{
	FILE *file = fopen(path, "rb");
	if (file == NULL) {
		fprintf(stderr, "fakecam: cannot open FAKECAM_PICTURE %s: %s\n", path, strerror(errno));
		return -1;
	}
	long width, height, maxval;
	unsigned char *rgb = NULL;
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
	camera.picture = rgb;
	camera.picture_width = width;
	camera.picture_height = height;
	return 0;
}

static int parse_formats(const char *text)
{
	static const struct {
		const char *name;
		uint32_t pixelformat;
	} known[] = {
		{ "bgr24", V4L2_PIX_FMT_BGR24 },
		{ "yuyv", V4L2_PIX_FMT_YUYV },
		{ "yvyu", V4L2_PIX_FMT_YVYU },
		{ "mjpeg", V4L2_PIX_FMT_MJPEG },
	};
	camera.format_count = 0;
	const char *name = text;
	while (*name != '\0') {
		size_t length = strcspn(name, ",");
		unsigned i = 0;
		while (i < sizeof known / sizeof known[0] &&
		       (strlen(known[i].name) != length || strncmp(known[i].name, name, length) != 0))
			i++;
		if (i == sizeof known / sizeof known[0] || camera.format_count == MAX_FORMATS)
			return config_error("FAKECAM_FORMATS", text);
		camera.formats[camera.format_count++] = known[i].pixelformat;
		name += length;
		if (*name == ',')
			name++;
	}
	return camera.format_count > 0 ? 0 : config_error("FAKECAM_FORMATS", text);
}

static int parse_sizes(const char *text)
{
	camera.size_count = 0;
	const char *size = text;
	while (*size != '\0') {
		unsigned width, height;
		int used = 0;
		if (camera.size_count == MAX_SIZES || sscanf(size, "%ux%u%n", &width, &height, &used) != 2 ||
		    (size[used] != '\0' && size[used] != ',') || width < MIN_SIDE || height < MIN_SIDE ||
		    width > MAX_SIDE || height > MAX_SIDE || width % 2 != 0)
			return config_error("FAKECAM_SIZE", text);
		camera.sizes[camera.size_count++] = (struct size){ width, height };
		size += used;
		if (*size == ',')
			size++;
	}
	return camera.size_count > 0 ? 0 : config_error("FAKECAM_SIZE", text);
}

static int parse_damage(void)
{
	static const char *const names[] = { "", "garbage", "cut", "corrupt", "resized", "empty", "error" };
	const char *value = getenv("FAKECAM_DAMAGE");
	camera.damage = DAMAGE_NONE;
	camera.damage_at = -1;
	camera.damage_every = 1;
	if (value == NULL || value[0] == '\0')
		return 0;
	for (unsigned i = 1; i < sizeof names / sizeof names[0]; i++)
		if (strcmp(value, names[i]) == 0)
			camera.damage = (enum damage)i;
	if (camera.damage == DAMAGE_NONE)
		return config_error("FAKECAM_DAMAGE", value);
	int compressed_only = camera.damage == DAMAGE_CORRUPT || camera.damage == DAMAGE_RESIZED;
	for (unsigned i = 0; compressed_only && i < camera.format_count; i++)
		if (camera.formats[i] != V4L2_PIX_FMT_MJPEG)
			return config_error("FAKECAM_DAMAGE (only for an MJPEG-only camera)", value);
	const char *at = getenv("FAKECAM_DAMAGE_AT"), *every = getenv("FAKECAM_DAMAGE_EVERY");
	if (at != NULL && every != NULL)
		return config_error("FAKECAM_DAMAGE_AT (with FAKECAM_DAMAGE_EVERY)", at);
	if (at != NULL && parse_number("FAKECAM_DAMAGE_AT", at, 1L << 30, &camera.damage_at) != 0)
		return -1;
	if (every != NULL && (parse_number("FAKECAM_DAMAGE_EVERY", every, 1L << 30, &camera.damage_every) != 0 ||
			      camera.damage_every == 0))
		return config_error("FAKECAM_DAMAGE_EVERY", every);
	return 0;
}

static int camera_absent(void)
{
	const char *value = getenv("FAKECAM_ABSENT");
	return unplugged_here || (value != NULL && strcmp(value, "1") == 0);
}

/* Reads the environment; -1 with errno set when the camera cannot open. */
static int configure(void)
{
	const char *value;
	if (camera_absent()) {
		errno = ENOENT;
		return -1;
	}
	if ((value = getenv("FAKECAM_FAIL")) != NULL && strcmp(value, "open") == 0) {
		errno = EIO;
		return -1;
	}
	if (value != NULL && strcmp(value, "querycap") != 0 && value[0] != '\0') {
		config_error("FAKECAM_FAIL", value);
		goto bad;
	}
	if (parse_formats((value = getenv("FAKECAM_FORMATS")) != NULL ? value : "bgr24") != 0 ||
	    parse_sizes((value = getenv("FAKECAM_SIZE")) != NULL ? value : "640x480") != 0)
		goto bad;
	long number = 30;
	if ((value = getenv("FAKECAM_FPS")) != NULL && parse_number("FAKECAM_FPS", value, 100000, &number) != 0)
		goto bad;
	camera.fps = (unsigned)number;
	camera.stop_after = -1;
	if ((value = getenv("FAKECAM_STOP_AFTER")) != NULL &&
	    parse_number("FAKECAM_STOP_AFTER", value, 1L << 30, &camera.stop_after) != 0)
		goto bad;
	camera.stop_mode = STOP_EIO;
	if ((value = getenv("FAKECAM_STOP")) != NULL) {
		if (strcmp(value, "unplug") == 0)
			camera.stop_mode = STOP_UNPLUG;
		else if (strcmp(value, "stall") == 0)
			camera.stop_mode = STOP_STALL;
		else if (strcmp(value, "eio") != 0) {
			config_error("FAKECAM_STOP", value);
			goto bad;
		}
	}
	camera.huffman = (value = getenv("FAKECAM_HUFFMAN")) == NULL || strcmp(value, "0") != 0;
	number = 0;
	if ((value = getenv("FAKECAM_EXTRANEOUS")) != NULL && parse_number("FAKECAM_EXTRANEOUS", value, 64, &number) != 0)
		goto bad;
	camera.extraneous = (unsigned)number;
	if (parse_damage() != 0)
		goto bad;
	camera.log_path = getenv("FAKECAM_LOG");
	free(camera.picture);
	camera.picture = NULL;
	if ((value = getenv("FAKECAM_PICTURE")) != NULL && load_picture(value) != 0)
		goto bad;
	camera.pixelformat = camera.formats[0];
	camera.width = camera.sizes[0].width;
	camera.height = camera.sizes[0].height;
	return 0;
bad:
	errno = EINVAL;
	return -1;
}

/* --- frames -------------------------------------------------------------- */

/* The picture (scaled to fill the frame) or a colour gradient, for the size
 * set now; 0, or the errno. */
static int make_background(void)
{
	size_t size = (size_t)camera.width * camera.height * 3;
	free(camera.background);
	free(camera.frame);
	free(camera.scratch);
	camera.background = malloc(size);
	camera.frame = malloc(size);
	camera.scratch = malloc(size); /* no format takes more than BGR24 */
	if (camera.background == NULL || camera.frame == NULL || camera.scratch == NULL)
		return ENOMEM;
	for (unsigned y = 0; y < camera.height; y++)
		for (unsigned x = 0; x < camera.width; x++) {
			unsigned char *to = camera.background + ((size_t)y * camera.width + x) * 3;
			if (camera.picture != NULL) {
				size_t source_y = (size_t)y * (size_t)camera.picture_height / camera.height;
				size_t source_x = (size_t)x * (size_t)camera.picture_width / camera.width;
				const unsigned char *from =
					camera.picture + (source_y * (size_t)camera.picture_width + source_x) * 3;
				to[0] = from[2];
				to[1] = from[1];
				to[2] = from[0];
			} else {
				to[0] = (unsigned char)(x * 255 / (camera.width - 1));
				to[1] = (unsigned char)(y * 255 / (camera.height - 1));
				to[2] = 128;
			}
		}
	return 0;
}

static unsigned mark_rows(void)
{
	return camera.height / 8 > 8 ? camera.height / 8 : 8;
}

static unsigned guard_rows(void)
{
	return camera.height / 32 > 2 ? camera.height / 32 : 2;
}

/* Makes frame NUMBER in camera.frame: the background under the number's marks. */
static void draw_frame(unsigned long number)
{
	size_t row = (size_t)camera.width * 3;
	unsigned char *to = camera.frame;
	memcpy(to, camera.background, row * camera.height);
	unsigned cell = camera.width / MARK_BITS;
	unsigned marks = mark_rows();
	unsigned band = marks + guard_rows();
	for (unsigned y = 0; y < band; y++) {
		unsigned char *line = to + y * row;
		memset(line, 128, row);
		if (y >= marks)
			continue;
		for (unsigned bit = 0; bit < MARK_BITS; bit++) {
			int one = (number >> (MARK_BITS - 1 - bit)) & 1;
			memset(line + (size_t)bit * cell * 3, one ? 255 : 0, (size_t)cell * 3);
		}
	}
}

static unsigned char clamp(int value)
{
	return (unsigned char)(value < 0 ? 0 : value > 255 ? 255 : value);
}

/* BT.601 in the limited range, as webcams send YUV 4:2:2. */
static void bgr_to_yuv(const unsigned char *bgr, int *y, int *u, int *v)
{
	int b = bgr[0], g = bgr[1], r = bgr[2];
	*y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
	*u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
	*v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
}

/* Packs the frame as YUYV, or as YVYU when SWAP (chroma of each pixel pair averaged). */
static void pack_yuv422(unsigned char *to, int swap)
{
	size_t pixels = (size_t)camera.width * camera.height;
	const unsigned char *from = camera.frame;
	for (size_t i = 0; i < pixels; i += 2, from += 6, to += 4) {
		int y0, u0, v0, y1, u1, v1;
		bgr_to_yuv(from, &y0, &u0, &v0);
		bgr_to_yuv(from + 3, &y1, &u1, &v1);
		int u = (u0 + u1 + 1) / 2, v = (v0 + v1 + 1) / 2;
		to[0] = clamp(y0);
		to[1] = clamp(swap ? v : u);
		to[2] = clamp(y1);
		to[3] = clamp(swap ? u : v);
	}
}

/* Drops the Huffman table segments (DHT), as many webcams send MJPEG:
 * decoders then use the standard tables, which the encoder used. */
static size_t strip_huffman_tables(unsigned char *jpeg, size_t size)
{
	size_t from = 2, to = 2; /* after SOI */
	while (from + 4 <= size && jpeg[from] == 0xFF && jpeg[from + 1] != 0xDA) {
		size_t length = 2 + ((size_t)jpeg[from + 2] << 8 | jpeg[from + 3]);
		if (jpeg[from + 1] != 0xC4) {
			memmove(jpeg + to, jpeg + from, length);
			to += length;
		}
		from += length;
	}
	memmove(jpeg + to, jpeg + from, size - from);
	return to + size - from;
}

/* Compresses the BGR picture PIXELS of WIDTH x HEIGHT into TO (at most
 * CAPACITY bytes); its size, 0 if it does not fit. */
static size_t compress_jpeg(const unsigned char *pixels, unsigned width, unsigned height, unsigned char *to,
			    size_t capacity)
{
	struct jpeg_compress_struct info;
	struct jpeg_error_mgr errors;
	info.err = jpeg_std_error(&errors);
	jpeg_create_compress(&info);
	unsigned char *jpeg = NULL;
	unsigned long size = 0;
	jpeg_mem_dest(&info, &jpeg, &size);
	info.image_width = width;
	info.image_height = height;
	info.input_components = 3;
	info.in_color_space = JCS_EXT_BGR;
	jpeg_set_defaults(&info);
	jpeg_set_quality(&info, 85, TRUE);
	jpeg_start_compress(&info, TRUE);
	while (info.next_scanline < info.image_height) {
		JSAMPROW row = (JSAMPROW)(pixels + (size_t)info.next_scanline * width * 3);
		jpeg_write_scanlines(&info, &row, 1);
	}
	jpeg_finish_compress(&info);
	jpeg_destroy_compress(&info);
	size_t length = camera.huffman ? size : strip_huffman_tables(jpeg, size);
	if (length + camera.extraneous > capacity) {
		length = 0;
	} else if (length >= 2) {
		/* The extraneous bytes go between the data and the end marker (FF D9). */
		memcpy(to, jpeg, length - 2);
		memset(to + length - 2, 0, camera.extraneous);
		memcpy(to + length - 2 + camera.extraneous, jpeg + length - 2, 2);
		length += camera.extraneous;
	}
	free(jpeg);
	return length;
}

static size_t frame_size(uint32_t pixelformat, unsigned width, unsigned height)
{
	switch (pixelformat) {
	case V4L2_PIX_FMT_BGR24:
		return (size_t)width * height * 3;
	default: /* YUV 4:2:2; and the largest MJPEG frame, as uvcvideo reports it */
		return (size_t)width * height * 2;
	}
}

static int damaged(unsigned long number)
{
	if (camera.damage == DAMAGE_NONE)
		return 0;
	if (camera.damage_at >= 0)
		return number == (unsigned long)camera.damage_at;
	return number % (unsigned long)camera.damage_every == 0;
}

/* The offset of the entropy-coded data after the start of scan (FF DA) of
 * the JPEG in DATA, or SIZE if it has none. */
static size_t scan_data(const unsigned char *data, size_t size)
{
	size_t at = 2;
	while (at + 4 <= size && data[at] == 0xFF) {
		size_t length = (size_t)data[at + 2] << 8 | data[at + 3];
		if (data[at + 1] == 0xDA)
			return at + 2 + length <= size ? at + 2 + length : size;
		at += 2 + length;
	}
	return size;
}

/* The frame in the format set now, in camera.scratch; its size. */
static size_t make_frame(unsigned long number, int damage)
{
	unsigned char *to = camera.scratch;
	size_t capacity = frame_size(camera.pixelformat, camera.width, camera.height);
	draw_frame(number);
	if (camera.pixelformat == V4L2_PIX_FMT_BGR24) {
		memcpy(to, camera.frame, capacity);
		return capacity;
	}
	if (camera.pixelformat != V4L2_PIX_FMT_MJPEG) {
		pack_yuv422(to, camera.pixelformat == V4L2_PIX_FMT_YVYU);
		return capacity;
	}
	if (damage != DAMAGE_RESIZED)
		return compress_jpeg(camera.frame, camera.width, camera.height, to, capacity);
	/* Half the size each way, every other pixel of every other row, in place. */
	unsigned width = camera.width / 2, height = camera.height / 2;
	for (unsigned y = 0; y < height; y++)
		for (unsigned x = 0; x < width; x++)
			memmove(camera.frame + ((size_t)y * width + x) * 3,
				camera.frame + ((size_t)y * 2 * camera.width + x * 2) * 3, 3);
	return compress_jpeg(camera.frame, width, height, to, capacity);
}

/* Spoils the frame of SIZE bytes in camera.scratch as DAMAGE says; the bytes
 * that then go into the buffer. */
static size_t spoil_frame(unsigned long number, enum damage damage, size_t size)
{
	unsigned char *data = camera.scratch;
	switch (damage) {
	case DAMAGE_GARBAGE: {
		uint32_t state = (uint32_t)number * 2654435761u + 1; /* xorshift32, never 0 */
		for (size_t i = 0; i < size; i++) {
			state ^= state << 13;
			state ^= state >> 17;
			state ^= state << 5;
			data[i] = (unsigned char)state;
		}
		data[0] = 0; /* no JPEG's start of image */
		return size;
	}
	case DAMAGE_CUT:
		return size / 2;
	case DAMAGE_CORRUPT: {
		/* All one bits are no Huffman code: 0xFF, stuffed as FF 00, from a
		 * quarter of the way through the entropy-coded data. */
		size_t start = scan_data(data, size);
		size_t from = start + (size - start) / 4, length = 64;
		for (size_t i = 0; i + 1 < length && from + i + 1 < size - 2; i += 2) {
			data[from + i] = 0xFF;
			data[from + i + 1] = 0x00;
		}
		return size;
	}
	case DAMAGE_EMPTY:
		return 0;
	default:
		return size;
	}
}

/* Fills buffer INDEX with frame NUMBER in the format set now, damaged if it
 * is to be. The bytes of a buffer beyond those of its frame keep what an
 * earlier frame left there, as in a driver's buffer. */
static void fill_buffer(unsigned index, unsigned long number)
{
	enum damage damage = damaged(number) ? camera.damage : DAMAGE_NONE;
	size_t used = spoil_frame(number, damage, make_frame(number, damage));
	memcpy(camera.buffers + camera.buffer_length * index, camera.scratch, used);
	camera.bytesused[index] = (uint32_t)used;
	camera.error_flag[index] = damage == DAMAGE_ERROR ? V4L2_BUF_FLAG_ERROR : 0;
}

/* --- the stream: a producer thread at the camera's pace ------------------ */

static void signal_frame(void)
{
	char byte = 1;
	if (camera.signal_fd >= 0 && write(camera.signal_fd, &byte, 1) == 1)
		camera.bytes_signalled++;
}

static void unsignal_frame(int fd)
{
	char byte;
	if (camera.bytes_signalled > 0 && read(fd, &byte, 1) == 1)
		camera.bytes_signalled--;
}

/* What the camera does after its last frame: an error, a hang-up, or nothing. */
static void stop_camera(void)
{
	switch (camera.stop_mode) {
	case STOP_EIO:
		camera.state = FAILED;
		signal_frame(); /* poll reports the error as readiness, as videobuf2 does */
		break;
	case STOP_UNPLUG:
		camera.state = UNPLUGGED;
		unplugged_here = 1;
		real_close(camera.signal_fd);
		camera.signal_fd = -1;
		break;
	case STOP_STALL:
		camera.state = STALLED;
		break;
	}
	pthread_cond_broadcast(&camera_changed);
}

static void frame_due(unsigned long number, struct timespec *due)
{
	*due = camera.stream_start;
	unsigned long long offset = (unsigned long long)number * 1000000000ULL / camera.fps;
	due->tv_sec += (time_t)(offset / 1000000000ULL);
	due->tv_nsec += (long)(offset % 1000000000ULL);
	if (due->tv_nsec >= 1000000000L) {
		due->tv_sec++;
		due->tv_nsec -= 1000000000L;
	}
}

static int before(const struct timespec *a, const struct timespec *b)
{
	return a->tv_sec < b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec < b->tv_nsec);
}

/* Makes a frame when it is due and puts it into the first queued buffer, or
 * drops it when none is queued; unpaced, makes one whenever a buffer is queued. */
static void *produce_frames(void *unused)
{
	(void)unused;
	pthread_mutex_lock(&camera_lock);
	while (camera.streaming) {
		if (camera.state != RUNNING || (camera.fps == 0 && camera.queue_length == 0)) {
			pthread_cond_wait(&camera_changed, &camera_lock);
			continue;
		}
		if (camera.fps > 0) {
			struct timespec due, now;
			frame_due(camera.camera_frames, &due);
			clock_gettime(CLOCK_MONOTONIC, &now);
			if (before(&now, &due)) {
				pthread_cond_timedwait(&camera_changed, &camera_lock, &due);
				continue;
			}
		}
		if (camera.stop_after >= 0 && camera.delivered > (unsigned long)camera.stop_after) {
			stop_camera();
			continue;
		}
		if (camera.queue_length > 0) {
			unsigned index = camera.queued[0];
			camera.queue_length--;
			memmove(camera.queued, camera.queued + 1, camera.queue_length * sizeof camera.queued[0]);
			fill_buffer(index, camera.delivered++);
			camera.sequence[index] = (uint32_t)camera.camera_frames;
			struct timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			camera.timestamp[index] = (struct timeval){ now.tv_sec, now.tv_nsec / 1000 };
			camera.done[camera.done_length++] = index;
			signal_frame();
			pthread_cond_broadcast(&camera_changed);
		}
		camera.camera_frames++;
	}
	pthread_mutex_unlock(&camera_lock);
	return NULL;
}

static int stream_on(void)
{
	if (camera.buffer_count == 0)
		return EINVAL;
	if (camera.streaming)
		return 0;
	camera.streaming = 1;
	camera.state = RUNNING;
	camera.delivered = 0;
	camera.camera_frames = 0;
	clock_gettime(CLOCK_MONOTONIC, &camera.stream_start);
	if (pthread_create(&camera.producer, NULL, produce_frames, NULL) != 0) {
		camera.streaming = 0;
		return ENOMEM;
	}
	camera.producer_running = 1;
	log_event("streamon");
	return 0;
}

/* Stops the producer (called and returning with camera_lock held) and gives
 * every buffer back to the program, as STREAMOFF does. */
static void stream_off(int fd)
{
	int was_streaming = camera.streaming;
	camera.streaming = 0;
	if (camera.producer_running) {
		pthread_cond_broadcast(&camera_changed);
		pthread_mutex_unlock(&camera_lock);
		pthread_join(camera.producer, NULL);
		pthread_mutex_lock(&camera_lock);
		camera.producer_running = 0;
	}
	while (camera.bytes_signalled > 0 && fd >= 0 && camera.signal_fd >= 0)
		unsignal_frame(fd);
	camera.bytes_signalled = 0;
	camera.queue_length = 0;
	camera.done_length = 0;
	if (was_streaming && camera.state != UNPLUGGED)
		log_event("streamoff");
	pthread_cond_broadcast(&camera_changed);
}

/* --- the device ---------------------------------------------------------- */

static int open_camera(int flags)
{
	init();
	pthread_mutex_lock(&camera_lock);
	int fd = -1, ends[2];
	if (camera.open_count > 0 && camera.owner == getpid()) {
		errno = EBUSY;
	} else if (configure() == 0 && pipe2(ends, O_CLOEXEC) == 0) {
		camera.memory_fd = memfd_create("fakecam", MFD_CLOEXEC);
		if (camera.memory_fd < 0) {
			real_close(ends[0]);
			real_close(ends[1]);
		} else {
			/* The program's flags go to its end; the camera's end never blocks. */
			real_fcntl(ends[1], F_SETFL, O_NONBLOCK);
			real_fcntl(ends[0], F_SETFL, flags & O_NONBLOCK);
			if (!(flags & O_CLOEXEC))
				real_fcntl(ends[0], F_SETFD, 0);
			pthread_condattr_t attributes;
			pthread_condattr_init(&attributes);
			pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
			pthread_cond_init(&camera_changed, &attributes);
			pthread_condattr_destroy(&attributes);
			fd = ends[0];
			camera.signal_fd = ends[1];
			camera.bytes_signalled = 0;
			camera.buffer_count = 0;
			camera.buffers = NULL;
			camera.queue_length = camera.done_length = 0;
			camera.streaming = camera.producer_running = 0;
			camera.state = RUNNING;
			camera.owner = getpid();
			camera.open_count = 0;
			for (int i = 0; i < MAX_DESCRIPTORS; i++)
				camera.fds[i] = -1;
			add_descriptor(fd);
			log_event("open");
		}
	}
	int saved_errno = errno;
	pthread_mutex_unlock(&camera_lock);
	errno = saved_errno;
	return fd;
}

static void describe_format(struct v4l2_format *format, uint32_t pixelformat, unsigned width, unsigned height)
{
	struct v4l2_pix_format *pix = &format->fmt.pix;
	memset(&format->fmt, 0, sizeof format->fmt);
	format->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	pix->width = width;
	pix->height = height;
	pix->pixelformat = pixelformat;
	pix->field = V4L2_FIELD_NONE;
	pix->bytesperline = pixelformat == V4L2_PIX_FMT_MJPEG ? 0 : pixelformat == V4L2_PIX_FMT_BGR24 ? width * 3 : width * 2;
	pix->sizeimage = (uint32_t)frame_size(pixelformat, width, height);
	pix->colorspace = V4L2_COLORSPACE_SRGB;
}

static int offers_format(uint32_t pixelformat)
{
	for (unsigned i = 0; i < camera.format_count; i++)
		if (camera.formats[i] == pixelformat)
			return 1;
	return 0;
}

/* TRY_FMT and S_FMT as uvcvideo answers them: the default format for one it
 * does not offer, the nearest size it has. */
static int try_format(struct v4l2_format *format, int set)
{
	if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
		return EINVAL;
	if (set && (camera.streaming || camera.buffer_count > 0))
		return EBUSY;
	uint32_t pixelformat = offers_format(format->fmt.pix.pixelformat) ? format->fmt.pix.pixelformat : camera.formats[0];
	unsigned wanted_width = format->fmt.pix.width, wanted_height = format->fmt.pix.height;
	struct size best = camera.sizes[0];
	unsigned long long best_distance = ~0ULL;
	for (unsigned i = 0; i < camera.size_count; i++) {
		unsigned w = camera.sizes[i].width, h = camera.sizes[i].height;
		unsigned long long overlap = (unsigned long long)(w < wanted_width ? w : wanted_width) *
					     (h < wanted_height ? h : wanted_height);
		unsigned long long distance = (unsigned long long)w * h + (unsigned long long)wanted_width * wanted_height - 2 * overlap;
		if (distance < best_distance) {
			best_distance = distance;
			best = camera.sizes[i];
		}
	}
	describe_format(format, pixelformat, best.width, best.height);
	if (set) {
		camera.pixelformat = pixelformat;
		camera.width = best.width;
		camera.height = best.height;
	}
	return 0;
}

static void free_buffers(void)
{
	if (camera.buffers != NULL)
		munmap(camera.buffers, camera.buffer_length * camera.buffer_count);
	camera.buffers = NULL;
	camera.buffer_count = 0;
	camera.queue_length = camera.done_length = 0;
}

static int request_buffers(struct v4l2_requestbuffers *request)
{
	if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP)
		return EINVAL;
	if (camera.streaming)
		return EBUSY;
	free_buffers();
	unsigned count = request->count < MAX_BUFFERS ? request->count : MAX_BUFFERS;
	request->count = count;
	request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
	if (count == 0)
		return 0;
	int error = make_background();
	if (error != 0)
		return error;
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	size_t size = frame_size(camera.pixelformat, camera.width, camera.height);
	camera.buffer_length = (size + page - 1) / page * page;
	size_t total = camera.buffer_length * count;
	if (ftruncate(camera.memory_fd, (off_t)total) != 0)
		return errno;
	void *mapping = real_mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_SHARED, camera.memory_fd, 0);
	if (mapping == MAP_FAILED)
		return errno;
	camera.buffers = mapping;
	camera.buffer_count = count;
	return 0;
}

static void describe_buffer(struct v4l2_buffer *buffer, unsigned index)
{
	memset(buffer, 0, sizeof *buffer);
	buffer->index = index;
	buffer->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	buffer->memory = V4L2_MEMORY_MMAP;
	buffer->length = (uint32_t)camera.buffer_length;
	buffer->m.offset = (uint32_t)(camera.buffer_length * index);
	buffer->field = V4L2_FIELD_NONE;
	buffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	for (unsigned i = 0; i < camera.queue_length; i++)
		if (camera.queued[i] == index)
			buffer->flags |= V4L2_BUF_FLAG_QUEUED;
	for (unsigned i = 0; i < camera.done_length; i++)
		if (camera.done[i] == index)
			buffer->flags |= V4L2_BUF_FLAG_DONE;
}

static int queue_buffer(struct v4l2_buffer *buffer)
{
	if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
	    buffer->index >= camera.buffer_count)
		return EINVAL;
	if (camera.state == FAILED)
		return EIO;
	unsigned index = buffer->index;
	for (unsigned i = 0; i < camera.queue_length; i++)
		if (camera.queued[i] == index)
			return EINVAL;
	for (unsigned i = 0; i < camera.done_length; i++)
		if (camera.done[i] == index)
			return EINVAL;
	camera.queued[camera.queue_length++] = index;
	describe_buffer(buffer, index);
	pthread_cond_broadcast(&camera_changed);
	return 0;
}

/* The oldest filled buffer; waits for one unless FD is non-blocking. */
static int dequeue_buffer(int fd, struct v4l2_buffer *buffer)
{
	if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP)
		return EINVAL;
	for (;;) {
		if (!camera.streaming)
			return EINVAL;
		if (camera.state == UNPLUGGED)
			return ENODEV;
		if (camera.done_length > 0)
			break;
		if (camera.state == FAILED)
			return EIO;
		if (camera.queue_length == 0 && camera.state == RUNNING)
			return EINVAL; /* nothing queued: it would wait for ever */
		if (real_fcntl(fd, F_GETFL) & O_NONBLOCK)
			return EAGAIN;
		pthread_cond_wait(&camera_changed, &camera_lock);
	}
	unsigned index = camera.done[0];
	camera.done_length--;
	memmove(camera.done, camera.done + 1, camera.done_length * sizeof camera.done[0]);
	unsignal_frame(fd);
	describe_buffer(buffer, index);
	buffer->bytesused = camera.bytesused[index];
	buffer->flags |= camera.error_flag[index];
	buffer->sequence = camera.sequence[index];
	buffer->timestamp = camera.timestamp[index];
	return 0;
}

/* Answers one ioctl on the camera: 0, or the errno to fail with. */
static int camera_ioctl(int fd, unsigned long request, void *arg)
{
	if (camera.state == UNPLUGGED)
		return ENODEV;
	switch (request) {
	case VIDIOC_QUERYCAP: {
		const char *fail = getenv("FAKECAM_FAIL");
		if (fail != NULL && strcmp(fail, "querycap") == 0)
			return EIO;
		struct v4l2_capability *cap = arg;
		memset(cap, 0, sizeof *cap);
		snprintf((char *)cap->driver, sizeof cap->driver, "uvcvideo");
		snprintf((char *)cap->card, sizeof cap->card, "Software camera");
		snprintf((char *)cap->bus_info, sizeof cap->bus_info, "usb-fakecam-1");
		cap->version = 0x00060100;
		cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT;
		cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
		return 0;
	}
	case VIDIOC_ENUMINPUT: {
		struct v4l2_input *input = arg;
		if (input->index != 0)
			return EINVAL;
		memset(input, 0, sizeof *input);
		snprintf((char *)input->name, sizeof input->name, "Camera 1");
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
		if (description->index >= camera.format_count || description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		uint32_t pixelformat = camera.formats[description->index];
		unsigned index = description->index;
		memset(description, 0, sizeof *description);
		description->index = index;
		description->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		description->pixelformat = pixelformat;
		description->flags = pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
		snprintf((char *)description->description, sizeof description->description, "%s",
			 pixelformat == V4L2_PIX_FMT_MJPEG ? "Motion-JPEG" :
			 pixelformat == V4L2_PIX_FMT_BGR24 ? "24-bit BGR 8-8-8" :
			 pixelformat == V4L2_PIX_FMT_YUYV ? "YUYV 4:2:2" : "YVYU 4:2:2");
		return 0;
	}
	case VIDIOC_ENUM_FRAMESIZES: {
		struct v4l2_frmsizeenum *size = arg;
		if (!offers_format(size->pixel_format) || size->index >= camera.size_count)
			return EINVAL;
		size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
		size->discrete.width = camera.sizes[size->index].width;
		size->discrete.height = camera.sizes[size->index].height;
		return 0;
	}
	case VIDIOC_ENUM_FRAMEINTERVALS: {
		struct v4l2_frmivalenum *interval = arg;
		int known = 0;
		for (unsigned i = 0; i < camera.size_count; i++)
			known |= camera.sizes[i].width == interval->width && camera.sizes[i].height == interval->height;
		if (!offers_format(interval->pixel_format) || !known || interval->index != 0)
			return EINVAL;
		interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
		interval->discrete.numerator = 1;
		interval->discrete.denominator = camera.fps > 0 ? camera.fps : UNPACED_RATE;
		return 0;
	}
	case VIDIOC_G_FMT: {
		struct v4l2_format *format = arg;
		if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		describe_format(format, camera.pixelformat, camera.width, camera.height);
		return 0;
	}
	case VIDIOC_S_FMT:
	case VIDIOC_TRY_FMT:
		return try_format(arg, request == VIDIOC_S_FMT);
	case VIDIOC_G_PARM:
	case VIDIOC_S_PARM: {
		/* One frame rate: a request for another gets this one back. */
		struct v4l2_streamparm *parm = arg;
		if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		memset(&parm->parm, 0, sizeof parm->parm);
		parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
		parm->parm.capture.timeperframe.numerator = 1;
		parm->parm.capture.timeperframe.denominator = camera.fps > 0 ? camera.fps : UNPACED_RATE;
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
		return dequeue_buffer(fd, arg);
	case VIDIOC_STREAMON:
		return *(int *)arg == V4L2_BUF_TYPE_VIDEO_CAPTURE ? stream_on() : EINVAL;
	case VIDIOC_STREAMOFF:
		if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		stream_off(fd);
		return 0;
	case VIDIOC_QUERYCTRL:
	case VIDIOC_QUERY_EXT_CTRL:
	case VIDIOC_G_CTRL:
	case VIDIOC_S_CTRL:
	case VIDIOC_SUBSCRIBE_EVENT:
		return EINVAL; /* no controls, no events */
	default: /* G_STD, ENUMSTD, CROPCAP, G_SELECTION, EXPBUF, CREATE_BUFS, ... */
		return ENOTTY;
	}
}

/* The camera's last descriptor was closed: the stream stops, the buffers go. */
static void close_camera(void)
{
	stream_off(-1);
	free_buffers();
	if (camera.signal_fd >= 0)
		real_close(camera.signal_fd);
	real_close(camera.memory_fd);
	camera.signal_fd = camera.memory_fd = -1;
	log_event("close");
}

static void *map_camera(void *address, size_t length, int protection, int flags, off_t offset)
{
	pthread_mutex_lock(&camera_lock);
	void *mapping = MAP_FAILED;
	int error = EINVAL;
	if (camera.state == UNPLUGGED)
		error = ENODEV;
	else if (offset >= 0 && (size_t)offset + length <= camera.buffer_length * camera.buffer_count)
		mapping = real_mmap(address, length, protection, flags, camera.memory_fd, offset);
	else
		errno = error;
	int saved_errno = errno;
	pthread_mutex_unlock(&camera_lock);
	errno = saved_errno;
	return mapping;
}

/* A descriptor DUPLICATE made from the camera's FD is the camera too. Only
 * the camera's descriptors take the lock: a child forked while the producer
 * held it duplicates descriptors before it execs, and must not wait for ever. */
static int follow_duplicate(int fd, int duplicate)
{
	if (duplicate >= 0 && is_camera(fd)) {
		pthread_mutex_lock(&camera_lock);
		if (is_camera(fd) && !is_camera(duplicate))
			add_descriptor(duplicate);
		pthread_mutex_unlock(&camera_lock);
	}
	return duplicate;
}

/* dup2 and dup3 close a descriptor that NEWFD named before. */
static void forget_replaced(int newfd)
{
	if (!is_camera(newfd))
		return;
	pthread_mutex_lock(&camera_lock);
	if (remove_descriptor(newfd))
		close_camera();
	pthread_mutex_unlock(&camera_lock);
}

/* --- the intercepted calls: each passes straight through unless it concerns
 * the camera ---------------------------------------------------------------- */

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
	pthread_mutex_lock(&camera_lock);
	int error = camera_ioctl(fd, request, arg);
	pthread_mutex_unlock(&camera_lock);
	if (error != 0) {
		errno = error;
		return -1;
	}
	return 0;
}

int close(int fd)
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

int dup(int fd)
{
	init();
	return follow_duplicate(fd, real_dup(fd));
}

int dup2(int fd, int newfd)
{
	init();
	if (fd != newfd)
		forget_replaced(newfd);
	return follow_duplicate(fd, real_dup2(fd, newfd));
}

int dup3(int fd, int newfd, int flags)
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

int fcntl(int fd, int command, ...)
{
	init();
	va_list arguments;
	va_start(arguments, command);
	int result = fcntl_call(real_fcntl, fd, command, arguments);
	va_end(arguments);
	return result;
}

int fcntl64(int fd, int command, ...)
{
	init();
	va_list arguments;
	va_start(arguments, command);
	int result = fcntl_call(real_fcntl64 != NULL ? real_fcntl64 : real_fcntl, fd, command, arguments);
	va_end(arguments);
	return result;
}

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
	init();
	if (is_camera(fd))
		return map_camera(address, length, protection, flags, offset);
	return real_mmap(address, length, protection, flags, fd, offset);
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off64_t offset)
{
	init();
	if (is_camera(fd))
		return map_camera(address, length, protection, flags, (off_t)offset);
	return real_mmap64(address, length, protection, flags, fd, offset);
}

/* The stat family. The camera is answered with what the same call says of
 * /dev/null (a character device, in the caller's structure), its device
 * number made the camera's where the structure is known here. */

static int absent(void)
{
	errno = ENOENT;
	return -1;
}

#define CAMERA_STAT(call, buffer) \
	(camera_absent() ? absent() : ((call) == 0 ? ((buffer)->st_rdev = makedev(DEVICE_MAJOR, 0), 0) : -1))

int stat(const char *path, struct stat *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real_stat("/dev/null", buffer), buffer);
	return real_stat(path, buffer);
}

int lstat(const char *path, struct stat *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real_lstat("/dev/null", buffer), buffer);
	return real_lstat(path, buffer);
}

int fstat(int fd, struct stat *buffer)
{
	init();
	if (is_camera(fd))
		return CAMERA_STAT(real_stat("/dev/null", buffer), buffer);
	return real_fstat(fd, buffer);
}

int fstatat(int dirfd, const char *path, struct stat *buffer, int flags)
{
	init();
	if (is_camera_path(dirfd, path))
		return CAMERA_STAT(real_stat("/dev/null", buffer), buffer);
	if (path[0] == '\0' && (flags & AT_EMPTY_PATH) && is_camera(dirfd))
		return CAMERA_STAT(real_stat("/dev/null", buffer), buffer);
	return real_fstatat(dirfd, path, buffer, flags);
}

int stat64(const char *path, struct stat64 *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real_stat64("/dev/null", buffer), buffer);
	return real_stat64(path, buffer);
}

int lstat64(const char *path, struct stat64 *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real_lstat64("/dev/null", buffer), buffer);
	return real_lstat64(path, buffer);
}

int fstat64(int fd, struct stat64 *buffer)
{
	init();
	if (is_camera(fd))
		return CAMERA_STAT(real_stat64("/dev/null", buffer), buffer);
	return real_fstat64(fd, buffer);
}

int fstatat64(int dirfd, const char *path, struct stat64 *buffer, int flags)
{
	init();
	if (is_camera_path(dirfd, path))
		return CAMERA_STAT(real_stat64("/dev/null", buffer), buffer);
	if (path[0] == '\0' && (flags & AT_EMPTY_PATH) && is_camera(dirfd))
		return CAMERA_STAT(real_stat64("/dev/null", buffer), buffer);
	return real_fstatat64(dirfd, path, buffer, flags);
}

/* The C library's older entry points, which programs built against glibc
 * before 2.33 call; VERSION is the structure's layout. */

int __xstat(int version, const char *path, struct stat *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real___xstat(version, "/dev/null", buffer), buffer);
	return real___xstat(version, path, buffer);
}

int __lxstat(int version, const char *path, struct stat *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real___lxstat(version, "/dev/null", buffer), buffer);
	return real___lxstat(version, path, buffer);
}

int __fxstat(int version, int fd, struct stat *buffer)
{
	init();
	if (is_camera(fd))
		return CAMERA_STAT(real___xstat(version, "/dev/null", buffer), buffer);
	return real___fxstat(version, fd, buffer);
}

int __fxstatat(int version, int dirfd, const char *path, struct stat *buffer, int flags)
{
	init();
	if (is_camera_path(dirfd, path))
		return CAMERA_STAT(real___xstat(version, "/dev/null", buffer), buffer);
	return real___fxstatat(version, dirfd, path, buffer, flags);
}

int __xstat64(int version, const char *path, struct stat64 *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real___xstat64(version, "/dev/null", buffer), buffer);
	return real___xstat64(version, path, buffer);
}

int __lxstat64(int version, const char *path, struct stat64 *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT(real___lxstat64(version, "/dev/null", buffer), buffer);
	return real___lxstat64(version, path, buffer);
}

int __fxstat64(int version, int fd, struct stat64 *buffer)
{
	init();
	if (is_camera(fd))
		return CAMERA_STAT(real___xstat64(version, "/dev/null", buffer), buffer);
	return real___fxstat64(version, fd, buffer);
}

int __fxstatat64(int version, int dirfd, const char *path, struct stat64 *buffer, int flags)
{
	init();
	if (is_camera_path(dirfd, path))
		return CAMERA_STAT(real___xstat64(version, "/dev/null", buffer), buffer);
	return real___fxstatat64(version, dirfd, path, buffer, flags);
}

/* 64-bit time on a 32-bit system (armhf): the structure is not one this file
 * knows, so the camera keeps /dev/null's device number there. */

#define CAMERA_STAT_OPAQUE(call) (camera_absent() ? absent() : (call))

int __stat64_time64(const char *path, void *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT_OPAQUE(real___stat64_time64("/dev/null", buffer));
	return real___stat64_time64(path, buffer);
}

int __lstat64_time64(const char *path, void *buffer)
{
	init();
	if (is_camera_path(AT_FDCWD, path))
		return CAMERA_STAT_OPAQUE(real___lstat64_time64("/dev/null", buffer));
	return real___lstat64_time64(path, buffer);
}

int __fstat64_time64(int fd, void *buffer)
{
	init();
	if (is_camera(fd))
		return CAMERA_STAT_OPAQUE(real___stat64_time64("/dev/null", buffer));
	return real___fstat64_time64(fd, buffer);
}

int __fstatat64_time64(int dirfd, const char *path, void *buffer, int flags)
{
	init();
	if (is_camera_path(dirfd, path))
		return CAMERA_STAT_OPAQUE(real___stat64_time64("/dev/null", buffer));
	return real___fstatat64_time64(dirfd, path, buffer, flags);
}
