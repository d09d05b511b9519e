/*
 * Checks how the process-wide diagnostics come into being and what a failed check reports. The
 * logs and default displayers are globals that stay null until setupDebug or a first report
 * creates and connects them, and a later set-up changes nothing. The tests therefore need a
 * process in which nothing has been reported yet. The assert tests record AssertLog and capture
 * the console, and show that a silencing flag belongs to each place in the source.
 */
#include "misc/debug.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "test_files.h"

#include "misc/displayer.h"
#include "misc/mem_displayer.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

using KVTEST::readFile;

namespace {

// The size is compared first: with a longer tail the subtraction would wrap around and compare
// would throw.
bool endsWith(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reaches one and the same check twice, since a second assertCheck written out would have its own
// flag. The caller's counter shows that execution continues after each failure.
void failTwiceAtOneSite(int &reached)
{
	for (int i = 0; i < 2; ++i)
	{
		assertCheck(reached < 0);
		++reached;
	}
}

} // namespace

TEST(DebugSetup, NothingExistsBeforeTheFirstReport)
{
	int x = 1;
	// Checks that hold must not trigger the set-up, so the logs stay null.
	assertCheck(x == 1);
	assertCheckMsg(x == 1, "fine %d", x);
	EXPECT_FALSE(debugIsSetUp());
	EXPECT_EQ(WarningLog, nullptr);
	EXPECT_EQ(AssertLog, nullptr);
	EXPECT_FALSE(std::filesystem::exists("log.log"));
}

TEST(DebugSetup, FirstWarningCreatesLogFileInTheWorkingDirectory)
{
	testing::internal::CaptureStdout();
	logWarning("first %s", "warning");
	const std::string console = testing::internal::GetCapturedStdout();
	EXPECT_TRUE(debugIsSetUp());
	EXPECT_NE(console.find("WRN"), std::string::npos);
	EXPECT_NE(console.find("debug_test.cpp"), std::string::npos);
	EXPECT_TRUE(endsWith(console, " : first warning\n")) << console;

	// No directory was given, so the file name is built from the working directory.
	const std::string path = std::filesystem::current_path().string() + "/log.log";
	ASSERT_NE(TheFileDisplayer, nullptr);
	EXPECT_EQ(TheFileDisplayer->fileName(), path);
	const std::string text = readFile("log.log");
	// rfind limited to position 0 tests whether the text starts this way.
	ASSERT_EQ(text.rfind("\nLog Starting [", 0), 0u) << text;
	EXPECT_NE(text.find(" debug_test WRN"), std::string::npos) << text;
	EXPECT_TRUE(endsWith(text, " : first warning\n")) << text;
	ASSERT_NE(TheMemDisplayer, nullptr);
	// The warning that caused the set-up is itself kept; the start line of the file is not part of
	// the history.
	EXPECT_EQ(TheMemDisplayer->history().size(), 1u);
}

TEST(DebugSetup, DefaultWiring)
{
	setupDebug(nullptr, true);
	ASSERT_NE(TheMsgBoxDisplayer, nullptr) << "no debugger in the test run";
	IDisplayer *sd = TheStdDisplayer, *fd = TheFileDisplayer, *mb = TheMsgBoxDisplayer, *md = TheMemDisplayer;
	typedef std::vector<IDisplayer *> List;
	// Errors and failed asserts also go to the message box, warnings and infos only to console and
	// file. DebugLog has no ordinary displayer.
	EXPECT_EQ(ErrorLog->displayers(), (List{sd, fd, mb}));
	EXPECT_EQ(WarningLog->displayers(), (List{sd, fd}));
	EXPECT_EQ(InfoLog->displayers(), (List{sd, fd}));
	EXPECT_EQ(DebugLog->displayers(), List{});
	EXPECT_EQ(AssertLog->displayers(), (List{sd, fd, mb}));
	// The memory displayer is on the bypass list of all five logs, so the history also receives
	// debug lines.
	for (CLog *log : {ErrorLog, WarningLog, InfoLog, DebugLog, AssertLog})
		EXPECT_EQ(log->bypassDisplayers(), List{md});
	EXPECT_EQ(ErrorLog->kind(), KindError);
	EXPECT_EQ(WarningLog->kind(), KindWarning);
	EXPECT_EQ(InfoLog->kind(), KindInformation);
	EXPECT_EQ(DebugLog->kind(), KindDebug);
	EXPECT_EQ(AssertLog->kind(), KindAssert);
	EXPECT_EQ(TheStdDisplayer->displayerName(), "DEFAULT_SD");
	EXPECT_EQ(TheMsgBoxDisplayer->displayerName(), "DEFAULT_MBD");
	EXPECT_EQ(TheFileDisplayer->displayerName(), "DEFAULT_FD");
	EXPECT_EQ(TheMemDisplayer->displayerName(), "DEFAULT_MD");
}

TEST(DebugSetup, GivenDirectoryAndNoFile)
{
	setupDebug("some/dir/", true);
	ASSERT_NE(TheFileDisplayer, nullptr);
	// The set-up succeeds and keeps this name although the test never creates the directory.
	EXPECT_EQ(TheFileDisplayer->fileName(), "some/dir/log.log");
	// A second set-up changes nothing.
	setupDebug(nullptr, false);
	EXPECT_EQ(TheFileDisplayer->fileName(), "some/dir/log.log");
}

TEST(DebugSetup, WithoutLogFile)
{
	setupDebug(nullptr, false);
	EXPECT_EQ(TheFileDisplayer, nullptr);
	// Only the console displayer is left.
	EXPECT_EQ(WarningLog->displayers().size(), 1u);
	logWarning("no file");
	EXPECT_FALSE(std::filesystem::exists("log.log"));
}

TEST(DebugSetup, SecondInitDebug2WarnsAndAttachesNothing)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer warnings;
	// With true the recorder goes on the bypass list, so displayers() must still count two below:
	// console and file.
	WarningLog->attachDisplayer(&warnings, true);
	initDebug2(true);
	EXPECT_EQ(warnings.messages(), std::vector<std::string>{"KVMISC::initDebug2() already called\n"});
	EXPECT_EQ(WarningLog->displayers().size(), 2u);
	EXPECT_EQ(InfoLog->bypassDisplayers().size(), 1u);
}

TEST(DebugSetup, InfoAndDebugLines)
{
	setupDebug(nullptr, true);
	testing::internal::CaptureStdout();
	logInfo("info %d", 3);
	DebugLog->displayLine("debug only");
	const std::string console = testing::internal::GetCapturedStdout();
	EXPECT_NE(console.find("INF"), std::string::npos);
	EXPECT_EQ(console.find("debug only"), std::string::npos);
	// Both lines are in memory, in order; the debug line at index 1 is the one missing from
	// console and file.
	ASSERT_EQ(TheMemDisplayer->history().size(), 2u);
	EXPECT_NE(TheMemDisplayer->history()[1].find("DBG"), std::string::npos);
	EXPECT_EQ(readFile("log.log").find("debug only"), std::string::npos);
}

TEST(AssertChecks, MessagesOfTheFourForms)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	testing::internal::CaptureStdout();
	int len = 2000000;
	// Written without spaces on purpose: the report quotes the condition as it stands in the
	// source, so reformatting this line breaks the expected text.
	assertCheck(len<1000000);
	assertCheckMsg(len < 10, "len is %d, 100%%", len);
	stopCheck();
	stopCheckMsg("abc");
	// The percent sign arrives as an argument, not in the format, so it is printed as it is.
	stopCheckMsg("%s", "50% off");
	const std::string console = testing::internal::GetCapturedStdout();
	// A failed assert gives the quoted condition, a space and the message; a stop puts its message
	// directly after "STOP". The space stays even without a message.
	EXPECT_EQ(rec.messages(), (std::vector<std::string>{"\"len<1000000\" \n", "\"len < 10\" len is 2000000, 100%\n",
	                                                    "STOP\n", "STOPabc\n", "STOP50% off\n"}));
	for (const KVTEST::RecordedLine &l : rec.Lines)
	{
		EXPECT_EQ(l.File, "tests/misc/debug_test.cpp");
		EXPECT_EQ(l.Info.Kind, KindAssert);
		EXPECT_GT(l.Info.Line, 0);
	}
	EXPECT_NE(console.find("AST"), std::string::npos);
	EXPECT_NE(console.find(" : \"len<1000000\" \n"), std::string::npos) << console;
	EXPECT_FALSE(NeedBreak);
}

TEST(AssertChecks, HoldingConditionReportsNothing)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	int n = 0;
	assertCheck(n == 0);
	assertCheckMsg(n == 0, "never %d", n);
	EXPECT_TRUE(rec.Lines.empty());
}

TEST(AssertChecks, TickedBoxSilencesTheSiteForGood)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	KVTEST::CTickingDisplayer tick;
	// Ticks the box during the first report, so the second failure at that place finds its flag
	// set.
	AssertLog->attachDisplayer(&tick, false);
	testing::internal::CaptureStdout();
	int reached = 0;
	failTwiceAtOneSite(reached);
	EXPECT_EQ(reached, 2) << "execution goes on after a failed check";
	EXPECT_EQ(rec.Lines.size(), 1u) << "the second failure is silent";

	// Another site still reports, and its box starts cleared.
	TheMsgBoxDisplayer->_IgnoreAgain = true;
	// Reports although the displayer's flag was left true: what silences a check is the flag of
	// its own place. The condition fails, as reached is 2.
	assertCheck(reached < 0);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(rec.Lines.size(), 2u);
}

// The statement runs in a child process, so neither the cleared pointer nor the trap affects this
// one.
TEST(AssertChecks, WithoutMessageBoxAFailedCheckBreaks)
{
	// As with a debugger attached at set-up: no message-box displayer, and the
	// failed check ends in the breakpoint trap.
	EXPECT_EXIT(
		{
			setupDebug(nullptr, true);
			TheMsgBoxDisplayer = nullptr;
			assertCheck(1 == 2);
		},
		testing::KilledBySignal(SIGTRAP), "");
}

TEST(AssertChecks, ErrorLineReachesTheMessageBoxQuietlyUnderIgnoreAssert)
{
	// KIVO_IGNORE_ASSERT is set by the test launcher: no report is shown and
	// the program goes on.
	ASSERT_NE(std::getenv("KIVO_IGNORE_ASSERT"), nullptr);
	setupDebug(nullptr, true);
	testing::internal::CaptureStdout();
	// ErrorLog is called directly here, so the source position is set by hand before the line is
	// written.
	ErrorLog->setSourcePosition(__LINE__, __FILE__);
	// The message box is the last of ErrorLog's ordinary displayers, so the line passes through
	// console and file as well.
	ErrorLog->displayLine("fatal %s", "thing");
	const std::string console = testing::internal::GetCapturedStdout();
	EXPECT_NE(console.find("ERR"), std::string::npos);
	EXPECT_FALSE(NeedBreak);
}
