// The platform layer of call stacks and faults: walking the calling thread's
// stack, the symbols and source lines of code addresses, and fault signals
// turned into neutral fault events. On Linux: misc/os_stack_posix.cpp (the
// walk), misc/os_symbols_posix.cpp (symbols and lines), misc/os_fault_posix.cpp
// (the signal handlers).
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

// What kind of fault a fault signal stands for.
enum TFaultKind
{
	FaultInvalidAccess,
	FaultStackOverflow,
	FaultPageNotReadIn, // a mapped file could not be read in
	FaultMisalignedAccess,
	FaultIntegerDivideByZero,
	FaultIntegerOverflow,
	FaultFloatDivideByZero,
	FaultFloatOverflow,
	FaultFloatUnderflow,
	FaultFloatInexactResult,
	FaultFloatSubscriptOutOfRange,
	FaultFloatInvalidOperation, // any other arithmetic fault
	FaultIllegalInstruction,
	FaultPrivilegedInstruction,
	FaultOther
};

// A fault as the handler sees it.
struct CFaultEvent
{
	TFaultKind Kind = FaultOther;
	int Signal = 0;
	uintptr_t Address = 0;     // the instruction at fault; 0 when unknown
	uintptr_t DataAddress = 0; // the address an invalid access touched
	bool Write = false;        // the invalid access was a write
	const CStackFrames *Frames = nullptr;
};

// Builds the raw line of a fault into buffer, at most size bytes with its
// newline, and answers its length. Runs inside the signal handler on the
// thread that faulted, before anything else is done: it must allocate
// nothing and take no lock.
typedef size_t (*TFaultLineBuilder)(const CFaultEvent &fault, char *buffer, size_t size);
// Receives a fault on the thread that caused it, inside the signal handler,
// on a stack of the report's own. Once it returns, a handler that was
// installed before installFaultHandlers gets the signal, and the process then
// ends with the signal.
typedef void (*TFaultHandler)(const CFaultEvent &fault);

// Installs the handlers of invalid accesses, bus errors, arithmetic faults
// and illegal instructions, and gives the calling thread an alternate signal
// stack (kept for the life of the process) unless it has one, so that a stack
// overflow can still be reported; the handlers found installed are kept, to
// be chained. The modules and symbols that a report consults are read here,
// not inside the handler.
//
// One fault is reported at a time. The first thread that faults arms a
// watchdog (a timer whose SIGALRM goes to that thread, which unblocks it),
// walks its stack with a walk that is safe in a signal handler, writes the
// raw line (writeFaultText) and then runs report. A thread that faults
// meanwhile keeps its own raw line, written once the report is out, and
// waits; so does a thread that calls exit (or returns from main) meanwhile,
// so that the process never ends with the exit's status. A second fault on
// the reporting thread, an abort raised inside the report (a heap check of
// the C library, a failed terminate) and a report that outlasts the watchdog
// all end the process at once by the first fault's signal. The handlers stay
// installed until the process ends. False when the handlers could not be
// installed.
bool installFaultHandlers(TFaultLineBuilder line, TFaultHandler report);

// Gives the calling thread an alternate signal stack of its own, given back
// when the thread ends (not when it runs exit: the global destructors may
// still overflow), unless it has one: a stack overflow on it is then reported
// like one on the set-up thread. Threads started by createThread call it; a
// thread started otherwise may.
void ensureFaultStack();

// True on the thread that is reporting a fault, inside its handler.
bool reportingFault();

// While a fault is being reported on the calling thread: the report may take
// `seconds` more before the watchdog ends the process. Does nothing otherwise.
void extendFaultWatchdog(unsigned seconds);

// The file writeFaultText writes to besides the error output. Called outside
// any handler; a descriptor is opened at once when the file exists.
void setFaultTextFile(const std::string &path);
// Safe inside a signal handler: writes text on the error output, then on the
// file of setFaultTextFile when it exists as a regular file, through the
// descriptor opened then when it still names that file. Creates nothing,
// allocates nothing and never waits on the file.
void writeFaultText(const char *text, size_t length);

// The process id, as the handle given to the symbol lookup.
uintptr_t processId();

} // namespace OS
} // namespace KVMISC
