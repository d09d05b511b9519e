// The bottom layer of the diagnostics: the five logs, the report forms
// (warnings, information lines, assertion checks and stops) and the bodies of
// the checks. It stands on the log alone; call stacks and fault reports sit
// above it (misc/call_stack.h, misc/fault.h), and the set-up that creates the
// logs and their displayers lives in misc/debug.cpp.
#pragma once

#include "misc/common.h"

namespace KVMISC {

class CLog;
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

// The bodies of the report forms below. Each check body returns true when
// the caller must break into the debugger.
void reportWarning(const char *file, int line, const char *format, ...) KV_PRINTF(3, 4);
void reportInfo(const char *file, int line, const char *format, ...) KV_PRINTF(3, 4);
bool assertFailed(bool &ignore, const char *file, int line, const char *condition);
bool assertFailedMsg(bool &ignore, const char *file, int line, const char *condition, const char *format, ...)
	KV_PRINTF(5, 6);
bool stopFailed(bool &ignore, const char *file, int line);
bool stopFailedMsg(bool &ignore, const char *file, int line, const char *format, ...) KV_PRINTF(4, 5);

// The break of a failed check: stops in an attached debugger.
void checkBreakpoint();

} // namespace KVMISC

// Report forms. Each records the call site's file and line; the checks and
// stops own one ignore flag per site, set from the report's "Don't display
// this report again" box.
#define logWarning(...) ::KVMISC::reportWarning(__FILE__, __LINE__, __VA_ARGS__)
#define logInfo(...) ::KVMISC::reportInfo(__FILE__, __LINE__, __VA_ARGS__)

// A check reported at the given source position with the given condition
// text: for a check whose reports keep a position of their own, and for a
// condition evaluated beforehand (pass the result as cond).
#define assertCheckAt(file, line, cond, conditionText)                                      \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_ && !(cond))                                                      \
		{                                                                                   \
			if (::KVMISC::assertFailed(kvIgnoreSite_, file, line, conditionText))           \
				::KVMISC::checkBreakpoint();                                                \
		}                                                                                   \
	} while (false)

#define assertCheck(cond) assertCheckAt(__FILE__, __LINE__, cond, #cond)

#define assertCheckMsg(cond, ...)                                                           \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_ && !(cond))                                                      \
		{                                                                                   \
			if (::KVMISC::assertFailedMsg(kvIgnoreSite_, __FILE__, __LINE__, #cond, __VA_ARGS__)) \
				::KVMISC::checkBreakpoint();                                                \
		}                                                                                   \
	} while (false)

#define stopCheck()                                                                         \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_)                                                                 \
		{                                                                                   \
			if (::KVMISC::stopFailed(kvIgnoreSite_, __FILE__, __LINE__))                    \
				::KVMISC::checkBreakpoint();                                                \
		}                                                                                   \
	} while (false)

#define stopCheckMsg(...)                                                                   \
	do                                                                                      \
	{                                                                                       \
		static bool kvIgnoreSite_ = false;                                                  \
		if (!kvIgnoreSite_)                                                                 \
		{                                                                                   \
			if (::KVMISC::stopFailedMsg(kvIgnoreSite_, __FILE__, __LINE__, __VA_ARGS__))    \
				::KVMISC::checkBreakpoint();                                                \
		}                                                                                   \
	} while (false)
