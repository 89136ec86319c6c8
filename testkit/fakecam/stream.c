/* The stream: the buffers, and a producer thread that fills them at the
 * camera's pace and signals each frame on the descriptor. */

#include "fakecam.h"

/* Buffer indexes move through two first-in, first-out lists: queue_buffer appends to queued,
   produce_frames fills the first and moves it to done, and dequeue_buffer hands the oldest done
   one to the program. The camera's lock guards this state, and the condition changed announces
   each move between the two sides. request_buffers has to come before queue_buffer and stream_on,
   while buffers may be queued before the stream starts. A byte written to signal_fd makes the
   descriptor readable, and bytes_signalled counts those not yet read back. */
static void signal_frame(struct camera *camera)
{
	char byte = 1;
	if (camera->signal_fd >= 0 && write(camera->signal_fd, &byte, 1) == 1)
		camera->bytes_signalled++;
}

/* Takes back one byte through the program's end, FD. The count is tested first because a read with
   no byte waiting could block with the lock held. */
static void unsignal_frame(struct camera *camera, int fd)
{
	char byte;
	if (camera->bytes_signalled > 0 && read(fd, &byte, 1) == 1)
		camera->bytes_signalled--;
}

/* What the camera does after its last frame: an error, a hang-up, or nothing. */
static void stop_camera(struct camera *camera)
{
	switch (camera->settings.stop_mode) {
	case STOP_EIO:
		/* Frames already in done can still be fetched: dequeue_buffer looks at done_length before
		   it reports this state, whereas UNPLUGGED is reported ahead of any frame. */
		camera->state = FAILED;
		signal_frame(camera); /* poll reports the error as readiness, as videobuf2 does */
		break;
	case STOP_UNPLUG:
		camera->state = UNPLUGGED;
		camera->unplugged = 1;
		/* Closing this end is what the program's poll sees as a hang-up. The -1 then keeps
		   signal_frame and the drain in stream_off off a closed descriptor. */
		real_close(camera->signal_fd);
		camera->signal_fd = -1;
		break;
	case STOP_STALL:
		/* No byte and no error: the producer sleeps because the state is not RUNNING, and a
		   blocking dequeue_buffer waits once done is empty. */
		camera->state = STALLED;
		break;
	}
	pthread_cond_broadcast(&camera->changed);
}

/* Counts from the start of the stream instead of adding an interval per frame, so rounding never
   accumulates. At 30 fps, frame 100 is due 3333333333 ns after the start, that is 3 s and
   333333333 ns. The caller must rule out fps 0, which would divide by zero. */
static void frame_due(struct camera *camera, unsigned long number, struct timespec *due)
{
	*due = camera->stream_start;
	unsigned long long offset = (unsigned long long)number * 1000000000ULL / camera->settings.fps;
	due->tv_sec += (time_t)(offset / 1000000000ULL);
	due->tv_nsec += (long)(offset % 1000000000ULL);
	/* Both parts are below one second, so their sum is below two and a single carry is enough. */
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
static void *produce_frames(void *argument)
{
	struct camera *camera = argument;
	pthread_mutex_lock(&camera->lock);
	while (camera->streaming) {
		/* Every wait in this loop ends in continue, so streaming, state and the queue are read
		   afresh after each wake-up, spurious ones included. */
		if (camera->state != RUNNING || (camera->settings.fps == 0 && camera->queue_length == 0)) {
			pthread_cond_wait(&camera->changed, &camera->lock);
			continue;
		}
		if (camera->settings.fps > 0) {
			struct timespec due, now;
			frame_due(camera, camera->camera_frames, &due);
			clock_gettime(CLOCK_MONOTONIC, &now);
			if (before(&now, &due)) {
				/* The deadline is a monotonic time, so the condition has to be initialised with
				   that clock. A broadcast ends the wait early, which lets stream_off stop a slow
				   camera without waiting for its next frame. */
				pthread_cond_timedwait(&camera->changed, &camera->lock, &due);
				continue;
			}
		}
		if (camera->settings.stop_after >= 0 && camera->delivered > (unsigned long)camera->settings.stop_after) {
			stop_camera(camera);
			continue;
		}
		if (camera->queue_length > 0) {
			unsigned index = camera->queued[0];
			camera->queue_length--;
			memmove(camera->queued, camera->queued + 1, camera->queue_length * sizeof camera->queued[0]);
			/* delivered counts filled buffers only, while camera_frames also counts dropped
			   frames. If frame 5 finds no buffer, the program sees sequence 4 and then 6. */
			fill_buffer(camera, index, camera->delivered++);
			camera->sequence[index] = (uint32_t)camera->camera_frames;
			struct timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			camera->timestamp[index] = (struct timeval){ now.tv_sec, now.tv_nsec / 1000 };
			/* Cannot outgrow the buffers: queue_buffer refuses an index that is in either list, so
			   each is in at most one place. */
			camera->done[camera->done_length++] = index;
			signal_frame(camera);
			pthread_cond_broadcast(&camera->changed);
		}
		camera->camera_frames++;
	}
	pthread_mutex_unlock(&camera->lock);
	return NULL;
}

int stream_on(struct camera *camera)
{
	if (camera->buffer_count == 0)
		return EINVAL;
	if (camera->streaming)
		return 0;
	/* Set before the thread exists, since its loop ends as soon as it reads 0; undone below if the
	   thread cannot be made, so that a later call can try again. */
	camera->streaming = 1;
	camera->state = RUNNING;
	camera->delivered = 0;
	camera->camera_frames = 0;
	clock_gettime(CLOCK_MONOTONIC, &camera->stream_start);
	if (pthread_create(&camera->producer, NULL, produce_frames, camera) != 0) {
		camera->streaming = 0;
		return ENOMEM;
	}
	/* Named, so that a look at the process's threads tells the camera's
	 * work from the program's. */
	pthread_setname_np(camera->producer, "fakecam");
	camera->producer_running = 1;
	log_event(camera->settings.log_path, "streamon");
	return 0;
}

/* Stops the producer (called and returning with the camera's lock held) and gives
 * every buffer back to the program, as STREAMOFF does. */
void stream_off(struct camera *camera, int fd)
{
	int was_streaming = camera->streaming;
	camera->streaming = 0;
	if (camera->producer_running) {
		pthread_cond_broadcast(&camera->changed);
		/* The producer needs the lock to return from its wait and see streaming at 0; joining it
		   with the lock held would deadlock. */
		pthread_mutex_unlock(&camera->lock);
		pthread_join(camera->producer, NULL);
		pthread_mutex_lock(&camera->lock);
		camera->producer_running = 0;
	}
	while (camera->bytes_signalled > 0 && fd >= 0 && camera->signal_fd >= 0)
		unsignal_frame(camera, fd);
	/* Covers the cases that skip the drain, no descriptor or a closed signal_fd, so that the next
	   stream does not start with this one's count. */
	camera->bytes_signalled = 0;
	camera->queue_length = 0;
	camera->done_length = 0;
	if (was_streaming && camera->state != UNPLUGGED)
		log_event(camera->settings.log_path, "streamoff");
	pthread_cond_broadcast(&camera->changed);
}

/* Must run with the stream off, as the producer fills these buffers. May be called again when
   there are none. */
void free_buffers(struct camera *camera)
{
	if (camera->buffers != NULL)
		munmap(camera->buffers, camera->buffer_length * camera->buffer_count);
	camera->buffers = NULL;
	camera->buffer_count = 0;
	camera->queue_length = camera->done_length = 0;
}

int request_buffers(struct camera *camera, struct v4l2_requestbuffers *request)
{
	if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP)
		return EINVAL;
	if (camera->streaming)
		return EBUSY;
	/* The old buffers go before anything can fail, and the new count is set only at the end, so an
	   error leaves the camera with no buffers. */
	free_buffers(camera);
	unsigned count = request->count < MAX_BUFFERS ? request->count : MAX_BUFFERS;
	request->count = count;
	request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
	if (count == 0)
		return 0;
	int error = make_background(camera);
	if (error != 0)
		return error;
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	size_t size = frame_size(camera->pixelformat, camera->width, camera->height);
	/* Rounded up to whole pages because each buffer's offset must be one that mmap accepts: with
	   4096-byte pages, 38400 bytes become 40960. */
	camera->buffer_length = (size + page - 1) / page * page;
	size_t total = camera->buffer_length * count;
	/* The file must reach its full length before it is mapped, since touching pages past its end
	   raises SIGBUS. */
	if (ftruncate(camera->memory_fd, (off_t)total) != 0)
		return errno;
	void *mapping = real_mmap(NULL, total, PROT_READ | PROT_WRITE, MAP_SHARED, camera->memory_fd, 0);
	if (mapping == MAP_FAILED)
		return errno;
	camera->buffers = mapping;
	camera->buffer_count = count;
	return 0;
}

void describe_buffer(struct camera *camera, struct v4l2_buffer *buffer, unsigned index)
{
	/* Wipes what the program passed in, so callers take the index out first and set frame details
	   afterwards. */
	memset(buffer, 0, sizeof *buffer);
	buffer->index = index;
	buffer->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	buffer->memory = V4L2_MEMORY_MMAP;
	buffer->length = (uint32_t)camera->buffer_length;
	buffer->m.offset = (uint32_t)(camera->buffer_length * index);
	buffer->field = V4L2_FIELD_NONE;
	buffer->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
	/* A buffer the program holds is in neither list and gets neither flag. */
	for (unsigned i = 0; i < camera->queue_length; i++)
		if (camera->queued[i] == index)
			buffer->flags |= V4L2_BUF_FLAG_QUEUED;
	for (unsigned i = 0; i < camera->done_length; i++)
		if (camera->done[i] == index)
			buffer->flags |= V4L2_BUF_FLAG_DONE;
}

int queue_buffer(struct camera *camera, struct v4l2_buffer *buffer)
{
	if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
	    buffer->index >= camera->buffer_count)
		return EINVAL;
	if (camera->state == FAILED)
		return EIO;
	unsigned index = buffer->index;
	for (unsigned i = 0; i < camera->queue_length; i++)
		if (camera->queued[i] == index)
			return EINVAL;
	for (unsigned i = 0; i < camera->done_length; i++)
		if (camera->done[i] == index)
			return EINVAL;
	camera->queued[camera->queue_length++] = index;
	describe_buffer(camera, buffer, index);
	pthread_cond_broadcast(&camera->changed);
	return 0;
}

/* The oldest filled buffer; waits for one unless FD is non-blocking. */
int dequeue_buffer(struct camera *camera, int fd, struct v4l2_buffer *buffer)
{
	if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP)
		return EINVAL;
	for (;;) {
		if (!camera->streaming)
			return EINVAL;
		if (camera->state == UNPLUGGED)
			return ENODEV;
		if (camera->done_length > 0)
			break;
		if (camera->state == FAILED)
			return EIO;
		if (camera->queue_length == 0 && camera->state == RUNNING)
			return EINVAL; /* nothing queued: it would wait for ever */
		/* Tested last, so a non-blocking program gets EAGAIN only when a frame may still come, not
		   in place of an error. */
		if (real_fcntl(fd, F_GETFL) & O_NONBLOCK)
			return EAGAIN;
		pthread_cond_wait(&camera->changed, &camera->lock);
	}
	unsigned index = camera->done[0];
	camera->done_length--;
	memmove(camera->done, camera->done + 1, camera->done_length * sizeof camera->done[0]);
	/* One byte per frame taken keeps the descriptor readable while other frames wait in done. */
	unsignal_frame(camera, fd);
	describe_buffer(camera, buffer, index);
	buffer->bytesused = camera->bytesused[index];
	buffer->flags |= camera->error_flag[index];
	buffer->sequence = camera->sequence[index];
	buffer->timestamp = camera->timestamp[index];
	return 0;
}
