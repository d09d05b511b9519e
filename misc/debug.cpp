#include "misc/debug.h"

#include <atomic>
#include <cstdarg>
#include <mutex>

#include "misc/displayer.h"
#include "misc/mem_displayer.h"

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

std::atomic<bool> SetupDone(false);
bool SetupRunning = false;
bool InitDebug2Done = false;
// Guards the set-up against a first report from two threads at once.
std::recursive_mutex SetupMutex;

// Fault translation is not installed on this platform yet; call stacks are
// therefore not collected.
void installFaultTranslator() {}

// Steps 2 to 8 of a failed check, once its message is ready to be written.
template <typename WriteMessage>
bool reportFailure(bool &ignore, const char *file, int line, WriteMessage write)
{
	NeedBreak = false;
	setupDebug(nullptr, true);
	if (AssertLog == nullptr)
		return false; // reported while the set-up runs: nothing can show it
	if (TheMsgBoxDisplayer != nullptr)
		TheMsgBoxDisplayer->_IgnoreAgain = ignore;
	else
		NeedBreak = true;
	AssertLog->setSourcePosition(line, file);
	write(*AssertLog);
	if (TheMsgBoxDisplayer != nullptr)
		ignore = TheMsgBoxDisplayer->_IgnoreAgain;
	return NeedBreak;
}

} // namespace

void collectCallStack(std::string &, int)
{
	// No call-stack collection on this platform yet: nothing is appended.
}

void displayCallStack(CLog &)
{
	// No stack walk on this platform yet: no frame lines are written.
}

bool debugIsSetUp()
{
	return SetupDone.load(std::memory_order_acquire);
}

void setupDebug(const char *logPath, bool logInFile)
{
	if (SetupDone.load(std::memory_order_acquire))
		return;
	std::lock_guard<std::recursive_mutex> guard(SetupMutex);
	// A report made while the set-up itself runs finds the logs without
	// displayers and is dropped.
	if (SetupDone.load(std::memory_order_relaxed) || SetupRunning)
		return;
	SetupRunning = true;

	installFaultTranslator();

	ErrorLog = new CLog(KindError);
	WarningLog = new CLog(KindWarning);
	InfoLog = new CLog(KindInformation);
	DebugLog = new CLog(KindDebug);
	AssertLog = new CLog(KindAssert);

	TheStdDisplayer = new CStdDisplayer("DEFAULT_SD");

	if (!OS::debuggerPresent())
		TheMsgBoxDisplayer = new CMsgBoxDisplayer("DEFAULT_MBD");

	if (logInFile)
	{
		std::string path;
		if (logPath != nullptr)
			path = logPath;
		else
			path = OS::currentDirectory(1024) + "/";
		path += "log.log";
		TheFileDisplayer = new CFileDisplayer(path, false, "DEFAULT_FD");
	}

	TheMemDisplayer = new CMemDisplayer("DEFAULT_MD");

	initDebug2(logInFile);

	SetupRunning = false;
	SetupDone.store(true, std::memory_order_release);
}

void initDebug2(bool logInFile)
{
	if (InitDebug2Done)
	{
		setupDebug(nullptr, true);
		logWarning("KVMISC::initDebug2() already called");
		return;
	}

	CLog *const filtered[] = {InfoLog, WarningLog, AssertLog, ErrorLog};
	for (CLog *log : filtered)
		log->attachDisplayer(TheStdDisplayer, false);

	CLog *const all[] = {DebugLog, InfoLog, WarningLog, AssertLog, ErrorLog};
	for (CLog *log : all)
		log->attachDisplayer(TheMemDisplayer, true);

	if (logInFile && TheFileDisplayer != nullptr)
	{
		for (CLog *log : filtered)
			log->attachDisplayer(TheFileDisplayer, false);
	}

	if (!OS::debuggerPresent() && TheMsgBoxDisplayer != nullptr)
	{
		AssertLog->attachDisplayer(TheMsgBoxDisplayer, false);
		ErrorLog->attachDisplayer(TheMsgBoxDisplayer, false);
	}

	InitDebug2Done = true;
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
