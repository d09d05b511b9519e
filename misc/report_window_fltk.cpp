// The window module libkvreport.so: the report dialog drawn with FLTK, and the
// clipboard copy served to the desktop over Xlib. Loaded at run time by
// misc/report.cpp; the one place of the libraries that uses FLTK and X11.
#include "misc/report_window.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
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
// Entry points of the dialog

bool openDisplay()
{
	if (fl_display != nullptr)
		return true;
	// Opened here rather than by FLTK, which ends the process when it cannot.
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
