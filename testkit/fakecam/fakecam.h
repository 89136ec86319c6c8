/*
 * fakecam: an LD_PRELOAD library that makes /dev/video0 a V4L2 capture
 * camera that answers like a USB (uvcvideo) webcam. What its files share.
 * Calls run one way: intercept.c -> device.c -> stream.c -> frames.c, each
 * below handed the camera; settings.c, event_log.c and libc.c call none of
 * them (README.md).
 */
#ifndef FAKECAM_H
#define FAKECAM_H

#define _GNU_SOURCE
/* The C library's calls by their plain names, whatever the compiler's
 * defaults (Debian 13's armhf compiler makes time_t and off_t 64 bits wide,
 * which would rename open to open64, ioctl to __ioctl_time64, ...): each form
 * a program may call is defined here under its own name. */
#undef _TIME_BITS
#undef _FILE_OFFSET_BITS
/* Fortified headers turn open() into an inline wrapper intercept.c could not define. */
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
#define MAX_FORMATS 8
#define MAX_SIZES 4
#define MAX_JPEG_FILES 8
#define MIN_SIDE 16
#define MAX_SIDE 4096
#define MARK_BITS 16
#define UNPACED_RATE 1000 /* the frame rate reported by a camera without pacing */

/* The 64-bit-time entry points of a 32-bit C library, which its headers
 * declare only for programs built with a 64-bit time_t. */
int __ioctl_time64(int fd, unsigned long request, ...);
int __fcntl_time64(int fd, int command, ...);

#include "libc.h"

enum stop_mode { STOP_EIO, STOP_UNPLUG, STOP_STALL };
/* What a damaged frame looks like, as USB webcams send them now and then. */
enum damage { DAMAGE_NONE, DAMAGE_GARBAGE, DAMAGE_CUT, DAMAGE_CORRUPT, DAMAGE_RESIZED, DAMAGE_EMPTY, DAMAGE_ERROR,
	      DAMAGE_REPEATED };
enum state { RUNNING, FAILED, UNPLUGGED, STALLED };

struct size {
	unsigned width, height;
};

/* The camera's settings, from the FAKECAM_* variables when it is opened. */
struct settings {
	uint32_t formats[MAX_FORMATS];
	unsigned format_count;
	struct size sizes[MAX_SIZES];
	unsigned size_count;
	unsigned fps;
	long stop_after; /* last frame delivered; -1: never stops */
	enum stop_mode stop_mode;
	int fail_querycap; /* FAKECAM_FAIL=querycap */
	int huffman; /* MJPEG frames carry their Huffman tables */
	unsigned extraneous; /* bytes put before the end marker of every MJPEG frame */
	enum damage damage;
	long damage_at; /* the one damaged frame; -1: every damage_every-th frame */
	long damage_every;
	const char *log_path;
	unsigned char *picture; /* FAKECAM_PICTURE as RGB, or NULL */
	long picture_width, picture_height;
	unsigned char *jpeg_files[MAX_JPEG_FILES]; /* FAKECAM_JPEG: the frames sent in turn */
	size_t jpeg_lengths[MAX_JPEG_FILES];
	unsigned jpeg_count;
};

/* The one camera (device.c): its settings and its stream state. Guarded by
 * its lock, except the descriptor list that is_camera reads. */
struct camera {
	int fds[MAX_DESCRIPTORS]; /* the descriptors open on it, duplicates included; -1: free */
	int open_count;
	pid_t owner; /* a forked child shares the descriptors but not the camera */
	int signal_fd; /* write end of the pipe: one byte per frame ready */
	int memory_fd; /* a memfd that holds the buffers */
	unsigned bytes_signalled; /* bytes in the pipe not yet read back */
	pthread_mutex_t lock;
	pthread_cond_t changed; /* on CLOCK_MONOTONIC, made in open_camera */
	int unplugged; /* the node is gone for the rest of this process */

	struct settings settings;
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

/* settings.c */
int absent_by_setting(void);
int read_settings(struct settings *settings);

/* event_log.c */
void log_event(const char *path, const char *event);

/* frames.c */
void fill_buffer(struct camera *camera, unsigned index, unsigned long number);
size_t frame_size(uint32_t pixelformat, unsigned width, unsigned height);
int yuv420(uint32_t pixelformat);
int make_background(struct camera *camera);

/* stream.c */
int dequeue_buffer(struct camera *camera, int fd, struct v4l2_buffer *buffer);
void describe_buffer(struct camera *camera, struct v4l2_buffer *buffer, unsigned index);
void free_buffers(struct camera *camera);
int queue_buffer(struct camera *camera, struct v4l2_buffer *buffer);
int request_buffers(struct camera *camera, struct v4l2_requestbuffers *request);
void stream_off(struct camera *camera, int fd);
int stream_on(struct camera *camera);

/* device.c, which holds the camera */
int camera_absent(void);
int camera_ioctl(int fd, unsigned long request, void *arg);
int follow_duplicate(int fd, int duplicate);
void forget_descriptor(int fd);
int is_camera(int fd);
void *map_camera(void *address, size_t length, int protection, int flags, off_t offset);
int open_camera(int flags);

/* stat_time64.c */
void set_rdev_time64(void *buffer, unsigned major_number);

/* time64.c */
int camera_ioctl_time64(int fd, unsigned long request, void *arg);

#endif
