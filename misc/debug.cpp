#include "misc/debug.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "misc/displayer.h"
#include "misc/mem_displayer.h"
#include "misc/report.h"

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

const char *const Separator = "-------------------------------\n";

// Time left to the person answering a fault report before the process ends.
const unsigned AnswerSeconds = 120;

// Set while a stack is collected on this thread: a check that fails inside
// the collection reports without a stack of its own.
thread_local bool CollectingStack = false;

class CCollecting
{
public:
	CCollecting() : _Was(CollectingStack) { CollectingStack = true; }
	~CCollecting() { CollectingStack = _Was; }
	CCollecting(const CCollecting &) = delete;
	CCollecting &operator=(const CCollecting &) = delete;

private:
	bool _Was;
};

// Where separate debug information is searched for; filled by the first
// memory-displayer walk.
std::string SymbolSearchPath;
std::once_flag SymbolSearchPathOnce;

struct CFaultEntry
{
	uint32_t Code;
	const char *Name;
	const char *Description;
};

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
	char buffer[32];
	std::snprintf(buffer, sizeof(buffer), "0x%" PRIXPTR, address);
	return buffer;
}

// The fault table's name, description and extra text of a fault record.
void describeFault(const OS::CFaultRecord &record, std::string &name, std::string &description, std::string &extra)
{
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

bool endsWithModule(const std::string &path, const char *module)
{
	const size_t n = std::char_traits<char>::length(module);
	if (path.size() < n || path.compare(path.size() - n, n, module) != 0)
		return false;
	return path.size() == n || path[path.size() - n - 1] == '/';
}

// True for a frame of the log's line processing or of the report forms.
bool inReportMachinery(uintptr_t returnAddress)
{
	std::string file;
	int line = 0;
	if (!OS::sourceLineOf(returnAddress - 1, file, line))
		return false;
	return endsWithModule(file, "misc/log.cpp") || endsWithModule(file, "misc/debug.cpp");
}

void eraseAll(std::string &text, const char *what)
{
	const size_t n = std::char_traits<char>::length(what);
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos))
		text.erase(pos, n);
}

void replaceAll(std::string &text, const char *what, const char *with)
{
	const size_t n = std::char_traits<char>::length(what);
	const size_t m = std::char_traits<char>::length(with);
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + m))
		text.replace(pos, n, with);
}

// The demangled name with the display form of each parameter type. The
// parameter list is the parenthesised group that ends the name, so that
// "(anonymous namespace)" and lambda names stay whole; what follows it (a
// qualifier such as " const", a clone suffix) is dropped.
std::string withParameterTypes(const std::string &name)
{
	const std::string::size_type close = name.rfind(')');
	if (close == std::string::npos || name.find("::", close) != std::string::npos)
		return name;
	std::string::size_type open = std::string::npos;
	int depth = 0;
	for (std::string::size_type i = close + 1; i-- > 0;)
	{
		if (name[i] == ')')
			++depth;
		else if (name[i] == '(' && --depth == 0)
		{
			open = i;
			break;
		}
	}
	if (open == std::string::npos)
		return name;

	std::string text = name.substr(0, open + 1);
	std::string type;
	int nesting = 0;
	for (std::string::size_type i = open + 1; i < close; ++i)
	{
		const char c = name[i];
		if (c == '<' || c == '(')
			++nesting;
		else if (c == '>' || c == ')')
			--nesting;
		if (c == ',' && nesting == 0)
		{
			text += simplifyTypeNames(type).Display;
			text += ',';
			type.clear();
		}
		else
		{
			type += c;
		}
	}
	text += simplifyTypeNames(type).Display;
	text += ')';
	return text;
}

std::string moduleText(uintptr_t address)
{
	std::string module = fileNameOf(OS::moduleNameOf(address));
	if (module.empty())
		module = "<NoModule>";
	return module + "!" + hexAddress(address);
}

// The memory-displayer walk's texts: the line looked up once, the name as
// demangled.
std::string memorySourceText(uintptr_t address, bool returnAddress)
{
	std::string file;
	int line = 0;
	if (OS::sourceLineOf(returnAddress ? address - 1 : address, file, line))
		return file + "(" + std::to_string(line) + ")";
	return moduleText(address);
}

// The function of the code at address: its name (with the parameter types
// when asked), then " + N bytes" when the address is not its start;
// "NoSymbol" without a symbol.
std::string symbolText(uintptr_t address, bool returnAddress, bool withTypes)
{
	std::string name;
	uintptr_t displacement = 0;
	if (!OS::symbolOf(returnAddress ? address - 1 : address, name, displacement))
		return "NoSymbol";
	if (returnAddress)
		++displacement;
	std::string text = withTypes ? withParameterTypes(name) : name;
	if (displacement != 0)
		text += " + " + std::to_string(displacement) + " bytes";
	return text;
}

std::string memoryFunctionText(uintptr_t address, bool returnAddress)
{
	return symbolText(address, returnAddress, false);
}

void onFaultSignal(const OS::CFaultPointers &fault)
{
	translateSystemFault(fault.Record != nullptr ? fault.Record->Code : 0, &fault);
}

void installFaultTranslator()
{
	OS::installFaultHandlers(onFaultSignal);
}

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

CTypeNames simplifyTypeNames(const std::string &type)
{
	CTypeNames names;
	names.Compact = type;
	eraseAll(names.Compact, "std::");
	eraseAll(names.Compact, "const");
	eraseAll(names.Compact, " ");
	eraseAll(names.Compact, "&");
	replaceAll(names.Compact, "__cxx11::basic_string<char,char_traits<char>,allocator<char>>", "string");
	replaceAll(names.Compact, "basic_string<char,char_traits<char>,allocator<char>>", "string");

	names.Display = type;
	eraseAll(names.Display, "std::");
	replaceAll(names.Display, "__cxx11::basic_string<char, char_traits<char>, allocator<char> >", "string");
	replaceAll(names.Display, "basic_string<char, char_traits<char>, allocator<char> >", "string");
	return names;
}

std::string sourceText(uintptr_t address, bool returnAddress)
{
	// Code without a line record of its own takes the nearest record before
	// it, up to 99 bytes back but never before the start of its function:
	// the code before that is another function's.
	const uintptr_t start = returnAddress ? address - 1 : address;
	std::string name;
	uintptr_t intoFunction = 0;
	const uintptr_t back = OS::symbolOf(start, name, intoFunction) ? std::min<uintptr_t>(intoFunction, 99) : 0;
	std::string file;
	int line = 0;
	for (uintptr_t offset = 0; offset <= back; ++offset)
	{
		if (OS::sourceLineOf(start - offset, file, line))
			return file + "(" + std::to_string(line) + ")";
	}
	return moduleText(address);
}

std::string functionText(uintptr_t address, bool returnAddress)
{
	return symbolText(address, returnAddress, true);
}

void *getProcessHandle()
{
	return reinterpret_cast<void *>(OS::processId());
}

EDebug::EDebug(const OS::CFaultPointers *pexp) : _FaultPointers(pexp)
{
	assertCheck(pexp != 0);
	buildReason();
}

void EDebug::buildReason()
{
	_Reason.clear();
	_Subject.clear();
	if (_FaultPointers == nullptr || _FaultPointers->Record == nullptr)
	{
		_Reason = "Unknown exception, don't have context.";
		return;
	}
	const OS::CFaultRecord &record = *_FaultPointers->Record;

	std::string name, description, extra;
	describeFault(record, name, description, extra);
	uint32_t skip = 0;
	if (record.Code == CallStackRequestCode && record.NumParameters == 1)
		skip = static_cast<uint32_t>(record.Parameters[0]);

	const std::string addressText = record.Address != 0 ? " at " + hexAddress(record.Address) : " at <NULL>";
	const bool described = !name.empty() || !description.empty();
	std::string prefix;
	if (described)
		prefix = fileNameOf(OS::executablePath(1023)) + " ";
	_Subject = prefix + name + addressText;

	if (!name.empty())
		_Reason += name + " exception generated" + addressText + extra + ".\n";
	if (!description.empty())
		_Reason += description + ".\n";

	appendStack(skip);

	if (described)
	{
		// Written first with plain writes, so that the report survives a
		// report window that cannot be shown or that hangs.
		const std::string report = _Subject + "\n" + _Reason;
		OS::writeErrorOutput(report);
		if (TheFileDisplayer != nullptr && !TheFileDisplayer->fileName().empty())
			OS::appendToFile(TheFileDisplayer->fileName(), report);
		OS::extendFaultWatchdog(AnswerSeconds);
		bool ignoreAgain = false; // offered, not kept
		showReport(prefix + name, "", _Subject, _Reason, true, 1, true, 1, true, ignoreAgain);
	}
}

void EDebug::appendStack(uint32_t skip)
{
	CCollecting collecting;
	assertCheck(OS::openSymbols());

	_Reason += "\nCallstack:\n";
	_Reason += Separator;
	const OS::CStackFrames *frames = _FaultPointers->Context;
	if (frames != nullptr)
	{
		uint32_t first = 0;
		if (skip > 0)
		{
			while (first < frames->Count && inReportMachinery(frames->Pc[first]))
				++first;
		}
		for (uint32_t i = first; i < frames->Count; ++i)
		{
			const bool ret = frames->isReturnAddress(i);
			_Reason += sourceText(frames->Pc[i], ret);
			_Reason += ": ";
			_Reason += functionText(frames->Pc[i], ret);
			_Reason += "\n";
		}
	}
	_Reason += Separator;
	_Reason += "\n";
	if (TheMemDisplayer != nullptr)
	{
		_Reason += "Log with no filter:\n";
		_Reason += Separator;
		TheMemDisplayer->appendHistoryTo(_Reason);
	}
	else
	{
		_Reason += "No log\n";
	}
	_Reason += Separator;
}

void translateSystemFault(uint32_t code, const OS::CFaultPointers *pointers)
{
	// The call-stack request never arrives as a fault on this platform:
	// collectCallStack builds its EDebug itself.
	if (code == CallStackRequestCode)
		return;
	EDebug fault(pointers);
}

void collectCallStack(std::string &text, int skip)
{
	if (CollectingStack)
		return;
	CCollecting collecting;
	OS::CStackFrames frames;
	if (!OS::captureStack(frames, 1))
		return;
	OS::CFaultRecord record;
	record.Code = CallStackRequestCode;
	record.Address = frames.Count > 0 ? frames.Pc[0] : 0;
	record.NumParameters = 1;
	record.Parameters[0] = skip > 0 ? static_cast<uintptr_t>(skip) : 0;
	const OS::CFaultPointers pointers = {&record, &frames};
	EDebug request(&pointers);
	text += request.what();
}

void displayCallStack(CLog &log)
{
	std::call_once(SymbolSearchPathOnce, [] { SymbolSearchPath = OS::symbolSearchPath(); });
	if (!OS::openSymbols())
	{
		logWarning("SymInitialize(%p, '%s') failed", getProcessHandle(), SymbolSearchPath.c_str());
		return;
	}
	OS::CStackFrames frames;
	if (!OS::captureStack(frames, 1))
	{
		logWarning("GetThreadContext(%p) failed", reinterpret_cast<void *>(static_cast<uintptr_t>(OS::threadId())));
		return;
	}
	for (uint32_t i = 0; i < frames.Count; ++i)
	{
		const bool ret = frames.isReturnAddress(i);
		log.displayLine("   %s : %s", memorySourceText(frames.Pc[i], ret).c_str(),
		                memoryFunctionText(frames.Pc[i], ret).c_str());
	}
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
