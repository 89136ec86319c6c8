/* The device: the camera's state, the descriptors open on it, opening and
 * closing it, the formats it offers and the ioctls it answers. */

#include "fakecam.h"

/* The one camera of the process, shared by all the functions below under its lock. A free place in
   fds is -1, since 0 is a valid descriptor. The members not named start at zero, so owner matches
   no process and is_camera says no until open_camera has run. */
static struct camera camera = {
	.fds = { -1, -1, -1, -1, -1, -1, -1, -1 },
	.signal_fd = -1,
	.memory_fd = -1,
	.lock = PTHREAD_MUTEX_INITIALIZER,
};

/* Whether /dev/video0 is missing: unplugged in this process, or said so. */
int camera_absent(void)
{
	return camera.unplugged || absent_by_setting();
}

int is_camera(int fd)
{
	/* Free places hold -1, so a negative FD would otherwise match one of them. A forked child has
	   a copy of this state but another pid, so the parent's camera is not a camera there. */
	if (fd < 0 || camera.owner != getpid())
		return 0;
	/* Read without the lock: follow_duplicate calls this both before it takes the lock and while
	   holding it. The acquire here pairs with the release stores in add_descriptor and
	   remove_descriptor. */
	for (int i = 0; i < MAX_DESCRIPTORS; i++)
		if (__atomic_load_n(&camera.fds[i], __ATOMIC_ACQUIRE) == fd)
			return 1;
	return 0;
}

static void add_descriptor(int fd)
{
	/* The caller holds the lock. open_count has to rise with each place taken, as
	   remove_descriptor decides by it when the camera closes. */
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
	/* With descriptors 5 and 7 open, removing 5 leaves open_count at 1 and returns 0; removing 7
	   then returns 1. An FD not in the table returns 0 and changes no count. */
	for (int i = 0; i < MAX_DESCRIPTORS; i++)
		if (camera.fds[i] == fd) {
			__atomic_store_n(&camera.fds[i], -1, __ATOMIC_RELEASE);
			return --camera.open_count == 0;
		}
	return 0;
}

/* Gives the program the read end of a new pipe as the camera's descriptor and keeps the write end
   as signal_fd; the picture memory is a separate memfd. Returns -1 with errno set when the camera
   is busy, absent or cannot be set up. */
int open_camera(int flags)
{
	pthread_mutex_lock(&camera.lock);
	int fd = -1, ends[2];
	/* Busy only for the process that opened it: a forked child inherits open_count, but may open a
	   camera of its own. */
	if (camera.open_count > 0 && camera.owner == getpid()) {
		errno = EBUSY;
	} else if (camera_absent()) {
		errno = ENOENT;
	} else if (read_settings(&camera.settings) == 0 && pipe2(ends, O_CLOEXEC) == 0) {
		camera.memory_fd = memfd_create("fakecam", MFD_CLOEXEC);
		/* The pipe exists by now, so both its ends must be closed or they would leak. */
		if (camera.memory_fd < 0) {
			real_close(ends[0]);
			real_close(ends[1]);
		} else {
			/* The program's flags go to its end; the camera's end never blocks. */
			real_fcntl(ends[1], F_SETFL, O_NONBLOCK);
			real_fcntl(ends[0], F_SETFL, flags & O_NONBLOCK);
			/* pipe2 made both ends close-on-exec. The program's end loses that unless it was asked
			   for, as with a plain open; the camera's end keeps it, so no executed program
			   inherits it. */
			if (!(flags & O_CLOEXEC))
				real_fcntl(ends[0], F_SETFD, 0);
			pthread_condattr_t attributes;
			pthread_condattr_init(&attributes);
			/* Timed waits on this condition take deadlines of the monotonic clock, so that setting
			   the system's time does not stretch or cut them. */
			pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
			pthread_cond_init(&camera.changed, &attributes);
			pthread_condattr_destroy(&attributes);
			fd = ends[0];
			/* The first format and first size of the settings are the defaults until S_FMT;
			   try_format falls back on the same format. */
			camera.pixelformat = camera.settings.formats[0];
			camera.width = camera.settings.sizes[0].width;
			camera.height = camera.settings.sizes[0].height;
			camera.signal_fd = ends[1];
			camera.bytes_signalled = 0;
			camera.buffer_count = 0;
			camera.buffers = NULL;
			camera.queue_length = camera.done_length = 0;
			camera.streaming = camera.producer_running = 0;
			camera.state = RUNNING;
			camera.owner = getpid();
			/* In a forked child the count and the table still hold the parent's descriptors. With
			   owner now the child, is_camera would take them for its own, so both are reset before
			   the new one is added, which brings the count to 1. */
			camera.open_count = 0;
			for (int i = 0; i < MAX_DESCRIPTORS; i++)
				camera.fds[i] = -1;
			add_descriptor(fd);
			log_event(camera.settings.log_path, "open");
		}
	}
	int saved_errno = errno;
	pthread_mutex_unlock(&camera.lock);
	errno = saved_errno;
	return fd;
}

static void describe_format(struct v4l2_format *format, uint32_t pixelformat, unsigned width, unsigned height)
{
	struct v4l2_pix_format *pix = &format->fmt.pix;
	/* This wipes what the program sent, so a caller must copy the requested size and format out
	   first, as try_format does. At a width of 640, bytesperline becomes 1920 for BGR24, 1280 for
	   YUYV, 640 where yuv420 holds, and 0 for MJPEG, whose compressed lines have no fixed length. */
	memset(&format->fmt, 0, sizeof format->fmt);
	format->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	pix->width = width;
	pix->height = height;
	pix->pixelformat = pixelformat;
	pix->field = V4L2_FIELD_NONE;
	/* for the 4:2:0 formats, of the luma plane */
	pix->bytesperline = pixelformat == V4L2_PIX_FMT_MJPEG ? 0 :
			    pixelformat == V4L2_PIX_FMT_BGR24 || pixelformat == V4L2_PIX_FMT_RGB24 ? width * 3 :
			    yuv420(pixelformat) ? width : width * 2;
	pix->sizeimage = (uint32_t)frame_size(pixelformat, width, height);
	pix->colorspace = V4L2_COLORSPACE_SRGB;
}

/* The description uvcvideo (the kernel's format list) gives the format. */
static const char *format_name(uint32_t pixelformat)
{
	switch (pixelformat) {
	case V4L2_PIX_FMT_MJPEG:
		return "Motion-JPEG";
	case V4L2_PIX_FMT_BGR24:
		return "24-bit BGR 8-8-8";
	case V4L2_PIX_FMT_RGB24:
		return "24-bit RGB 8-8-8";
	case V4L2_PIX_FMT_YUYV:
		return "YUYV 4:2:2";
	case V4L2_PIX_FMT_YVYU:
		return "YVYU 4:2:2";
	case V4L2_PIX_FMT_UYVY:
		return "UYVY 4:2:2";
	case V4L2_PIX_FMT_NV12:
		return "Y/UV 4:2:0";
	case V4L2_PIX_FMT_NV21:
		return "Y/VU 4:2:0";
	case V4L2_PIX_FMT_YUV420:
		return "Planar YUV 4:2:0";
	/* Any format without a case above gets this name, so a newly offered format needs its own
	   case. */
	default:
		return "Planar YVU 4:2:0";
	}
}

static int offers_format(uint32_t pixelformat)
{
	for (unsigned i = 0; i < camera.settings.format_count; i++)
		if (camera.settings.formats[i] == pixelformat)
			return 1;
	return 0;
}

/* TRY_FMT and S_FMT as uvcvideo answers them: the default format for one it
 * does not offer, the nearest size it has. */
static int try_format(struct v4l2_format *format, int set)
{
	if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
		return EINVAL;
	/* Only S_FMT is refused while streaming or while buffers exist; TRY_FMT changes nothing in the
	   camera and may be asked at any time. */
	if (set && (camera.streaming || camera.buffer_count > 0))
		return EBUSY;
	uint32_t pixelformat = offers_format(format->fmt.pix.pixelformat) ? format->fmt.pix.pixelformat : camera.settings.formats[0];
	unsigned wanted_width = format->fmt.pix.width, wanted_height = format->fmt.pix.height;
	struct size best = camera.settings.sizes[0];
	unsigned long long best_distance = ~0ULL;
	for (unsigned i = 0; i < camera.settings.size_count; i++) {
		unsigned w = camera.settings.sizes[i].width, h = camera.settings.sizes[i].height;
		unsigned long long overlap = (unsigned long long)(w < wanted_width ? w : wanted_width) *
					     (h < wanted_height ? h : wanted_height);
		/* The area that the two rectangles do not share when laid corner on corner. For a wanted
		   800x600, 640x480 gives 307200 + 480000 - 614400 = 172800 and 1280x720 gives 921600 +
		   480000 - 960000 = 441600, so 640x480 wins. A wanted 0x0 gets the smallest area. The
		   products are 64 bits wide because the program may ask for sizes that overflow 32. */
		unsigned long long distance = (unsigned long long)w * h + (unsigned long long)wanted_width * wanted_height - 2 * overlap;
		/* Strictly less, so of two equally near sizes the one listed first is kept. */
		if (distance < best_distance) {
			best_distance = distance;
			best = camera.settings.sizes[i];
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

/* Answers one ioctl on the camera, with its lock held: 0, or the errno to
 * fail with. */
static int answer_ioctl(int fd, unsigned long request, void *arg)
{
	/* Comes before any request is looked at, so that after unplugging even an unknown ioctl fails
	   with ENODEV. */
	if (camera.state == UNPLUGGED)
		return ENODEV;
	switch (request) {
	case VIDIOC_QUERYCAP: {
		if (camera.settings.fail_querycap)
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
		if (description->index >= camera.settings.format_count || description->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		uint32_t pixelformat = camera.settings.formats[description->index];
		/* The index is saved because the memset clears it, and the program must get back the one
		   it asked for. */
		unsigned index = description->index;
		memset(description, 0, sizeof *description);
		description->index = index;
		description->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		description->pixelformat = pixelformat;
		description->flags = pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
		snprintf((char *)description->description, sizeof description->description, "%s",
			 format_name(pixelformat));
		return 0;
	}
	case VIDIOC_ENUM_FRAMESIZES: {
		struct v4l2_frmsizeenum *size = arg;
		/* All formats share one list of sizes. A program counts index up from 0 until EINVAL ends
		   the list. */
		if (!offers_format(size->pixel_format) || size->index >= camera.settings.size_count)
			return EINVAL;
		size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
		size->discrete.width = camera.settings.sizes[size->index].width;
		size->discrete.height = camera.settings.sizes[size->index].height;
		return 0;
	}
	case VIDIOC_ENUM_FRAMEINTERVALS: {
		struct v4l2_frmivalenum *interval = arg;
		int known = 0;
		for (unsigned i = 0; i < camera.settings.size_count; i++)
			known |= camera.settings.sizes[i].width == interval->width && camera.settings.sizes[i].height == interval->height;
		if (!offers_format(interval->pixel_format) || !known || interval->index != 0)
			return EINVAL;
		interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
		interval->discrete.numerator = 1;
		/* At 30 fps the interval is 1/30 second. An fps of 0 would give 1/0, so UNPACED_RATE is
		   reported instead, as G_PARM does too. */
		interval->discrete.denominator = camera.settings.fps > 0 ? camera.settings.fps : UNPACED_RATE;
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
		parm->parm.capture.timeperframe.denominator = camera.settings.fps > 0 ? camera.settings.fps : UNPACED_RATE;
		return 0;
	}
	case VIDIOC_REQBUFS:
		return request_buffers(&camera, arg);
	case VIDIOC_QUERYBUF: {
		struct v4l2_buffer *buffer = arg;
		if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->index >= camera.buffer_count)
			return EINVAL;
		describe_buffer(&camera, buffer, buffer->index);
		return 0;
	}
	case VIDIOC_QBUF:
		return queue_buffer(&camera, arg);
	case VIDIOC_DQBUF:
		return dequeue_buffer(&camera, fd, arg);
	case VIDIOC_STREAMON:
		return *(int *)arg == V4L2_BUF_TYPE_VIDEO_CAPTURE ? stream_on(&camera) : EINVAL;
	case VIDIOC_STREAMOFF:
		if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE)
			return EINVAL;
		stream_off(&camera, fd);
		return 0;
	case VIDIOC_QUERYCTRL:
	case VIDIOC_QUERY_EXT_CTRL:
	case VIDIOC_G_CTRL:
	case VIDIOC_S_CTRL:
	case VIDIOC_SUBSCRIBE_EVENT:
		return EINVAL; /* no controls, no events */
	/* ENOTTY tells a program that the ioctl is not supported at all, where EINVAL would blame its
	   arguments. */
	default: /* G_STD, ENUMSTD, CROPCAP, G_SELECTION, EXPBUF, CREATE_BUFS, ... */
		return ENOTTY;
	}
}

/* Returns the errno value itself and does not set errno, unlike ioctl. */
int camera_ioctl(int fd, unsigned long request, void *arg)
{
	pthread_mutex_lock(&camera.lock);
	int error = answer_ioctl(fd, request, arg);
	pthread_mutex_unlock(&camera.lock);
	return error;
}

/* The camera's last descriptor was closed: the stream stops, the buffers go. */
static void close_camera(void)
{
	/* Runs with the lock held, from forget_descriptor. The stream stops before its buffers are
	   freed, and the descriptors behind them close last; -1 is passed because no descriptor of the
	   program is left. */
	stream_off(&camera, -1);
	free_buffers(&camera);
	if (camera.signal_fd >= 0)
		real_close(camera.signal_fd);
	real_close(camera.memory_fd);
	camera.signal_fd = camera.memory_fd = -1;
	log_event(camera.settings.log_path, "close");
}

/* Maps the memfd, not the pipe end the program holds, so OFFSET counts from the start of all the
   buffers. With 4 buffers of 614400 bytes, offset 1843200 and length 614400 end exactly at the
   limit of 2457600 and pass; with no buffers the limit is 0. */
void *map_camera(void *address, size_t length, int protection, int flags, off_t offset)
{
	pthread_mutex_lock(&camera.lock);
	void *mapping = MAP_FAILED;
	int error;
	if (camera.state == UNPLUGGED)
		error = ENODEV;
	else if (offset < 0 || (size_t)offset + length > camera.buffer_length * camera.buffer_count)
		error = EINVAL;
	else
		error = (mapping = real_mmap(address, length, protection, flags, camera.memory_fd, offset)) == MAP_FAILED
				? errno
				: 0;
	pthread_mutex_unlock(&camera.lock);
	/* Set only after the unlock, so that nothing in between can change it. */
	if (mapping == MAP_FAILED)
		errno = error;
	return mapping;
}

/* A descriptor DUPLICATE made from the camera's FD is the camera too. Only
 * the camera's descriptors take the lock: a child forked while the producer
 * held it duplicates descriptors before it execs, and must not wait for ever. */
int follow_duplicate(int fd, int duplicate)
{
	if (duplicate >= 0 && is_camera(fd)) {
		pthread_mutex_lock(&camera.lock);
		/* Asked again under the lock, as another thread may have closed FD meanwhile. dup2 of a
		   descriptor onto itself returns a number already in the table; counting it twice would
		   keep the camera open after its only close. */
		if (is_camera(fd) && !is_camera(duplicate))
			add_descriptor(duplicate);
		pthread_mutex_unlock(&camera.lock);
	}
	/* Passed through even when it is -1, so a caller can return this result as its own. */
	return duplicate;
}

/* FD is closed, or replaced by dup2 or dup3: the camera's last descriptor
 * closes the camera. */
void forget_descriptor(int fd)
{
	if (!is_camera(fd))
		return;
	pthread_mutex_lock(&camera.lock);
	/* If another thread forgot FD between the check above and the lock, this returns 0 and the
	   camera is not closed twice. */
	if (remove_descriptor(fd))
		close_camera();
	pthread_mutex_unlock(&camera.lock);
}
