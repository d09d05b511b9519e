// The diagnostic set-up and the report forms used everywhere: warnings,
// information lines, assertion checks and stops. The five logs and their
// default displayers are created by the first report of the process.
#pragma once

#include <string>

#include "misc/common.h"
#include "misc/log.h"
#include "misc/os.h"

namespace KVMISC {

class CStdDisplayer;
class CMsgBoxDisplayer;
class CFileDisplayer;
class CMemDisplayer;

// Created by setupDebug and never deleted.
extern CLog *ErrorLog;
extern CLog *WarningLog;
extern CLog *InfoLog;
extern CLog *DebugLog;
extern CLog *AssertLog;
extern CStdDisplayer *TheStdDisplayer;
extern CMsgBoxDisplayer *TheMsgBoxDisplayer; // null when a debugger was attached at set-up
extern CFileDisplayer *TheFileDisplayer;     // null when no log file was asked for
extern CMemDisplayer *TheMemDisplayer;

// The failed check being reported must end in a debugger break.
extern bool NeedBreak;

// Creates the logs and displayers once; later calls return at once.
// logPath, when given, is a directory ending with a separator.
void setupDebug(const char *logPath = nullptr, bool logInFile = true);
// Wires the default displayers to the logs; a second call only warns.
void initDebug2(bool logInFile);
bool debugIsSetUp();

// Appends the calling thread's call stack, without its `skip` innermost
// frames, to text.
void collectCallStack(std::string &text, int skip);
// Writes the calling thread's call stack on log, one line per frame.
void displayCallStack(CLog &log);

// The bodies of the report forms below. Each returns true when the caller
// must break into the debugger.
void reportWarning(const char *file, int line, const char *format, ...) KV_PRINTF(3, 4);
void reportInfo(const char *file, int line, const char *format, ...) KV_PRINTF(3, 4);
bool assertFailed(bool &ignore, const char *file, int line, const char *condition);
bool assertFailedMsg(bool &ignore, const char *file, int line, const char *condition, const char *format, ...)
	KV_PRINTF(5, 6);
bool stopFailed(bool &ignore, const char *file, int line);
bool stopFailedMsg(bool &ignore, const char *file, int line, const char *format, ...) KV_PRINTF(4, 5);

} // namespace KVMISC

// Report forms. Each records the call site's file and line; the checks and
// stops own one ignore flag per site, set from the report's "Don't display
// this report again" box.
#define logWarning(...) ::KVMISC::reportWarning(__FILE__, __LINE__, __VA_ARGS__)
#define logInfo(...) ::KVMISC::reportInfo(__FILE__, __LINE__, __VA_ARGS__)

#define assertCheck(cond)                                                                   \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_ && !(cond))                                                      \
		{                                                                                   \
			if (::KVMISC::assertFailed(kvIgnoreSite_, __FILE__, __LINE__, #cond))           \
				::KVMISC::OS::breakpoint();                                                 \
		}                                                                                   \
	} while (false)

#define assertCheckMsg(cond, ...)                                                           \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_ && !(cond))                                                      \
		{                                                                                   \
			if (::KVMISC::assertFailedMsg(kvIgnoreSite_, __FILE__, __LINE__, #cond, __VA_ARGS__)) \
				::KVMISC::OS::breakpoint();                                                 \
		}                                                                                   \
	} while (false)

#define stopCheck()                                                                         \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_)                                                                 \
		{                                                                                   \
			if (::KVMISC::stopFailed(kvIgnoreSite_, __FILE__, __LINE__))                    \
				::KVMISC::OS::breakpoint();                                                 \
		}                                                                                   \
	} while (false)

#define stopCheckMsg(...)                                                                   \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_)                                                                 \
		{                                                                                   \
			if (::KVMISC::stopFailedMsg(kvIgnoreSite_, __FILE__, __LINE__, __VA_ARGS__))    \
				::KVMISC::OS::breakpoint();                                                 \
		}                                                                                   \
	} while (false)
