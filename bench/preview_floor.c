/* preview_floor WIDTHxHEIGHT FRAMES: the least work that shows a YUYV camera
 * frame in an X window, for the benchmark to hold grabshot's preview against.
 * Each frame is converted from YUYV into a MIT-SHM image (BT.601, the
 * library's integer formula) and put into the window, waiting for the server
 * to be done with the image before the next one, as a toolkit's backing store
 * does. Prints the process's CPU time per frame in milliseconds, the set-up
 * (connection, window, first frame) left out. Plain C, built for the
 * compiler's baseline (SSE2 on amd64), like the packages. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

static double cpu_seconds(void)
{
	struct timespec t;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return t.tv_sec + t.tv_nsec * 1e-9;
}

/* The camera's frame: the software camera's gradient (blue rising to the
 * right, green downwards, red 128), in YUYV as a webcam sends it. */
static void make_yuyv(uint8_t *yuyv, int width, int height)
{
	for (int y = 0; y < height; y++)
		for (int x = 0; x < width; x += 2) {
			int b = x * 255 / (width - 1), g = y * 255 / (height - 1), r = 128;
			int luma = (66 * r + 129 * g + 25 * b + 128) / 256 + 16;
			int u = (-38 * r - 74 * g + 112 * b + 128) / 256 + 128;
			int v = (112 * r - 94 * g - 18 * b + 128) / 256 + 128;
			uint8_t *p = yuyv + ((size_t)y * width + x) * 2;
			p[0] = (uint8_t)luma, p[1] = (uint8_t)u, p[2] = (uint8_t)luma, p[3] = (uint8_t)v;
		}
}

/* YUYV to 32-bit BGRX with OpenCV's fixed-point BT.601 formula (20 bits),
 * each product looked up: the same bytes as its cvtColor, at a few table
 * reads per pixel. */
enum { shift = 20, clip_offset = 384 };
static int luma_term[256], blue_term[256], green_term_u[256], green_term_v[256], red_term[256];
static uint8_t clip_table[1024];

static void make_tables(void)
{
	const int cy = 1220542, cvr = 1673527, cvg = -852492, cug = -409993, cub = 2116026, round = 1 << (shift - 1);
	for (int i = 0; i < 256; i++) {
		luma_term[i] = (i > 16 ? i - 16 : 0) * cy;
		blue_term[i] = round + cub * (i - 128);
		green_term_u[i] = round + cug * (i - 128);
		green_term_v[i] = cvg * (i - 128);
		red_term[i] = round + cvr * (i - 128);
	}
	for (int i = 0; i < 1024; i++)
		clip_table[i] = i < clip_offset ? 0 : i > clip_offset + 255 ? 255 : (uint8_t)(i - clip_offset);
}

#define CLIP(sum) clip_table[((sum) >> shift) + clip_offset]

static void yuyv_to_bgrx(const uint8_t *yuyv, uint8_t *bgrx, int pixels)
{
	for (int i = 0; i < pixels; i += 2, yuyv += 4, bgrx += 8) {
		int b = blue_term[yuyv[1]], g = green_term_u[yuyv[1]] + green_term_v[yuyv[3]], r = red_term[yuyv[3]];
		int y0 = luma_term[yuyv[0]], y1 = luma_term[yuyv[2]];
		bgrx[0] = CLIP(y0 + b), bgrx[1] = CLIP(y0 + g), bgrx[2] = CLIP(y0 + r);
		bgrx[4] = CLIP(y1 + b), bgrx[5] = CLIP(y1 + g), bgrx[6] = CLIP(y1 + r);
	}
}

int main(int argc, char **argv)
{
	int width, height, frames;
	if (argc < 3 || sscanf(argv[1], "%dx%d", &width, &height) != 2 || width < 2 || width % 2 || height < 1 ||
	    (frames = atoi(argv[2])) < 1) {
		fputs("Usage: preview_floor WIDTHxHEIGHT FRAMES\n", stderr);
		return 2;
	}
	Display *display = XOpenDisplay(NULL);
	if (display == NULL || !XShmQueryExtension(display)) {
		fputs("preview_floor: no X display with MIT-SHM\n", stderr);
		return 2;
	}
	int screen = DefaultScreen(display);
	Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, width, height, 0, 0, 0);
	XSelectInput(display, window, StructureNotifyMask);
	XMapWindow(display, window);
	for (XEvent event;;) {
		XNextEvent(display, &event);
		if (event.type == MapNotify)
			break;
	}

	XShmSegmentInfo shm;
	XImage *image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
	                                ZPixmap, NULL, &shm, width, height);
	if (image == NULL || image->bits_per_pixel != 32) {
		fputs("preview_floor: the screen is no 32-bit TrueColor one\n", stderr);
		return 2;
	}
	shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * height, IPC_CREAT | 0600);
	shm.shmaddr = image->data = shmat(shm.shmid, NULL, 0);
	shm.readOnly = False;
	if (shm.shmid < 0 || shm.shmaddr == (void *)-1 || !XShmAttach(display, &shm)) {
		fputs("preview_floor: cannot share memory with the X server\n", stderr);
		return 2;
	}
	XSync(display, False);
	shmctl(shm.shmid, IPC_RMID, NULL); /* gone once both sides detach */
	int completion = XShmGetEventBase(display) + ShmCompletion;
	GC gc = DefaultGC(display, screen);

	uint8_t *yuyv = malloc((size_t)width * height * 2);
	if (yuyv == NULL)
		return 2;
	make_yuyv(yuyv, width, height);
	make_tables();

	double start = 0;
	for (int frame = 0; frame <= frames; frame++) {
		if (frame == 1)
			start = cpu_seconds(); /* the first frame pays for faulting the memory in */
		for (int y = 0; y < height; y++)
			yuyv_to_bgrx(yuyv + (size_t)y * width * 2, (uint8_t *)image->data + (size_t)y * image->bytes_per_line,
			             width);
		XShmPutImage(display, window, gc, image, 0, 0, 0, 0, width, height, True);
		XFlush(display);
		for (XEvent event;;) {
			XNextEvent(display, &event);
			if (event.type == completion)
				break;
		}
	}
	printf("cpu per frame %.4f ms\n", (cpu_seconds() - start) * 1000 / frames);

	XShmDetach(display, &shm);
	XDestroyImage(image);
	shmdt(shm.shmaddr);
	XCloseDisplay(display);
	free(yuyv);
	return 0;
}
