// See x_window.h.

#include "x_window.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <opencv2/highgui.hpp>
#include <xcb/xcb.h>

#include "printable_name.h"

// How often, and how far apart, Qt is told where its window is after the
// frame has moved: the window manager may still drop the move that follows
// the first (its drag may not have ended on its side yet).
static const int tells_after_move = 5;
static const long long tell_interval_ms = 100;
// How often the window's place is asked for at most. A window manager that
// refuses it for a while (mutter while the pointer drags the window) answers
// each ask at once with where the window stays: asked on every pass, that
// was hundreds of requests a second, and the drag stalled.
static const long long ask_interval_ms = 100;
// A client window sits this deep at most below its frame (frame, a window
// manager's wrapper, the client).
static const int frame_depth = 3;

// One process has one window and one display, and the exit handler must
// reach both: so the state is the file's own.
static struct {
	xcb_connection_t *connection;
	xcb_window_t root;
	xcb_atom_t pid_atom;     // _NET_WM_PID, which Qt sets on its windows
	xcb_atom_t extents_atom; // _NET_FRAME_EXTENTS, which a window manager sets on a window it frames
	QPointer<QWidget> widget; // OpenCV's window, once shown
	QPointer<QWindow> window; // its native window
	bool framed_since_placed; // the window manager framed it after its place was asked for
	const char *window_name;
	int x, y;                // its place: its frame's corner
	int width, height;       // its picture's size, once known
	xcb_window_t client;     // OpenCV's window, 0 while it is not mapped
	xcb_window_t frame;      // its ancestor below the root: the window manager's frame, or itself
	int frame_x, frame_y;
	int tells_left;          // times to tell Qt where the window is, since the frame last moved
	long long tell_at_ms;
	long long ask_at_ms;     // when the place may be asked for again
	bool told;               // Qt was told since the frame last moved: the next move answers a put-back
	bool placed;             // it has been at its place since it was last mapped
	bool remap;              // to be mapped again, its place asked for before the map
	display_words words;
	std::string display_name; // as printed
	pthread_t main_thread;
} preview;

// Whether the display's end is said, and when; shared by the main thread, the
// watch's thread and whichever thread Qt or Xlib end the process from. The
// first to say it holds the lock until the process has ended. Never
// destroyed: the watch's thread waits on it until the process ends.
struct display_state {
	std::mutex lock;
	std::condition_variable tick;   // never notified: the watch's clock
	bool watching = false;          // the watch's thread runs
	bool open = false;              // from open_display to close_display: a failure is the display's
	bool toolkit_connected = false; // Qt has the display: it is lost, no longer failed
	bool in_calls = false;          // between display_calls_begin and _end
	unsigned long calls = 0;        // display_calls_begin so far
	int saved_stderr = -1;          // standard error while it points at /dev/null, or -1
};
static display_state &display = *new display_state();

static long long now_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Gives back what the program asked, says the display's line and ends the
// run; with display.lock held, which stays held. MAIN_WAITS: the main thread
// is inside a window call (or this is it), so nothing of the program's own
// is in use.
[[noreturn]] static void say_display_gone(bool main_waits)
{
	if (main_waits && preview.words.release != nullptr)
		preview.words.release();
	if (display.saved_stderr >= 0)
		dup2(display.saved_stderr, STDERR_FILENO);
	const char *format = display.toolkit_connected ? preview.words.lost : preview.words.failed;
	fprintf(preview.words.stream, format, preview.display_name.c_str());
	fflush(preview.words.stream);
	_exit(255);
}

// Qt or Xlib is ending the process over the display, on some thread: says so
// instead, unless the display is closed (the program's own exit).
static void display_ends_run()
{
	std::unique_lock<std::mutex> hold(display.lock);
	if (!display.open)
		return;
	say_display_gone(pthread_equal(pthread_self(), preview.main_thread) || display.in_calls);
}

// Registered once Qt has started and again once the window exists, so that
// it runs before the exit handlers of everything Qt and OpenCV built
// for the window: Qt calls exit(1) when the connection breaks while main is
// still inside the key wait, and those handlers would destroy what main is
// using.
static void report_lost_display()
{
	display_ends_run();
}

// Xlib's handler for a broken connection, which must not return: Qt's
// (after it, Xlib's default prints "X connection to ... broken" and exits
// with 1) once the display is closed.
typedef int (*io_error_handler)(void *);
static io_error_handler toolkit_io_error_handler;
static int on_broken_xlib_connection(void *xlib_display)
{
	display_ends_run();
	return toolkit_io_error_handler != nullptr ? toolkit_io_error_handler(xlib_display) : 0;
}

// Sets that handler on Xlib, where Qt's platform uses it (and so has loaded it).
static void handle_broken_xlib_connection()
{
	void *xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
	if (xlib == nullptr)
		return;
	typedef io_error_handler (*set_io_error_handler)(io_error_handler);
	if (auto set = (set_io_error_handler)dlsym(xlib, "XSetIOErrorHandler"))
		toolkit_io_error_handler = set(on_broken_xlib_connection);
	dlclose(xlib);
}

// Qt's fatal message (no platform plugin could start: no display, a server
// that refuses, QT_QPA_PLATFORM naming one that cannot) is followed by an
// abort; the display's line and 255 instead. Messages that the logging rules
// let through go where Qt would put them, to standard error.
static QtMessageHandler toolkit_message_handler;
static void on_toolkit_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
	if (type == QtFatalMsg)
		display_ends_run();
	std::unique_lock<std::mutex> hold(display.lock);
	if (display.saved_stderr >= 0) {
		QByteArray line = (qFormatLogMessage(type, context, message) + '\n').toLocal8Bit();
		ssize_t written = write(display.saved_stderr, line.constData(), line.size());
		(void)written; // the toolkit's message, not the program's
		return;
	}
	hold.unlock();
	if (toolkit_message_handler != nullptr)
		toolkit_message_handler(type, context, message);
}

// libxcb writes a server's reason for refusing a connection raw on standard
// error. While connections are made, standard error points at /dev/null.
static void quiet_standard_error()
{
	int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
	int saved = null >= 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
	if (saved >= 0 && dup2(null, STDERR_FILENO) >= 0) {
		std::lock_guard<std::mutex> hold(display.lock);
		display.saved_stderr = saved;
	} else if (saved >= 0) {
		close(saved);
	}
	if (null >= 0)
		close(null);
}

static void restore_standard_error()
{
	std::lock_guard<std::mutex> hold(display.lock);
	if (display.saved_stderr < 0)
		return;
	dup2(display.saved_stderr, STDERR_FILENO);
	close(display.saved_stderr);
	display.saved_stderr = -1;
}

// The watch: ends the run when window calls go on for display_answer_seconds
// of its ticks. It counts ticks, not time, so that a process stopped (Ctrl-Z)
// inside a window call and continued later gains one tick, not a lost display.
static void watch_display()
{
	std::unique_lock<std::mutex> hold(display.lock);
	unsigned long seen = 0;
	int quiet_ticks = 0;
	for (;;) {
		display.tick.wait_for(hold, std::chrono::seconds(1));
		if (!display.in_calls || !display.open || display.calls != seen) {
			seen = display.calls;
			quiet_ticks = 0;
		} else if (++quiet_ticks >= display_answer_seconds) {
			say_display_gone(true);
		}
	}
}

void display_calls_begin()
{
	std::lock_guard<std::mutex> hold(display.lock);
	if (!display.watching) {
		try {
			std::thread([] {
				pthread_setname_np(pthread_self(), "x-watch"); // not one of OpenCV's workers
				watch_display();
			}).detach();
			display.watching = true;
		} catch (const std::system_error &) {
			return; // no thread to be had: unbounded
		}
	}
	display.calls++;
	display.in_calls = true;
}

void display_calls_end()
{
	std::lock_guard<std::mutex> hold(display.lock);
	display.in_calls = false;
}

static void set_up_window_toolkit(const char *program)
{
	setenv("QT_XCB_GL_INTEGRATION", "none", 0);
	setenv("OPENCV_UI_PRIORITY_GTK3", "0", 0);
	setenv("OPENCV_UI_PRIORITY_GTK", "0", 0);
	setenv("OPENCV_UI_PRIORITY_GTK2", "0", 0);
	setenv("QT_QPA_PLATFORM", "xcb", 0);
	setenv("QT_LOGGING_RULES", "*.debug=false;*.info=false;*.warning=false;*.critical=false", 0);
	unsetenv("SESSION_MANAGER");
	// Qt makes WM_CLASS of the program's instance and application names,
	// which OpenCV's QApplication, made with an empty argv[0], lacks.
	setenv("RESOURCE_NAME", program, 0);
	QCoreApplication::setApplicationName(program);
	// OpenCV asks Qt to scale by the screen's DPI; the scale factors
	// set by the user are not covered by Qt's switch.
	QCoreApplication::setAttribute(Qt::AA_DisableHighDpiScaling);
	unsetenv("QT_SCALE_FACTOR");
	unsetenv("QT_SCREEN_SCALE_FACTORS");
	unsetenv("QT_DEVICE_PIXEL_RATIO");
	toolkit_message_handler = qInstallMessageHandler(on_toolkit_message);
}

namespace {
// Qt sends a window's widget, and then its native window, a Show event just
// before it maps the window: a position set there is asked for before the map,
// and a size set on the widget there is the size it is mapped at.
struct place_before_map : QObject {
	QWindow *showing = nullptr; // OpenCV's window, between the two events
	bool eventFilter(QObject *object, QEvent *event) override
	{
		if (event->type() != QEvent::Show || event->spontaneous())
			return false;
		if (object->isWidgetType()) {
			auto *widget = static_cast<QWidget *>(object);
			if (widget->isWindow() && widget->objectName() == preview.window_name) {
				showing = widget->windowHandle();
				preview.widget = widget;
				// OpenCV sizes the window to its picture only once the
				// picture is shown; fixed, as OpenCV's layout fixes it.
				if (preview.width > 0 && preview.height > 0)
					widget->setFixedSize(preview.width, preview.height);
			}
		} else if (showing != nullptr && object == showing) {
			preview.window = showing;
			// Asked even where Qt believes the window is there already, and
			// with the gravity that puts the frame's corner (not the
			// picture's) at the place under a window manager. The widget
			// takes the place from its window once mapped.
			showing->setFramePosition(QPoint(preview.x, preview.y));
			showing = nullptr;
		}
		return false;
	}
};
}

// Run once Qt has made its application, and so its connection.
static void toolkit_started()
{
	QCoreApplication::instance()->installEventFilter(new place_before_map);
	atexit(report_lost_display);
	{
		std::lock_guard<std::mutex> hold(display.lock);
		display.toolkit_connected = true;
	}
	restore_standard_error();
	handle_broken_xlib_connection();
}

// A connection being made on a thread of its own, which the caller may give up.
struct pending_connection {
	std::mutex lock;
	std::condition_variable done;
	bool finished = false, abandoned = false;
	xcb_connection_t *connection = nullptr;
	int screen = 0;
};

// xcb_connect waits without a bound for a server that takes the connection
// but never answers (a stopped server, a remote link that hangs), so it is
// made on a thread of its own and given display_answer_seconds. A
// connection given up stays with that thread, which closes it should the
// server answer after all; the process may exit meanwhile.
static xcb_connection_t *connect_within_bound(int *screen)
{
	auto pending = std::make_shared<pending_connection>();
	try {
		std::thread([pending] {
			// Not to be taken for one of OpenCV's workers.
			pthread_setname_np(pthread_self(), "x-connect");
			int screen_number = 0;
			xcb_connection_t *connection = xcb_connect(nullptr, &screen_number);
			std::lock_guard<std::mutex> hold(pending->lock);
			if (pending->abandoned) {
				xcb_disconnect(connection);
				return;
			}
			pending->connection = connection;
			pending->screen = screen_number;
			pending->finished = true;
			pending->done.notify_one();
		}).detach();
	} catch (const std::system_error &) {
		return xcb_connect(nullptr, screen); // no thread to be had: the connection waits unbounded
	}
	std::unique_lock<std::mutex> hold(pending->lock);
	if (!pending->done.wait_for(hold, std::chrono::seconds(display_answer_seconds),
				    [&] { return pending->finished; })) {
		pending->abandoned = true;
		return nullptr;
	}
	*screen = pending->screen;
	return pending->connection;
}

// Says that the display cannot be opened, as the program does.
static bool display_failed()
{
	if (preview.words.release != nullptr)
		preview.words.release();
	fprintf(preview.words.stream, preview.words.failed, preview.display_name.c_str());
	return false;
}

bool open_display(const char *program, const char *window_name, int x, int y, const display_words &words)
{
	const char *display_variable = getenv("DISPLAY");
	preview = {};
	preview.window_name = window_name;
	preview.x = x;
	preview.y = y;
	preview.words = words;
	preview.display_name = display_variable ? printable_name(display_variable) : "(DISPLAY is not set)";
	preview.main_thread = pthread_self();
	set_up_window_toolkit(program);

	int screen = 0;
	quiet_standard_error();
	xcb_connection_t *connection = connect_within_bound(&screen);
	restore_standard_error();
	if (connection == nullptr)
		return display_failed();
	// Qt aborts on a screen number that the display does not have.
	if (xcb_connection_has_error(connection) != 0 || screen < 0 ||
	    screen >= xcb_setup_roots_length(xcb_get_setup(connection))) {
		xcb_disconnect(connection);
		return display_failed();
	}
	preview.connection = connection;

	xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
	for (; screen > 0 && screens.rem > 1; screen--)
		xcb_screen_next(&screens);
	preview.root = screens.data->root;
	const char pid_name[] = "_NET_WM_PID";
	xcb_intern_atom_reply_t *atom =
		xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof pid_name - 1, pid_name), nullptr);
	preview.pid_atom = atom ? atom->atom : XCB_NONE;
	free(atom);
	const char extents_name[] = "_NET_FRAME_EXTENTS";
	atom = xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof extents_name - 1, extents_name), nullptr);
	preview.extents_atom = atom ? atom->atom : XCB_NONE;
	free(atom);
	// Tells of every window mapped, moved or gone below the root: the frames
	// under a window manager, the windows themselves without one.
	const uint32_t events = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
	xcb_change_window_attributes(connection, preview.root, XCB_CW_EVENT_MASK, &events);
	xcb_flush(connection);
	std::lock_guard<std::mutex> hold(display.lock);
	display.open = true;
	return true;
}

void make_window(int width, int height)
{
	preview.width = width;
	preview.height = height;
	static bool first = true;
	if (first) {
		// OpenCV makes the application, and Qt its connection, with the first window.
		qAddPreRoutine(toolkit_started);
		quiet_standard_error();
	}
	try {
		cv::namedWindow(preview.window_name, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
	} catch (...) {
		restore_standard_error(); // for the program's word on OpenCV's refusal
		throw;
	}
	if (first) {
		restore_standard_error(); // in case Qt's start did not
		// Again, to run before the exit handlers made with the window too.
		atexit(report_lost_display);
	}
	first = false;
}

void close_display()
{
	{
		std::lock_guard<std::mutex> hold(display.lock);
		display.open = false;
		display.in_calls = false;
	}
	xcb_disconnect(preview.connection);
	preview.connection = nullptr;
}

// The window named as ours that this process made, at or below WINDOW.
static xcb_window_t find_own_window(xcb_window_t window, int depth)
{
	xcb_connection_t *c = preview.connection;
	const char *name = preview.window_name;
	xcb_get_property_cookie_t name_cookie = xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64);
	xcb_get_property_cookie_t pid_cookie = xcb_get_property(c, 0, window, preview.pid_atom, XCB_ATOM_CARDINAL, 0, 1);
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
			found = find_own_window(children[i], depth - 1);
	}
	free(tree);
	return found;
}

// Whether the window's visible frame is at its place: its corner on the
// screen less the decorations the window manager states. (A frame window
// may reach beyond them, by a shadow or invisible borders.)
static bool at_place()
{
	xcb_connection_t *c = preview.connection;
	xcb_translate_coordinates_cookie_t origin_cookie = xcb_translate_coordinates(c, preview.client, preview.root, 0, 0);
	xcb_get_property_cookie_t extents_cookie =
		xcb_get_property(c, 0, preview.client, preview.extents_atom, XCB_ATOM_CARDINAL, 0, 4);
	xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(c, origin_cookie, nullptr);
	xcb_get_property_reply_t *extents = xcb_get_property_reply(c, extents_cookie, nullptr);
	int left = 0, top = 0;
	if (extents && xcb_get_property_value_length(extents) == 16) {
		const uint32_t *sides = (const uint32_t *)xcb_get_property_value(extents); // left, right, top, bottom
		left = (int)sides[0];
		top = (int)sides[2];
	}
	bool there = origin && origin->dst_x - left == preview.x && origin->dst_y - top == preview.y;
	free(origin);
	free(extents);
	return there;
}

// Tells of changes to the window's properties, among them the frame's extents
// a window manager sets when it frames the window; extents already there
// count as just set.
static void watch_frame_extents()
{
	xcb_connection_t *c = preview.connection;
	const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
	xcb_change_window_attributes(c, preview.client, XCB_CW_EVENT_MASK, &events);
	xcb_get_property_reply_t *extents = xcb_get_property_reply(
		c, xcb_get_property(c, 0, preview.client, preview.extents_atom, XCB_ATOM_CARDINAL, 0, 4), nullptr);
	if (extents && xcb_get_property_value_length(extents) == 16)
		preview.framed_since_placed = true;
	free(extents);
}

// OpenCV's window and its frame, once mapped.
static void find_frame()
{
	xcb_connection_t *c = preview.connection;
	preview.client = preview.frame = 0;
	xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, preview.root), nullptr);
	if (tree) {
		xcb_window_t *children = xcb_query_tree_children(tree);
		for (int i = 0; i < xcb_query_tree_children_length(tree) && preview.client == 0; i++) {
			preview.client = find_own_window(children[i], frame_depth);
			if (preview.client != 0)
				preview.frame = children[i];
		}
	}
	free(tree);
	xcb_get_geometry_reply_t *frame =
		preview.frame ? xcb_get_geometry_reply(c, xcb_get_geometry(c, preview.frame), nullptr) : nullptr;
	if (frame) {
		preview.frame_x = frame->x;
		preview.frame_y = frame->y;
	}
	free(frame);
	if (preview.client != 0) {
		watch_frame_extents();
		preview.placed = preview.placed || at_place();
	}
}

// The synthetic ConfigureNotify with the window's place on the screen, as
// the X server has it.
static void tell_toolkit_position()
{
	xcb_connection_t *c = preview.connection;
	xcb_get_geometry_cookie_t geometry_cookie = xcb_get_geometry(c, preview.client);
	xcb_translate_coordinates_cookie_t origin_cookie = xcb_translate_coordinates(c, preview.client, preview.root, 0, 0);
	xcb_get_geometry_reply_t *geometry = xcb_get_geometry_reply(c, geometry_cookie, nullptr);
	xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(c, origin_cookie, nullptr);
	if (geometry && origin) {
		xcb_configure_notify_event_t event = {};
		event.response_type = XCB_CONFIGURE_NOTIFY;
		event.event = event.window = preview.client;
		event.above_sibling = XCB_NONE;
		event.x = origin->dst_x;
		event.y = origin->dst_y;
		event.width = geometry->width;
		event.height = geometry->height;
		event.border_width = geometry->border_width;
		xcb_send_event(c, 0, preview.client, XCB_EVENT_MASK_STRUCTURE_NOTIFY, (const char *)&event);
		xcb_flush(c);
	}
	free(geometry);
	free(origin);
}

// Until the window is mapped again.
static void forget_window()
{
	preview.client = preview.frame = 0;
	preview.told = preview.placed = false;
}

// Reads what the X server told of the windows since the last pass and, when
// the frame has moved, tells Qt where its window is, unless a pointer button
// is down: a dragged window follows the pointer until it is released. While
// the window stays in place a pass costs one non-blocking read.
static void keep_toolkit_informed()
{
	xcb_connection_t *c = preview.connection;
	while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
		switch (event->response_type & 0x7f) {
		case XCB_MAP_NOTIFY:
			if (preview.client == 0)
				find_frame();
			break;
		case XCB_PROPERTY_NOTIFY: {
			auto *property = (xcb_property_notify_event_t *)event;
			if (property->window == preview.client && property->atom == preview.extents_atom)
				preview.framed_since_placed = true;
			break;
		}
		case XCB_CONFIGURE_NOTIFY: {
			auto *configure = (xcb_configure_notify_event_t *)event;
			if (configure->window == preview.frame && (configure->x != preview.frame_x || configure->y != preview.frame_y)) {
				preview.frame_x = configure->x;
				preview.frame_y = configure->y;
				bool there = at_place();
				if (!there && preview.told && preview.frame == preview.client) {
					// Moved elsewhere in answer to the put-back: the
					// manager takes no place from a shown window
					// (wayfire), and asking again would move it further.
					// (One that frames windows takes it: such a move is
					// another, as at the end of a drag.)
					preview.remap = preview.placed;
					preview.placed = false;
					preview.tells_left = 0;
				} else {
					preview.placed = preview.placed || there;
					preview.tells_left = tells_after_move;
					preview.tell_at_ms = 0;
				}
				preview.told = false;
			}
			break;
		}
		case XCB_REPARENT_NOTIFY: // a window manager took a window into a frame or let it go
			if (preview.client == 0 || ((xcb_reparent_notify_event_t *)event)->window == preview.client)
				find_frame();
			break;
		case XCB_UNMAP_NOTIFY: // closed: OpenCV makes a new window, found once mapped
			if (((xcb_unmap_notify_event_t *)event)->window == preview.frame)
				forget_window();
			break;
		case XCB_DESTROY_NOTIFY:
			if (((xcb_destroy_notify_event_t *)event)->window == preview.frame)
				forget_window();
			break;
		}
		free(event);
	}

	if (preview.client == 0 || preview.tells_left == 0 || now_ms() < preview.tell_at_ms)
		return;
	xcb_query_pointer_reply_t *pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, preview.root), nullptr);
	const uint16_t buttons = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;
	bool dragging = pointer && (pointer->mask & buttons) != 0;
	free(pointer);
	if (dragging)
		return;
	tell_toolkit_position();
	preview.told = true;
	preview.tells_left--;
	preview.tell_at_ms = now_ms() + tell_interval_ms;
}

void keep_window_in_place()
{
	keep_toolkit_informed();
	// A window manager that frames the window only after it is shown (GNOME
	// while its frames' client starts, with the session's first X window)
	// places it as if unframed: the picture at the place. Asked again once
	// framed, the frame lands there, as after every later move.
	if (preview.framed_since_placed && preview.window) {
		preview.window->setFramePosition(QPoint(preview.x, preview.y));
		preview.framed_since_placed = false;
	}
	// Its place is asked for before every map, which every manager takes.
	if (preview.remap && preview.widget) {
		preview.remap = false;
		preview.widget->hide();
		preview.widget->show();
	}
	if (now_ms() >= preview.ask_at_ms) {
		cv::moveWindow(preview.window_name, preview.x, preview.y);
		preview.ask_at_ms = now_ms() + ask_interval_ms;
	}
}
