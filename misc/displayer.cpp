/*
 * Lays out log lines and sends them to the console, a log file or an interactive report. A log
 * calls deliver, which takes the displayer's lock and passes the line to render; each render
 * builds its text with the static layout functions and then does its output. Errors raised while
 * rendering end in deliver, so the reporting code goes on. The displayers differ in field order
 * and in what they keep between lines: the file one remembers whether its starting text is still
 * due, the report one the state of its box.
 */
#include "misc/displayer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/report_forms.h"
#include "misc/report.h"

namespace KVMISC {

namespace {

// Appends one space when something has been written before.
void sep(std::string &text)
{
	if (!text.empty())
		text += ' ';
}

// The thread id right-aligned in five characters, never after a separator.
void appendThreadId(std::string &text, uint32_t id)
{
	// Id 42 becomes three spaces and "42"; an id of more than five digits is written whole,
	// directly after the preceding text.
	char buffer[16];
	std::snprintf(buffer, sizeof(buffer), "%5u", static_cast<unsigned>(id));
	text += buffer;
}

const char *reportFirstLine(TLogKind kind)
{
	switch (kind)
	{
	case KindError:
		return "A fatal error occurs. The program must quit";
	case KindAssert:
		return "A failed assertion occurs";
	default:
		return "";
	}
}

} // namespace

// The lock's name is made from _DisplayerName, so that member must stay declared before
// _DisplayerMutex.
IDisplayer::IDisplayer(const char *displayerName)
	: _DisplayerName(displayerName != nullptr ? displayerName : ""),
	  _DisplayerMutex(new CNamedLock(_DisplayerName + "DISP"))
{
}

IDisplayer::~IDisplayer() = default;

void IDisplayer::deliver(const CLineInfo &info, const char *message)
{
	std::lock_guard<CNamedLock> guard(*_DisplayerMutex);
	try
	{
		// A null message becomes an empty one here, because the layout functions append the
		// message without testing it.
		render(info, message != nullptr ? message : "");
	}
	catch (const Exception &)
	{
		// A displayer that fails loses this line; the log goes on.
	}
	catch (...)
	{
		// Logging must never throw into the code that reports.
	}
}

const char *IDisplayer::dateText(std::time_t date)
{
	thread_local char buffer[25];
	std::tm tm;
	// The text takes 19 characters and a terminator. When strftime answers 0 the buffer's contents
	// are undefined, so it is emptied by hand.
	if (!OS::localTime(date, tm) || std::strftime(buffer, sizeof(buffer), "%Y/%m/%d %H:%M:%S", &tm) == 0)
		buffer[0] = '\0';
	return buffer;
}

const char *IDisplayer::logStartingText()
{
	thread_local char buffer[1024];
	std::snprintf(buffer, sizeof(buffer), "\nLog Starting [%s]\n", dateText(std::time(nullptr)));
	return buffer;
}

std::string IDisplayer::fileLineText(const CLineInfo &info, const char *message)
{
	std::string text;
	if (info.Date != 0)
		text += dateText(info.Date);
	if (!info.ProcessName.empty())
	{
		sep(text);
		text += info.ProcessName;
	}
	if (info.Kind != KindNone)
	{
		sep(text);
		text += logKindName(info.Kind, false);
	}
	if (info.ThreadId != 0)
		appendThreadId(text, info.ThreadId);
	if (info.FileName != nullptr)
	{
		sep(text);
		text += fileNameOf(info.FileName);
	}
	if (info.Line != -1)
	{
		sep(text);
		text += std::to_string(info.Line);
		text += " : ";
	}
	else if (!text.empty())
	{
		text += " : ";
	}
	text += message;
	return text;
}

// Here the process name comes after the line number, and there is no date: the same example reads
// "   42 a.cpp 7 app : hi".
std::string CStdDisplayer::consoleLineText(const CLineInfo &info, const char *message)
{
	std::string text;
	if (info.Kind != KindNone)
		text += logKindName(info.Kind, false);
	if (info.ThreadId != 0)
		appendThreadId(text, info.ThreadId);
	if (info.FileName != nullptr)
	{
		sep(text);
		text += fileNameOf(info.FileName);
	}
	if (info.Line != -1)
	{
		sep(text);
		text += std::to_string(info.Line);
	}
	if (!info.ProcessName.empty())
	{
		sep(text);
		text += info.ProcessName;
		text += " : ";
	}
	else if (!text.empty())
	{
		text += " : ";
	}
	text += message;
	return text;
}

void CStdDisplayer::render(const CLineInfo &info, const char *message)
{
	// The debugger's output channel has no equivalent here; only the console
	// layout is written.
	const std::string text = consoleLineText(info, message);
	std::fputs(text.c_str(), stdout);
	std::fputs(info.CallStackText.c_str(), stdout);
	// Flushing after each line makes it visible at once and keeps it in order with output written
	// straight to the descriptor. No newline is added here, so it must come with the text.
	std::fflush(stdout);
}

CFileDisplayer::CFileDisplayer(const std::string &fileName, bool eraseLastLog, const char *displayerName)
	: IDisplayer(displayerName), _NeedStartLine(true)
{
	setParam(fileName, eraseLastLog);
}

void (*CFileDisplayer::FileNameSet)(const CFileDisplayer &displayer) = nullptr;

void CFileDisplayer::setParam(const std::string &fileName, bool eraseLastLog)
{
	_LogFileName = fileName;
	// The hook runs before the name is tested, so it also hears of an empty one. During the
	// constructor's call TheFileDisplayer does not yet point to this object, which is why
	// setupDebug passes the first name to setFaultLogFile itself.
	if (FileNameSet != nullptr)
		FileNameSet(*this);
	if (fileName.empty())
	{
		logWarning("CFileDisplayer::setParam(): Can't create file with empty filename, don't log");
		return;
	}
	if (eraseLastLog)
	{
		bool emptied = false;
		OS::emptyRegularFile(fileName, emptied);
		if (!emptied)
		{
			logWarning("CFileDisplayer::setParam(): Can't open and clear the log file '%s', don't log", fileName.c_str());
			return;
		}
	}
}

void CFileDisplayer::sayNotWritten(OS::TPathKind kind)
{
	// Once per name: every later line would say it again.
	if (_NotWrittenName == _LogFileName)
		return;
	_NotWrittenName = _LogFileName;
	// This goes to the error output because a log line could come back to this same displayer
	// while deliver still holds its lock.
	OS::writeErrorOutput("log file '" + _LogFileName + "' is " + OS::pathKindText(kind) +
	                     ", not a regular file: the log is not written there\n");
}

void CFileDisplayer::render(const CLineInfo &info, const char *message)
{
	if (_LogFileName.empty())
		return;

	// The size is tested before the write, so a file may pass the limit by its last line and is
	// moved when the next one arrives: "log.log" becomes "log000.log" if that name is free. A
	// missing file counts as 0 and is not moved.
	if (fileSize(_LogFileName) > MaxLogFileSize)
	{
		// A failed rename leaves the old file in place; writing goes on there.
		std::rename(_LogFileName.c_str(), nextFreeFileName(_LogFileName).c_str());
	}

	// One write of the whole line, to a regular file only, never waited on.
	std::string text;
	if (_NeedStartLine)
		text = logStartingText();
	text += fileLineText(info, message);
	text += info.CallStackText;
	bool written = false;
	const OS::TPathKind kind = OS::appendToRegularFile(_LogFileName, text.data(), text.size(), written);
	// The starting text stays due until a write succeeds, so a failed first line does not lose it.
	// A failure on a regular or missing file is passed over in silence.
	if (written)
		_NeedStartLine = false;
	else if (kind != OS::PathRegular && kind != OS::PathMissing)
		sayNotWritten(kind);
}

std::string CMsgBoxDisplayer::clipboardText(const CLineInfo &info, const char *message)
{
	std::string text;
	if (info.Date != 0)
		text += dateText(info.Date);
	if (info.Kind != KindNone)
	{
		sep(text);
		text += logKindName(info.Kind, false);
	}
	if (!info.ProcessName.empty())
	{
		sep(text);
		text += info.ProcessName;
	}
	if (info.FileName != nullptr)
	{
		sep(text);
		text += fileNameOf(info.FileName);
	}
	if (info.Line != -1)
	{
		sep(text);
		text += std::to_string(info.Line);
	}
	if (!text.empty())
		text += ": ";
	text += message;
	return text;
}

// Unlike the line layouts, this keeps the full path of the file and prints the line number even
// when it is -1. A kind other than error or assert has an empty first line.
std::string CMsgBoxDisplayer::reportBody(const CLineInfo &info, const char *message)
{
	std::string body = reportFirstLine(info.Kind);
	body += "\n";
	body += "Date: ";
	body += dateText(info.Date);
	body += "\n";
	if (info.FileName != nullptr)
	{
		body += "File: ";
		body += info.FileName;
		body += "\n";
	}
	else
	{
		body += "File: <?}\n";
	}
	body += "Line: " + std::to_string(info.Line) + "\n";
	body += "Reason: ";
	body += message;
	body += info.CallStackText;
	return body;
}

std::string CMsgBoxDisplayer::reportSubject(const CLineInfo &info)
{
	std::string subject = info.ProcessName + " Kivo " + logKindName(info.Kind, false) + " ";
	if (info.FileName != nullptr)
		subject += info.FileName;
	subject += " " + std::to_string(info.Line);
	return subject;
}

std::string CMsgBoxDisplayer::reportTitle(const CLineInfo &info)
{
	return info.ProcessName + " Kivo " + logKindName(info.Kind, true);
}

void CMsgBoxDisplayer::render(const CLineInfo &info, const char *message)
{
	// The copy is made before the environment test, so the clipboard gets the line even when the
	// report is suppressed.
	copyToClipboard(clipboardText(info, message));
	const std::string body = reportBody(info, message);
	const std::string subject = reportSubject(info);

	// Only the variable's presence counts; setting it to an empty value or to "0" suppresses the
	// report too.
	if (std::getenv("KIVO_IGNORE_ASSERT") != nullptr)
		return;

	CReportOptions options;
	options.Title = reportTitle(info);
	options.Subject = subject;
	options.Body = body;
	options.OfferIgnoreAgain = true;
	options.DebugMode = 2;
	options.IgnoreEnabled = true;
	options.QuitMode = 1;
	options.OfferSendReport = true;
	// The member is handed over rather than a local, so the box's state belongs to the displayer
	// and lasts from one report to the next.
	TReportResult answer = showReport(options, _IgnoreAgain);
	if (answer == ReportDebug)
		NeedBreak = true;
}

} // namespace KVMISC
