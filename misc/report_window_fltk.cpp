// The window module libkvreport.so: the report dialog drawn with FLTK, and the
// clipboard copy served to the desktop over Xlib. Loaded at run time by
// misc/report.cpp; the one place of the libraries that uses FLTK and X11, and
// that speaks to the display's server itself.
#include "misc/report_window.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>
#include <FL/fl_ask.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "misc/report.h"

namespace {

using namespace KVMISC;

const int WindowWidth = 456;
const int WindowHeight = 375;
const int FontHeight = 12;
const Fl_Font ReportFont = FL_HELVETICA;
const char *const BoxText = "Don't display this report again";
const char *const MailCaption = "email";
const char *const MailSent = "The email was successfully sent";
const char *const MailFailed = "Failed to send the email";

// ---------------------------------------------------------------------------
// The dialog

struct CDialog
{
	CReportWindowRequest *Request = nullptr;
	bool Done = false;
	int Result = ReportIgnore;
	bool BoxState = false;
	Fl_Double_Window *Window = nullptr;
	Fl_Box *Header = nullptr;
	Fl_Text_Display *Report = nullptr;
	Fl_Check_Button *Box = nullptr;
	Fl_Button *Debug = nullptr;
	Fl_Button *Ignore = nullptr;
	Fl_Button *Quit = nullptr;
	Fl_Button *Send = nullptr;

	void answer(int result)
	{
		Done = true;
		Result = result;
	}
};

// The innermost open dialog (a report raised from inside a dialog opens its
// own on top).
CDialog *OpenDialog = nullptr;

// Escape answers Ignore whichever widget has the focus; a close from the
// window manager comes through the window's callback and answers the same.
class CReportWindow : public Fl_Double_Window
{
public:
	CReportWindow(CDialog &dialog, const char *title) : Fl_Double_Window(WindowWidth, WindowHeight), _Dialog(dialog)
	{
		copy_label(title);
	}

	int handle(int event) override
	{
		if ((event == FL_KEYBOARD || event == FL_SHORTCUT) && Fl::event_key() == FL_Escape)
		{
			_Dialog.answer(ReportIgnore);
			return 1;
		}
		return Fl_Double_Window::handle(event);
	}

private:
	CDialog &_Dialog;
};

CDialog &dialogOf(void *data)
{
	return *static_cast<CDialog *>(data);
}

void onClose(Fl_Widget *, void *data)
{
	dialogOf(data).answer(ReportIgnore);
}

void onBox(Fl_Widget *widget, void *data)
{
	dialogOf(data).BoxState = static_cast<Fl_Check_Button *>(widget)->value() != 0;
}

void onDebug(Fl_Widget *, void *data)
{
	CDialog &d = dialogOf(data);
	d.answer(ReportDebug);
	if (d.Request->DebugMode == 1 && d.Request->Breakpoint != nullptr)
		d.Request->Breakpoint();
}

void onIgnore(Fl_Widget *, void *data)
{
	dialogOf(data).answer(ReportIgnore);
}

void onQuit(Fl_Widget *, void *data)
{
	CDialog &d = dialogOf(data);
	d.answer(ReportQuit);
	if (d.Request->QuitMode == 1 && d.Request->Quit != nullptr)
	{
		d.Window->hide();
		Fl::flush();
		d.Request->Quit();
	}
}

void mailMessage(const char *text, bool failed)
{
	const char *const savedClose = fl_close;
	fl_close = fl_ok; // the message has a single OK button
	fl_message_title(MailCaption);
	if (failed)
		fl_alert("%s", text);
	else
		fl_message("%s", text);
	fl_close = savedClose;
}

void onSend(Fl_Widget *widget, void *data)
{
	CDialog &d = dialogOf(data);
	if (d.Request->SendReport == nullptr)
		return;
	if (d.Request->SendReport(d.Request->SendContext))
	{
		widget->deactivate();
		mailMessage(MailSent, false);
	}
	else
	{
		mailMessage(MailFailed, true);
	}
}

// FLTK reads "@" in a label as the start of a symbol name; "@@" is a plain "@".
std::string labelText(const char *text)
{
	std::string out;
	for (const char *p = text; *p != '\0'; ++p)
	{
		out += *p;
		if (*p == '@')
			out += '@';
	}
	return out;
}

// The report box shows "\r\n" as one line end, like any other line end.
std::string shownText(const char *body)
{
	std::string out;
	for (const char *p = body; *p != '\0'; ++p)
		if (!(p[0] == '\r' && p[1] == '\n'))
			out += *p;
	return out;
}

template <class W>
W *styled(W *widget)
{
	widget->labelfont(ReportFont);
	widget->labelsize(FontHeight);
	return widget;
}

Fl_Button *button(int x, int width, const char *label, bool enabled, Fl_Callback *callback, CDialog &d)
{
	Fl_Button *b = styled(new Fl_Button(x, 315, width, 25, label));
	b->callback(callback, &d);
	if (!enabled)
		b->deactivate();
	return b;
}

// Caption without a close box and on top of the other windows: hints to the
// window manager, which may still offer a close (answered as Ignore).
void setWindowManagerHints(Fl_Window &window)
{
	const Window xid = fl_xid(&window);
	if (xid == 0)
		return;
	Display *d = fl_display;
	const Atom motifHints = XInternAtom(d, "_MOTIF_WM_HINTS", False);
	const long FunctionsAndDecorations = 1 | 2, Move = 4, Border = 2, Title = 8;
	long hints[5] = {FunctionsAndDecorations, Move, Border | Title, 0, 0};
	XChangeProperty(d, xid, motifHints, motifHints, 32, PropModeReplace, reinterpret_cast<unsigned char *>(hints), 5);

	const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
	const Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
	XChangeProperty(d, xid, state, XA_ATOM, 32, PropModeAppend, reinterpret_cast<const unsigned char *>(&above), 1);
	// A running window manager takes state changes of a mapped window as a
	// request to the root window.
	XEvent e;
	std::memset(&e, 0, sizeof(e));
	e.xclient.type = ClientMessage;
	e.xclient.window = xid;
	e.xclient.message_type = state;
	e.xclient.format = 32;
	e.xclient.data.l[0] = 1; // add
	e.xclient.data.l[1] = static_cast<long>(above);
	e.xclient.data.l[3] = 1; // from an application
	XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
	XRaiseWindow(d, xid);
	XFlush(d);
}

// ---------------------------------------------------------------------------
// Describe: a picture of the open dialog's widgets, taken by its own loop.

std::mutex DescribeMutex;
std::condition_variable DescribeDone;
bool DescribeAsked = false;
bool DescribeAnswered = false;
std::string DescribeText;

std::string escaped(const char *text)
{
	std::string out;
	for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p)
	{
		if (*p == '\n')
			out += "\\n";
		else if (*p == '\r')
			out += "\\r";
		else if (*p == '\\')
			out += "\\\\";
		else
			out += *p;
	}
	return out;
}

void describeWidget(std::string &out, const char *name, Fl_Widget *w, int font, int size, const char *text,
                    int value = -1)
{
	if (w == nullptr)
		return;
	out += name;
	out += " x=" + std::to_string(w->x()) + " y=" + std::to_string(w->y()) + " w=" + std::to_string(w->w()) +
	       " h=" + std::to_string(w->h()) + " active=" + std::to_string(w->active() ? 1 : 0) +
	       " font=" + std::to_string(font) + " size=" + std::to_string(size);
	if (value >= 0)
		out += " value=" + std::to_string(value);
	out += " text=" + escaped(text) + "\n";
}

std::string describe(const CDialog &d)
{
	std::string out;
	Fl_Window &win = *d.Window;
	out += "window w=" + std::to_string(win.w()) + " h=" + std::to_string(win.h()) +
	       " modal=" + std::to_string(win.modal() ? 1 : 0) + " border=" + std::to_string(win.border()) +
	       " children=" + std::to_string(win.children()) + " text=" + escaped(win.label()) + "\n";
	describeWidget(out, "header", d.Header, d.Header->labelfont(), d.Header->labelsize(), d.Header->label());
	char *shown = d.Report->buffer()->text();
	describeWidget(out, "report", d.Report, d.Report->textfont(), d.Report->textsize(), shown);
	std::free(shown);
	if (d.Box != nullptr)
		describeWidget(out, "box", d.Box, d.Box->labelfont(), d.Box->labelsize(), d.Box->label(), d.Box->value());
	describeWidget(out, "debug", d.Debug, d.Debug->labelfont(), d.Debug->labelsize(), d.Debug->label());
	describeWidget(out, "ignore", d.Ignore, d.Ignore->labelfont(), d.Ignore->labelsize(), d.Ignore->label());
	describeWidget(out, "quit", d.Quit, d.Quit->labelfont(), d.Quit->labelsize(), d.Quit->label());
	describeWidget(out, "send", d.Send, d.Send->labelfont(), d.Send->labelsize(), d.Send->label());
	return out;
}

void answerDescribe(const CDialog &d)
{
	std::lock_guard<std::mutex> lock(DescribeMutex);
	if (!DescribeAsked || DescribeAnswered)
		return;
	DescribeText = describe(d);
	DescribeAnswered = true;
	DescribeDone.notify_all();
}

bool describeOpenDialog(char *buffer, size_t size, unsigned timeoutMs)
{
	std::unique_lock<std::mutex> lock(DescribeMutex);
	DescribeAsked = true;
	DescribeAnswered = false;
	const bool answered =
		DescribeDone.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return DescribeAnswered; });
	DescribeAsked = false;
	if (!answered || size == 0)
		return false;
	const size_t n = std::min(size - 1, DescribeText.size());
	std::memcpy(buffer, DescribeText.data(), n);
	buffer[n] = '\0';
	return true;
}

// ---------------------------------------------------------------------------
// Does the display answer? Xlib has no bound on connecting: a server that
// accepts the connection and never answers keeps XOpenDisplay waiting for
// ever. So the server DISPLAY names is sent the connection set-up first, and
// must start its reply within DisplayAnswerMs. A fault report may get here
// from inside a signal handler: the local display is asked with system calls
// on fixed buffers; a display over TCP needs the resolver as well.

using ProbeClock = std::chrono::steady_clock;

const unsigned XTcpPort = 6000;
const char *const XSocketFolder = "/tmp/.X11-unix/X";

enum TDisplayAnswer
{
	DisplayAnswers,   // a reply, or the connection closed
	DisplaySilent,    // not reached, or no answer in time
	DisplayNameUnread // a form of DISPLAY not read here
};

struct CDisplayName
{
	char Host[256]; // empty, or "unix": the local server over a UNIX socket
	unsigned Number;
};

bool isDigit(char c)
{
	return c >= '0' && c <= '9';
}

bool isHostChar(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' || c == '_';
}

// [host]:N[.S] with a host name or IPv4 address. Not read: a "protocol/"
// prefix, IPv6 addresses, "host::N" and anything else; those go to Xlib as
// they are.
bool readDisplayName(const char *text, CDisplayName &name)
{
	const char *p = text;
	size_t hostLength = 0;
	for (; isHostChar(*p); ++p)
		if (++hostLength >= sizeof(name.Host))
			return false;
	if (*p++ != ':' || !isDigit(*p))
		return false;
	unsigned long number = 0;
	for (; isDigit(*p); ++p)
		if ((number = number * 10 + static_cast<unsigned>(*p - '0')) > 65535 - XTcpPort)
			return false;
	if (*p == '.')
	{
		if (!isDigit(*++p))
			return false;
		while (isDigit(*p))
			++p;
	}
	if (*p != '\0')
		return false;
	std::memcpy(name.Host, text, hostLength);
	name.Host[hostLength] = '\0';
	name.Number = static_cast<unsigned>(number);
	return true;
}

// Milliseconds left until the deadline, 0 once it has passed.
int msLeft(ProbeClock::time_point deadline)
{
	const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ProbeClock::now()).count();
	return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is ready for events, or for an error; false at the deadline.
bool waitReady(int fd, short events, ProbeClock::time_point deadline)
{
	for (;;)
	{
		pollfd p = {fd, events, 0};
		const int ready = ::poll(&p, 1, msLeft(deadline));
		if (ready > 0)
			return true;
		if (ready == 0 || errno != EINTR)
			return false;
	}
}

void pause10ms()
{
	const timespec t = {0, 10 * 1000 * 1000};
	::nanosleep(&t, nullptr);
}

// A connected socket, or -1 when the address cannot be reached by the deadline.
int connectBounded(const sockaddr *address, socklen_t length, ProbeClock::time_point deadline)
{
	const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	for (;;)
	{
		if (::connect(fd, address, length) == 0)
			return fd;
		if (errno == EINPROGRESS || errno == EINTR)
		{
			int error = 0;
			socklen_t size = sizeof(error);
			if (waitReady(fd, POLLOUT, deadline) && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
			    error == 0)
				return fd;
			break;
		}
		// A local server whose queue of connections is full: it may still
		// take one before the deadline.
		if (errno != EAGAIN || msLeft(deadline) == 0)
			break;
		pause10ms();
	}
	::close(fd);
	return -1;
}

// Sends the set-up of an X11 connection (native byte order, protocol 11.0,
// no authorisation) and waits for the server's first move. Any reply (failed,
// success, authenticate) answers; so does closing the connection, as a relay
// that checks the authorisation itself does (SSH's X11 forwarding): neither
// keeps Xlib waiting. Only the deadline passing is silence.
TDisplayAnswer askServer(int fd, ProbeClock::time_point deadline)
{
	unsigned char setUp[12] = {};
	setUp[0] = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 'l' : 'B';
	const uint16_t major = 11;
	std::memcpy(setUp + 2, &major, sizeof(major)); // minor version 0, no names, no data
	size_t sent = 0;
	while (sent < sizeof(setUp))
	{
		const ssize_t n = ::send(fd, setUp + sent, sizeof(setUp) - sent, MSG_NOSIGNAL);
		if (n > 0)
			sent += static_cast<size_t>(n);
		else if (n == 0 || (errno != EINTR && errno != EAGAIN))
			return DisplayAnswers; // closed or reset already
		else if (!waitReady(fd, POLLOUT, deadline))
			return DisplaySilent;
	}
	for (;;)
	{
		unsigned char first;
		const ssize_t n = ::recv(fd, &first, 1, 0);
		if (n >= 0 || (errno != EINTR && errno != EAGAIN))
			return DisplayAnswers;
		if (!waitReady(fd, POLLIN, deadline))
			return DisplaySilent;
	}
}

// The connection that answered, kept open until Xlib has its own: a server
// resets when its last client leaves, dropping the clients it has just taken
// on, so closing this one first could leave Xlib's connection to a reset.
struct CHeldConnection
{
	int Fd = -1;

	~CHeldConnection()
	{
		if (Fd >= 0)
			::close(Fd);
	}
};

TDisplayAnswer askAt(const sockaddr *address, socklen_t length, ProbeClock::time_point deadline, bool &reached,
                     CHeldConnection &held)
{
	const int fd = connectBounded(address, length, deadline);
	reached = fd >= 0;
	if (fd < 0)
		return DisplaySilent;
	const TDisplayAnswer answer = askServer(fd, deadline);
	if (answer == DisplayAnswers)
		held.Fd = fd;
	else
		::close(fd);
	return answer;
}

// The local server: its abstract socket, then its socket file.
TDisplayAnswer askLocal(unsigned number, ProbeClock::time_point deadline, bool &reached, CHeldConnection &held)
{
	char path[32];
	size_t length = std::strlen(XSocketFolder);
	std::memcpy(path, XSocketFolder, length);
	char digits[8];
	size_t count = 0;
	do
		digits[count++] = static_cast<char>('0' + number % 10);
	while ((number /= 10) != 0);
	while (count > 0)
		path[length++] = digits[--count];

	for (const bool abstract : {true, false})
	{
		sockaddr_un address = {};
		address.sun_family = AF_UNIX;
		std::memcpy(address.sun_path + (abstract ? 1 : 0), path, length);
		const socklen_t size =
			static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + 1); // the leading or the closing 0
		const TDisplayAnswer answer =
			askAt(reinterpret_cast<const sockaddr *>(&address), size, deadline, reached, held);
		if (reached)
			return answer;
	}
	return DisplaySilent;
}

// A name lookup in progress is not waited for past the deadline. Its request
// is left to the resolver, which still writes into it, when it cannot be
// cancelled.
struct CLookup
{
	gaicb Request;
	addrinfo Hints;
	char Port[8];
	char Host[256];
};

// The addresses of host, or null when they are not known by the deadline.
addrinfo *lookUp(const char *host, unsigned port, ProbeClock::time_point deadline, CLookup *&lookup)
{
	lookup = new CLookup();
	std::snprintf(lookup->Port, sizeof(lookup->Port), "%u", port);
	std::snprintf(lookup->Host, sizeof(lookup->Host), "%s", host);
	lookup->Hints.ai_socktype = SOCK_STREAM;
	lookup->Hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
	addrinfo *found = nullptr;
	// An address needs no lookup.
	if (::getaddrinfo(lookup->Host, lookup->Port, &lookup->Hints, &found) == 0)
		return found;
	lookup->Hints.ai_flags = AI_NUMERICSERV;
	lookup->Request.ar_name = lookup->Host;
	lookup->Request.ar_service = lookup->Port;
	lookup->Request.ar_request = &lookup->Hints;
	gaicb *requests[1] = {&lookup->Request};
	if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0)
		return nullptr;
	for (;;)
	{
		const int ms = msLeft(deadline);
		const timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
		if (::gai_suspend(requests, 1, &wait) != EAI_INTR || ms == 0)
			break;
	}
	if (::gai_error(&lookup->Request) == EAI_INPROGRESS && ::gai_cancel(&lookup->Request) == EAI_NOTCANCELED)
	{
		lookup = nullptr; // still the resolver's
		return nullptr;
	}
	return ::gai_error(&lookup->Request) == 0 ? lookup->Request.ar_result : nullptr;
}

// A server over TCP: the first address that takes the connection is asked.
TDisplayAnswer askTcp(const char *host, unsigned number, ProbeClock::time_point deadline, CHeldConnection &held)
{
	CLookup *lookup = nullptr;
	addrinfo *addresses = lookUp(host, XTcpPort + number, deadline, lookup);
	TDisplayAnswer answer = DisplaySilent;
	for (addrinfo *a = addresses; a != nullptr; a = a->ai_next)
	{
		bool reached = false;
		answer = askAt(a->ai_addr, a->ai_addrlen, deadline, reached, held);
		if (reached)
			break;
	}
	if (addresses != nullptr)
		::freeaddrinfo(addresses);
	delete lookup;
	return answer;
}

TDisplayAnswer askDisplay(const char *display, CHeldConnection &held)
{
	CDisplayName name;
	if (display == nullptr || !readDisplayName(display, name))
		return DisplayNameUnread;
	const auto deadline = ProbeClock::now() + std::chrono::milliseconds(DisplayAnswerMs);
	const bool namedUnix = std::strcmp(name.Host, "unix") == 0;
	if (name.Host[0] != '\0' && !namedUnix)
		return askTcp(name.Host, name.Number, deadline, held);
	bool reached = false;
	const TDisplayAnswer answer = askLocal(name.Number, deadline, reached, held);
	// ":N" with no local socket: Xlib tries the TCP port on this machine.
	if (!reached && !namedUnix)
		return askTcp("localhost", name.Number, deadline, held);
	return answer;
}

// ---------------------------------------------------------------------------
// Entry points of the dialog

bool openDisplay()
{
	if (fl_display != nullptr)
		return true;
	CHeldConnection held;
	if (askDisplay(std::getenv("DISPLAY"), held) == DisplaySilent)
		return false;
	// Opened here rather than by FLTK, which ends the process when it cannot.
	// The asking connection is closed once Xlib's is in place.
	Display *d = XOpenDisplay(nullptr);
	if (d == nullptr)
		return false;
	fl_open_display(d);
	return true;
}

int showDialog(CReportWindowRequest *request)
{
	CDialog d;
	d.Request = request;
	d.BoxState = request->BoxState;

	const std::string header = labelText(request->Header);
	// Declared first: the report box uses it until the window is destroyed.
	Fl_Text_Buffer text;
	text.text(shownText(request->Body).c_str());

	CReportWindow window(d, request->Title);
	d.Window = &window;
	window.callback(onClose, &d);
	window.set_modal();
	window.size_range(WindowWidth, WindowHeight, WindowWidth, WindowHeight);

	d.Report = styled(new Fl_Text_Display(7, 70, 429, 212));
	d.Report->buffer(&text);
	d.Report->textfont(ReportFont);
	d.Report->textsize(FontHeight);

	if (request->OfferBox)
	{
		d.Box = styled(new Fl_Check_Button(7, 290, 429, 18, BoxText));
		d.Box->value(request->BoxState ? 1 : 0);
		d.Box->callback(onBox, &d);
	}

	d.Debug = button(7, 75, "Debug", request->DebugMode != 0, onDebug, d);
	d.Ignore = button(89, 75, "Ignore", request->IgnoreEnabled, onIgnore, d);
	d.Quit = button(171, 75, "Quit", request->QuitMode != 0, onQuit, d);
	d.Send = button(349, 90, "Send report", request->SendEnabled && request->SendReport != nullptr, onSend, d);

	d.Header = styled(new Fl_Box(7, 7, 429, 51));
	d.Header->copy_label(header.c_str());
	d.Header->align(FL_ALIGN_INSIDE | FL_ALIGN_TOP | FL_ALIGN_LEFT | FL_ALIGN_WRAP);
	window.end();

	CDialog *outer = OpenDialog;
	OpenDialog = &d;
	window.show();
	setWindowManagerHints(window);
	// Once the server has answered a round trip it has mapped the dialog;
	// from here on the report waits for the person.
	XSync(fl_display, False);
	if (request->WaitingForAnswer != nullptr)
		request->WaitingForAnswer();

	// FLTK's wait returns at the first event, or after 1 ms without one.
	while (!d.Done)
	{
		Fl::wait(0.001);
		if (window.shown())
			answerDescribe(d);
	}

	request->BoxState = d.BoxState;
	window.hide();
	Fl::flush();
	OpenDialog = outer;
	return d.Result;
}

// ---------------------------------------------------------------------------
// The clipboard: a helper process owns the CLIPBOARD and PRIMARY selections
// and answers the desktop's requests for the text, so that the text stays
// available after the program has gone on or ended. The helper ends when
// another client has taken both selections, or with the display.

struct CTransfer
{
	Window Requestor;
	Atom Property;
	Atom Type;
	size_t Offset;
};

struct CClipboardOwner
{
	std::string Text;
	Display *D = nullptr;
	Window W = 0;
	Atom Clipboard = 0, Targets = 0, Utf8 = 0, TextAtom = 0, Plain = 0, PlainUtf8 = 0, Incr = 0;
	bool OwnsClipboard = false, OwnsPrimary = false;
	size_t Chunk = 0; // the most sent in one piece
	std::vector<CTransfer> Transfers;
};

int ignoreXError(Display *, XErrorEvent *)
{
	return 0; // a requestor that went away meanwhile
}

int displayGone(Display *)
{
	std::_Exit(0);
}

// The server's time now: the time stamp of a change to our own window.
Time serverTime(CClipboardOwner &o)
{
	const Atom stamp = XInternAtom(o.D, "KV_REPORT_TIME", False);
	XChangeProperty(o.D, o.W, stamp, XA_STRING, 8, PropModeAppend, nullptr, 0);
	XEvent e;
	XWindowEvent(o.D, o.W, PropertyChangeMask, &e);
	return e.xproperty.time;
}

bool ownerSetUp(void *arg)
{
	CClipboardOwner &o = *static_cast<CClipboardOwner *>(arg);
	XSetErrorHandler(ignoreXError);
	XSetIOErrorHandler(displayGone);
	o.D = XOpenDisplay(nullptr);
	if (o.D == nullptr)
		return false;
	o.W = XCreateSimpleWindow(o.D, DefaultRootWindow(o.D), 0, 0, 1, 1, 0, 0, 0);
	XSelectInput(o.D, o.W, PropertyChangeMask);
	o.Clipboard = XInternAtom(o.D, "CLIPBOARD", False);
	o.Targets = XInternAtom(o.D, "TARGETS", False);
	o.Utf8 = XInternAtom(o.D, "UTF8_STRING", False);
	o.TextAtom = XInternAtom(o.D, "TEXT", False);
	o.Plain = XInternAtom(o.D, "text/plain", False);
	o.PlainUtf8 = XInternAtom(o.D, "text/plain;charset=utf-8", False);
	o.Incr = XInternAtom(o.D, "INCR", False);
	long maxRequest = XExtendedMaxRequestSize(o.D);
	if (maxRequest == 0)
		maxRequest = XMaxRequestSize(o.D);
	o.Chunk = std::min<size_t>(static_cast<size_t>(maxRequest) * 4 - 1024, size_t(1) << 18);

	const Time now = serverTime(o);
	XSetSelectionOwner(o.D, o.Clipboard, o.W, now);
	XSetSelectionOwner(o.D, XA_PRIMARY, o.W, now);
	o.OwnsClipboard = XGetSelectionOwner(o.D, o.Clipboard) == o.W;
	o.OwnsPrimary = XGetSelectionOwner(o.D, XA_PRIMARY) == o.W;
	return o.OwnsClipboard && o.OwnsPrimary;
}

bool isTextTarget(const CClipboardOwner &o, Atom target)
{
	return target == o.Utf8 || target == XA_STRING || target == o.TextAtom || target == o.Plain || target == o.PlainUtf8;
}

void answerRequest(CClipboardOwner &o, const XSelectionRequestEvent &q)
{
	XSelectionEvent n;
	std::memset(&n, 0, sizeof(n));
	n.type = SelectionNotify;
	n.display = q.display;
	n.requestor = q.requestor;
	n.selection = q.selection;
	n.target = q.target;
	n.time = q.time;
	n.property = None;
	const Atom property = q.property != None ? q.property : q.target; // very old clients give none
	const bool owned = (q.selection == o.Clipboard && o.OwnsClipboard) || (q.selection == XA_PRIMARY && o.OwnsPrimary);
	if (owned && q.target == o.Targets)
	{
		const Atom targets[] = {o.Targets, o.Utf8, XA_STRING, o.TextAtom, o.Plain, o.PlainUtf8};
		XChangeProperty(o.D, q.requestor, property, XA_ATOM, 32, PropModeReplace,
		                reinterpret_cast<const unsigned char *>(targets), sizeof(targets) / sizeof(targets[0]));
		n.property = property;
	}
	else if (owned && isTextTarget(o, q.target))
	{
		const Atom type = q.target == XA_STRING ? XA_STRING : q.target == o.TextAtom ? o.Utf8 : q.target;
		if (o.Text.size() <= o.Chunk)
		{
			XChangeProperty(o.D, q.requestor, property, type, 8, PropModeReplace,
			                reinterpret_cast<const unsigned char *>(o.Text.data()), static_cast<int>(o.Text.size()));
		}
		else
		{
			// Too large for one piece: sent in pieces, each after the
			// requestor has deleted the previous one.
			XSelectInput(o.D, q.requestor, PropertyChangeMask);
			const long length = static_cast<long>(o.Text.size());
			XChangeProperty(o.D, q.requestor, property, o.Incr, 32, PropModeReplace,
			                reinterpret_cast<const unsigned char *>(&length), 1);
			o.Transfers.push_back(CTransfer{q.requestor, property, type, 0});
		}
		n.property = property;
	}
	XSendEvent(o.D, q.requestor, False, NoEventMask, reinterpret_cast<XEvent *>(&n));
	XFlush(o.D);
}

void continueTransfer(CClipboardOwner &o, const XPropertyEvent &e)
{
	if (e.state != PropertyDelete)
		return;
	for (size_t i = 0; i < o.Transfers.size(); ++i)
	{
		CTransfer &t = o.Transfers[i];
		if (t.Requestor != e.window || t.Property != e.atom)
			continue;
		const size_t piece = std::min(o.Chunk, o.Text.size() - t.Offset);
		XChangeProperty(o.D, t.Requestor, t.Property, t.Type, 8, PropModeReplace,
		                reinterpret_cast<const unsigned char *>(o.Text.data() + t.Offset), static_cast<int>(piece));
		t.Offset += piece;
		if (piece == 0) // the empty piece ends the transfer
			o.Transfers.erase(o.Transfers.begin() + static_cast<std::ptrdiff_t>(i));
		XFlush(o.D);
		return;
	}
}

void ownerServe(void *arg)
{
	CClipboardOwner &o = *static_cast<CClipboardOwner *>(arg);
	while (o.OwnsClipboard || o.OwnsPrimary)
	{
		XEvent e;
		XNextEvent(o.D, &e);
		switch (e.type)
		{
		case SelectionRequest:
			answerRequest(o, e.xselectionrequest);
			break;
		case SelectionClear:
			if (e.xselectionclear.selection == o.Clipboard)
				o.OwnsClipboard = false;
			else if (e.xselectionclear.selection == XA_PRIMARY)
				o.OwnsPrimary = false;
			break;
		case PropertyNotify:
			continueTransfer(o, e.xproperty);
			break;
		default:
			break;
		}
	}
	XCloseDisplay(o.D);
}

bool copyText(const char *text, size_t length, bool (*startDetached)(bool (*)(void *), void (*)(void *), void *, unsigned))
{
	if (startDetached == nullptr)
		return false;
	CClipboardOwner owner;
	owner.Text.assign(text, length);
	return startDetached(ownerSetUp, ownerServe, &owner, 5000);
}

const CReportWindowModule TheModule = {ReportWindowVersion, openDisplay, showDialog, copyText, describeOpenDialog};

} // namespace

extern "C" __attribute__((visibility("default"))) const KVMISC::CReportWindowModule *kvReportWindowModule(int version)
{
	return version == KVMISC::ReportWindowVersion ? &TheModule : nullptr;
}
