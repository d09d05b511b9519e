// The fault path at the edges of a process's life, through fault_exit_probe:
// faults and failed checks in global destructors and constructors, a fault
// racing the return of main or the global destructors, a fault with SIGALRM blocked in every thread, a
// stack overflow at exit. A fault gives its full report and ends the process
// by its signal; a failed check gives its line and call stack and the
// program goes on.
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const char *const WatchdogText = "The fault report did not finish in time: the process ends.";
const char *const SecondFaultText = "A second fault occurred while the first was reported";

struct CProbeRun
{
	int Status = -1;
	std::string Output; // its standard output and error output, as they came
	bool Killed = false; // still running at the deadline
};

// Runs the probe on one case, its output and error output in one pipe; it is
// killed after timeoutSeconds (SIGKILL: a probe may take SIGTERM by sigwait).
CProbeRun runProbe(const char *name, const char *argument = nullptr, int timeoutSeconds = 60)
{
	CProbeRun run;
	int fds[2];
	if (::pipe(fds) != 0)
		return run;
	const pid_t pid = ::fork();
	if (pid == 0)
	{
		::close(fds[0]);
		::dup2(fds[1], STDOUT_FILENO);
		::dup2(fds[1], STDERR_FILENO);
		::close(fds[1]);
		::setenv("FAULT_EXIT_CASE", name, 1);
		::execl(FAULT_EXIT_PROBE, FAULT_EXIT_PROBE, argument, static_cast<char *>(nullptr));
		::_exit(127);
	}
	::close(fds[1]);
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
	for (;;)
	{
		if (std::chrono::steady_clock::now() > deadline)
		{
			::kill(pid, SIGKILL);
			run.Killed = true;
			break;
		}
		pollfd p = {fds[0], POLLIN, 0};
		if (::poll(&p, 1, 100) <= 0)
			continue;
		char buffer[4096];
		const ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
		if (n <= 0)
			break;
		run.Output.append(buffer, static_cast<size_t>(n));
	}
	::close(fds[0]);
	::waitpid(pid, &run.Status, 0);
	return run;
}

bool killedBy(int status, int sig)
{
	return WIFSIGNALED(status) && WTERMSIG(status) == sig;
}

bool exitedWith(int status, int code)
{
	return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// The part of text from its first "\nCallstack:\n" after `from` to the end of
// the history that follows the stack: empty when it is not whole.
std::string stackAfter(const std::string &text, size_t from)
{
	const std::string separator = "-------------------------------\n";
	const size_t start = text.find("\nCallstack:\n", from);
	if (start == std::string::npos)
		return "";
	const size_t history = text.find("\nLog with no filter:\n" + separator, start);
	if (history == std::string::npos)
		return "";
	const size_t end = text.find(separator, history + 21 + separator.size());
	if (end == std::string::npos)
		return "";
	return text.substr(start, end + separator.size() - start);
}

#if defined(__SANITIZE_THREAD__)
// The full report allocates inside the signal handler, which ThreadSanitizer
// reports and ends; it also defers signals and holds back the watchdog.
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer reports the fault report's work inside its handler"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// Runs per case: enough to catch a race most of the time, few enough to
// keep the suite quick.
const int Runs = 3;

} // namespace

namespace {

struct CFaultCase
{
	const char *Name;
	const char *Argument;
	const char *Fault;     // the fault table's name
	const char *FrameText; // a frame the stack shows
};

// One run's checks; a failed one ends the run, not the other cases.
void checkFaultRun(const CFaultCase &c, const CProbeRun &run)
{
	const std::string &out = run.Output;
	EXPECT_FALSE(run.Killed) << out;
	EXPECT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << out;
	const size_t raw = out.find("\nFault: " + std::string(c.Fault) + " at 0x");
	ASSERT_NE(raw, std::string::npos) << out;
	const size_t full = out.find(std::string(c.Fault) + " exception generated at 0x", raw);
	ASSERT_NE(full, std::string::npos) << out;
	EXPECT_NE(stackAfter(out, full).find(c.FrameText), std::string::npos) << out;
	EXPECT_EQ(out.find(SecondFaultText), std::string::npos) << out;
	EXPECT_EQ(out.find(WatchdogText), std::string::npos) << out;
}

} // namespace

TEST(FaultAtTheEdges, AFaultGivesTheFullReportAndEndsByItsSignal)
{
	SKIP_UNDER_TSAN();
	const CFaultCase cases[] = {
		{"fault-in-destructor", nullptr, "Access Violation", "CEdges::~CEdges()"},
		{"setup-in-constructor", nullptr, "Access Violation", ": main + "},
		{"fault-racing-return", "2", "Access Violation", "writeToNull()"},
		{"fault-racing-return", "20", "Access Violation", "writeToNull()"},
		{"fault-racing-exit", "2", "Access Violation", "writeToNull()"},
		{"fault-racing-exit", "20", "Access Violation", "writeToNull()"},
		{"overflow-at-exit", nullptr, "Stack Overflow", "recurseForEver(int)"},
	};
	for (const CFaultCase &c : cases)
	{
		for (int r = 0; r < Runs; ++r)
		{
			SCOPED_TRACE(std::string(c.Name) + " " + (c.Argument != nullptr ? c.Argument : "") + ", run " +
			             std::to_string(r));
			checkFaultRun(c, runProbe(c.Name, c.Argument));
		}
	}
}

TEST(FaultAtTheEdges, TheWatchdogFiresWhenEveryThreadBlocksSigalrm)
{
	SKIP_UNDER_TSAN();
	// The fault comes with the allocator's lock held: the full report waits on
	// it, and only the watchdog can end the process.
	for (int r = 0; r < 2; ++r)
	{
		SCOPED_TRACE("run " + std::to_string(r));
		const CProbeRun run = runProbe("alarm-blocked", nullptr, 30);
		EXPECT_FALSE(run.Killed) << run.Output;
		EXPECT_TRUE(killedBy(run.Status, SIGSEGV)) << run.Status << "\n" << run.Output;
		const size_t raw = run.Output.find("\nFault: Access Violation at 0x");
		ASSERT_NE(raw, std::string::npos) << run.Output;
		EXPECT_NE(run.Output.find(WatchdogText, raw), std::string::npos) << run.Output;
	}
}

namespace {

struct CCheckCase
{
	const char *Name;
	std::vector<const char *> Checks; // the messages of the failed checks, in order
	const char *FrameText;           // a frame of the last check's stack
	const char *After;               // written once the last check is done
};

void checkCheckRun(const CCheckCase &c, const CProbeRun &run)
{
	const std::string &out = run.Output;
	EXPECT_TRUE(exitedWith(run.Status, 3)) << run.Status << "\n" << out;
	EXPECT_EQ(out.find("\nFault: "), std::string::npos) << out;
	size_t at = 0;
	std::string stack;
	for (const char *condition : c.Checks)
	{
		// The console line ends with the process name, whole.
		at = out.find(" fault_exit_probe : " + std::string(condition) + "\n", at);
		ASSERT_NE(at, std::string::npos) << condition << "\n" << out;
		stack = stackAfter(out, at);
		ASSERT_FALSE(stack.empty()) << condition << "\n" << out;
		at = out.find(stack, at) + stack.size();
	}
	EXPECT_NE(stack.find(c.FrameText), std::string::npos) << stack;
	EXPECT_NE(out.find(c.After), std::string::npos) << out;
}

} // namespace

TEST(FaultAtTheEdges, AFailedCheckReportsWholeAndTheProgramGoesOn)
{
	const CCheckCase cases[] = {
		// After a line in main, so that the log's per-thread state and the
		// symbols were made before exit.
		{"check-in-destructor",
		 {"\"InMain\" in main, a line of two parts", "\"InGlobalDestructor\" at exit"},
		 "CEdges::~CEdges()",
		 "the destructor went on\n"},
		{"check-in-constructor", {"\"InGlobalConstructor\" "}, "CEdges::CEdges()", " : main runs\n"},
	};
	for (const CCheckCase &c : cases)
	{
		for (int r = 0; r < Runs; ++r)
		{
			SCOPED_TRACE(std::string(c.Name) + ", run " + std::to_string(r));
			checkCheckRun(c, runProbe(c.Name));
		}
	}
}
