/*
 * Writes warnings, information lines and failed checks to their logs, setting the logs up on first
 * use and giving up silently while the needed log is still null. Failed checks share one template,
 * which lends the caller's ignore flag to the message box displayer, writes the text and returns
 * NeedBreak. The break itself is left to the caller, through checkBreakpoint.
 */
#include "misc/report_forms.h"

#include <cstdarg>

#include "misc/displayer.h"
#include "misc/os.h"

namespace KVMISC {

CLog *ErrorLog = nullptr;
CLog *WarningLog = nullptr;
CLog *InfoLog = nullptr;
CLog *DebugLog = nullptr;
CLog *AssertLog = nullptr;
CStdDisplayer *TheStdDisplayer = nullptr;
CMsgBoxDisplayer *TheMsgBoxDisplayer = nullptr;
CFileDisplayer *TheFileDisplayer = nullptr;
CMemDisplayer *TheMemDisplayer = nullptr;
bool NeedBreak = false;

namespace {

// Steps 2 to 8 of a failed check, once its message is ready to be written.
template <typename WriteMessage>
bool reportFailure(bool &ignore, const char *file, int line, WriteMessage write)
{
	// Cleared first so that an earlier check's answer cannot leak into this one.
	NeedBreak = false;
	setupDebug(nullptr, true);
	if (AssertLog == nullptr)
		return false; // reported while the set-up runs: nothing can show it
	// Without a message box nobody can choose Debug there, so the break is requested up front.
	if (TheMsgBoxDisplayer != nullptr)
		TheMsgBoxDisplayer->_IgnoreAgain = ignore;
	else
		NeedBreak = true;
	AssertLog->setSourcePosition(line, file);
	write(*AssertLog);
	// The caller's flag is the macro's per-site static: once true, later passes skip evaluating
	// the condition too.
	if (TheMsgBoxDisplayer != nullptr)
		ignore = TheMsgBoxDisplayer->_IgnoreAgain;
	return NeedBreak;
}

} // namespace

void checkBreakpoint()
{
	OS::breakpoint();
}

void reportWarning(const char *file, int line, const char *format, ...)
{
	setupDebug(nullptr, true);
	if (WarningLog == nullptr)
		return;
	WarningLog->setSourcePosition(line, file);
	va_list args;
	va_start(args, format);
	WarningLog->displayLineV(format, args);
	va_end(args);
}

void reportInfo(const char *file, int line, const char *format, ...)
{
	setupDebug(nullptr, true);
	if (InfoLog == nullptr)
		return;
	InfoLog->setSourcePosition(line, file);
	va_list args;
	va_start(args, format);
	InfoLog->displayLineV(format, args);
	va_end(args);
}

bool assertFailed(bool &ignore, const char *file, int line, const char *condition)
{
	return reportFailure(ignore, file, line, [&](CLog &log) { log.displayLine("\"%s\" ", condition); });
}

bool assertFailedMsg(bool &ignore, const char *file, int line, const char *condition, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	// The lambda reads args by reference and runs at most once, so va_end must wait until
	// reportFailure has returned.
	bool result = reportFailure(ignore, file, line, [&](CLog &log) {
		log.displayPart("\"%s\" ", condition);
		log.displayLineV(format, args);
	});
	va_end(args);
	return result;
}

bool stopFailed(bool &ignore, const char *file, int line)
{
	return reportFailure(ignore, file, line, [&](CLog &log) { log.displayLine("STOP"); });
}

bool stopFailedMsg(bool &ignore, const char *file, int line, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	bool result = reportFailure(ignore, file, line, [&](CLog &log) {
		log.displayPart("STOP");
		log.displayLineV(format, args);
	});
	va_end(args);
	return result;
}

} // namespace KVMISC
