/*
 * Turns a fault caught by the platform layer into a report, in two stages. installFaultTranslator
 * registers two callbacks: buildRawLine puts a short line into a given buffer without allocating,
 * and reportFault goes through translateSystemFault to an EDebug, whose constructor composes the
 * full text, writes it out and shows it. Both stages start from faultRecordOf, which maps the
 * platform's fault kinds to the codes of one static table, and both take the fault's name from
 * that table. The full stage does allocate, which is why the raw line has to be out before it
 * begins.
 */
#include "misc/fault.h"

#include <cinttypes>
#include <cstdio>

#include "misc/call_stack.h"
#include "misc/displayer.h"
#include "misc/os.h"
#include "misc/report.h"
#include "misc/report_forms.h"

namespace KVMISC {

namespace {

// Time left to the person answering a fault report before the process ends.
const unsigned AnswerSeconds = 120;

// One row of the fault table. Empty texts carry meaning: buildReason leaves out the sentence of an
// empty one, and when both are empty it neither writes nor shows a report.
struct CFaultEntry
{
	uint32_t Code;
	const char *Name;
	const char *Description;
};

// Searched from the top by code, so the order of the rows does not matter as long as each code
// stands once. The rows hold only literals, which lets faultName hand out a pointer without
// copying.
const CFaultEntry FaultTable[] = {
	{0x00000000, "Wait 0", ""},
	{0x00000080, "Abandoned Wait 0", ""},
	{0x000000C0, "User APC", "A user APC was delivered to the current thread before the specified Timeout interval expired"},
	{0x00000102, "Timeout", ""},
	{0x00000103, "Pending", ""},
	{CallStackRequestCode, "", ""},
	{0x40000005, "Segment Notification", ""},
	{0x80000001, "Guard Page", "Memory Allocated as PAGE_GUARD by VirtualAlloc() has been accessed"},
	{0x80000002, "Datatype Misalignment",
	 "The thread attempted to read or write data that is misaligned on hardware that does not provide alignment. "
	 "For example, 16-bit values must be aligned on 2-byte boundaries, 32-bit values on 4-byte boundaries, and so on"},
	{0x80000003, "Breakpoint", "A breakpoint was encountered"},
	{0x80000004, "Single Step", "A trace trap or other single-instruction mechanism signaled that one instruction has been executed"},
	{0xC0000005, "Access Violation",
	 "The thread attempted to read from or write to a virtual address for which it does not have the appropriate access"},
	{0xC0000006, "In Page Error",
	 "The thread tried to access a page that was not present, and the system was unable to load the page. -ie. the "
	 "program or memory mapped file couldn't be paged in because it isn't accessable any more. Device drivers can "
	 "return this exception if something went wrong with the read (i.e hardware problems)"},
	{0xC0000008, "Invalid Handle", ""},
	{0xC0000017, "No Memory", "Called by HeapAlloc() if you specify HEAP_GENERATE_EXCEPTIONS and there is no memory or heap corruption"},
	{0xC000001D, "Illegal Instruction",
	 "The thread tried to execute an invalid instruction -such as MMX opcodes on a non MMX system. Branching to an "
	 "invalid location can cause this -something stack corruption often causes"},
	{0xC0000025, "Noncontinuable Exception", "The thread attempted to continue execution after a noncontinuable exception occurred"},
	{0xC0000026, "Invalid Disposition", "Whatever number the exception filter returned, it wasn't a value the OS knows about"},
	{0xC000008C, "Array Bounds Exceeded",
	 "The thread attempted to access an array element that is out of bounds, and the underlying hardware supports bounds checking"},
	{0xC000008D, "Float Denormal Operand",
	 "One of the operands in a floating-point operation is denormal. A denormal value is one that is too small to "
	 "represent as a standard floating-point value"},
	{0xC000008E, "Float Divide By Zero", "The thread attempted to divide a floating-point value by a floating-point divisor of zero"},
	{0xC000008F, "Float Inexact Result", "The result of a floating-point operation cannot be represented exactly as a decimal fraction"},
	{0xC0000090, "Float Invalid Operation", "This exception represents any floating-point exception not included in this list"},
	{0xC0000091, "Float Overflow",
	 "The exponent of a floating-point operation is greater than the magnitude allowed by the corresponding type"},
	{0xC0000092, "Float Stack Check", "The stack overflowed or underflowed as the result of a floating-point operation"},
	{0xC0000093, "Float Underflow", "The exponent of a floating-point operation is less than the magnitude allowed by the corresponding type"},
	{0xC0000094, "Integer Divide By Zero", "The thread attempted to divide an integer value by an integer divisor of zero"},
	{0xC0000095, "Integer Overflow", "The result of an integer operation caused a carry out of the most significant bit of the result"},
	{0xC0000096, "Privileged Instruction",
	 "The thread attempted to execute an instruction whose operation is not allowed in the current machine mode"},
	{0xC00000FD, "Stack Overflow",
	 "Stack overflow. Can occur during errant recursion, or when a function creates a particularly large array on the stack"},
	{0xC000013A, "Control-C", "Lets the debugger know the user hit Ctrl-C. Seemingly for console apps only"},
	{0xC00002B4, "Float Multiple Faults", ""},
	{0xC00002B5, "Float Multiple Traps", ""},
	{0xE06D7363, "Microsoft C++ Exception", "Microsoft C++ Exception"},
};

std::string hexAddress(uintptr_t address)
{
	// The longest 64-bit result, "0x" with 16 digits and the terminator, takes 19 bytes.
	char buffer[32];
	std::snprintf(buffer, sizeof(buffer), "0x%" PRIXPTR, address);
	return buffer;
}

// The fault table's name, description and extra text of a fault record.
void describeFault(const CFaultRecord &record, std::string &name, std::string &description, std::string &extra)
{
	// These defaults stand when no row matches: a code of 0x1234 gives the description "Unknown
	// Exception 0x1234".
	name = "Unknown Exception";
	char buffer[64];
	std::snprintf(buffer, sizeof(buffer), "Unknown Exception 0x%X", static_cast<unsigned>(record.Code));
	description = buffer;
	for (const CFaultEntry &entry : FaultTable)
	{
		if (entry.Code == record.Code)
		{
			name = entry.Name;
			description = entry.Description;
			break;
		}
	}
	extra.clear();
	if (record.Code == 0xC0000005)
	{
		// For an access violation the first parameter is the write flag and the second the data
		// address, as faultRecordOf stores them; a missing one counts as 0. Parameters {1, 0x10}
		// give ", thread attempts to write at 0x10", and {0, 0} give ", thread attempts to read at
		// <NULL>".
		const uintptr_t write = record.NumParameters > 0 ? record.Parameters[0] : 0;
		const uintptr_t at = record.NumParameters > 1 ? record.Parameters[1] : 0;
		extra = ", thread attempts to ";
		extra += write != 0 ? "write" : "read";
		extra += at != 0 ? " at " + hexAddress(at) : std::string(" at <NULL>");
	}
	else if (record.Code == 0xC0000017)
	{
		std::snprintf(buffer, sizeof(buffer), "%" PRIuPTR " bytes", record.NumParameters > 0 ? record.Parameters[0] : 0);
		extra = ", unable to allocate ";
		extra += buffer;
	}
}

// The raw line of a fault, built in the caller's buffer with no library
// call, so that it can be written from inside the handler whatever state the
// interrupted code left the allocator and the locks in.
class CRawLine
{
public:
	CRawLine(char *buffer, size_t size) : _Text(buffer), _Size(size) {}

	// Text that does not fit is cut off without notice. The last byte of the buffer stays free for
	// the newline that end() adds, so a 16-byte buffer takes at most 15 characters here.
	void add(const char *text)
	{
		while (*text != '\0' && _Length + 1 < _Size)
			_Text[_Length++] = *text++;
	}
	void addHex(uintptr_t value)
	{
		// Room for "0x", two digits for each byte of the address and the terminator that add()
		// needs to find the end.
		char digits[2 * sizeof(uintptr_t) + 3] = {'0', 'x'};
		char reversed[2 * sizeof(uintptr_t)];
		size_t n = 0;
		// Digits come out lowest first and are turned round below: 0x1A3 is collected as 3, A, 1.
		// Testing after the first digit makes a value of 0 print as "0x0" rather than a bare "0x".
		do
		{
			reversed[n++] = "0123456789ABCDEF"[value & 0xF];
			value >>= 4;
		} while (value != 0);
		size_t at = 2;
		while (n > 0)
			digits[at++] = reversed[--n];
		digits[at] = '\0';
		add(digits);
	}
	// Ends the line, keeping room for its newline; answers its length.
	size_t end()
	{
		// Without this check the index _Size - 1 below would wrap round for an empty buffer.
		if (_Size == 0)
			return 0;
		// No terminator is written, so the line is bounded only by the returned length. Call this
		// once, after the last add().
		_Text[_Length < _Size ? _Length++ : _Size - 1] = '\n';
		return _Length;
	}

private:
	char *_Text;
	size_t _Size;
	size_t _Length = 0;
};

// Safe in the signal handler: see OS::TFaultLineBuilder.
size_t buildRawLine(const OS::CFaultEvent &event, char *buffer, size_t size)
{
	const CFaultRecord record = faultRecordOf(event);
	CRawLine line(buffer, size);
	line.add("Fault: ");
	line.add(faultName(record.Code));
	line.add(" at ");
	line.addHex(record.Address);
	line.add("; frames:");
	// An event may come without frames; the line then ends after "frames:".
	if (event.Frames != nullptr)
	{
		for (uint32_t i = 0; i < event.Frames->Count; ++i)
		{
			line.add(" ");
			line.addHex(event.Frames->Pc[i]);
		}
	}
	return line.end();
}

// Only the one thread that reports a fault owns it.
CFaultRecord HandlerRecord;

// The full report of the platform's fault, inside its signal handler, once
// the raw line is out.
void reportFault(const OS::CFaultEvent &event)
{
	// The record outlives this call, but the pointers to it are a local. That is enough because
	// the EDebug made from them is gone before translateSystemFault returns.
	HandlerRecord = faultRecordOf(event);
	const CFaultPointers pointers = {&HandlerRecord, event.Frames};
	translateSystemFault(HandlerRecord.Code, &pointers);
}

// Once the report waits for a person's answer, the watchdog leaves them time.
void allowAnswerTime()
{
	OS::extendFaultWatchdog(AnswerSeconds);
}

} // namespace

// Works on plain values only and allocates nothing, since buildRawLine calls it before anything is
// written. A kind that matches no case keeps the record's default code of 0.
CFaultRecord faultRecordOf(const OS::CFaultEvent &event)
{
	CFaultRecord record;
	switch (event.Kind)
	{
	case OS::FaultInvalidAccess: record.Code = 0xC0000005; break;
	case OS::FaultStackOverflow: record.Code = 0xC00000FD; break;
	case OS::FaultPageNotReadIn: record.Code = 0xC0000006; break;
	case OS::FaultMisalignedAccess: record.Code = 0x80000002; break;
	case OS::FaultIntegerDivideByZero: record.Code = 0xC0000094; break;
	case OS::FaultIntegerOverflow: record.Code = 0xC0000095; break;
	case OS::FaultFloatDivideByZero: record.Code = 0xC000008E; break;
	case OS::FaultFloatOverflow: record.Code = 0xC0000091; break;
	case OS::FaultFloatUnderflow: record.Code = 0xC0000093; break;
	case OS::FaultFloatInexactResult: record.Code = 0xC000008F; break;
	case OS::FaultFloatSubscriptOutOfRange: record.Code = 0xC000008C; break;
	case OS::FaultFloatInvalidOperation: record.Code = 0xC0000090; break;
	case OS::FaultIllegalInstruction: record.Code = 0xC000001D; break;
	case OS::FaultPrivilegedInstruction: record.Code = 0xC0000096; break;
	case OS::FaultOther: record.Code = 0; break;
	}
	record.Address = event.Address;
	// Only an invalid access carries parameters, in the order describeFault reads them. A write to
	// address 0x10 becomes {1, 0x10}; the other kinds keep NumParameters at 0.
	if (record.Code == 0xC0000005)
	{
		record.NumParameters = 2;
		record.Parameters[0] = event.Write ? 1 : 0;
		record.Parameters[1] = event.DataAddress;
	}
	return record;
}

// The result points at a literal and stays valid for the whole run. It can be an empty string, as
// for the call-stack request, but is not null.
const char *faultName(uint32_t code)
{
	for (const CFaultEntry &entry : FaultTable)
	{
		if (entry.Code == code)
			return entry.Name;
	}
	return "Unknown Exception";
}

EDebug::EDebug(const CFaultPointers *pexp) : _FaultPointers(pexp)
{
	// Reports a null pointer but does not replace the test in buildReason, which handles null on
	// its own and also covers a null Record.
	assertCheck(pexp != 0);
	buildReason();
}

// Composes the subject and the reason, then delivers them when the record describes a fault. It
// writes files and may open a window, so it belongs to the constructor alone and must not be
// called again to refresh the text.
void EDebug::buildReason()
{
	_Reason.clear();
	_Subject.clear();
	if (_FaultPointers == nullptr || _FaultPointers->Record == nullptr)
	{
		_Reason = "Unknown exception, don't have context.";
		return;
	}
	const CFaultRecord &record = *_FaultPointers->Record;

	std::string name, description, extra;
	describeFault(record, name, description, extra);
	uint32_t skip = 0;
	// The request's parameter is a count of frames to leave out, not part of a fault's data, so it
	// is read for this code only. For real faults skip stays 0 and the stack is listed from the
	// innermost frame given.
	if (record.Code == CallStackRequestCode && record.NumParameters == 1)
		skip = static_cast<uint32_t>(record.Parameters[0]);

	const std::string addressText = record.Address != 0 ? " at " + hexAddress(record.Address) : " at <NULL>";
	// False for a call-stack request, whose table row has both texts empty: it gets the stack text
	// without a program name, and the delivery below is passed over. A code outside the table
	// counts as described, through the defaults of describeFault.
	const bool described = !name.empty() || !description.empty();
	std::string prefix;
	if (described)
		prefix = fileNameOf(OS::executablePath(1023)) + " ";
	// For a program file named viewer and a fault at 0x401A2C this gives "viewer Access Violation
	// at 0x401A2C".
	_Subject = prefix + name + addressText;

	// Continuing that example with a write to address 0, the first sentence reads "Access
	// Violation exception generated at 0x401A2C, thread attempts to write at <NULL>."
	if (!name.empty())
		_Reason += name + " exception generated" + addressText + extra + ".\n";
	if (!description.empty())
		_Reason += description + ".\n";

	// Inside a fault handler the interrupted code may hold the history's
	// lock, on this thread or another: it is not waited for.
	const bool inHandler = OS::reportingFault();
	// Waiting for the history's lock inside the handler could hang for good, because the thread
	// holding it may be the interrupted one. HistoryIfFree avoids that wait.
	appendStackText(_Reason, _FaultPointers->Context, skip, inHandler ? HistoryIfFree : HistoryWait);

	if (described)
	{
		// Written first with plain writes, so that the report survives a
		// report window that cannot be shown or that hangs.
		const std::string report = _Subject + "\n" + _Reason;
		OS::writeErrorOutput(report);
		// The text goes straight to the file by name instead of through the displayer's deliver,
		// which takes the displayer's own lock.
		if (TheFileDisplayer != nullptr && !TheFileDisplayer->fileName().empty())
		{
			bool written = false;
			OS::appendToRegularFile(TheFileDisplayer->fileName(), report.data(), report.size(), written);
		}
		CReportOptions options;
		options.Title = prefix + name;
		options.Subject = _Subject;
		options.Body = _Reason;
		options.OfferIgnoreAgain = true;
		options.DebugMode = 1;
		options.IgnoreEnabled = true;
		options.QuitMode = 1;
		options.OfferSendReport = true;
		// The window code is told where it runs, and the callback is set only here because the
		// watchdog it extends belongs to fault handling. An EDebug built outside a handler has no
		// such time limit to move.
		options.InsideFaultHandler = inHandler;
		if (inHandler)
			options.WaitingForAnswer = allowAnswerTime;
		bool ignoreAgain = false; // offered, not kept
		showReport(options, ignoreAgain);
	}
}

void translateSystemFault(uint32_t code, const CFaultPointers *pointers)
{
	// The call-stack request never arrives as a fault on this platform:
	// collectCallStack builds its text itself.
	if (code == CallStackRequestCode)
		return;
	// Built for what its constructor does and dropped at once; nothing is thrown to the
	// interrupted code.
	EDebug fault(pointers);
}

void installFaultTranslator()
{
	installCallStacks();
	OS::installFaultHandlers(buildRawLine, reportFault);
}

void enableFaultStack()
{
	OS::ensureFaultStack();
}

// Names the file for the raw line only; the full report takes its name from TheFileDisplayer. The
// set-up calls this again whenever the default displayer's file changes, which keeps both in the
// same file.
void setFaultLogFile(const std::string &path)
{
	OS::setFaultTextFile(path);
}

} // namespace KVMISC
