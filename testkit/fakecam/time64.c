/* The buffer ioctls of programs built with a 64-bit time_t on a 32-bit
 * machine (Debian 13's armhf default): the C library hands them to
 * __ioctl_time64, with struct v4l2_buffer laid out around a timestamp of two
 * 64-bit fields, so with other request numbers, as the kernel takes them
 * too. They are answered through the camera's own ioctls on a struct
 * v4l2_buffer of this library's layout, then copied back. */

#include "fakecam.h"

struct v4l2_buffer_time64 {
	uint32_t index;
	uint32_t type;
	uint32_t bytesused;
	uint32_t flags;
	uint32_t field;
	int64_t tv_sec, tv_usec;
	struct v4l2_timecode timecode;
	uint32_t sequence;
	uint32_t memory;
	union {
		uint32_t offset;
		unsigned long userptr;
		struct v4l2_plane *planes;
		int32_t fd;
	} m;
	uint32_t length;
	uint32_t reserved2;
	union {
		int32_t request_fd;
		uint32_t reserved;
	};
};

#define VIDIOC_QUERYBUF_TIME64 _IOWR('V', 9, struct v4l2_buffer_time64)
#define VIDIOC_QBUF_TIME64 _IOWR('V', 15, struct v4l2_buffer_time64)
#define VIDIOC_DQBUF_TIME64 _IOWR('V', 17, struct v4l2_buffer_time64)
#define VIDIOC_PREPARE_BUF_TIME64 _IOWR('V', 93, struct v4l2_buffer_time64)

/* The request that takes this library's struct v4l2_buffer for a 64-bit-time
 * one, or 0. Where time_t is 64 bits already the two layouts and numbers
 * are one, and every request passes as it is. */
static unsigned long buffer_request(unsigned long request)
{
	if (sizeof(struct v4l2_buffer_time64) == sizeof(struct v4l2_buffer))
		return 0;
	if (request == VIDIOC_QUERYBUF_TIME64)
		return VIDIOC_QUERYBUF;
	if (request == VIDIOC_QBUF_TIME64)
		return VIDIOC_QBUF;
	if (request == VIDIOC_DQBUF_TIME64)
		return VIDIOC_DQBUF;
	if (request == VIDIOC_PREPARE_BUF_TIME64)
		return VIDIOC_PREPARE_BUF;
	return 0;
}

int camera_ioctl_time64(int fd, unsigned long request, void *arg)
{
	unsigned long native = buffer_request(request);
	if (native == 0)
		return camera_ioctl(fd, request, arg);
	struct v4l2_buffer_time64 *wide = arg;
	struct v4l2_buffer buffer = {
		.index = wide->index,
		.type = wide->type,
		.bytesused = wide->bytesused,
		.flags = wide->flags,
		.field = wide->field,
		.timestamp = { (time_t)wide->tv_sec, (suseconds_t)wide->tv_usec },
		.timecode = wide->timecode,
		.sequence = wide->sequence,
		.memory = wide->memory,
		.m.userptr = wide->m.userptr,
		.length = wide->length,
		.reserved2 = wide->reserved2,
		.request_fd = wide->request_fd,
	};
	int error = camera_ioctl(fd, native, &buffer);
	if (error == 0)
		*wide = (struct v4l2_buffer_time64){
			.index = buffer.index,
			.type = buffer.type,
			.bytesused = buffer.bytesused,
			.flags = buffer.flags,
			.field = buffer.field,
			.tv_sec = buffer.timestamp.tv_sec,
			.tv_usec = buffer.timestamp.tv_usec,
			.timecode = buffer.timecode,
			.sequence = buffer.sequence,
			.memory = buffer.memory,
			.m.userptr = buffer.m.userptr,
			.length = buffer.length,
			.reserved2 = buffer.reserved2,
			.request_fd = buffer.request_fd,
		};
	return error;
}
