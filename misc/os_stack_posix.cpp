// Linux implementation of the platform layer of call stacks and faults:
// libunwind walks the stack, libdw reads modules, symbols and source lines,
// the C++ runtime demangles names, and sigaction handlers on an alternate
// stack turn fault signals into fault events.
#include "misc/os_stack.h"

#define UNW_LOCAL_ONLY
#include <libunwind.h>

#include <elfutils/libdwfl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <fcntl.h>
#include <link.h>
#include <memory>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace KVMISC {
namespace OS {

namespace {

// ---------------------------------------------------------------- symbols

// libdw's usual places for separate debug information.
char SearchPathText[] = ":.debug:/usr/lib/debug";
char *SearchPath = SearchPathText;

// With DEBUGINFOD_URLS set, the standard search for separate debug
// information would ask a debuginfod server, and a report must not wait on
// the network: the modules' own symbols and lines are used alone then.
bool NetworkSearchAsked = false;

int findDebugInfo(Dwfl_Module *module, void **userData, const char *moduleName, Dwarf_Addr base,
                  const char *fileName, const char *debugLinkFile, GElf_Word debugLinkCrc, char **debugInfoFileName)
{
	if (NetworkSearchAsked)
		return -1;
	return dwfl_standard_find_debuginfo(module, userData, moduleName, base, fileName, debugLinkFile, debugLinkCrc,
	                                    debugInfoFileName);
}

const Dwfl_Callbacks Callbacks = {dwfl_linux_proc_find_elf, findDebugInfo, nullptr, &SearchPath};

struct CModuleCounts
{
	unsigned long long Adds = 0;
	unsigned long long Subs = 0;
};

int readModuleCounts(dl_phdr_info *info, size_t, void *data)
{
	CModuleCounts *counts = static_cast<CModuleCounts *>(data);
	counts->Adds = info->dlpi_adds;
	counts->Subs = info->dlpi_subs;
	return 1; // the counters are the same in every entry
}

// A function symbol of a module: [Start, Start + Size) at its address in the
// process. The name lives in the module's string table.
struct CSymbolEntry
{
	GElf_Addr Start;
	GElf_Xword Size;
	int Rank; // global before weak before local, among symbols of one address
	const char *Name;
};

// A module's function symbols sorted by address, so that a lookup is a
// binary search rather than libdw's scan of the whole table.
class CSymbolIndex
{
public:
	explicit CSymbolIndex(Dwfl_Module *module)
	{
		const int count = dwfl_module_getsymtab(module);
		for (int i = 1; i < count; ++i)
		{
			GElf_Sym symbol;
			GElf_Addr address = 0;
			GElf_Word section = 0;
			const char *name = dwfl_module_getsym_info(module, i, &symbol, &address, &section, nullptr, nullptr);
			const int type = GELF_ST_TYPE(symbol.st_info);
			if (name == nullptr || name[0] == '\0' || address == 0 || section == SHN_UNDEF ||
			    (type != STT_FUNC && type != STT_GNU_IFUNC))
				continue;
			const int bind = GELF_ST_BIND(symbol.st_info);
			const int rank = bind == STB_GLOBAL ? 0 : bind == STB_WEAK ? 1 : 2;
			_Entries.push_back({address, symbol.st_size, rank, name});
		}
		std::sort(_Entries.begin(), _Entries.end(), [](const CSymbolEntry &a, const CSymbolEntry &b) {
			return a.Start != b.Start ? a.Start < b.Start : a.Rank < b.Rank;
		});
	}

	// The symbol holding address: the nearest one at or below it whose size
	// covers it, or a sizeless one just below it.
	const CSymbolEntry *find(GElf_Addr address) const
	{
		auto after = std::upper_bound(_Entries.begin(), _Entries.end(), address,
		                              [](GElf_Addr a, const CSymbolEntry &e) { return a < e.Start; });
		if (after == _Entries.begin())
			return nullptr;
		const auto nearest = after - 1;
		// Symbols that start at the same address or enclose this one come
		// just before it; a few steps back are enough to find them.
		const CSymbolEntry *best = nullptr;
		int steps = 0;
		for (auto it = after; it != _Entries.begin() && steps < 8; ++steps)
		{
			--it;
			if (it->Size > 0 && address < it->Start + it->Size)
			{
				if (best == nullptr || it->Start > best->Start || (it->Start == best->Start && it->Rank <= best->Rank))
					best = &*it;
			}
		}
		if (best != nullptr)
			return best;
		return nearest->Size == 0 ? &*firstAt(nearest) : nullptr;
	}

private:
	std::vector<CSymbolEntry>::const_iterator firstAt(std::vector<CSymbolEntry>::const_iterator it) const
	{
		while (it != _Entries.begin() && (it - 1)->Start == it->Start)
			--it;
		return it;
	}

	std::vector<CSymbolEntry> _Entries;
};

// The modules of the process as libdw reads them from /proc, read again when
// a library was loaded or unloaded since.
class CSymbolSession
{
public:
	Dwfl *handle()
	{
		CModuleCounts now;
		dl_iterate_phdr(readModuleCounts, &now);
		if (_Read && now.Adds == _Seen.Adds && now.Subs == _Seen.Subs)
			return _Dwfl;
		_Read = true;
		_Seen = now;
		_Indexes.clear(); // their names may belong to modules about to go
		if (_Dwfl == nullptr)
		{
			const char *urls = std::getenv("DEBUGINFOD_URLS");
			NetworkSearchAsked = urls != nullptr && urls[0] != '\0';
			_Dwfl = dwfl_begin(&Callbacks);
			if (_Dwfl == nullptr)
				return nullptr;
		}
		dwfl_report_begin(_Dwfl);
		const int rc = dwfl_linux_proc_report(_Dwfl, ::getpid());
		dwfl_report_end(_Dwfl, nullptr, nullptr);
		if (rc != 0)
		{
			dwfl_end(_Dwfl);
			_Dwfl = nullptr;
		}
		return _Dwfl;
	}

	const CSymbolIndex &indexOf(Dwfl_Module *module)
	{
		auto it = _Indexes.find(module);
		if (it == _Indexes.end())
			it = _Indexes.emplace(module, std::unique_ptr<CSymbolIndex>(new CSymbolIndex(module))).first;
		return *it->second;
	}

private:
	Dwfl *_Dwfl = nullptr;
	bool _Read = false;
	CModuleCounts _Seen;
	std::unordered_map<Dwfl_Module *, std::unique_ptr<CSymbolIndex>> _Indexes;
};

std::mutex SharedSymbolsMutex;
CSymbolSession SharedSymbols;
// Used only by the thread that reports a fault: the shared session may be
// locked or half updated by the code the fault interrupted.
CSymbolSession FaultSymbols;
thread_local bool ReportingFault = false;

template <typename Lookup>
bool withModule(uintptr_t address, Lookup lookup)
{
	auto run = [&](CSymbolSession &session) {
		Dwfl *dwfl = session.handle();
		if (dwfl == nullptr)
			return false;
		Dwfl_Module *module = dwfl_addrmodule(dwfl, address);
		return module != nullptr && lookup(session, module);
	};
	if (ReportingFault)
		return run(FaultSymbols);
	std::lock_guard<std::mutex> guard(SharedSymbolsMutex);
	return run(SharedSymbols);
}

// A mangled name demangled, with its symbol version ("@@GLIBCXX_3.4") kept
// after it; any other name as it stands.
std::string demangle(const char *name)
{
	if (name[0] != '_' || name[1] != 'Z')
		return name;
	const char *version = std::strchr(name, '@');
	const std::string mangled = version != nullptr ? std::string(name, version) : std::string(name);
	int status = -1;
	char *plain = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
	std::string text = status == 0 && plain != nullptr ? std::string(plain) : mangled;
	std::free(plain);
	if (version != nullptr)
		text += version;
	return text;
}

// ----------------------------------------------------------------- faults

const int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

// Time the report may take before the watchdog ends the process.
const unsigned ReportSeconds = 5;
// The handler walks the stack on this one; a guard page below it turns an
// overflow of the handler itself into a second fault.
const size_t AltStackSize = size_t(1) << 20;
// An invalid access this close to the stack pointer is a stack overflow: the
// push or call that ran into the end of the stack, or a large frame just
// reserved below it.
const uintptr_t BelowStackPointer = 65536;
const uintptr_t AboveStackPointer = uintptr_t(1) << 20;

TFaultHandler TheFaultHandler = nullptr;
void *AltStack = nullptr; // never freed: handlers may run until the process ends
// The report runs on a stack of its own whatever thread faulted: a thread's
// own signal stack, or what is left of its stack, may be small.
const size_t ReportStackSize = size_t(8) << 20;
void *ReportStack = nullptr;
ucontext_t HandlerContext;
ucontext_t ReportContext;
const CFaultEvent *PendingEvent = nullptr;
std::atomic<int> FaultTaken(0);
volatile sig_atomic_t FaultSignal = 0;
CStackFrames FaultFrames;

// The handlers found at the first installation, chained after a report.
struct sigaction PreviousActions[4];
bool PreviousKept = false;

// The file of writeFaultText: its path and the descriptor opened for it, -1
// when none. The path is complete before TextFileReady is set.
char TextFilePath[4096];
std::atomic<bool> TextFileReady(false);
std::atomic<int> TextFileFd(-1);

void resetFaultHandlers()
{
	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_handler = SIG_DFL;
	sigemptyset(&action.sa_mask);
	for (int sig : FaultSignals)
		::sigaction(sig, &action, nullptr);
}

bool writeAll(int fd, const char *text, size_t length)
{
	while (length > 0)
	{
		const ssize_t n = ::write(fd, text, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		text += n;
		length -= static_cast<size_t>(n);
	}
	return true;
}

void writeRaw(const char *text, size_t length)
{
	while (length > 0)
	{
		const ssize_t n = ::write(STDERR_FILENO, text, length);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		text += n;
		length -= static_cast<size_t>(n);
	}
}

// Ends the process with sig's default action, from inside a handler.
[[noreturn]] void endWithSignal(int sig)
{
	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_handler = SIG_DFL;
	sigemptyset(&action.sa_mask);
	::sigaction(sig, &action, nullptr);
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	::sigprocmask(SIG_UNBLOCK, &set, nullptr);
	::raise(sig);
	::_exit(128 + sig);
}

void onWatchdog(int)
{
	static const char text[] = "\nThe fault report did not finish in time: the process ends.\n";
	writeRaw(text, sizeof(text) - 1);
	endWithSignal(FaultSignal != 0 ? FaultSignal : SIGABRT);
}

void armWatchdog(unsigned seconds)
{
	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_handler = onWatchdog;
	sigemptyset(&action.sa_mask);
	::sigaction(SIGALRM, &action, nullptr);
	::alarm(seconds);
}

// The walk from inside the handler, starting at the faulting instruction.
// sp receives the stack pointer at the fault.
void captureFaultStack(CStackFrames &frames, uintptr_t &sp, void *signalContext)
{
	frames.Count = 0;
	frames.FirstIsFaultPc = false;
	sp = 0;
	unw_cursor_t cursor;
#if defined(__x86_64__)
	// Here the walker's context is the kernel's signal context itself.
	if (unw_init_local2(&cursor, static_cast<unw_context_t *>(signalContext), UNW_INIT_SIGNAL_FRAME) != 0)
		return;
	bool atFault = true;
#else
	// Elsewhere the walk starts in the handler and passes over its frames
	// up to the one that the signal interrupted.
	(void)signalContext;
	unw_context_t context;
	if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0)
		return;
	bool atFault = false;
	while (!atFault && unw_step(&cursor) > 0)
		atFault = unw_is_signal_frame(&cursor) > 0;
	if (!atFault)
		return;
#endif
	frames.FirstIsFaultPc = atFault;
	unw_word_t value = 0;
	if (unw_get_reg(&cursor, UNW_REG_SP, &value) == 0)
		sp = value;
	do
	{
		unw_word_t pc = 0;
		if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0)
			break;
		frames.Pc[frames.Count++] = pc;
	} while (frames.Count < MaxStackFrames && unw_step(&cursor) > 0);
}

bool isWriteAccess(const void *context)
{
#if defined(__x86_64__) || defined(__i386__)
	// Bit 1 of the page-fault error code: the access was a write.
	return (static_cast<const ucontext_t *>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
	(void)context;
	return false;
#endif
}

TFaultKind faultKind(int sig, int code, uintptr_t dataAddress, uintptr_t sp)
{
	switch (sig)
	{
	case SIGSEGV:
		if (sp != 0 && dataAddress + BelowStackPointer >= sp && dataAddress < sp + AboveStackPointer)
			return FaultStackOverflow;
		return FaultInvalidAccess;
	case SIGBUS:
		if (code == BUS_ADRERR || code == BUS_OBJERR)
			return FaultPageNotReadIn;
		return FaultMisalignedAccess;
	case SIGFPE:
		switch (code)
		{
		case FPE_INTDIV: return FaultIntegerDivideByZero;
		case FPE_INTOVF: return FaultIntegerOverflow;
		case FPE_FLTDIV: return FaultFloatDivideByZero;
		case FPE_FLTOVF: return FaultFloatOverflow;
		case FPE_FLTUND: return FaultFloatUnderflow;
		case FPE_FLTRES: return FaultFloatInexactResult;
		case FPE_FLTSUB: return FaultFloatSubscriptOutOfRange;
		default: return FaultFloatInvalidOperation;
		}
	case SIGILL:
		if (code == ILL_PRVOPC || code == ILL_PRVREG)
			return FaultPrivilegedInstruction;
		return FaultIllegalInstruction;
	default:
		return FaultOther;
	}
}

int signalIndex(int sig)
{
	for (int i = 0; i < 4; ++i)
	{
		if (FaultSignals[i] == sig)
			return i;
	}
	return -1;
}

void onFaultSignal(int sig, siginfo_t *info, void *context);

// Hands the signal to the handler that was installed before ours, if any.
void chainPrevious(int sig, siginfo_t *info, void *context)
{
	const int index = signalIndex(sig);
	if (!PreviousKept || index < 0)
		return;
	const struct sigaction &previous = PreviousActions[index];
	if ((previous.sa_flags & SA_SIGINFO) != 0)
	{
		if (previous.sa_sigaction != nullptr && previous.sa_sigaction != onFaultSignal)
		{
			// Its own report may take its time: our watchdog is done.
			::alarm(0);
			::sigaction(sig, &previous, nullptr);
			previous.sa_sigaction(sig, info, context);
		}
	}
	else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr)
	{
		::alarm(0);
		::sigaction(sig, &previous, nullptr);
		previous.sa_handler(sig);
	}
}

// The fault handler's call, on the report stack; returning resumes the
// signal handler.
void runReport()
{
	TheFaultHandler(*PendingEvent);
}

// Runs runReport on the report stack; false, having run nothing, when it
// cannot switch there.
__attribute__((noinline)) bool reportOnOwnStack()
{
	if (ReportStack == nullptr || ::getcontext(&ReportContext) != 0)
		return false;
	ReportContext.uc_stack.ss_sp = ReportStack;
	ReportContext.uc_stack.ss_size = ReportStackSize;
	ReportContext.uc_link = &HandlerContext;
	::makecontext(&ReportContext, runReport, 0);
	return ::swapcontext(&HandlerContext, &ReportContext) == 0;
}

void onFaultSignal(int sig, siginfo_t *info, void *context)
{
	int expected = 0;
	if (!FaultTaken.compare_exchange_strong(expected, 1))
	{
		// Another thread is reporting its fault and then ends the process.
		for (;;)
			::pause();
	}
	// From here a second fault, whatever its signal, ends the process, and so
	// does a report that hangs.
	resetFaultHandlers();
	FaultSignal = sig;
	armWatchdog(ReportSeconds);

	uintptr_t sp = 0;
	captureFaultStack(FaultFrames, sp, context);

	// A signal sent by a process (kill, raise) carries no fault address.
	const bool sent = info->si_code <= 0;
	CFaultEvent event;
	event.Signal = sig;
	event.DataAddress = sent ? 0 : reinterpret_cast<uintptr_t>(info->si_addr);
	event.Kind = faultKind(sig, info->si_code, event.DataAddress, sp);
	if (FaultFrames.FirstIsFaultPc && FaultFrames.Count > 0)
		event.Address = FaultFrames.Pc[0];
	else if (sig == SIGFPE || sig == SIGILL)
		event.Address = event.DataAddress; // the instruction, for these signals
	event.Write = !sent && sig == SIGSEGV && isWriteAccess(context);
	event.Frames = &FaultFrames;

	ReportingFault = true;
	if (TheFaultHandler != nullptr)
	{
		PendingEvent = &event;
		if (!reportOnOwnStack())
			runReport();
	}
	chainPrevious(sig, info, context);
	endWithSignal(sig);
}

} // namespace

__attribute__((noinline)) bool captureStack(CStackFrames &frames, uint32_t skip)
{
	frames.Count = 0;
	frames.FirstIsFaultPc = false;
	unw_context_t context;
	unw_cursor_t cursor;
	if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0)
		return false;
	// The cursor starts in this function: each step reaches one caller.
	while (frames.Count < MaxStackFrames && unw_step(&cursor) > 0)
	{
		unw_word_t pc = 0;
		if (unw_get_reg(&cursor, UNW_REG_IP, &pc) != 0 || pc == 0)
			break;
		if (skip > 0)
		{
			--skip;
			continue;
		}
		frames.Pc[frames.Count++] = pc;
	}
	return true;
}

bool openSymbols()
{
	if (ReportingFault)
		return FaultSymbols.handle() != nullptr;
	std::lock_guard<std::mutex> guard(SharedSymbolsMutex);
	return SharedSymbols.handle() != nullptr;
}

std::string symbolSearchPath()
{
	return SearchPathText;
}

bool sourceLineOf(uintptr_t address, std::string &file, int &line)
{
	return withModule(address, [&](CSymbolSession &, Dwfl_Module *module) {
		Dwfl_Line *record = dwfl_module_getsrc(module, address);
		if (record == nullptr)
			return false;
		int number = 0;
		const char *name = dwfl_lineinfo(record, nullptr, &number, nullptr, nullptr, nullptr);
		if (name == nullptr)
			return false;
		file = name;
		line = number;
		return true;
	});
}

std::string moduleNameOf(uintptr_t address)
{
	std::string name;
	withModule(address, [&](CSymbolSession &, Dwfl_Module *module) {
		const char *text = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
		if (text != nullptr)
			name = text;
		return true;
	});
	return name;
}

bool symbolOf(uintptr_t address, std::string &name, uintptr_t &displacement)
{
	return withModule(address, [&](CSymbolSession &session, Dwfl_Module *module) {
		const CSymbolEntry *symbol = session.indexOf(module).find(address);
		if (symbol == nullptr)
			return false;
		name = demangle(symbol->Name);
		displacement = static_cast<uintptr_t>(address - symbol->Start);
		return true;
	});
}

bool installFaultHandlers(TFaultHandler handler)
{
	// Read the modules now: inside the handler the session is only consulted.
	FaultSymbols.handle();
	TheFaultHandler = handler;
	if (AltStack == nullptr)
	{
		const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
		void *block = ::mmap(nullptr, AltStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
		                     -1, 0);
		if (block != MAP_FAILED)
		{
			::mprotect(block, page, PROT_NONE);
			AltStack = static_cast<char *>(block) + page;
		}
	}
	if (ReportStack == nullptr)
	{
		const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
		void *block = ::mmap(nullptr, ReportStackSize + page, PROT_READ | PROT_WRITE,
		                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
		if (block != MAP_FAILED)
		{
			::mprotect(block, page, PROT_NONE); // an overflow of the report faults
			ReportStack = static_cast<char *>(block) + page;
		}
	}
	if (AltStack != nullptr)
	{
		stack_t stack;
		std::memset(&stack, 0, sizeof(stack));
		stack.ss_sp = AltStack;
		stack.ss_size = AltStackSize;
		::sigaltstack(&stack, nullptr);
	}

	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_sigaction = onFaultSignal;
	action.sa_flags = SA_SIGINFO | SA_ONSTACK;
	sigemptyset(&action.sa_mask);
	bool ok = true;
	for (int i = 0; i < 4; ++i)
	{
		struct sigaction previous;
		std::memset(&previous, 0, sizeof(previous));
		const bool installed = ::sigaction(FaultSignals[i], &action, &previous) == 0;
		ok = installed && ok;
		// Our own handler, found at a later installation, is not chained.
		const bool ours = (previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction == onFaultSignal;
		if (!PreviousKept && installed && !ours)
			PreviousActions[i] = previous;
	}
	PreviousKept = true;
	return ok;
}

bool reportingFault()
{
	return ReportingFault;
}

void setFaultTextFile(const std::string &path)
{
	TextFileReady.store(false, std::memory_order_release);
	const int old = TextFileFd.exchange(-1);
	if (old >= 0)
		::close(old);
	if (path.empty() || path.size() >= sizeof(TextFilePath))
		return;
	std::memcpy(TextFilePath, path.c_str(), path.size() + 1);
	// No O_CREAT: the set-up creates no file. O_NONBLOCK: a FIFO without a
	// reader is not waited for.
	const int fd = ::open(TextFilePath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
	struct stat st;
	if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
		::close(fd);
	else if (fd >= 0)
		TextFileFd.store(fd);
	TextFileReady.store(true, std::memory_order_release);
}

void writeFaultText(const char *text, size_t length)
{
	writeRaw(text, length);
	if (!TextFileReady.load(std::memory_order_acquire))
		return;
	struct stat named;
	if (::stat(TextFilePath, &named) != 0 || !S_ISREG(named.st_mode))
		return;
	// The descriptor of the set-up, while the path still names its file (the
	// file may have been moved aside or removed since); otherwise the file
	// the path names now.
	const int kept = TextFileFd.load();
	struct stat opened;
	if (kept >= 0 && ::fstat(kept, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino)
	{
		writeAll(kept, text, length);
		return;
	}
	const int fd = ::open(TextFilePath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK);
	if (fd < 0)
		return;
	if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
		writeAll(fd, text, length);
	::close(fd);
}

void extendFaultWatchdog(unsigned seconds)
{
	if (ReportingFault)
		::alarm(seconds);
}

void writeErrorOutput(const std::string &text)
{
	writeRaw(text.data(), text.size());
}

bool appendToFile(const std::string &path, const std::string &text)
{
	const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
	if (fd < 0)
		return false;
	const char *p = text.data();
	size_t left = text.size();
	bool ok = true;
	while (left > 0)
	{
		const ssize_t n = ::write(fd, p, left);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
		{
			ok = false;
			break;
		}
		p += n;
		left -= static_cast<size_t>(n);
	}
	::close(fd);
	return ok;
}

uintptr_t processId()
{
	return static_cast<uintptr_t>(::getpid());
}

} // namespace OS
} // namespace KVMISC
