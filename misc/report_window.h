// The interface between the report and its window module, libkvreport.so,
// which draws the report dialog and reaches the desktop's clipboard. The
// module is loaded at run time, so that programs never link a windowing
// library; both sides agree on ReportWindowVersion.
#pragma once

#include <cstddef>

namespace KVMISC {

const int ReportWindowVersion = 2;

// The longest a report waits for the server named by DISPLAY to answer a
// connection before it takes the display for absent.
const unsigned DisplayAnswerMs = 1000;

// The name the module exports: given the version its caller speaks, its entry
// points, or null when it speaks another.
#define KV_REPORT_WINDOW_ENTRY "kvReportWindowModule"

// One dialog. The texts are final: the caller has applied the default title,
// the default header and the mail sentence.
struct CReportWindowRequest
{
	const char *Title = "";
	const char *Header = "";
	const char *Body = ""; // with "\r\n" line ends
	bool OfferBox = false;
	bool BoxState = false; // in: ticked at the start; out: its final state
	int DebugMode = 0;     // 0 disabled, 1 break at once, else answered
	bool IgnoreEnabled = true;
	int QuitMode = 0; // 0 disabled, 1 end the process at once, else answered
	bool SendEnabled = false;
	// Send report: sends the mail, true on success.
	bool (*SendReport)(void *context) = nullptr;
	void *SendContext = nullptr;
	// The actions at once of Debug mode 1 and Quit mode 1.
	void (*Breakpoint)() = nullptr;
	void (*Quit)() = nullptr;
	// Called once the dialog is on the screen and waits for the answer.
	void (*WaitingForAnswer)() = nullptr;
};

struct CReportWindowModule
{
	int Version;
	// Connects to the display named by DISPLAY; false when it cannot be
	// opened, or when its server does not answer within DisplayAnswerMs.
	// Called once, before anything else but Describe.
	bool (*OpenDisplay)();
	// Runs the dialog until it is answered; the answer is a TReportResult.
	int (*Show)(CReportWindowRequest *request);
	// Puts text on the CLIPBOARD and PRIMARY selections, served by a helper
	// process that startDetached starts (see misc/os.h).
	bool (*CopyText)(const char *text, size_t length,
	                 bool (*startDetached)(bool (*)(void *), void (*)(void *), void *, unsigned));
	// Describes the widgets of the open dialog, one line each, once the dialog
	// has been open; false when none was open within timeoutMs. Safe from any
	// thread: the dialog's own loop answers it.
	bool (*Describe)(char *buffer, size_t size, unsigned timeoutMs);
};

typedef const CReportWindowModule *(*TReportWindowEntry)(int version);

} // namespace KVMISC
