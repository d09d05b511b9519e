// Call stacks as text: the stack appended to error and assert lines and to
// fault reports, the memory dump's walk, and the frame texts they are made
// of. Stands above the report forms (misc/report_forms.h) and on the
// platform's walker and symbol lookup (misc/os_stack.h).
#pragma once

#include <cstdint>
#include <string>

#include "misc/log.h"
#include "misc/os_stack.h"

namespace KVMISC {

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
// Makes error and assert lines and the memory history's dump take their call
// stacks from here. Linking this module does it before main; the set-up does
// it again, for a set-up run from a global constructor.
void installCallStacks();

// How appendStackText reads the memory history.
enum THistoryAccess
{
	HistoryWait,   // waits for the history's lock
	HistoryIfFree, // leaves the history out, with a line saying so, when its lock is taken
};

// The stack part of a report: "\nCallstack:\n", the frames between two
// separators (from the first one outside the report machinery when skip is
// above 0), then the memory history or "No log" and a separator.
void appendStackText(std::string &text, const OS::CStackFrames *frames, uint32_t skip, THistoryAccess history);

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

} // namespace KVMISC
