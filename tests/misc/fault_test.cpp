// The fault path under hostile conditions, each fault in a child process: a
// fault inside the allocator, faults while the memory history or a log line
// is held, and a handler installed before ours. The raw first line must come
// out whatever the state of the process; the full report follows when it can.
#include "misc/debug.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "misc/displayer.h"
#include "misc/mem_displayer.h"
#include "misc/win_thread.h"
#include "test_files.h"

using namespace KVMISC;
using KVTEST::readFile;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own fault handler would be chained after ours and end the
// process with its exit code: these tests check our handler's end alone.
extern "C" const char *__asan_default_options()
{
	return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0";
}
#endif

// An allocator with a lock of its own, which can be made to fault while it
// holds that lock: a fault report that allocates then waits on it for ever.
namespace {

// Faulting code must reach the processor: no sanitizer check in front of it.
#define KV_FAULTY __attribute__((noinline, no_sanitize("address", "undefined")))

std::mutex AllocatorMutex;
std::atomic<bool> FaultInAllocator(false);
std::atomic<bool> AbortInAllocator(false);
volatile int *NullTarget = nullptr;

KV_FAULTY void writeToNull()
{
	*NullTarget = 1;
}

void *allocate(std::size_t size)
{
	if (AbortInAllocator.load(std::memory_order_relaxed))
		std::abort();
	std::lock_guard<std::mutex> guard(AllocatorMutex);
	if (FaultInAllocator.load(std::memory_order_relaxed))
		writeToNull();
	void *p = std::malloc(size != 0 ? size : 1);
	if (p == nullptr)
		throw std::bad_alloc();
	return p;
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
	try
	{
		return allocate(size);
	}
	catch (...)
	{
		return nullptr;
	}
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

const char *const Separator = "-------------------------------\n";
const char *const WatchdogText = "The fault report did not finish in time: the process ends.";
const char *const HistoryLeftOut = "(the memory history is locked, by this thread or another one: it is left out)\n";
// Written by a child just before it faults.
const char *const FaultingNow = "faulting now\n";

// What the parent saw of a child: its end, its error output, and how long
// after FaultingNow the raw fault line arrived.
struct CChildRun
{
	int Status = 0;
	std::string Errors;
	double RawLineSeconds = -1;
	double EndSeconds = -1; // from FaultingNow to the end of the error output
};

void say(const char *text)
{
	const ssize_t n = ::write(STDERR_FILENO, text, std::strlen(text));
	(void)n;
}

// Runs body in a forked child whose error output is a pipe the parent reads
// as it comes; the child is killed after timeoutSeconds.
CChildRun runChild(const std::function<void()> &body, int timeoutSeconds = 60)
{
	CChildRun run;
	int fds[2];
	if (::pipe(fds) != 0)
		return run;
	const pid_t pid = ::fork();
	if (pid == 0)
	{
		::close(fds[0]);
		::dup2(fds[1], STDERR_FILENO);
		::close(fds[1]);
		body();
		::_exit(0);
	}
	::close(fds[1]);
	using Clock = std::chrono::steady_clock;
	const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
	Clock::time_point faulting{};
	bool sawFaulting = false, sawRaw = false;
	for (;;)
	{
		pollfd p = {fds[0], POLLIN, 0};
		const int ready = ::poll(&p, 1, 100);
		if (Clock::now() > deadline)
		{
			::kill(pid, SIGKILL);
			break;
		}
		if (ready <= 0)
			continue;
		char buffer[4096];
		const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
		if (n <= 0)
			break;
		run.Errors.append(buffer, static_cast<size_t>(n));
		const Clock::time_point now = Clock::now();
		if (!sawFaulting && run.Errors.find(FaultingNow) != std::string::npos)
		{
			sawFaulting = true;
			faulting = now;
		}
		if (sawFaulting && !sawRaw && run.Errors.find("\nFault: ") != std::string::npos)
		{
			sawRaw = true;
			run.RawLineSeconds = std::chrono::duration<double>(now - faulting).count();
		}
	}
	::close(fds[0]);
	::waitpid(pid, &run.Status, 0);
	if (sawFaulting)
	{
		run.EndSeconds = std::chrono::duration<double>(Clock::now() - faulting).count();
		std::printf("fault to end: %.3f s\n", run.EndSeconds);
	}
	return run;
}

// Runs body in a forked child on a pseudo-terminal, answers key at the
// report's prompt, and reads the screen until the child closes it.
struct CTerminalRun
{
	int Status = 0;
	std::string Screen;
	bool Answered = false;
};

CTerminalRun runOnTerminal(const std::function<void()> &body, char key)
{
	CTerminalRun run;
	int master = -1;
	const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
	if (pid == 0)
	{
		body();
		::_exit(99);
	}
	if (pid < 0)
		return run;
	const std::string prompt = "(Enter or Escape: Ignore) ? ";
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < deadline)
	{
		pollfd p = {master, POLLIN, 0};
		if (::poll(&p, 1, 100) <= 0)
			continue;
		char buffer[4096];
		const ssize_t n = ::read(master, buffer, sizeof(buffer));
		if (n <= 0)
			break; // the child closed the terminal
		run.Screen.append(buffer, static_cast<size_t>(n));
		if (!run.Answered && run.Screen.find(prompt) != std::string::npos)
			run.Answered = ::write(master, &key, 1) == 1;
	}
	::close(master);
	if (::waitpid(pid, &run.Status, WNOHANG) == 0)
	{
		::kill(pid, SIGKILL);
		::waitpid(pid, &run.Status, 0);
	}
	return run;
}

bool killedBy(int status, int sig)
{
	return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

// The raw line of a fault in text: "Fault: <name> at 0x<A>; frames: 0x<A> ...".
std::string rawLine(const std::string &text)
{
	const size_t at = text.find("\nFault: ");
	if (at == std::string::npos)
		return "";
	const size_t end = text.find('\n', at + 1);
	return text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

// True when line is the raw line of an access violation whose first frame is
// the faulting address.
bool isRawAccessViolation(const std::string &line)
{
	const std::string head = "Fault: Access Violation at 0x";
	if (line.rfind(head, 0) != 0)
		return false;
	const size_t semicolon = line.find("; frames: ");
	if (semicolon == std::string::npos)
		return false;
	const std::string address = line.substr(head.size() - 2, semicolon - head.size() + 2);
	const std::string frames = line.substr(semicolon + 10);
	if (frames.compare(0, address.size(), address) != 0)
		return false;
	for (char c : frames)
	{
		const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == 'x' || c == ' ';
		if (!allowed)
			return false;
	}
	return frames.find(" 0x") != std::string::npos; // more than the faulting frame
}

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer defers signals and holds back the watchdog's alarm"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

} // namespace

TEST(FaultPath, FaultInsideTheAllocatorStillWritesTheRawLine)
{
	SKIP_UNDER_TSAN();
	const CChildRun run = runChild([] {
		setupDebug(nullptr, true);
		logInfo("before the fault");
		say(FaultingNow);
		FaultInAllocator = true;
		int *p = new int(1); // faults with the allocator's lock held
		delete p;
	});
	// The full report allocates, waits on the allocator's lock and is ended by
	// the watchdog; the raw line was out long before.
	EXPECT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << run.Errors;
	ASSERT_GE(run.RawLineSeconds, 0) << run.Errors;
	// Written at once; the bound only leaves room for a loaded machine, and
	// stays below the watchdog's five seconds.
	EXPECT_LT(run.RawLineSeconds, 3.0);
	const std::string line = rawLine(run.Errors);
	EXPECT_TRUE(isRawAccessViolation(line)) << line;
	EXPECT_NE(run.Errors.find(WatchdogText), std::string::npos) << run.Errors;
	EXPECT_LT(run.Errors.find(line), run.Errors.find(WatchdogText));
	EXPECT_EQ(run.Errors.find("exception generated"), std::string::npos) << "the full report needs the allocator";
	// The log file, which existed at the fault, has the raw line too.
	const std::string log = readFile("log.log");
	EXPECT_NE(log.find(" : before the fault\n"), std::string::npos) << log;
	EXPECT_NE(log.find("\n" + line + "\n"), std::string::npos) << log;
}

namespace {

// A memory history that can be made to fault, or to stop for ever, while it
// records a line: its lock is held then, by the thread writing the line.
class CTrappedHistory : public CMemDisplayer
{
public:
	CTrappedHistory() : CMemDisplayer("TRAPPED") {}
	std::atomic<int> Trap{0}; // 1: fault, 2: stop for ever
	std::atomic<bool> Inside{false};

protected:
	void render(const CLineInfo &info, const char *message) override
	{
		if (Trap == 1)
			writeToNull();
		if (Trap == 2)
		{
			Inside = true;
			for (;;)
				std::this_thread::sleep_for(std::chrono::seconds(1));
		}
		CMemDisplayer::render(info, message);
	}
};

// A displayer that stops for ever inside its line.
class CStoppingDisplayer : public IDisplayer
{
public:
	CStoppingDisplayer() : IDisplayer("STOPPING") {}
	std::atomic<bool> Inside{false};

protected:
	void render(const CLineInfo &, const char *) override
	{
		Inside = true;
		for (;;)
			std::this_thread::sleep_for(std::chrono::seconds(1));
	}
};

// The full report's history part: the history or the line that says it was
// left out.
std::string historyPart(const std::string &errors)
{
	const std::string head = std::string("Log with no filter:\n") + Separator;
	const size_t at = errors.find(head);
	if (at == std::string::npos)
		return "<none>";
	const size_t end = errors.find(Separator, at + head.size());
	return errors.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
}

} // namespace

TEST(FaultPath, FaultWhileTheHistoryLockIsHeldOnTheSameThread)
{
	SKIP_UNDER_TSAN();
	const CChildRun run = runChild([] {
		setupDebug(nullptr, true);
		static CTrappedHistory history;
		TheMemDisplayer = &history;
		InfoLog->attachDisplayer(&history, true);
		logInfo("recorded before the fault");
		say(FaultingNow);
		history.Trap = 1;
		logInfo("the line being recorded");
	});
	EXPECT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << run.Errors;
	EXPECT_TRUE(isRawAccessViolation(rawLine(run.Errors))) << run.Errors;
	// The history its own thread was changing is left out, and the report
	// is complete without waiting for the watchdog.
	EXPECT_EQ(run.Errors.find(WatchdogText), std::string::npos) << run.Errors;
	const size_t full = run.Errors.find("Access Violation exception generated at ");
	ASSERT_NE(full, std::string::npos) << run.Errors;
	EXPECT_LT(run.Errors.find("\nFault: "), full) << "the raw line comes first";
	EXPECT_NE(run.Errors.find(": (anonymous namespace)::writeToNull()"), std::string::npos) << run.Errors;
	EXPECT_EQ(historyPart(run.Errors), HistoryLeftOut) << run.Errors;
}

TEST(FaultPath, FaultOnASecondThreadWhileTheMainThreadIsInsideALogLine)
{
	SKIP_UNDER_TSAN();
	struct Case
	{
		const char *Name;
		bool StopInHistory; // else in an ordinary displayer, after the history
		bool HistoryShown;
	};
	const Case cases[] = {
		{"stopped in an ordinary displayer", false, true},
		{"stopped in the memory history", true, false},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Name);
		const bool stopInHistory = c.StopInHistory;
		const CChildRun run = runChild([stopInHistory] {
			setupDebug(nullptr, true);
			static CTrappedHistory history;
			static CStoppingDisplayer stopping;
			TheMemDisplayer = &history;
			InfoLog->attachDisplayer(&history, true);
			logInfo("recorded before the fault");
			std::atomic<bool> *inside = &stopping.Inside;
			if (stopInHistory)
			{
				history.Trap = 2;
				inside = &history.Inside;
			}
			else
			{
				InfoLog->attachDisplayer(&stopping, false);
			}
			std::thread faulting([inside] {
				while (!*inside)
					std::this_thread::yield();
				say(FaultingNow);
				writeToNull();
			});
			faulting.detach();
			logInfo("the main thread's line");
		});
		EXPECT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << run.Errors;
		EXPECT_TRUE(isRawAccessViolation(rawLine(run.Errors))) << run.Errors;
		EXPECT_EQ(run.Errors.find(WatchdogText), std::string::npos) << run.Errors;
		ASSERT_NE(run.Errors.find("Access Violation exception generated at "), std::string::npos) << run.Errors;
		const std::string history = historyPart(run.Errors);
		if (c.HistoryShown)
		{
			EXPECT_NE(history.find(" : recorded before the fault\n"), std::string::npos) << history;
			EXPECT_NE(history.find(" : the main thread's line\n"), std::string::npos) << history;
		}
		else
		{
			EXPECT_EQ(history, HistoryLeftOut);
		}
	}
}

namespace {

void chainedHandler(int, siginfo_t *, void *)
{
	say("\nthe earlier handler ran\n");
	::_exit(42);
}

} // namespace

TEST(FaultPath, TheHandlerInstalledBeforeIsChainedAfterTheReport)
{
	SKIP_UNDER_TSAN();
	const CChildRun run = runChild([] {
		struct sigaction action;
		std::memset(&action, 0, sizeof(action));
		action.sa_sigaction = chainedHandler;
		action.sa_flags = SA_SIGINFO;
		sigemptyset(&action.sa_mask);
		::sigaction(SIGSEGV, &action, nullptr);
		setupDebug(nullptr, true);
		writeToNull();
	});
	ASSERT_TRUE(WIFEXITED(run.Status)) << run.Status << "\n" << run.Errors;
	EXPECT_EQ(WEXITSTATUS(run.Status), 42);
	const size_t full = run.Errors.find("Access Violation exception generated at ");
	ASSERT_NE(full, std::string::npos) << run.Errors;
	EXPECT_LT(full, run.Errors.find("the earlier handler ran")) << run.Errors;
}

namespace {

void sayAtExit()
{
	say("\nexit handlers ran\n");
}

} // namespace

TEST(FaultPath, QuitInAFaultReportEndsWithoutExitHandlers)
{
	SKIP_UNDER_TSAN();
	// The report's console form, on a pseudo-terminal that answers Quit.
	const CTerminalRun run = runOnTerminal(
		[] {
			std::atexit(sayAtExit);
			setupDebug(nullptr, true);
			writeToNull();
		},
		'q');
	ASSERT_TRUE(run.Answered) << run.Screen;
	ASSERT_TRUE(WIFEXITED(run.Status)) << run.Status << "\n" << run.Screen;
	EXPECT_EQ(WEXITSTATUS(run.Status), 0);
	EXPECT_NE(run.Screen.find("Quit"), std::string::npos) << run.Screen;
	EXPECT_EQ(run.Screen.find("exit handlers ran"), std::string::npos) << run.Screen;
}

namespace {

// Every line of text that starts with "Fault: ".
std::vector<std::string> rawLines(const std::string &text)
{
	std::vector<std::string> lines;
	size_t at = 0;
	while ((at = text.find("Fault: ", at)) != std::string::npos)
	{
		if (at == 0 || text[at - 1] == '\n')
		{
			const size_t end = text.find('\n', at);
			lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
		}
		at += 7;
	}
	return lines;
}

size_t countOf(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
		++n;
	return n;
}

} // namespace

TEST(FaultPath, ThreadsFaultingAtOnceGiveOneWholeReport)
{
	SKIP_UNDER_TSAN();
	const int runs = 10;
	const int threads = 8;
	for (int r = 0; r < runs; ++r)
	{
		SCOPED_TRACE("run " + std::to_string(r));
		const CChildRun run = runChild([] {
			setupDebug(nullptr, true);
			logInfo("before the faults");
			say(FaultingNow);
			std::atomic<int> ready(0);
			std::vector<std::thread> faulting;
			for (int t = 0; t < threads; ++t)
			{
				faulting.emplace_back([&ready] {
					ready.fetch_add(1);
					while (ready.load() < threads)
					{
					}
					writeToNull();
				});
			}
			for (std::thread &t : faulting)
				t.join();
		});
		ASSERT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << run.Errors;
		EXPECT_EQ(run.Errors.find(WatchdogText), std::string::npos) << run.Errors;
		EXPECT_EQ(countOf(run.Errors, "Access Violation exception generated at "), 1u) << run.Errors;
		EXPECT_EQ(countOf(run.Errors, "Log with no filter:\n"), 1u) << run.Errors;
		// The reporter's raw line comes before its report; the threads that
		// faulted meanwhile add theirs after it, each whole.
		const std::vector<std::string> lines = rawLines(run.Errors);
		ASSERT_GE(lines.size(), 1u) << run.Errors;
		EXPECT_LE(lines.size(), static_cast<size_t>(threads));
		for (const std::string &line : lines)
			EXPECT_TRUE(isRawAccessViolation(line)) << line;
		EXPECT_LT(run.Errors.find("\nFault: "), run.Errors.find("Access Violation exception generated at "));
	}
}

namespace {

// Breaks the C library's heap so that the allocations after the next one of
// each small size find it broken: two chunks freed, the list link of the
// second overwritten.
KV_FAULTY void corruptTheHeap()
{
	for (size_t size = 16; size <= 1024; size += 16)
	{
		void *first = std::malloc(size);
		void *second = std::malloc(size);
		// Kept as a number: the write after the free is the point.
		const volatile uintptr_t link = reinterpret_cast<uintptr_t>(second);
		std::free(first);
		std::free(second);
		*reinterpret_cast<volatile uintptr_t *>(link) = 0x1234567;
	}
}

} // namespace

volatile int Zero = 0;
volatile int Quotient = 0;

KV_FAULTY void divideByZero()
{
	Quotient = 7 / Zero;
}

TEST(FaultPath, TroubleInsideTheReportEndsByTheFirstFaultsSignal)
{
	SKIP_UNDER_TSAN();
	struct Case
	{
		const char *Name;
		bool HeapCheck; // the C library's own heap check, only in plain builds
		void (*Before)();
		void (*Fault)();
		int Signal;
		const char *Said;
	};
	const Case cases[] = {
		{"an abort in the report's first allocation", false, [] { AbortInAllocator = true; }, writeToNull, SIGSEGV,
		 "The fault report was aborted: the process ends."},
		// The C library's check aborts; a broken link it does not check
		// faults instead.
		{"a heap that the report finds broken", true, corruptTheHeap, writeToNull, SIGSEGV, nullptr},
		{"a second fault, of another kind, in the report", false, [] { FaultInAllocator = true; }, divideByZero,
		 SIGFPE, "A second fault occurred while the first was reported: the process ends."},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Name);
#if defined(__SANITIZE_ADDRESS__)
		if (c.HeapCheck)
			continue; // the sanitizer's allocator has no such check: it reports the write itself
#endif
		void (*before)() = c.Before;
		void (*fault)() = c.Fault;
		const CChildRun run = runChild([before, fault] {
			setupDebug(nullptr, true);
			logInfo("before the fault");
			say(FaultingNow);
			before();
			fault();
		});
		EXPECT_TRUE(killedBy(run.Status, c.Signal)) << run.Status << "\n" << run.Errors;
		EXPECT_EQ(rawLine(run.Errors).rfind("Fault: ", 0), 0u) << run.Errors;
		if (c.Said != nullptr)
			EXPECT_NE(run.Errors.find(c.Said), std::string::npos) << run.Errors;
		else
			EXPECT_TRUE(run.Errors.find("The fault report was aborted: the process ends.") != std::string::npos ||
			            run.Errors.find("A second fault occurred while the first was reported") != std::string::npos)
				<< run.Errors;
		EXPECT_EQ(run.Errors.find(WatchdogText), std::string::npos) << run.Errors;
	}
}

namespace {

volatile bool StopRecursion = false;

KV_FAULTY int recurseForEver(int depth)
{
	volatile char pad[1024];
	pad[0] = static_cast<char>(depth);
	if (StopRecursion)
		return 0;
	return recurseForEver(depth + 1) + pad[0];
}

class COverflowingBody : public IThreadBody
{
public:
	void run() override
	{
		say(FaultingNow);
		Result = recurseForEver(0);
	}
	volatile int Result = 0;
};

} // namespace

TEST(FaultPath, StackOverflowOnAnotherThread)
{
	SKIP_UNDER_TSAN();
	struct Case
	{
		const char *Name;
		void (*Run)();
	};
	const Case cases[] = {
		{"a thread of the library", [] {
			 static COverflowingBody body;
			 static CWinThread thread(&body);
			 thread.start();
			 thread.wait();
		 }},
		{"a thread given a signal stack", [] {
			 std::thread thread([] {
				 enableFaultStack();
				 COverflowingBody().run();
			 });
			 thread.join();
		 }},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Name);
		void (*runThread)() = c.Run;
		const CChildRun run = runChild([runThread] {
			setupDebug(nullptr, true);
			runThread();
		});
		EXPECT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << run.Errors;
		EXPECT_EQ(rawLine(run.Errors).rfind("Fault: Stack Overflow at 0x", 0), 0u) << run.Errors;
		EXPECT_NE(run.Errors.find("Stack Overflow exception generated at "), std::string::npos) << run.Errors;
		EXPECT_NE(run.Errors.find("recurseForEver(int)"), std::string::npos) << run.Errors;
		EXPECT_EQ(run.Errors.find(WatchdogText), std::string::npos) << run.Errors;
	}
}

TEST(FaultPath, ALogFileThatIsNoFileIsSkippedAndTheReportOffered)
{
	SKIP_UNDER_TSAN();
	struct Case
	{
		const char *Name;
		void (*Make)(); // makes log.log
		const char *Kind;
	};
	const Case cases[] = {
		{"a FIFO that nobody reads", [] { ASSERT_EQ(::mkfifo("log.log", 0600), 0); }, "a FIFO"},
		{"a link to a device that refuses writes", [] { ASSERT_EQ(::symlink("/dev/full", "log.log"), 0); },
		 "a device"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Name);
		struct stat device;
		if (std::string(c.Kind) == "a device" && (::stat("/dev/full", &device) != 0 || !S_ISCHR(device.st_mode)))
		{
			std::printf("/dev/full is not a device here: that case is not tried\n");
			continue;
		}
		std::remove("log.log");
		c.Make();
		const CTerminalRun run = runOnTerminal(
			[] {
				setupDebug(nullptr, true);
				logInfo("before the fault");
				logInfo("a second line");
				writeToNull();
			},
			'i');
		const std::string &screen = run.Screen;
		EXPECT_TRUE(run.Answered) << screen;
		EXPECT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << screen;
		EXPECT_EQ(screen.find(WatchdogText), std::string::npos) << screen;
		EXPECT_NE(screen.find("Access Violation exception generated at "), std::string::npos) << screen;
		// Said once, however many lines were not written.
		const std::string said = "is " + std::string(c.Kind) + ", not a regular file: the log is not written there";
		EXPECT_EQ(countOf(screen, said), 1u) << screen;
	}
}
