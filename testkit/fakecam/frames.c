/* The frames: drawn (the picture or a gradient, under the marks of the frame's
 * number), converted to the format set now, damaged where asked, into a buffer. */

#include "fakecam.h"

/* The picture (scaled to fill the frame) or a colour gradient, for the size
 * set now; 0, or the errno. */
int make_background(struct camera *camera)
{
	size_t size = (size_t)camera->width * camera->height * 3;
	free(camera->background);
	free(camera->frame);
	free(camera->scratch);
	camera->background = malloc(size);
	camera->frame = malloc(size);
	camera->scratch = malloc(size); /* no format takes more than BGR24 */
	if (camera->background == NULL || camera->frame == NULL || camera->scratch == NULL)
		return ENOMEM;
	for (unsigned y = 0; y < camera->height; y++)
		for (unsigned x = 0; x < camera->width; x++) {
			unsigned char *to = camera->background + ((size_t)y * camera->width + x) * 3;
			if (camera->settings.picture != NULL) {
				size_t source_y = (size_t)y * (size_t)camera->settings.picture_height / camera->height;
				size_t source_x = (size_t)x * (size_t)camera->settings.picture_width / camera->width;
				const unsigned char *from =
					camera->settings.picture + (source_y * (size_t)camera->settings.picture_width + source_x) * 3;
				to[0] = from[2];
				to[1] = from[1];
				to[2] = from[0];
			} else {
				to[0] = (unsigned char)(x * 255 / (camera->width - 1));
				to[1] = (unsigned char)(y * 255 / (camera->height - 1));
				to[2] = 128;
			}
		}
	return 0;
}

static unsigned mark_rows(struct camera *camera)
{
	return camera->height / 8 > 8 ? camera->height / 8 : 8;
}

static unsigned guard_rows(struct camera *camera)
{
	return camera->height / 32 > 2 ? camera->height / 32 : 2;
}

/* Makes frame NUMBER in camera->frame: the background under the number's marks. */
static void draw_frame(struct camera *camera, unsigned long number)
{
	size_t row = (size_t)camera->width * 3;
	unsigned char *to = camera->frame;
	memcpy(to, camera->background, row * camera->height);
	unsigned cell = camera->width / MARK_BITS;
	unsigned marks = mark_rows(camera);
	unsigned band = marks + guard_rows(camera);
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

/* Packs the frame as YUV 4:2:2 (chroma of each pixel pair averaged) in the
 * byte order of PIXELFORMAT: YUYV, YVYU or UYVY. */
static void pack_yuv422(struct camera *camera, unsigned char *to, uint32_t pixelformat)
{
	/* where Y0, U, Y1 and V go in each group of 4 bytes */
	const int yuyv[4] = { 0, 1, 2, 3 }, yvyu[4] = { 0, 3, 2, 1 }, uyvy[4] = { 1, 0, 3, 2 };
	const int *at = pixelformat == V4L2_PIX_FMT_YVYU ? yvyu : pixelformat == V4L2_PIX_FMT_UYVY ? uyvy : yuyv;
	size_t pixels = (size_t)camera->width * camera->height;
	const unsigned char *from = camera->frame;
	for (size_t i = 0; i < pixels; i += 2, from += 6, to += 4) {
		int y0, u0, v0, y1, u1, v1;
		bgr_to_yuv(from, &y0, &u0, &v0);
		bgr_to_yuv(from + 3, &y1, &u1, &v1);
		to[at[0]] = clamp(y0);
		to[at[1]] = clamp((u0 + u1 + 1) / 2);
		to[at[2]] = clamp(y1);
		to[at[3]] = clamp((v0 + v1 + 1) / 2);
	}
}

/* Packs the frame as YUV 4:2:0, chroma averaged over each 2 x 2 block
 * (over the pixels there are at an odd edge): the luma plane, then NV12's
 * interleaved U and V (V and U for NV21), or YU12's U plane and V plane
 * (V plane and U plane for YV12). */
static void pack_yuv420(struct camera *camera, unsigned char *to, uint32_t pixelformat)
{
	unsigned width = camera->width, height = camera->height;
	unsigned chroma_width = (width + 1) / 2, chroma_height = (height + 1) / 2;
	size_t chroma_size = (size_t)chroma_width * chroma_height;
	unsigned char *luma = to, *chroma = to + (size_t)width * height;
	for (unsigned cy = 0; cy < chroma_height; cy++)
		for (unsigned cx = 0; cx < chroma_width; cx++) {
			int u_sum = 0, v_sum = 0, count = 0;
			for (unsigned y = cy * 2; y < cy * 2 + 2 && y < height; y++)
				for (unsigned x = cx * 2; x < cx * 2 + 2 && x < width; x++) {
					int luma_value, u, v;
					bgr_to_yuv(camera->frame + ((size_t)y * width + x) * 3, &luma_value, &u, &v);
					luma[(size_t)y * width + x] = clamp(luma_value);
					u_sum += u;
					v_sum += v;
					count++;
				}
			unsigned char u = clamp((u_sum + count / 2) / count), v = clamp((v_sum + count / 2) / count);
			size_t at = (size_t)cy * chroma_width + cx;
			if (pixelformat == V4L2_PIX_FMT_YUV420 || pixelformat == V4L2_PIX_FMT_YVU420) {
				int yu12 = pixelformat == V4L2_PIX_FMT_YUV420;
				chroma[at] = yu12 ? u : v;
				chroma[chroma_size + at] = yu12 ? v : u;
			} else {
				chroma[at * 2] = pixelformat == V4L2_PIX_FMT_NV12 ? u : v;
				chroma[at * 2 + 1] = pixelformat == V4L2_PIX_FMT_NV12 ? v : u;
			}
		}
}

/* The walk through a JPEG's marker segments, from the first after its
 * start of image (at 2) to its start of scan: the size of the whole segment
 * at AT of the SIZE bytes in JPEG (marker, length and contents), or 0 where
 * no whole segment is. */
static size_t segment_length(const unsigned char *jpeg, size_t size, size_t at)
{
	if (at + 4 > size || jpeg[at] != 0xFF)
		return 0;
	size_t length = 2 + ((size_t)jpeg[at + 2] << 8 | jpeg[at + 3]);
	return at + length <= size ? length : 0;
}

/* Drops the Huffman table segments (DHT), as many webcams send MJPEG:
 * decoders then use the standard tables, which the encoder used. */
static size_t strip_huffman_tables(unsigned char *jpeg, size_t size)
{
	size_t from = 2, to = 2, length;
	for (; (length = segment_length(jpeg, size, from)) != 0 && jpeg[from + 1] != 0xDA; from += length)
		if (jpeg[from + 1] != 0xC4) {
			memmove(jpeg + to, jpeg + from, length);
			to += length;
		}
	memmove(jpeg + to, jpeg + from, size - from);
	return to + size - from;
}

/* Compresses the BGR picture PIXELS of WIDTH x HEIGHT into TO (at most
 * CAPACITY bytes); its size, 0 if it does not fit. */
static size_t compress_jpeg(struct camera *camera, const unsigned char *pixels, unsigned width, unsigned height, unsigned char *to,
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
	size_t length = camera->settings.huffman ? size : strip_huffman_tables(jpeg, size);
	if (length + camera->settings.extraneous > capacity) {
		length = 0;
	} else if (length >= 2) {
		/* The extraneous bytes go between the data and the end marker (FF D9). */
		memcpy(to, jpeg, length - 2);
		memset(to + length - 2, 0, camera->settings.extraneous);
		memcpy(to + length - 2 + camera->settings.extraneous, jpeg + length - 2, 2);
		length += camera->settings.extraneous;
	}
	free(jpeg);
	return length;
}

int yuv420(uint32_t pixelformat)
{
	return pixelformat == V4L2_PIX_FMT_NV12 || pixelformat == V4L2_PIX_FMT_NV21 || pixelformat == V4L2_PIX_FMT_YUV420 ||
	       pixelformat == V4L2_PIX_FMT_YVU420;
}

size_t frame_size(uint32_t pixelformat, unsigned width, unsigned height)
{
	switch (pixelformat) {
	case V4L2_PIX_FMT_BGR24:
	case V4L2_PIX_FMT_RGB24:
		return (size_t)width * height * 3;
	case V4L2_PIX_FMT_NV12:
	case V4L2_PIX_FMT_NV21:
	case V4L2_PIX_FMT_YUV420:
	case V4L2_PIX_FMT_YVU420: /* a full luma plane, two chroma planes of a quarter */
		return (size_t)width * height + 2 * (size_t)((width + 1) / 2) * ((height + 1) / 2);
	default: /* YUV 4:2:2; and the largest MJPEG frame, as uvcvideo reports it */
		return (size_t)width * height * 2;
	}
}

static int damaged(struct camera *camera, unsigned long number)
{
	if (camera->settings.damage == DAMAGE_NONE)
		return 0;
	if (camera->settings.damage_at >= 0)
		return number == (unsigned long)camera->settings.damage_at;
	return number % (unsigned long)camera->settings.damage_every == 0;
}

/* The offset of the entropy-coded data after the start of scan (FF DA) of
 * the JPEG in DATA, or SIZE if it has none. */
static size_t scan_data(const unsigned char *data, size_t size)
{
	size_t at = 2, length;
	for (; (length = segment_length(data, size, at)) != 0; at += length)
		if (data[at + 1] == 0xDA)
			return at + length;
	return size;
}

/* The frame in the format set now, in camera->scratch; its size. */
static size_t make_frame(struct camera *camera, unsigned long number, int damage)
{
	unsigned char *to = camera->scratch;
	size_t capacity = frame_size(camera->pixelformat, camera->width, camera->height);
	if (camera->settings.jpeg_count > 0) {
		unsigned file = (unsigned)(number % camera->settings.jpeg_count);
		memcpy(to, camera->settings.jpeg_files[file], camera->settings.jpeg_lengths[file]);
		return camera->settings.jpeg_lengths[file]; /* the file's bytes as they are */
	}
	draw_frame(camera, number);
	if (camera->pixelformat == V4L2_PIX_FMT_BGR24) {
		memcpy(to, camera->frame, capacity);
		return capacity;
	}
	if (camera->pixelformat == V4L2_PIX_FMT_RGB24) {
		for (size_t i = 0; i < capacity; i += 3) {
			to[i] = camera->frame[i + 2];
			to[i + 1] = camera->frame[i + 1];
			to[i + 2] = camera->frame[i];
		}
		return capacity;
	}
	if (yuv420(camera->pixelformat)) {
		pack_yuv420(camera, to, camera->pixelformat);
		return capacity;
	}
	if (camera->pixelformat != V4L2_PIX_FMT_MJPEG) {
		pack_yuv422(camera, to, camera->pixelformat);
		return capacity;
	}
	if (damage != DAMAGE_RESIZED)
		return compress_jpeg(camera, camera->frame, camera->width, camera->height, to, capacity);
	/* Half the size each way, every other pixel of every other row, in place. */
	unsigned width = camera->width / 2, height = camera->height / 2;
	for (unsigned y = 0; y < height; y++)
		for (unsigned x = 0; x < width; x++)
			memmove(camera->frame + ((size_t)y * width + x) * 3,
				camera->frame + ((size_t)y * 2 * camera->width + x * 2) * 3, 3);
	return compress_jpeg(camera, camera->frame, width, height, to, capacity);
}

/* Spoils the frame of SIZE bytes in camera->scratch as DAMAGE says; the bytes
 * that then go into the buffer. */
static size_t spoil_frame(struct camera *camera, unsigned long number, enum damage damage, size_t size)
{
	unsigned char *data = camera->scratch;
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
	case DAMAGE_REPEATED: {
		/* An eighth of the entropy-coded data, from a quarter of the way
		 * in, sent twice, as a USB packet delivered again: a decoder
		 * takes the stretch for more of the picture, so it has all of
		 * the picture that much before the end marker. */
		size_t start = scan_data(data, size);
		size_t from = start + (size - start) / 4, length = (size - start) / 8;
		size_t capacity = frame_size(camera->pixelformat, camera->width, camera->height);
		if (length > capacity - size)
			length = capacity - size;
		memmove(data + from + length, data + from, size - from);
		return size + length;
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
void fill_buffer(struct camera *camera, unsigned index, unsigned long number)
{
	enum damage damage = damaged(camera, number) ? camera->settings.damage : DAMAGE_NONE;
	size_t used = spoil_frame(camera, number, damage, make_frame(camera, number, damage));
	memcpy(camera->buffers + camera->buffer_length * index, camera->scratch, used);
	camera->bytesused[index] = (uint32_t)used;
	camera->error_flag[index] = damage == DAMAGE_ERROR ? V4L2_BUF_FLAG_ERROR : 0;
}
