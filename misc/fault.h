// Fault reports: a fault the platform caught (misc/os_stack.h), or a
// call-stack request, turned into text from the fault table; the report is
// written on the error output and in the log file, then shown. Stands above
// the report forms and the call stacks.
#pragma once

#include <cstdint>
#include <string>

#include "misc/common.h"
#include "misc/os_stack.h"

namespace KVMISC {

// Fault code of the call-stack request: a fault record that describes no
// fault, whose one parameter is the skip count of collectCallStack.
const uint32_t CallStackRequestCode = 0x0ACE0ACE;

// What a report knows of a fault or of a call-stack request.
struct CFaultRecord
{
	uint32_t Code = 0;     // the fault table's code
	uintptr_t Address = 0; // the instruction at fault; 0 when unknown
	uint32_t NumParameters = 0;
	uintptr_t Parameters[2] = {0, 0};
};

// The fault record and the frames taken where it happened: this platform's
// processor context.
struct CFaultPointers
{
	const CFaultRecord *Record;
	const OS::CStackFrames *Context;
};

// The fault table's code of a fault kind: an invalid access is 0xC0000005
// (parameters: write flag, data address), a stack overflow 0xC00000FD, an
// integer division by zero 0xC0000094, a floating division by zero
// 0xC000008E, an illegal instruction 0xC000001D, a misaligned access
// 0x80000002, a page that cannot be read in 0xC0000006.
CFaultRecord faultRecordOf(const OS::CFaultEvent &event);

// The fault table's name of a code: "Unknown Exception" outside it.
const char *faultName(uint32_t code);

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
	explicit EDebug(const CFaultPointers *pexp);
	// A copy keeps the text: building it again would report the fault twice.
	EDebug(const EDebug &other) = default;
	EDebug &operator=(const EDebug &other) = default;

	// The program's name, the fault's name and the address of the fault.
	const std::string &subject() const { return _Subject; }
	// Not owned; valid only while the fault is being handled.
	const CFaultPointers *faultPointers() const { return _FaultPointers; }

private:
	void buildReason();

	const CFaultPointers *_FaultPointers;
	std::string _Subject;
};

// The fault translator: reports the fault of a fault record.
void translateSystemFault(uint32_t code, const CFaultPointers *pointers);

// Installs the fault handlers that report through translateSystemFault. A
// caught fault is first written as one raw line, with plain writes and
// nothing allocated, on the error output and in the log file named by
// setFaultLogFile:
//   "Fault: <name> at 0x<ADDRESS>; frames: 0x<PC> 0x<PC> ...\n"
// (addresses in upper-case hexadecimal, innermost frame first); the full
// report follows it.
void installFaultTranslator();
// Gives the calling thread a signal stack of its own for the rest of its
// life, so that a stack overflow on it is reported like one on the thread
// that set the diagnostics up. Threads started by CWinThread have one
// already; a thread started otherwise (std::thread, pthread_create) has none
// unless it calls this, and a stack overflow there ends the process by
// SIGSEGV without a report. Other faults are reported on every thread.
void enableFaultStack();
// The log file that receives the raw line of a fault, when it exists then.
void setFaultLogFile(const std::string &path);

} // namespace KVMISC
