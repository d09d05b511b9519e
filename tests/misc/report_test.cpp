/*
 * Drives showReport as a user at a terminal would, and checks both what it prints and what it
 * answers. runOnTerminal starts the report in a child on a pseudo-terminal, types the given keys
 * one at a time and returns an Outcome with the screen text and the way the child ended. The exit
 * status carries the answer and the box state, since nothing the child changes in memory reaches
 * the test process. Globals such as ReportEmailHook therefore have to be set before the child
 * starts.
 */
#include "misc/report.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace KVMISC;

namespace {

struct ReportArgs
{
	std::string Title, Header, Body = "Reason: test\n";
	bool OfferBox = true;
	int DebugMode = 2;
	bool Ignore = true;
	int QuitMode = 2;
	bool InitialBox = false;
	bool Waiting = false; // WaitingForAnswer writes WaitingMarker on the terminal
};

const char *const WaitingMarker = "<waiting>";

void writeWaitingMarker()
{
	// Writing straight to the descriptor leaves nothing in a buffer, so the marker's place on the
	// screen tells when the call came.
	if (write(1, WaitingMarker, std::strlen(WaitingMarker)) < 0)
		_exit(99);
}

// How the child ended and what it showed. Status 112, for example, decodes to result 2 with the
// box ticked, and 12 to the same result without it; result() gives -1 for a child ended by a
// signal or with a status below 10.
struct Outcome
{
	bool Exited = false;
	int Status = -1;  // exit status when Exited
	int Signal = 0;   // signal that ended the child otherwise
	std::string Screen;

	// The child exits with 10 + result, plus 100 when the box ended ticked.
	int result() const { return Exited && Status >= 10 ? (Status - 10) % 100 : -1; }
	bool box() const { return Exited && Status >= 110; }
};

// Runs showReport in a child whose controlling terminal is a new
// pseudo-terminal, types keys once the prompt has appeared, and collects what
// the child showed.
Outcome runOnTerminal(const ReportArgs &a, const std::string &keys)
{
	int master = -1;
	pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
	if (pid == 0)
	{
		CReportOptions options;
		options.Title = a.Title;
		options.Header = a.Header;
		options.Subject = "subject";
		options.Body = a.Body;
		options.OfferIgnoreAgain = a.OfferBox;
		options.DebugMode = a.DebugMode;
		options.IgnoreEnabled = a.Ignore;
		options.QuitMode = a.QuitMode;
		options.OfferSendReport = true;
		if (a.Waiting)
			options.WaitingForAnswer = writeWaitingMarker;
		bool box = a.InitialBox;
		TReportResult r = showReport(options, box);
		// _exit skips exit handlers and stdio flushing, so the child does not run or print again
		// what it inherited from the test process.
		_exit(10 + static_cast<int>(r) + (box ? 100 : 0));
	}
	Outcome out;
	if (pid < 0)
		return out;
	size_t sent = 0;
	size_t prompts = 0;
	// Counts the 200 ms timeouts of the whole run and is not reset by output, so the 51st ends a
	// stuck child after about 10.2 seconds of silence in all.
	int quiet = 0;
	char buf[4096];
	for (;;)
	{
		// A key goes out for every new prompt, or when the child stays quiet
		// (a key that changes nothing shows no new prompt).
		pollfd pfd = {master, POLLIN, 0};
		const int ready = poll(&pfd, 1, 200);
		if (ready > 0)
		{
			// On Linux a read from the master fails with EIO, rather than returning 0, once the
			// child's side is closed, so both results end the loop.
			ssize_t n = read(master, buf, sizeof(buf));
			if (n <= 0)
				break; // the child closed the terminal
			out.Screen.append(buf, static_cast<size_t>(n));
			// Prompts are counted afresh over the whole screen because a read may split "? " in
			// two. Other text counts as well, so a title, header or body holding "? " would
			// release a key too early.
			prompts = 0;
			for (size_t p = out.Screen.find("? "); p != std::string::npos; p = out.Screen.find("? ", p + 1))
				++prompts;
			// Output without a new prompt, such as an echoed key, releases nothing: with one key
			// sent and one prompt seen, the loop waits on. A timeout bypasses this check, which
			// lets "xz\n" proceed although x and z bring no prompt.
			if (sent >= prompts)
				continue;
		}
		else if (++quiet > 50)
		{
			kill(pid, SIGKILL); // no answer in ten seconds: the child is stuck
			break;
		}
		else if (ready < 0 || prompts == 0)
		{
			continue;
		}
		if (sent < keys.size())
		{
			if (write(master, &keys[sent], 1) != 1)
				break;
			++sent;
		}
	}
	// Closing the master hangs up the child's terminal, so a child still waiting for a key is not
	// left there while waitpid waits for it.
	close(master);
	int status = 0;
	waitpid(pid, &status, 0);
	out.Exited = WIFEXITED(status);
	if (out.Exited)
		out.Status = WEXITSTATUS(status);
	else if (WIFSIGNALED(status))
		out.Signal = WTERMSIG(status);
	return out;
}

} // namespace

TEST(Report, LineEndsForTheReportBox)
{
	// A lone newline gains a carriage return, one that already has it stays as it is, and a
	// newline at the very start is left bare.
	EXPECT_EQ(reportLineEnds("one\ntwo\r\nthree"), "one\r\ntwo\r\nthree");
	EXPECT_EQ(reportLineEnds("\nfirst"), "\nfirst");
	EXPECT_EQ(reportLineEnds("a\n\n"), "a\r\n\r\n");
	EXPECT_EQ(reportLineEnds(""), "");
}

TEST(Report, WithoutTerminalThereIsNoWindow)
{
	pid_t pid = fork();
	if (pid == 0)
	{
		setsid(); // a new session has no controlling terminal
		bool box = false;
		_exit(static_cast<int>(showReport("t", "", "s", "b", true, 2, true, 2, true, box)));
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), ReportNoWindow);
}

TEST(Report, DefaultTitleAndHeaderAndTheBody)
{
	ReportArgs a;
	a.Body = "line one\nReason: 100% %s\n";
	Outcome o = runOnTerminal(a, "\n");
	EXPECT_EQ(o.result(), ReportIgnore);
	EXPECT_NE(o.Screen.find("Kivo report"), std::string::npos) << o.Screen;
	EXPECT_NE(o.Screen.find("This application stopped to display this report."), std::string::npos);
	EXPECT_NE(o.Screen.find("Reason: 100% %s"), std::string::npos);
	EXPECT_NE(o.Screen.find("Don't display this report again"), std::string::npos);
	// No email hook: no mail sentence and no Send report answer.
	EXPECT_EQ(o.Screen.find("Send report"), std::string::npos);

	a.Title = "tool Kivo Assert";
	a.Header = "Custom header";
	o = runOnTerminal(a, "i");
	EXPECT_NE(o.Screen.find("tool Kivo Assert"), std::string::npos);
	EXPECT_NE(o.Screen.find("Custom header"), std::string::npos);
	EXPECT_EQ(o.Screen.find("Kivo report"), std::string::npos);
}

TEST(Report, Answers)
{
	struct Case
	{
		const char *name;
		std::string keys;
		int debugMode, quitMode;
		bool ignore;
		int result;
		bool box;
	} cases[] = {
		{"enter", "\n", 2, 2, true, ReportIgnore, false},
		{"escape", "\x1b", 2, 2, true, ReportIgnore, false},
		{"escape with Ignore disabled", "\x1b", 2, 2, false, ReportIgnore, false},
		{"ignore", "I", 2, 2, true, ReportIgnore, false},
		{"debug answered", "d", 2, 2, true, ReportDebug, false},
		{"quit answered", "q", 2, 2, true, ReportQuit, false},
		{"tick then ignore", "ti", 2, 2, true, ReportIgnore, true},
		{"tick twice", "ttq", 2, 2, true, ReportQuit, false},
		{"disabled debug and quit keys do nothing", "dqi", 0, 0, true, ReportIgnore, false},
		{"unknown keys do nothing", "xz\n", 2, 2, true, ReportIgnore, false},
	};
	for (const Case &c : cases)
	{
		ReportArgs a;
		a.DebugMode = c.debugMode;
		a.QuitMode = c.quitMode;
		a.Ignore = c.ignore;
		Outcome o = runOnTerminal(a, c.keys);
		EXPECT_EQ(o.result(), c.result) << c.name << "\n" << o.Screen;
		EXPECT_EQ(o.box(), c.box) << c.name;
	}
}

TEST(Report, BoxStartsFromTheGivenStateAndCanBeLeftOut)
{
	ReportArgs a;
	a.InitialBox = true;
	Outcome o = runOnTerminal(a, "\n");
	EXPECT_TRUE(o.box());
	EXPECT_NE(o.Screen.find("[x] Don't display"), std::string::npos) << o.Screen;

	a.OfferBox = false;
	a.InitialBox = false;
	o = runOnTerminal(a, "ti");
	EXPECT_FALSE(o.box()) << "the box is not offered, so it cannot be ticked";
	EXPECT_EQ(o.Screen.find("Don't display"), std::string::npos);
}

TEST(Report, WaitingForAnswerOnceTheReportIsOut)
{
	// Ticking the box twice shows the prompt three times; the wait starts at
	// the first.
	ReportArgs a;
	a.Body = "the body\n";
	a.Waiting = true;
	Outcome o = runOnTerminal(a, "tti");
	EXPECT_EQ(o.result(), ReportIgnore);
	const std::string prompt = "(Enter or Escape: Ignore) ? ";
	const size_t marker = o.Screen.find(WaitingMarker);
	ASSERT_NE(marker, std::string::npos) << o.Screen;
	EXPECT_EQ(o.Screen.find(WaitingMarker, marker + 1), std::string::npos) << "called more than once:\n" << o.Screen;
	const size_t first = o.Screen.find(prompt);
	EXPECT_LT(o.Screen.find("the body"), first);
	EXPECT_LT(first, marker) << "called before the prompt was out:\n" << o.Screen;
	EXPECT_LT(marker, o.Screen.find(prompt, first + 1)) << o.Screen;
}

TEST(Report, EndOfInputAnswersIgnore)
{
	ReportArgs a;
	Outcome o = runOnTerminal(a, "\x04");
	EXPECT_EQ(o.result(), ReportIgnore);
}

TEST(Report, QuitModeOneEndsTheProcessWithStatusZero)
{
	ReportArgs a;
	a.QuitMode = 1;
	Outcome o = runOnTerminal(a, "q");
	EXPECT_TRUE(o.Exited);
	EXPECT_EQ(o.Status, 0) << "ended from inside the report, before it returned";
}

TEST(Report, DebugModeOneBreaksAtOnce)
{
	ReportArgs a;
	a.DebugMode = 1;
	Outcome o = runOnTerminal(a, "d");
	EXPECT_FALSE(o.Exited);
	EXPECT_EQ(o.Signal, SIGTRAP);
}

namespace {

int HookCalls = 0;
std::string HookBody;

// Runs in the child, so its verdict on the arguments travels through the return value: true leads
// to the message that the email was sent, which the test looks for on the screen.
bool recordingHook(const std::string &a, const std::string &b, const std::string &c, const std::string &subject,
                   const std::string &body, unsigned long word)
{
	++HookCalls;
	HookBody = body;
	return a.empty() && b.empty() && c.empty() && subject == "subject" && word == 0;
}

} // namespace

TEST(Report, SendReportThroughTheHook)
{
	// The hook is called in the child; its answer shows on the screen.
	ReportEmailHook = recordingHook;
	ReportArgs a;
	a.Body = "one\ntwo\n";
	Outcome o = runOnTerminal(a, "si");
	// The hook is global to the test process: left set, it would bring the Send report answer into
	// reports shown by tests that run after this one.
	ReportEmailHook = nullptr;
	EXPECT_EQ(o.result(), ReportIgnore);
	EXPECT_NE(o.Screen.find("Send report will only email the contents of the box below."), std::string::npos);
	EXPECT_NE(o.Screen.find("The email was successfully sent"), std::string::npos) << o.Screen;
	EXPECT_EQ(o.Screen.find("[S]end report", o.Screen.find("successfully sent")), std::string::npos)
		<< "a sent report is not offered again";
}
