// The platform layer of call stacks and faults: walking the calling thread's
// stack, the symbols and source lines of code addresses, and fault signals
// turned into fault records. misc/os_stack_posix.cpp implements it for Linux.
#pragma once

#include <cstdint>
#include <string>

namespace KVMISC {
namespace OS {

// Deepest walk kept; the outer frames of a deeper stack are left out.
const uint32_t MaxStackFrames = 256;

// The program counters of one walk, innermost first. Every entry is a return
// address (its call lies just before it), except the first one of a fault,
// which is the faulting instruction itself.
struct CStackFrames
{
	uintptr_t Pc[MaxStackFrames];
	uint32_t Count = 0;
	bool FirstIsFaultPc = false;

	bool isReturnAddress(uint32_t index) const { return index > 0 || !FirstIsFaultPc; }
};

// Walks the calling thread's stack. The first frame kept is the function that
// called captureStack, less the `skip` innermost ones. False when the walk
// cannot start.
bool captureStack(CStackFrames &frames, uint32_t skip);

// What the fault walk knows of a fault or of a call-stack request.
struct CFaultRecord
{
	uint32_t Code = 0;        // the fault table's code
	uintptr_t Address = 0;    // the instruction at fault; 0 when unknown
	uint32_t NumParameters = 0;
	uintptr_t Parameters[2] = {0, 0};
};

// The fault record and the frames taken where it happened: this platform's
// processor context.
struct CFaultPointers
{
	const CFaultRecord *Record;
	const CStackFrames *Context;
};

// Symbols and source lines. The modules of the process are loaded on first
// use and kept; loading or unloading a library is noticed and reloads them.
// While a fault is reported, a private copy is used, so that a fault inside
// the lookup itself or a lock held by the interrupted code cannot stop it.

// True when the process's modules could be read.
bool openSymbols();
// Where separate debug information is searched for.
std::string symbolSearchPath();
// Source file and line of the code at address.
bool sourceLineOf(uintptr_t address, std::string &file, int &line);
// Path of the module holding address; empty when it is in none.
std::string moduleNameOf(uintptr_t address);
// Demangled name of the symbol holding address (the raw name when it is not
// mangled) and the distance of address from the symbol's start.
bool symbolOf(uintptr_t address, std::string &name, uintptr_t &displacement);

// Receives a fault signal turned into a record; the process ends with the
// signal once it returns.
typedef void (*TFaultHandler)(const CFaultPointers &fault);

// Installs handler for invalid accesses, bus errors, arithmetic faults and
// illegal instructions, on an alternate stack of the calling thread (kept for
// the life of the process), so that a stack overflow can still be reported.
// Signals map to codes: an invalid access to 0xC0000005 (parameters: write
// flag, data address), a stack overflow to 0xC00000FD, an integer division by
// zero to 0xC0000094, a floating division by zero to 0xC000008E, an illegal
// instruction to 0xC000001D, a misaligned access to 0x80000002, a page that
// cannot be read in to 0xC0000006. The frames are taken first, with a walk
// that is safe inside a signal handler; then a watchdog alarm is armed and
// every handler is reset, so that a hanging report or a second fault ends the
// process. False when the handlers could not be installed.
bool installFaultHandlers(TFaultHandler handler);

// While a fault is being reported on the calling thread: the report may take
// `seconds` more before the watchdog ends the process. Does nothing otherwise.
void extendFaultWatchdog(unsigned seconds);

// Writes text on the error output with plain writes, nothing buffered.
void writeErrorOutput(const std::string &text);
// Appends text to the file, created when missing; false when it cannot.
bool appendToFile(const std::string &path, const std::string &text);

// The process id, as the handle given to the symbol lookup.
uintptr_t processId();

} // namespace OS
} // namespace KVMISC
