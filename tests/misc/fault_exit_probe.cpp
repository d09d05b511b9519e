// A small program for the fault path at the edges of a process's life: faults
// and failed checks in namespace-scope destructors, the set-up from a global
// constructor, a fault racing the return of main or the global destructors,
// a stack overflow at exit, a fault with SIGALRM blocked everywhere. The case
// is named by FAULT_EXIT_CASE, read by a global constructor, so that it is
// known before main. Its own objects are linked before the libraries: they
// are constructed first and destroyed last, as a program's are. Its name is
// longer than a short string's inline buffer, so that the process name shown
// on log lines needs the heap.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include <unistd.h>

#include "misc/fault.h"
#include "misc/log.h"
#include "misc/report_forms.h"

using namespace KVMISC;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own fault handler would be chained after ours and end the
// process with its exit code: the process must end by the fault's signal.
extern "C" const char *__asan_default_options()
{
	return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif

namespace {

#define KV_FAULTY __attribute__((noinline, no_sanitize("address", "undefined")))

volatile int *NullTarget = nullptr;

KV_FAULTY void writeToNull()
{
	*NullTarget = 1;
}

volatile bool StopRecursion = false;

KV_FAULTY int recurseForEver(int depth)
{
	volatile char pad[1024];
	pad[0] = static_cast<char>(depth);
	if (StopRecursion)
		return 0;
	return recurseForEver(depth + 1) + pad[0];
}

void say(const char *text)
{
	const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
	(void)n;
}

// An allocator with a lock of its own, which can be made to fault while it
// holds that lock: the full report then waits on it until the watchdog.
std::mutex AllocatorMutex;
std::atomic<bool> FaultInAllocator(false);

void *allocate(std::size_t size)
{
	std::lock_guard<std::mutex> guard(AllocatorMutex);
	if (FaultInAllocator.load(std::memory_order_relaxed))
		writeToNull();
	void *p = std::malloc(size != 0 ? size : 1);
	if (p == nullptr)
		throw std::bad_alloc();
	return p;
}

enum TCase
{
	CaseNone,
	CaseFaultInDestructor,
	CaseCheckInDestructor,
	CaseSetupInConstructor,
	CaseCheckInConstructor,
	CaseFaultRacingReturn,
	CaseFaultRacingExit,
	CaseAlarmBlocked,
	CaseOverflowAtExit,
};

TCase caseNamed(const char *name)
{
	static const struct
	{
		const char *Name;
		TCase Case;
	} Cases[] = {
		{"fault-in-destructor", CaseFaultInDestructor}, {"check-in-destructor", CaseCheckInDestructor},
		{"setup-in-constructor", CaseSetupInConstructor}, {"check-in-constructor", CaseCheckInConstructor},
		{"fault-racing-return", CaseFaultRacingReturn}, {"fault-racing-exit", CaseFaultRacingExit},
		{"alarm-blocked", CaseAlarmBlocked},
		{"overflow-at-exit", CaseOverflowAtExit},
	};
	for (const auto &c : Cases)
	{
		if (name != nullptr && std::strcmp(name, c.Name) == 0)
			return c.Case;
	}
	return CaseNone;
}

// How long the exit goes on after a thread faults, in milliseconds.
int RaceDelay = 2;
std::atomic<bool> Faulting(false);
std::atomic<bool> FaultNow(false);

// A thread that faults once told to, then tells it is faulting.
void startFaultingThread()
{
	std::thread([] {
		while (!FaultNow)
			std::this_thread::yield();
		say("faulting now\n");
		Faulting = true;
		writeToNull();
	}).detach();
}

void faultOnTheThreadAndWait()
{
	FaultNow = true;
	while (!Faulting)
		std::this_thread::yield();
	std::this_thread::sleep_for(std::chrono::milliseconds(RaceDelay));
}

// The conditions of the failed checks, false, each named for its place.
volatile bool InMain = false;
volatile bool InGlobalConstructor = false;
volatile bool InGlobalDestructor = false;

// Constructed before the libraries' own objects and destroyed after them.
struct CEdges
{
	TCase Case;

	// Kept out of line, so that the stack of a check made here names it.
	__attribute__((noinline)) CEdges() : Case(caseNamed(std::getenv("FAULT_EXIT_CASE")))
	{
		if (Case == CaseSetupInConstructor)
			setupDebug(nullptr, true);
		if (Case == CaseCheckInConstructor)
			assertCheck(InGlobalConstructor);
	}

	~CEdges()
	{
		switch (Case)
		{
		case CaseFaultInDestructor:
			say("faulting now\n");
			writeToNull();
			// Not a tail call: the destructor stays on the stack.
			say("the destructor went on after the fault\n");
			break;
		case CaseCheckInDestructor:
			// Built from two parts, after a line of two parts in main.
			assertCheckMsg(InGlobalDestructor, "at %s", "exit");
			say("the destructor went on\n");
			break;
		case CaseFaultRacingExit:
			// The exit goes on, past the handlers registered at the set-up.
			faultOnTheThreadAndWait();
			break;
		case CaseOverflowAtExit:
			say("faulting now\n");
			StopRecursion = recurseForEver(0) != 0;
			break;
		default:
			break;
		}
	}
} Edges;

// The thread of a program that takes every signal through sigwait.
void signalThread()
{
	sigset_t all;
	sigfillset(&all);
	for (;;)
	{
		int sig = 0;
		sigwait(&all, &sig);
	}
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

int main(int argc, char **argv)
{
	switch (Edges.Case)
	{
	case CaseFaultInDestructor:
		setupDebug(nullptr, true);
		logInfo("main returns");
		return 3;
	case CaseCheckInDestructor:
		assertCheckMsg(InMain, "in %s", "main, a line of two parts");
		return 3;
	case CaseSetupInConstructor:
		logInfo("main runs");
		say("faulting now\n");
		writeToNull();
		return 3;
	case CaseCheckInConstructor:
		logInfo("main runs");
		return 3;
	case CaseFaultRacingReturn:
	case CaseFaultRacingExit:
		// The exit goes on this many milliseconds after the thread faults: from
		// the return of main, or from a global destructor.
		RaceDelay = argc > 1 ? std::atoi(argv[1]) : 2;
		setupDebug(nullptr, true);
		logInfo("before the fault");
		startFaultingThread();
		if (Edges.Case == CaseFaultRacingReturn)
			faultOnTheThreadAndWait();
		return 0;
	case CaseAlarmBlocked:
	{
		// Every thread blocks every signal but the faults; one takes them all.
		sigset_t all;
		sigfillset(&all);
		for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL})
			sigdelset(&all, sig);
		pthread_sigmask(SIG_BLOCK, &all, nullptr);
		std::thread(signalThread).detach();
		setupDebug(nullptr, true);
		logInfo("before the fault");
		say("faulting now\n");
		FaultInAllocator = true;
		int *p = new int(1); // faults with the allocator's lock held
		delete p;
		return 3;
	}
	case CaseOverflowAtExit:
		enableFaultStack();
		setupDebug(nullptr, true);
		logInfo("main returns");
		return 3;
	case CaseNone:
		break;
	}
	say("FAULT_EXIT_CASE names no case\n");
	return 2;
}
