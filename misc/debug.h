// The diagnostic set-up and the report forms used everywhere: warnings,
// information lines, assertion checks and stops. The five logs and their
// default displayers are created by the first report of the process, with
// the fault translator; call stacks and fault reports are built here too.
#pragma once

#include <cstdint>
#include <string>

#include "misc/common.h"
#include "misc/log.h"
#include "misc/os.h"
#include "misc/os_stack.h"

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

// Appends the calling thread's call stack to text: "\nCallstack:\n", one
// line per frame between two separators, then the memory history. The
// frames of the collection itself are never shown. With skip above 0 the
// innermost frames of the log and of the report forms are left out as well,
// so that the first frame is the function that wrote the report; they are
// recognised by their source module rather than counted, since their number
// depends on the report form and on inlining. A call made while a stack is
// being collected on the same thread appends nothing.
void collectCallStack(std::string &text, int skip);
// Writes the calling thread's call stack on log, one "   source : function"
// line per frame, from the caller of displayCallStack outwards.
void displayCallStack(CLog &log);

// Fault code of the call-stack request: a fault record that describes no
// fault, whose one parameter is the skip count of collectCallStack.
const uint32_t CallStackRequestCode = 0x0ACE0ACE;

// Base of the fault exceptions.
class ETrapDebug : public Exception
{
public:
	ETrapDebug() = default;
};

// A fault or a call-stack request turned into text (what()): the fault's
// name and description, the call stack and the memory history. Building one
// for a described fault also writes the report on the error output and in
// the log file, then shows it.
class EDebug : public ETrapDebug
{
public:
	explicit EDebug(const OS::CFaultPointers *pexp);
	// A copy keeps the text: building it again would report the fault twice.
	EDebug(const EDebug &other) = default;
	EDebug &operator=(const EDebug &other) = default;

	// The program's name, the fault's name and the address of the fault.
	const std::string &subject() const { return _Subject; }
	// Not owned; valid only while the fault is being handled.
	const OS::CFaultPointers *faultPointers() const { return _FaultPointers; }

private:
	void buildReason();
	void appendStack(uint32_t skip);

	const OS::CFaultPointers *_FaultPointers;
	std::string _Subject;
};

// The fault translator: reports the fault of a fault record.
void translateSystemFault(uint32_t code, const OS::CFaultPointers *pointers);

// The process as the symbol lookup knows it: its id.
void *getProcessHandle();

// A parameter type as the demangler writes it, in two forms: compact (no
// "std::", "const", spaces or "&") and display (no "std::"); in both the
// standard string type reads "string".
struct CTypeNames
{
	std::string Compact;
	std::string Display;
};
CTypeNames simplifyTypeNames(const std::string &type);

// The frame texts of the fault walk. returnAddress: address follows a call,
// so the call itself, just before it, is looked up.
// "file(line)", or without line information "module!0x<address>" ("<NoModule>"
// outside every module).
std::string sourceText(uintptr_t address, bool returnAddress = false);
// The demangled function name with the display form of each parameter type,
// what follows the parameter list dropped, and " + N bytes" when address is
// not the function's start; "NoSymbol" without a symbol.
std::string functionText(uintptr_t address, bool returnAddress = false);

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
