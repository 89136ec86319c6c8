// refmatch: find reference.jpg in a smoothed photo by normalized correlation,
// show the annotated photo until a key is pressed, then print the score and
// exit with it.

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <xcb/xcb.h>

static const char window_name[] = "Input Picture";
static const int window_x = 150, window_y = 100;

// Loads as 8-bit BGR without EXIF rotation, the pixels as stored in the file.
// A picture the decoder refuses by throwing counts as unreadable.
static cv::Mat load_color(const char *path)
{
	try {
		return cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
	} catch (const cv::Exception &) {
		return cv::Mat();
	}
}

// A reference whose channels are each constant has no variance, so its
// normalized correlation with anything is 0/0. The library fills the whole map
// with 1 when the variance, summed over channels as meanStdDev reports it, is
// below DBL_EPSILON, so every photo, a black one too, would score 100; when
// rounding lifts that sum just above the threshold the map holds 0 instead.
// Neither is an answer, so both count as a reference without detail.
static bool has_detail(const cv::Mat &reference)
{
	cv::Scalar mean, deviation;
	cv::meanStdDev(reference, mean, deviation);
	double variance = deviation[0] * deviation[0] + deviation[1] * deviation[1] +
			  deviation[2] * deviation[2] + deviation[3] * deviation[3];
	if (variance < DBL_EPSILON)
		return false;
	cv::Mat same_as_first;
	cv::Scalar first(reference.at<cv::Vec3b>(0, 0));
	cv::inRange(reference, first, first, same_as_first);
	return cv::countNonZero(same_as_first) < (int)reference.total();
}

// The window library aborts the process when it cannot reach the display,
// so ask the X server ourselves before making any window call; the
// connection stays open to watch the window (see keep_toolkit_informed).
// Also switch off what the first window would set up but a plain picture
// never uses: Qt's GLX integration (Mesa and LLVM, some 50 MiB and 100 ms)
// and OpenCV's search for GTK UI plugins (this build's UI is Qt). Values the
// user set stay. Qt's own warnings (such as a missing XDG_RUNTIME_DIR) stay
// off standard error unless QT_LOGGING_RULES asks for them. A session manager
// has nothing to save or restore of a run and would only restart it at the
// next login, so Qt is not told of one (a stale SESSION_MANAGER also makes
// libICE and Qt print errors).
static xcb_connection_t *connect_window_system()
{
	setenv("QT_XCB_GL_INTEGRATION", "none", 0);
	setenv("OPENCV_UI_PRIORITY_GTK3", "0", 0);
	setenv("OPENCV_UI_PRIORITY_GTK", "0", 0);
	setenv("OPENCV_UI_PRIORITY_GTK2", "0", 0);
	setenv("QT_LOGGING_RULES", "default.warning=false", 0);
	unsetenv("SESSION_MANAGER");

	xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
	if (xcb_connection_has_error(connection) != 0) {
		xcb_disconnect(connection);
		return nullptr;
	}
	return connection;
}

// Qt takes every position it asks the X server for as the window's position
// at once, and learns better only from a ConfigureNotify. A window manager
// that drops the request while the user drags the window by its title bar
// (xfwm4 does) sends none, so Qt goes on believing the window is in place and
// every later move to the same place returns early: the window stays where it
// was dropped. So the window's frame is watched here as the X server reports
// it, and after the frame has moved and the pointer is released Qt is told
// where the window really is, with the synthetic ConfigureNotify that window
// managers send for a move (ICCCM 4.1.5); the next move then puts it back.
struct window_watch {
	xcb_connection_t *connection;
	xcb_window_t root;
	xcb_atom_t pid_atom;     // _NET_WM_PID, which Qt sets on its windows
	xcb_window_t client;     // the library's window, 0 while it is not mapped
	xcb_window_t frame;      // its ancestor below the root: the window manager's frame, or itself
	int frame_x, frame_y;
	int tells_left;          // times to tell Qt where the window is, since the frame last moved
	long long tell_at_ms;
};

static window_watch watch_windows(xcb_connection_t *connection)
{
	window_watch watch = {};
	watch.connection = connection;
	char *host = nullptr;
	int display = 0, screen = 0;
	if (xcb_parse_display(nullptr, &host, &display, &screen))
		free(host);
	xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
	for (; screen > 0 && screens.rem > 1; screen--)
		xcb_screen_next(&screens);
	watch.root = screens.data->root;
	const char pid_name[] = "_NET_WM_PID";
	xcb_intern_atom_reply_t *atom =
		xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof pid_name - 1, pid_name), nullptr);
	watch.pid_atom = atom ? atom->atom : XCB_NONE;
	free(atom);
	// Tells of every window mapped, moved or gone below the root: the frames
	// under a window manager, the windows themselves without one.
	const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
	xcb_change_window_attributes(connection, watch.root, XCB_CW_EVENT_MASK, &events);
	xcb_flush(connection);
	return watch;
}

// The window named NAME that this process made, at or below WINDOW.
static xcb_window_t find_own_window(const window_watch &watch, xcb_window_t window, const char *name, int depth)
{
	xcb_connection_t *c = watch.connection;
	xcb_get_property_cookie_t name_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
	xcb_get_property_cookie_t pid_cookie = xcb_get_property(c, 0, window, watch.pid_atom, XCB_ATOM_CARDINAL, 0, 1);
	xcb_get_property_reply_t *title = xcb_get_property_reply(c, name_cookie, nullptr);
	xcb_get_property_reply_t *pid = xcb_get_property_reply(c, pid_cookie, nullptr);
	bool own = title && pid && xcb_get_property_value_length(title) == (int)strlen(name) &&
		memcmp(xcb_get_property_value(title), name, strlen(name)) == 0 &&
		xcb_get_property_value_length(pid) == 4 && *(uint32_t *)xcb_get_property_value(pid) == (uint32_t)getpid();
	free(title);
	free(pid);
	if (own)
		return window;
	if (depth == 0)
		return 0;
	xcb_window_t found = 0;
	xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
	if (tree) {
		xcb_window_t *children = xcb_query_tree_children(tree);
		for (int i = 0; i < xcb_query_tree_children_length(tree) && found == 0; i++)
			found = find_own_window(watch, children[i], name, depth - 1);
	}
	free(tree);
	return found;
}

// The library's window NAME and its frame, once mapped.
static void find_frame(window_watch &watch, const char *name)
{
	xcb_connection_t *c = watch.connection;
	watch.client = watch.frame = 0;
	xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, watch.root), nullptr);
	if (tree) {
		xcb_window_t *children = xcb_query_tree_children(tree);
		for (int i = 0; i < xcb_query_tree_children_length(tree) && watch.client == 0; i++) {
			watch.client = find_own_window(watch, children[i], name, 3);
			if (watch.client != 0)
				watch.frame = children[i];
		}
	}
	free(tree);
	xcb_get_geometry_reply_t *frame =
		watch.frame ? xcb_get_geometry_reply(c, xcb_get_geometry(c, watch.frame), nullptr) : nullptr;
	if (frame) {
		watch.frame_x = frame->x;
		watch.frame_y = frame->y;
	}
	free(frame);
}

static long long now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The synthetic ConfigureNotify with the window's place on the screen, as
// the X server has it.
static void tell_toolkit_position(const window_watch &watch)
{
	xcb_connection_t *c = watch.connection;
	xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(c, watch.client);
	xcb_translate_coordinates_cookie_t origin_cookie = xcb_translate_coordinates(c, watch.client, watch.root, 0, 0);
	xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(c, geometry_cookie, nullptr);
	xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(c, origin_cookie, nullptr);
	if (geometry && origin) {
		xcb_configure_notify_event_t event = {};
		event.response_type = XCB_CONFIGURE_NOTIFY;
		event.event = event.window = watch.client;
		event.above_sibling = XCB_NONE;
		event.x = origin->dst_x;
		event.y = origin->dst_y;
		event.width = geometry->width;
		event.height = geometry->height;
		event.border_width = geometry->border_width;
		xcb_send_event(c, 0, watch.client, XCB_EVENT_MASK_STRUCTURE_NOTIFY, (const char *)&event);
		xcb_flush(c);
	}
	free(geometry);
	free(origin);
}

// Reads what the X server told of the windows since the last pass and, when
// the frame has moved, tells Qt where its window is, unless a pointer button
// is down: a dragged window follows the pointer until it is released. Told a
// few times, 100 ms apart, as the window manager may still drop the move
// that follows the first (its drag may not have ended on its side yet). While
// the window stays in place a pass costs one non-blocking read.
static void keep_toolkit_informed(window_watch &watch, const char *name)
{
	xcb_connection_t *c = watch.connection;
	while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
		switch (event->response_type & 0x7f) {
		case XCB_MAP_NOTIFY:
			if (watch.client == 0)
				find_frame(watch, name);
			break;
		case XCB_CONFIGURE_NOTIFY: {
			auto *configure = (xcb_configure_notify_event_t *)event;
			if (configure->window == watch.frame && (configure->x != watch.frame_x || configure->y != watch.frame_y)) {
				watch.frame_x = configure->x;
				watch.frame_y = configure->y;
				watch.tells_left = 5;
				watch.tell_at_ms = 0;
			}
			break;
		}
		case XCB_REPARENT_NOTIFY: // a window manager took a window into a frame or let it go
			if (watch.client == 0 || ((xcb_reparent_notify_event_t *)event)->window == watch.client)
				find_frame(watch, name);
			break;
		case XCB_UNMAP_NOTIFY: // closed: the library makes a new window, found once mapped
			if (((xcb_unmap_notify_event_t *)event)->window == watch.frame)
				watch.client = watch.frame = 0;
			break;
		case XCB_DESTROY_NOTIFY:
			if (((xcb_destroy_notify_event_t *)event)->window == watch.frame)
				watch.client = watch.frame = 0;
			break;
		}
		free(event);
	}

	if (watch.client == 0 || watch.tells_left == 0 || now_ms() < watch.tell_at_ms)
		return;
	xcb_query_pointer_reply_t *pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, watch.root), nullptr);
	const uint16_t buttons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
	bool dragging = pointer && (pointer->mask & buttons) != 0;
	free(pointer);
	if (dragging)
		return;
	tell_toolkit_position(watch);
	watch.tells_left--;
	watch.tell_at_ms = now_ms() + 100;
}

// Both labels share one line height, measured on the first, so their
// baselines are 80 pixels apart whatever the font measures.
static void draw_labels(cv::Mat &picture, double best_value, cv::Point best_location)
{
	const int face = cv::FONT_HERSHEY_SIMPLEX, thickness = 4;
	const double scale = 2.0;
	const cv::Scalar red(0, 0, 255, 0);
	char label[256];

	snprintf(label, sizeof label, "%4.2f", best_value);
	int line_height = cv::getTextSize(label, face, scale, thickness, nullptr).height;
	cv::putText(picture, label, cv::Point(30, line_height + 20), face, scale, red, thickness, cv::LINE_4);
	snprintf(label, sizeof label, "%d, %d", best_location.x, best_location.y);
	cv::putText(picture, label, cv::Point(30, line_height + 100), face, scale, red, thickness, cv::LINE_4);
}

// Showing the picture on every 1 ms pass costs a whole core, so it is shown
// again only when the window is gone (closed by the user); the position is
// re-applied on every pass so a dragged window snaps back.
static void preview_until_key(const cv::Mat &picture, window_watch &watch)
{
	cv::imshow(window_name, picture);
	for (;;) {
		if (cv::getWindowProperty(window_name, cv::WND_PROP_VISIBLE) <= 0) {
			cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
			cv::imshow(window_name, picture);
		}
		keep_toolkit_informed(watch, window_name);
		cv::moveWindow(window_name, window_x, window_y);
		if (cv::waitKey(1) >= 0)
			return;
	}
}

int main(int argc, char **argv)
{
	if (argc <= 1) {
		puts("Usage: refmatch jpegfile");
		return -1;
	}

	// The decoders log their own complaint about every unreadable file; the
	// error line below says it, unless the user asked for the library's log.
	if (getenv("OPENCV_LOG_LEVEL") == nullptr)
		cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);

	const char *photo_path = argv[1];
	cv::Mat photo = load_color(photo_path);
	cv::Mat reference = load_color("reference.jpg");
	if (photo.empty() || reference.empty()) {
		printf("Error: Failed to load%s\n", photo_path);
		return -1;
	}
	// The matcher throws, or silently swaps image and template, otherwise.
	if (reference.cols > photo.cols || reference.rows > photo.rows) {
		printf("Error: reference.jpg is larger than %s\n", photo_path);
		return -1;
	}
	if (!has_detail(reference)) {
		puts("Error: reference.jpg has no detail to look for");
		return -1;
	}
	xcb_connection_t *window_system = connect_window_system();
	if (window_system == nullptr) {
		const char *display = getenv("DISPLAY");
		printf("Error: Failed to open display %s\n", display ? display : "(DISPLAY is not set)");
		return -1;
	}

	double best_value;
	try {
		cv::Mat smoothed;
		cv::GaussianBlur(photo, smoothed, cv::Size(11, 11), 0, 0, cv::BORDER_REPLICATE);

		window_watch watch = watch_windows(window_system);
		cv::namedWindow(window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);

		cv::Mat correlation(photo.rows - reference.rows + 1, photo.cols - reference.cols + 1, CV_32FC1);
		cv::matchTemplate(smoothed, reference, correlation, cv::TM_CCOEFF_NORMED);
		cv::Point best_location;
		cv::minMaxLoc(correlation, nullptr, &best_value, nullptr, &best_location);

		draw_labels(smoothed, best_value, best_location);
		preview_until_key(smoothed, watch);
	} catch (const cv::Exception &e) {
		// Any other refusal of the library ends the run with one line, not an abort.
		xcb_disconnect(window_system);
		printf("Error: %s\n", e.err.c_str());
		return -1;
	}
	xcb_disconnect(window_system);

	// Truncated toward zero, not rounded: 0.879 scores 87.
	int score = (int)(best_value * 100.0);
	printf("score = %d\n", score);
	if (fflush(stdout) != 0) {
		perror("refmatch: standard output");
		return -1;
	}
	return score;
}
