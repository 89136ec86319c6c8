/* A minimal V4L2 capture client, built twice: with the C library's default
 * time_t and off_t and with 64-bit ones (_TIME_BITS=64), so that on a 32-bit
 * machine each form of the calls a camera program makes (open, stat, fstat,
 * ioctl, mmap, fcntl) reaches the software camera.
 *   camera_client FRAMES OUT.ppm
 * Captures FRAMES frames of BGR24 from /dev/video0 through memory-mapped
 * buffers, writes the last one to OUT.ppm and, per frame, a line
 * "SEQUENCE SECONDS MICROSECONDS" with what the buffer said. Exits 1 with a
 * word on the first call that fails. */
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

#define BUFFERS 4
#define FRAME_WAIT_MS 20000

static void fail(const char *what)
{
	fprintf(stderr, "camera_client: %s: %s\n", what, strerror(errno));
	exit(1);
}

static void check(int result, const char *what)
{
	if (result < 0)
		fail(what);
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "Usage: camera_client FRAMES OUT.ppm\n");
		return 2;
	}
	long frames = strtol(argv[1], NULL, 10);

	struct stat by_path, by_descriptor;
	check(stat("/dev/video0", &by_path), "stat");
	int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
	check(fd, "open");
	check(fstat(fd, &by_descriptor), "fstat");
	if (!S_ISCHR(by_path.st_mode) || !S_ISCHR(by_descriptor.st_mode) || major(by_descriptor.st_rdev) != 81) {
		errno = ENODEV;
		fail("not a video device");
	}
	check(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK), "fcntl");

	struct v4l2_capability capability = { 0 };
	check(ioctl(fd, VIDIOC_QUERYCAP, &capability), "VIDIOC_QUERYCAP");
	struct v4l2_format format = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE };
	check(ioctl(fd, VIDIOC_G_FMT, &format), "VIDIOC_G_FMT");
	format.fmt.pix.pixelformat = V4L2_PIX_FMT_BGR24;
	check(ioctl(fd, VIDIOC_S_FMT, &format), "VIDIOC_S_FMT");
	unsigned width = format.fmt.pix.width, height = format.fmt.pix.height;

	struct v4l2_requestbuffers request = { .count = BUFFERS, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
					       .memory = V4L2_MEMORY_MMAP };
	check(ioctl(fd, VIDIOC_REQBUFS, &request), "VIDIOC_REQBUFS");
	unsigned char *mapped[BUFFERS];
	for (unsigned i = 0; i < request.count && i < BUFFERS; i++) {
		struct v4l2_buffer buffer = { .index = i, .type = V4L2_BUF_TYPE_VIDEO_CAPTURE,
					      .memory = V4L2_MEMORY_MMAP };
		check(ioctl(fd, VIDIOC_QUERYBUF, &buffer), "VIDIOC_QUERYBUF");
		mapped[i] = mmap(NULL, buffer.length, PROT_READ, MAP_SHARED, fd, buffer.m.offset);
		if (mapped[i] == MAP_FAILED)
			fail("mmap");
		check(ioctl(fd, VIDIOC_QBUF, &buffer), "VIDIOC_QBUF");
	}
	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	check(ioctl(fd, VIDIOC_STREAMON, &type), "VIDIOC_STREAMON");

	for (long n = 1; n <= frames; n++) {
		struct pollfd ready = { .fd = fd, .events = POLLIN };
		if (poll(&ready, 1, FRAME_WAIT_MS) != 1) {
			errno = ETIMEDOUT;
			fail("poll");
		}
		struct v4l2_buffer buffer = { .type = V4L2_BUF_TYPE_VIDEO_CAPTURE, .memory = V4L2_MEMORY_MMAP };
		check(ioctl(fd, VIDIOC_DQBUF, &buffer), "VIDIOC_DQBUF");
		printf("%u %lld %lld\n", buffer.sequence, (long long)buffer.timestamp.tv_sec,
		       (long long)buffer.timestamp.tv_usec);
		if (n == frames) {
			if (buffer.bytesused != width * height * 3) {
				errno = EMSGSIZE;
				fail("frame size");
			}
			FILE *out = fopen(argv[2], "wb");
			if (out == NULL)
				fail(argv[2]);
			fprintf(out, "P6\n%u %u\n255\n", width, height);
			for (size_t p = 0; p < (size_t)width * height; p++) {
				const unsigned char *bgr = mapped[buffer.index] + 3 * p;
				unsigned char rgb[3] = { bgr[2], bgr[1], bgr[0] };
				fwrite(rgb, 1, 3, out);
			}
			if (fclose(out) != 0)
				fail(argv[2]);
		}
		check(ioctl(fd, VIDIOC_QBUF, &buffer), "VIDIOC_QBUF");
	}
	check(ioctl(fd, VIDIOC_STREAMOFF, &type), "VIDIOC_STREAMOFF");
	check(close(fd), "close");
	return 0;
}
