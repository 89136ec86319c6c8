/* The camera's settings, read from the FAKECAM_* environment variables
 * (README.md): parsing alone, into the struct settings it is given. */

#include "fakecam.h"

/* Turns the environment into a struct settings, stopping at the first bad value with a message on
   stderr. read_settings drives the parsers in a fixed order: formats and sizes come first, because
   the damage and JPEG checks depend on them. The struct owns the picture and JPEG bytes loaded
   into it, and a later read frees the old ones, so its picture pointer and JPEG count must be
   valid (zero at first) on entry. config_error returns -1 so that a parser can report and fail in
   one statement. */
static int config_error(const char *name, const char *value)
{
	fprintf(stderr, "fakecam: bad %s: %s\n", name, value);
	return -1;
}

/* Accepts a whole decimal number from 0 to max. On failure *value is left alone, so a default set
   beforehand survives. */
static int parse_number(const char *name, const char *text, long max, long *value)
{
	char *end;
	/* strtol sets errno on overflow but never clears it, so a stale value would look like an
	   error. The end pointer catches the rest: an empty text leaves end at text, and "30fps"
	   leaves it at the "f". */
	errno = 0;
	long number = strtol(text, &end, 10);
	if (errno != 0 || end == text || *end != '\0' || number < 0 || number > max)
		return config_error(name, text);
	*value = number;
	return 0;
}

/* Reads one decimal header field, skipping whitespace and # comments before it. It consumes the
   single whitespace character after the digits and nothing more. */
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
	/* The bound keeps number from overflowing: it stops at seven significant digits, and an eighth
	   digit then fails the whitespace test below. */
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

/* Loads a binary PPM (P6) whole into memory. The settings take ownership of the pixels only on
   success; a failure frees them and leaves the picture fields as they were. */
static int load_picture(struct settings *settings, const char *path)
{
	FILE *file = fopen(path, "rb");
	if (file == NULL) {
		fprintf(stderr, "fakecam: cannot open FAKECAM_PICTURE %s: %s\n", path, strerror(errno));
		return -1;
	}
	long width, height, maxval;
	unsigned char *rgb = NULL;
	/* The && chain reads the header strictly in order, and the range tests run only once all three
	   fields have been set. */
	int ok = fgetc(file) == 'P' && fgetc(file) == '6' && read_ppm_field(file, &width) == 0 &&
		 read_ppm_field(file, &height) == 0 && read_ppm_field(file, &maxval) == 0 &&
		 width > 0 && height > 0 && width <= 20000 && height <= 20000 && maxval == 255;
	if (ok) {
		/* A maxval of 255 means one byte a sample, so three a pixel. At the 20000x20000 limit that
		   is 1,200,000,000 bytes, which still fits a 32-bit size_t. */
		size_t size = (size_t)width * (size_t)height * 3;
		rgb = malloc(size);
		ok = rgb != NULL && fread(rgb, 1, size, file) == size;
	}
	fclose(file);
	if (!ok) {
		free(rgb);
		return config_error("FAKECAM_PICTURE (not a binary PPM with maxval 255)", path);
	}
	settings->picture = rgb;
	settings->picture_width = width;
	settings->picture_height = height;
	return 0;
}

/* FAKECAM_JPEG=PATH,...: the files' bytes, sent as the frames in turn; an
 * MJPEG-only camera of one size. Their pictures are not looked at: a test
 * sends damaged or odd ones on purpose. */
static int load_jpeg_files(struct settings *settings, const char *text)
{
	/* Frees what an earlier read loaded. The count rises only after a file is stored, so after a
	   failure midway it still covers exactly the buffers to free here. */
	for (unsigned i = 0; i < settings->jpeg_count; i++)
		free(settings->jpeg_files[i]);
	settings->jpeg_count = 0;
	if (text == NULL)
		return 0;
	if (settings->format_count != 1 || settings->formats[0] != V4L2_PIX_FMT_MJPEG || settings->size_count != 1)
		return config_error("FAKECAM_JPEG (only for an MJPEG-only camera of one size)", text);
	char path[4096];
	for (const char *at = text; *at != '\0';) {
		/* An empty name, as in "a.jpg,,b.jpg", is refused, but one trailing comma passes: the step
		   below skips it and the loop meets the end of the text. */
		size_t length = strcspn(at, ",");
		if (length == 0 || length >= sizeof path || settings->jpeg_count == MAX_JPEG_FILES)
			return config_error("FAKECAM_JPEG", text);
		memcpy(path, at, length);
		path[length] = '\0';
		at += length + (at[length] == ',');
		FILE *file = fopen(path, "rb");
		long size = -1;
		unsigned char *data = NULL;
		/* data ends up non-NULL only when every step worked. A failed open, seek or allocation, or
		   a size of 0, stops the chain with data still NULL; a short read enters the body, which
		   frees the buffer. */
		if (file != NULL && fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) > 0 && fseek(file, 0, SEEK_SET) == 0 &&
		    (data = malloc((size_t)size)) != NULL && fread(data, 1, (size_t)size, file) != (size_t)size) {
			free(data);
			data = NULL;
		}
		if (file != NULL)
			fclose(file);
		if (data == NULL)
			return config_error("FAKECAM_JPEG (an empty or unreadable file)", path);
		/* The limit is the frame size for the one configured size, which is why the formats and
		   sizes must be parsed before this. data is not yet in jpeg_files, so it has to be freed
		   here. */
		if ((size_t)size > frame_size(V4L2_PIX_FMT_MJPEG, settings->sizes[0].width, settings->sizes[0].height)) {
			free(data);
			return config_error("FAKECAM_JPEG (larger than the camera's buffers)", path);
		}
		settings->jpeg_files[settings->jpeg_count] = data;
		settings->jpeg_lengths[settings->jpeg_count++] = (size_t)size;
	}
	return 0;
}

/* Fills the format list in the order given. An unknown or empty name, more than MAX_FORMATS names,
   or an empty text is an error; a repeated name is kept twice. */
static int parse_formats(struct settings *settings, const char *text)
{
	static const struct {
		const char *name;
		uint32_t pixelformat;
	} known[] = {
		{ "bgr24", V4L2_PIX_FMT_BGR24 },
		{ "yuyv", V4L2_PIX_FMT_YUYV },
		{ "yvyu", V4L2_PIX_FMT_YVYU },
		{ "mjpeg", V4L2_PIX_FMT_MJPEG },
		{ "nv12", V4L2_PIX_FMT_NV12 },
		{ "nv21", V4L2_PIX_FMT_NV21 },
		{ "yu12", V4L2_PIX_FMT_YUV420 },
		{ "yv12", V4L2_PIX_FMT_YVU420 },
		{ "uyvy", V4L2_PIX_FMT_UYVY },
		{ "rgb24", V4L2_PIX_FMT_RGB24 },
	};
	settings->format_count = 0;
	const char *name = text;
	while (*name != '\0') {
		size_t length = strcspn(name, ",");
		unsigned i = 0;
		/* Comparing the lengths first makes the match exact, so "yuy" does not pass for "yuyv". */
		while (i < sizeof known / sizeof known[0] &&
		       (strlen(known[i].name) != length || strncmp(known[i].name, name, length) != 0))
			i++;
		if (i == sizeof known / sizeof known[0] || settings->format_count == MAX_FORMATS)
			return config_error("FAKECAM_FORMATS", text);
		settings->formats[settings->format_count++] = known[i].pixelformat;
		name += length;
		if (*name == ',')
			name++;
	}
	return settings->format_count > 0 ? 0 : config_error("FAKECAM_FORMATS", text);
}

/* Parses a list such as "640x480,320x240" into sizes, keeping its order. An odd width is refused,
   while an odd height is allowed. */
static int parse_sizes(struct settings *settings, const char *text)
{
	settings->size_count = 0;
	const char *size = text;
	while (*size != '\0') {
		unsigned width, height;
		int used = 0;
		/* %n stores how many characters were read, without counting as a conversion, hence the 2.
		   For "640x480,320x240" used is 7, and size[7] must be a comma or the end, so "640x480p"
		   fails. */
		if (settings->size_count == MAX_SIZES || sscanf(size, "%ux%u%n", &width, &height, &used) != 2 ||
		    (size[used] != '\0' && size[used] != ',') || width < MIN_SIDE || height < MIN_SIDE ||
		    width > MAX_SIDE || height > MAX_SIDE || width % 2 != 0)
			return config_error("FAKECAM_SIZE", text);
		settings->sizes[settings->size_count++] = (struct size){ width, height };
		size += used;
		if (*size == ',')
			size++;
	}
	return settings->size_count > 0 ? 0 : config_error("FAKECAM_SIZE", text);
}

/* Needs the formats parsed already. With no damage asked for, it returns before looking at the AT
   and EVERY variables. */
static int parse_damage(struct settings *settings)
{
	static const char *const names[] = { "", "garbage", "cut", "corrupt", "resized", "empty", "error", "repeated" };
	const char *value = getenv("FAKECAM_DAMAGE");
	settings->damage = DAMAGE_NONE;
	settings->damage_at = -1;
	settings->damage_every = 1;
	if (value == NULL || value[0] == '\0')
		return 0;
	/* The index becomes the enum value, so names must stay in the order of enum damage. The search
	   starts at 1 because entry 0 stands for no damage. */
	for (unsigned i = 1; i < sizeof names / sizeof names[0]; i++)
		if (strcmp(value, names[i]) == 0)
			settings->damage = (enum damage)i;
	if (settings->damage == DAMAGE_NONE)
		return config_error("FAKECAM_DAMAGE", value);
	int compressed_only = settings->damage == DAMAGE_CORRUPT || settings->damage == DAMAGE_RESIZED ||
			      settings->damage == DAMAGE_REPEATED;
	/* One format other than MJPEG in the list is enough to refuse these kinds, even if MJPEG is
	   offered too. */
	for (unsigned i = 0; compressed_only && i < settings->format_count; i++)
		if (settings->formats[i] != V4L2_PIX_FMT_MJPEG)
			return config_error("FAKECAM_DAMAGE (only for an MJPEG-only camera)", value);
	const char *at = getenv("FAKECAM_DAMAGE_AT"), *every = getenv("FAKECAM_DAMAGE_EVERY");
	if (at != NULL && every != NULL)
		return config_error("FAKECAM_DAMAGE_AT (with FAKECAM_DAMAGE_EVERY)", at);
	if (at != NULL && parse_number("FAKECAM_DAMAGE_AT", at, 1L << 30, &settings->damage_at) != 0)
		return -1;
	if (every != NULL && (parse_number("FAKECAM_DAMAGE_EVERY", every, 1L << 30, &settings->damage_every) != 0 ||
			      settings->damage_every == 0))
		return config_error("FAKECAM_DAMAGE_EVERY", every);
	return 0;
}

/* Only the exact value "1" counts. The environment is read afresh on each call rather than kept in
   the settings. */
int absent_by_setting(void)
{
	const char *value = getenv("FAKECAM_ABSENT");
	return value != NULL && strcmp(value, "1") == 0;
}

/* Reads the environment into SETTINGS; -1 with errno set when the camera
 * cannot open. */
int read_settings(struct settings *settings)
{
	const char *value;
	/* The requested open failure reports EIO, whereas a bad setting reports EINVAL through the bad
	   label. It returns before anything in settings is touched. */
	if ((value = getenv("FAKECAM_FAIL")) != NULL && strcmp(value, "open") == 0) {
		errno = EIO;
		return -1;
	}
	settings->fail_querycap = value != NULL && strcmp(value, "querycap") == 0;
	if (value != NULL && !settings->fail_querycap && value[0] != '\0') {
		config_error("FAKECAM_FAIL", value);
		goto bad;
	}
	if (parse_formats(settings, (value = getenv("FAKECAM_FORMATS")) != NULL ? value : "bgr24") != 0 ||
	    parse_sizes(settings, (value = getenv("FAKECAM_SIZE")) != NULL ? value : "640x480") != 0)
		goto bad;
	/* number holds the default that parse_number overwrites only on success. It is reset to 0
	   before FAKECAM_EXTRANEOUS, or the frame rate would carry over. */
	long number = 30;
	if ((value = getenv("FAKECAM_FPS")) != NULL && parse_number("FAKECAM_FPS", value, 100000, &number) != 0)
		goto bad;
	settings->fps = (unsigned)number;
	settings->stop_after = -1;
	if ((value = getenv("FAKECAM_STOP_AFTER")) != NULL &&
	    parse_number("FAKECAM_STOP_AFTER", value, 1L << 30, &settings->stop_after) != 0)
		goto bad;
	settings->stop_mode = STOP_EIO;
	if ((value = getenv("FAKECAM_STOP")) != NULL) {
		if (strcmp(value, "unplug") == 0)
			settings->stop_mode = STOP_UNPLUG;
		else if (strcmp(value, "stall") == 0)
			settings->stop_mode = STOP_STALL;
		else if (strcmp(value, "eio") != 0) {
			config_error("FAKECAM_STOP", value);
			goto bad;
		}
	}
	/* On by default: only the exact value "0" turns it off. */
	settings->huffman = (value = getenv("FAKECAM_HUFFMAN")) == NULL || strcmp(value, "0") != 0;
	number = 0;
	if ((value = getenv("FAKECAM_EXTRANEOUS")) != NULL && parse_number("FAKECAM_EXTRANEOUS", value, 64, &number) != 0)
		goto bad;
	settings->extraneous = (unsigned)number;
	/* Both checks read the format list, and the JPEG check the sizes too, so this must follow
	   parse_formats and parse_sizes. */
	if (parse_damage(settings) != 0 || load_jpeg_files(settings, getenv("FAKECAM_JPEG")) != 0)
		goto bad;
	if (settings->jpeg_count > 0 && settings->damage == DAMAGE_RESIZED) {
		config_error("FAKECAM_DAMAGE (resized, with FAKECAM_JPEG)", "resized");
		goto bad;
	}
	/* The pointer leads into the environment itself, so it is not to be freed, and a later change
	   to the variable may invalidate it. */
	settings->log_path = getenv("FAKECAM_LOG");
	/* Clearing the pointer after the free matters: if load_picture fails or no picture is set, the
	   next read would otherwise free the same memory again. */
	free(settings->picture);
	settings->picture = NULL;
	if ((value = getenv("FAKECAM_PICTURE")) != NULL && load_picture(settings, value) != 0)
		goto bad;
	return 0;
bad:
	/* Set last, since the library calls made on the way here may have changed errno. */
	errno = EINVAL;
	return -1;
}
