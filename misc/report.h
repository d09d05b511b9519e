// The report shown to the person at the screen for a failed check or a fault:
// a header, the full report and the answers Debug, Ignore, Quit and Send
// report, with a "Don't display this report again" box.
#pragma once

#include <string>

namespace KVMISC {

enum TReportResult
{
	ReportDebug = 0,
	ReportIgnore = 1,
	ReportQuit = 2,
	ReportNoWindow = 3
};

// Sends a report; given three leading texts (passed empty), the subject, the
// body and a 0 word; true on success. Never set by the libraries themselves.
typedef bool (*TReportEmailHook)(const std::string &, const std::string &, const std::string &,
                                 const std::string &subject, const std::string &body, unsigned long);
extern TReportEmailHook ReportEmailHook;

// What a report shows and offers.
struct CReportOptions
{
	std::string Title;  // empty: the default title
	std::string Header; // empty: the default header
	std::string Subject;
	std::string Body;
	bool OfferIgnoreAgain = false; // the "Don't display this report again" box
	// DebugMode / QuitMode: 0 = disabled, 1 = act at once (break into the
	// debugger, end the process with status 0), any other value = enabled and
	// answered.
	int DebugMode = 0;
	bool IgnoreEnabled = true;
	int QuitMode = 0;
	bool OfferSendReport = false;
	// Shown from inside a fault's signal handler: Quit ends the process with
	// _exit, running no exit handlers and flushing nothing; the window module
	// is used only when prepareReportWindow loaded it before (otherwise the
	// console form), since loading a module there could hang.
	bool InsideFaultHandler = false;
	// Called once, when the report is shown and starts waiting for the
	// person's answer: in the console form once the report and the prompt are
	// written, in the window once the dialog is on the screen. The work before
	// it is short (the wait for the display's server is bounded), so a caller
	// that watches for a hanging report can allow the person more time from
	// here on.
	void (*WaitingForAnswer)() = nullptr;
};

// Shows the report and waits for an answer. ignoreAgain is the box's state,
// read at the start and written back. Answers ReportNoWindow when there is
// nowhere to show it.
TReportResult showReport(const CReportOptions &options, bool &ignoreAgain);
// The same with the options one by one.
TReportResult showReport(const std::string &title, const std::string &header, const std::string &subject,
                         const std::string &body, bool offerIgnoreAgain, int debugMode, bool ignoreEnabled,
                         int quitMode, bool offerSendReport, bool &ignoreAgain);

// Loads the window module when DISPLAY is set and it was not tried yet, so
// that a later report from inside a fault handler can show the window. Does
// not connect to the display: the first report shown in a window does. Not
// for use inside a signal handler.
void prepareReportWindow();

// The body with every "\n" that is not at the start and not already after a
// "\r" turned into "\r\n": the form kept for the email hook.
std::string reportLineEnds(const std::string &body);

// Puts text on the system clipboard; false when there is none to reach.
bool copyToClipboard(const std::string &text);

} // namespace KVMISC
