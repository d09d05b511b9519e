#include "misc/debug.h"

#include <atomic>
#include <mutex>

#include "misc/displayer.h"
#include "misc/mem_displayer.h"
#include "misc/report.h"

namespace KVMISC {

namespace {

std::atomic<bool> SetupDone(false);
bool SetupRunning = false;
bool InitDebug2Done = false;
// Guards the set-up against a first report from two threads at once.
std::recursive_mutex SetupMutex;

// A fault's first line reaches the default log file without the displayer.
void followDefaultLogFile(const CFileDisplayer &displayer)
{
	if (&displayer == TheFileDisplayer)
		setFaultLogFile(displayer.fileName());
}

} // namespace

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

	// The report window is loaded now when there is a display, so that a
	// fault can show it without loading anything inside its handler; then the
	// fault path reads the modules and their symbols, this one included.
	prepareReportWindow();
	installFaultTranslator();
	// The call stacks are wired into the log by their own module; the fault
	// path's log file follows the default file displayer from here.
	CFileDisplayer::FileNameSet = followDefaultLogFile;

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
		// A fault's first line reaches the log file without the displayer.
		setFaultLogFile(path);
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

} // namespace KVMISC
