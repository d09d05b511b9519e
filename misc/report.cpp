#include "misc/report.h"

#include <atomic>
#include <cstdlib>
#include <vector>

#include "misc/os.h"
#include "misc/os_stack.h"
#include "misc/report_window.h"

namespace KVMISC {

TReportEmailHook ReportEmailHook = nullptr;

namespace {

const char *const DefaultTitle = "Kivo report";
const char *const DefaultHeader = "This application stopped to display this report.";
const char *const MailSentence = " Send report will only email the contents of the box below. Please, send it to help us.";
const char *const IgnoreAgainText = "Don't display this report again";
const int EscapeKey = 27;
const int EndOfTransmission = 4; // Ctrl-D

std::string promptText(bool debugOn, bool ignoreOn, bool quitOn, bool offerBox, bool boxState, bool sendOn)
{
	std::string p;
	if (debugOn)
		p += "[D]ebug  ";
	if (ignoreOn)
		p += "[I]gnore  ";
	if (quitOn)
		p += "[Q]uit  ";
	if (sendOn)
		p += "[S]end report  ";
	if (offerBox)
	{
		p += "[T] ";
		p += boxState ? "[x] " : "[ ] ";
		p += IgnoreAgainText;
		p += "  ";
	}
	p += "(Enter or Escape: Ignore) ? ";
	return p;
}

std::string titleText(const std::string &title)
{
	return title.empty() ? DefaultTitle : title;
}

std::string headerText(const std::string &header, bool sendOn)
{
	std::string text = header.empty() ? DefaultHeader : header;
	if (sendOn)
		text += MailSentence;
	return text;
}

// The window module: looked for beside the executable, then in the folder the
// libraries are installed to. One attempt per process: a module that cannot
// be loaded, or a display that cannot be opened, leaves the console form for
// every later report.
const char *const WindowModuleName = "libkvreport.so";

// Untried -> Loading -> Loaded -> Opening -> Ready, or Unavailable after a
// failed load or open. Each step is taken by one thread, the one whose
// compare-exchange won; the others use the console form meanwhile.
enum TWindowState
{
	WindowUntried,
	WindowLoading,     // a thread is loading the module
	WindowLoaded,      // loaded, the display not opened yet
	WindowOpening,     // a thread is opening the display
	WindowReady,       // the dialog can be shown
	WindowUnavailable  // the console form for good
};

std::atomic<int> WindowState(WindowUntried);
std::atomic<const CReportWindowModule *> WindowModule(nullptr);

const CReportWindowModule *findWindowModule()
{
	std::vector<std::string> places;
	const std::string exe = OS::executablePath();
	const size_t slash = exe.rfind('/');
	if (slash != std::string::npos)
		places.push_back(exe.substr(0, slash + 1) + WindowModuleName);
#ifdef KV_REPORT_MODULE_DIR
	places.push_back(std::string(KV_REPORT_MODULE_DIR) + "/" + WindowModuleName);
#endif
	for (const std::string &path : places)
	{
		void *module = OS::loadModule(path);
		void *entry = OS::moduleSymbol(module, KV_REPORT_WINDOW_ENTRY);
		if (entry == nullptr)
			continue;
		const CReportWindowModule *found = reinterpret_cast<TReportWindowEntry>(entry)(ReportWindowVersion);
		if (found != nullptr)
			return found;
	}
	return nullptr;
}

bool displayNamed()
{
	const char *display = std::getenv("DISPLAY");
	return display != nullptr && display[0] != '\0';
}

// Loads the module when nothing was tried yet.
void loadWindowModule()
{
	int state = WindowUntried;
	if (!WindowState.compare_exchange_strong(state, WindowLoading))
		return;
	const CReportWindowModule *module = findWindowModule();
	WindowModule.store(module);
	WindowState.store(module != nullptr ? WindowLoaded : WindowUnavailable);
}

// The module when a display is named and the module works on it; null
// otherwise. Inside a fault handler the module is not loaded: the loader's
// lock may be held by the code the fault interrupted. The display is opened
// there all the same when the module was loaded before: the module bounds
// the wait for the server.
const CReportWindowModule *windowModule(bool insideFaultHandler)
{
	if (!displayNamed())
		return nullptr;
	if (!insideFaultHandler)
		loadWindowModule();
	int state = WindowLoaded;
	if (WindowState.compare_exchange_strong(state, WindowOpening))
	{
		state = WindowModule.load()->OpenDisplay() ? WindowReady : WindowUnavailable;
		WindowState.store(state);
	}
	return state == WindowReady ? WindowModule.load() : nullptr;
}

// Reported from inside a fault's signal handler: the caller says so, and a
// check failing while a fault is reported comes from inside the handler too.
bool insideFaultHandler(const CReportOptions *options)
{
	return (options != nullptr && options->InsideFaultHandler) || OS::reportingFault();
}

struct CMail
{
	std::string Subject;
	std::string Body;
};

bool sendMail(void *context)
{
	const CMail &mail = *static_cast<const CMail *>(context);
	return ReportEmailHook != nullptr && ReportEmailHook("", "", "", mail.Subject, mail.Body, 0);
}

void quitNow()
{
	std::exit(0);
}

// Quit inside a fault handler: the exit handlers and stream flushes of
// std::exit could wait on locks the fault left held.
void quitFromFaultHandler()
{
	OS::exitNow(0);
}

TReportResult showWindow(const CReportWindowModule &module, const CReportOptions &options, bool &ignoreAgain)
{
	CMail mail{options.Subject, reportLineEnds(options.Body)};
	const bool sendOn = options.OfferSendReport && ReportEmailHook != nullptr;
	const std::string titleShown = titleText(options.Title);
	const std::string headerShown = headerText(options.Header, sendOn);

	CReportWindowRequest request;
	request.Title = titleShown.c_str();
	request.Header = headerShown.c_str();
	request.Body = mail.Body.c_str();
	request.OfferBox = options.OfferIgnoreAgain;
	request.BoxState = ignoreAgain;
	request.DebugMode = options.DebugMode;
	request.IgnoreEnabled = options.IgnoreEnabled;
	request.QuitMode = options.QuitMode;
	request.SendEnabled = sendOn;
	request.SendReport = sendMail;
	request.SendContext = &mail;
	request.Breakpoint = OS::breakpoint;
	request.Quit = options.InsideFaultHandler ? quitFromFaultHandler : quitNow;
	request.WaitingForAnswer = options.WaitingForAnswer;
	const int result = module.Show(&request);
	ignoreAgain = request.BoxState;
	return result >= ReportDebug && result <= ReportNoWindow ? static_cast<TReportResult>(result) : ReportIgnore;
}

} // namespace

std::string reportLineEnds(const std::string &body)
{
	std::string out;
	out.reserve(body.size() + body.size() / 16);
	for (size_t i = 0; i < body.size(); ++i)
	{
		if (body[i] == '\n' && i > 0 && body[i - 1] != '\r')
			out += '\r';
		out += body[i];
	}
	return out;
}

void prepareReportWindow()
{
	if (displayNamed())
		loadWindowModule();
}

bool copyToClipboard(const std::string &text)
{
	const CReportWindowModule *module = windowModule(insideFaultHandler(nullptr));
	return module != nullptr && module->CopyText(text.data(), text.size(), OS::startDetached);
}

TReportResult showReport(const std::string &title, const std::string &header, const std::string &subject,
                         const std::string &body, bool offerIgnoreAgain, int debugMode, bool ignoreEnabled,
                         int quitMode, bool offerSendReport, bool &ignoreAgain)
{
	CReportOptions options;
	options.Title = title;
	options.Header = header;
	options.Subject = subject;
	options.Body = body;
	options.OfferIgnoreAgain = offerIgnoreAgain;
	options.DebugMode = debugMode;
	options.IgnoreEnabled = ignoreEnabled;
	options.QuitMode = quitMode;
	options.OfferSendReport = offerSendReport;
	return showReport(options, ignoreAgain);
}

TReportResult showReport(const CReportOptions &options, bool &ignoreAgain)
{
	if (const CReportWindowModule *module = windowModule(insideFaultHandler(&options)))
		return showWindow(*module, options, ignoreAgain);

	OS::CTerminal tty;
	if (!tty.open())
		return ReportNoWindow;

	const std::string &title = options.Title;
	const std::string &header = options.Header;
	const std::string &body = options.Body;
	const bool offerIgnoreAgain = options.OfferIgnoreAgain;
	const int debugMode = options.DebugMode;
	const bool ignoreEnabled = options.IgnoreEnabled;
	const int quitMode = options.QuitMode;
	const std::string mailSubject = options.Subject;
	const std::string mailBody = reportLineEnds(body);
	bool sendOn = options.OfferSendReport && ReportEmailHook != nullptr;
	const bool debugOn = debugMode != 0;
	const bool quitOn = quitMode != 0;
	bool boxState = ignoreAgain;

	std::string text = "\n";
	text += titleText(title);
	text += "\n";
	text += headerText(header, sendOn);
	text += "\n\n";
	text += body;
	if (body.empty() || body.back() != '\n')
		text += "\n";
	text += "\n";
	tty.write(text);

	TReportResult result = ReportIgnore;
	bool done = false;
	bool waiting = false;
	while (!done)
	{
		tty.write(promptText(debugOn, ignoreEnabled, quitOn, offerIgnoreAgain, boxState, sendOn));
		if (!waiting)
		{
			waiting = true;
			if (options.WaitingForAnswer != nullptr)
				options.WaitingForAnswer();
		}
		for (;;)
		{
			const int key = tty.readKey();
			if (key < 0 || key == EndOfTransmission || key == EscapeKey || key == '\n' || key == '\r' || (ignoreEnabled && (key == 'i' || key == 'I')))
			{
				// End of input answers as Escape does: the program goes on.
				tty.write("Ignore\n");
				result = ReportIgnore;
				done = true;
				break;
			}
			if (debugOn && (key == 'd' || key == 'D'))
			{
				tty.write("Debug\n");
				result = ReportDebug;
				done = true;
				if (debugMode == 1)
					OS::breakpoint();
				break;
			}
			if (quitOn && (key == 'q' || key == 'Q'))
			{
				tty.write("Quit\n");
				result = ReportQuit;
				done = true;
				if (quitMode == 1)
				{
					tty.close();
					if (options.InsideFaultHandler)
						quitFromFaultHandler();
					quitNow();
				}
				break;
			}
			if (offerIgnoreAgain && (key == 't' || key == 'T'))
			{
				boxState = !boxState;
				tty.write("\n");
				break; // show the prompt again with the new state
			}
			if (sendOn && (key == 's' || key == 'S'))
			{
				if (ReportEmailHook("", "", "", mailSubject, mailBody, 0))
				{
					tty.write("\nThe email was successfully sent\n");
					sendOn = false; // sent once: the answer is no longer offered
				}
				else
				{
					tty.write("\nFailed to send the email\n");
				}
				break;
			}
		}
	}

	ignoreAgain = boxState;
	return result;
}

} // namespace KVMISC
