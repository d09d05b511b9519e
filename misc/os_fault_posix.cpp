// Linux implementation of fault signals: sigaction handlers on alternate
// stacks turn SIGSEGV, SIGBUS, SIGFPE and SIGILL into fault events. One fault
// is reported at a time, whatever the threads do, and the process then ends
// by that fault's signal.
#include "misc/os_stack.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "misc/os.h"
#include "misc/os_posix_private.h"

namespace KVMISC {
namespace OS {

namespace {

const int FaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
const int FaultSignalCount = 4;

// Time the report may take before the watchdog ends the process; the report
// stretches it once it waits for a person's answer.
const unsigned ReportSeconds = 5;
// A signal stack; a guard page below it turns an overflow of the handler
// itself into a second fault.
const size_t SignalStackSize = size_t(256) << 10;
// An invalid access this close to the stack pointer is a stack overflow: the
// push or call that ran into the end of the stack, or a large frame just
// reserved below it.
const uintptr_t BelowStackPointer = 65536;
const uintptr_t AboveStackPointer = uintptr_t(1) << 20;

TFaultLineBuilder TheLineBuilder = nullptr;
TFaultHandler TheFaultHandler = nullptr;

// The report runs on a stack of its own whatever thread faulted: a thread's
// own signal stack, or what is left of its stack, may be small.
const size_t ReportStackSize = size_t(8) << 20;
void *ReportStack = nullptr;
ucontext_t HandlerContext;
ucontext_t ReportContext;
const CFaultEvent *PendingEvent = nullptr;

// The reporting thread's system id once a fault is claimed; never cleared,
// since the process ends with that fault.
std::atomic<uint32_t> FaultOwner(0);
volatile sig_atomic_t FaultSignal = 0;
CStackFrames FaultFrames;
char FaultLine[8192];

// Threads that fault while another reports keep their raw line here, to be
// written once the report is out: written at once, it could land inside it.
struct CParkedLine
{
	std::atomic<int> State{0}; // 0 free, 1 being built, 2 ready, 3 written
	size_t Length = 0;
	char Text[4096];
};
CParkedLine ParkedLines[8];

// The handlers found at the first installation, chained after a report.
struct sigaction PreviousActions[FaultSignalCount];
bool PreviousKept = false;

// The file of writeFaultText: its path and the descriptor opened for it, -1
// when none. The path is complete before TextFileReady is set.
char TextFilePath[4096];
std::atomic<bool> TextFileReady(false);
std::atomic<int> TextFileFd(-1);

void writeText(const char *text)
{
	writeAll(STDERR_FILENO, text, std::strlen(text));
}

// The watchdog: a timer whose SIGALRM goes to the reporting thread itself,
// which unblocks it. A signal sent to the process would never come when
// every thread blocks SIGALRM, or would be taken by a thread that waits for
// signals with sigwait. Made by a plain system call, safe in the handler.
int WatchdogTimer = -1;
bool WatchdogTimerMade = false;

void armWatchdog(unsigned seconds)
{
	if (!WatchdogTimerMade && seconds != 0)
	{
		struct sigevent event;
		std::memset(&event, 0, sizeof(event));
		event.sigev_notify = SIGEV_THREAD_ID;
		event.sigev_signo = SIGALRM;
		event._sigev_un._tid = static_cast<pid_t>(threadId());
		WatchdogTimerMade = ::syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &WatchdogTimer) == 0;
	}
	if (!WatchdogTimerMade)
	{
		::alarm(seconds);
		return;
	}
	struct itimerspec when;
	std::memset(&when, 0, sizeof(when));
	when.it_value.tv_sec = static_cast<time_t>(seconds);
	::syscall(SYS_timer_settime, WatchdogTimer, 0, &when, nullptr);
}

void unblockSignal(int sig)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, sig);
	::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// An exit begun on another thread while a fault is reported waits here: the
// process then ends by the fault's signal, once the report is out or the
// watchdog fires, and never with the exit's status.
void waitForFaultReport()
{
	const uint32_t owner = FaultOwner.load(std::memory_order_acquire);
	if (owner == 0 || owner == threadId())
		return;
	for (;;)
		::pause();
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

// The raw lines of the threads parked meanwhile, each once.
void writeParkedLines()
{
	for (CParkedLine &parked : ParkedLines)
	{
		int ready = 2;
		if (parked.State.compare_exchange_strong(ready, 3))
			writeFaultText(parked.Text, parked.Length);
	}
}

// Ends the process by the reported fault's signal, the parked lines out.
[[noreturn]] void endReport()
{
	writeParkedLines();
	endWithSignal(FaultSignal != 0 ? FaultSignal : SIGABRT);
}

void onWatchdog(int)
{
	writeText("\nThe fault report did not finish in time: the process ends.\n");
	endReport();
}

// An abort while the fault is reported (the C library finding its heap
// broken, a failed terminate) ends the process as the fault began.
void onAbortInReport(int)
{
	writeText("\nThe fault report was aborted: the process ends.\n");
	endReport();
}

void setAction(int sig, void (*handler)(int))
{
	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_handler = handler;
	sigemptyset(&action.sa_mask);
	::sigaction(sig, &action, nullptr);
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

// The fault event of a signal, its frames walked into frames.
CFaultEvent faultEventOf(int sig, siginfo_t *info, void *context, CStackFrames &frames)
{
	uintptr_t sp = 0;
	captureFaultStack(frames, sp, context);
	// A signal sent by a process (kill, raise) carries no fault address.
	const bool sent = info->si_code <= 0;
	CFaultEvent event;
	event.Signal = sig;
	event.DataAddress = sent ? 0 : reinterpret_cast<uintptr_t>(info->si_addr);
	event.Kind = faultKind(sig, info->si_code, event.DataAddress, sp);
	if (frames.FirstIsFaultPc && frames.Count > 0)
		event.Address = frames.Pc[0];
	else if (sig == SIGFPE || sig == SIGILL)
		event.Address = event.DataAddress; // the instruction, for these signals
	event.Write = !sent && sig == SIGSEGV && isWriteAccess(context);
	event.Frames = &frames;
	return event;
}

int signalIndex(int sig)
{
	for (int i = 0; i < FaultSignalCount; ++i)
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
			armWatchdog(0);
			::sigaction(sig, &previous, nullptr);
			previous.sa_sigaction(sig, info, context);
		}
	}
	else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN && previous.sa_handler != nullptr)
	{
		armWatchdog(0);
		::sigaction(sig, &previous, nullptr);
		previous.sa_handler(sig);
	}
}

// The full report, on the report stack; returning resumes the signal handler.
void runReport()
{
	TheFaultHandler(*PendingEvent);
}

// Runs runReport on the report stack; false, having run nothing, when it
// cannot switch there. The fault signals are unblocked there, so that a
// second fault inside the report reaches the handler and ends the process.
__attribute__((noinline)) bool reportOnOwnStack()
{
	if (ReportStack == nullptr || ::getcontext(&ReportContext) != 0)
		return false;
	ReportContext.uc_stack.ss_sp = ReportStack;
	ReportContext.uc_stack.ss_size = ReportStackSize;
	ReportContext.uc_link = &HandlerContext;
	for (int sig : FaultSignals)
		sigdelset(&ReportContext.uc_sigmask, sig);
	::makecontext(&ReportContext, runReport, 0);
	return ::swapcontext(&HandlerContext, &ReportContext) == 0;
}

// A thread that faults while another reports: its raw line is kept for later
// and it waits here until the process ends.
[[noreturn]] void park(int sig, siginfo_t *info, void *context)
{
	CStackFrames frames;
	const CFaultEvent event = faultEventOf(sig, info, context, frames);
	for (CParkedLine &parked : ParkedLines)
	{
		int free = 0;
		if (parked.State.compare_exchange_strong(free, 1))
		{
			parked.Length = TheLineBuilder != nullptr ? TheLineBuilder(event, parked.Text, sizeof(parked.Text)) : 0;
			parked.State.store(2);
			break;
		}
	}
	for (;;)
		::pause();
}

void onFaultSignal(int sig, siginfo_t *info, void *context)
{
	const uint32_t self = threadId();
	uint32_t owner = 0;
	if (!FaultOwner.compare_exchange_strong(owner, self))
	{
		if (owner != self)
			park(sig, info, context);
		// A second fault inside the report itself.
		writeText("\nA second fault occurred while the first was reported: the process ends.\n");
		endReport();
	}
	// From here a report that hangs or aborts ends the process by this signal.
	FaultSignal = sig;
	setAction(SIGALRM, onWatchdog);
	armWatchdog(ReportSeconds);
	unblockSignal(SIGALRM);
	setAction(SIGABRT, onAbortInReport);

	// The raw line first, from this stack, before anything that could fail.
	const CFaultEvent event = faultEventOf(sig, info, context, FaultFrames);
	if (TheLineBuilder != nullptr)
		writeFaultText(FaultLine, TheLineBuilder(event, FaultLine, sizeof(FaultLine)));

	// An exit that is running its handlers on another thread takes this one
	// next, and waits; one that has not begun meets the one registered at the
	// installation. Registering may allocate: it comes after the raw line.
	std::atexit(waitForFaultReport);

	if (TheFaultHandler != nullptr)
	{
		PendingEvent = &event;
		if (!reportOnOwnStack())
			runReport();
	}
	writeParkedLines();
	chainPrevious(sig, info, context);
	endReport();
}

// Maps a signal stack with a guard page below it, its pages committed only
// when touched; null when it cannot.
void *mapSignalStack(size_t size)
{
	const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
	const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE;
	void *block = ::mmap(nullptr, size + page, PROT_READ | PROT_WRITE, flags, -1, 0);
	if (block == MAP_FAILED)
		return nullptr;
	::mprotect(block, page, PROT_NONE);
	return static_cast<char *>(block) + page;
}

void unmapSignalStack(void *stack, size_t size)
{
	const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
	::munmap(static_cast<char *>(stack) - page, size + page);
}

bool hasSignalStack()
{
	stack_t current;
	return ::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

bool useSignalStack(void *stack, size_t size)
{
	stack_t next;
	std::memset(&next, 0, sizeof(next));
	next.ss_sp = stack;
	next.ss_size = size;
	return ::sigaltstack(&next, nullptr) == 0;
}

// A thread's own signal stack is given back when the thread ends, by a
// thread-specific key: its destructor runs when a thread ends, never at exit,
// so that a fault in a global destructor still finds the stack of the thread
// that runs the exit.
pthread_key_t SignalStackKey;
pthread_once_t SignalStackKeyOnce = PTHREAD_ONCE_INIT;
bool SignalStackKeyMade = false;

void releaseSignalStack(void *stack)
{
	stack_t current;
	if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack)
	{
		stack_t off;
		std::memset(&off, 0, sizeof(off));
		off.ss_flags = SS_DISABLE;
		::sigaltstack(&off, nullptr);
	}
	unmapSignalStack(stack, SignalStackSize);
}

void makeSignalStackKey()
{
	SignalStackKeyMade = ::pthread_key_create(&SignalStackKey, releaseSignalStack) == 0;
}

// The set-up thread's signal stack: kept until the process ends, since its
// faults may come from exit handlers.
void *SetupSignalStack = nullptr;

} // namespace

bool installFaultHandlers(TFaultLineBuilder line, TFaultHandler report)
{
	// Read the modules and their symbols now: a report only consults them.
	prepareFaultSymbols();
	TheLineBuilder = line;
	TheFaultHandler = report;
	if (!hasSignalStack())
	{
		if (SetupSignalStack == nullptr)
			SetupSignalStack = mapSignalStack(SignalStackSize);
		if (SetupSignalStack != nullptr)
			useSignalStack(SetupSignalStack, SignalStackSize);
	}
	if (ReportStack == nullptr)
		ReportStack = mapSignalStack(ReportStackSize);
	// An exit begun while a fault is reported waits for the report.
	static bool exitWaits = std::atexit(waitForFaultReport) == 0;
	(void)exitWaits;

	struct sigaction action;
	std::memset(&action, 0, sizeof(action));
	action.sa_sigaction = onFaultSignal;
	action.sa_flags = SA_SIGINFO | SA_ONSTACK;
	sigemptyset(&action.sa_mask);
	bool ok = true;
	for (int i = 0; i < FaultSignalCount; ++i)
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

void ensureFaultStack()
{
	if (hasSignalStack())
		return;
	::pthread_once(&SignalStackKeyOnce, makeSignalStackKey);
	void *stack = mapSignalStack(SignalStackSize);
	if (stack == nullptr)
		return;
	if (!useSignalStack(stack, SignalStackSize))
	{
		unmapSignalStack(stack, SignalStackSize);
		return;
	}
	// Without the key the stack is kept until the process ends.
	if (SignalStackKeyMade)
		::pthread_setspecific(SignalStackKey, stack);
}

uint32_t faultReportingThread()
{
	return FaultOwner.load(std::memory_order_acquire);
}

bool reportingFault()
{
	const uint32_t owner = faultReportingThread();
	return owner != 0 && owner == threadId();
}

void extendFaultWatchdog(unsigned seconds)
{
	if (reportingFault())
		armWatchdog(seconds);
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
	struct stat st;
	const int fd = ::stat(TextFilePath, &st) == 0 && S_ISREG(st.st_mode)
	                   ? ::open(TextFilePath, O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK)
	                   : -1;
	if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
		::close(fd);
	else if (fd >= 0)
		TextFileFd.store(fd);
	TextFileReady.store(true, std::memory_order_release);
}

void writeFaultText(const char *text, size_t length)
{
	writeAll(STDERR_FILENO, text, length);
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

} // namespace OS
} // namespace KVMISC
