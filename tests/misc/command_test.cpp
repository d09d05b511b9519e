/*
 * Drives the command registry through findCommand, invoke and executeCommandLine, and compares the
 * answers with text captured by a recording displayer. The fixture owns the log that commands
 * answer on, so an answer stays apart from what a command does to the five process-wide logs. A
 * command created in a test registers on construction, unless its name is taken, and leaves on
 * destruction, so scopes decide what the registry holds. Several tests expect no filters, or no
 * diagnostics set up, at their start, so they need a process in which no earlier test has touched
 * the logs.
 */
#include "misc/command.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "misc/displayer.h"
#include "misc/mem_displayer.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

typedef std::vector<std::string> Strings;

// Expected texts for one built-in: help without arguments shows Name and Help on one line, help on
// a single command shows Help and then a usage line made of Name and Args.
struct Builtin
{
	const char *Name;
	const char *Args;
	const char *Help;
};

// In registry order: byte order of the names.
const Builtin Builtins[] = {
	{"addNegativeFilterDebug", "<filterstr>", "add a negative filter on DebugLog"},
	{"addNegativeFilterInfo", "<filterstr>", "add a negative filter on InfoLog"},
	{"addNegativeFilterWarning", "<filterstr>", "add a negative filter on WarningLog"},
	{"addPositiveFilterDebug", "<filterstr>", "add a positive filter on DebugLog"},
	{"addPositiveFilterInfo", "<filterstr>", "add a positive filter on InfoLog"},
	{"addPositiveFilterWarning", "<filterstr>", "add a positive filter on WarningLog"},
	{"assert", "", "generate a failed assert"},
	{"displayFilterDebug", "", "display filter on DebugLog"},
	{"displayFilterInfo", "[d|i|w|e]", "display filter on InfoLog"},
	{"displayFilterWarning", "", "display filter on WarningLog"},
	{"displayMemlog", "[<NbLines>]", "displays the last N line of the log in memory"},
	{"help", "[<variable>|<command>]", "display help on a specific variable/commands or on all variables and commands"},
	{"removeFilterDebug", "[<filterstr>]", "remove a filter on DebugLog"},
	{"removeFilterInfo", "[<filterstr>]", "remove a filter on InfoLog"},
	{"removeFilterWarning", "[<filterstr>]", "remove a filter on WarningLog"},
	{"resetFilters", "[debug|info|warning|error|assert]", "disable all filters on Kivo loggers"},
	{"stop", "", "generate a stop"},
};

// A command that records the arguments of every call and answers Accept.
class CRecordingCommand : public ICommand
{
public:
	explicit CRecordingCommand(const char *name, bool accept = true)
		: ICommand(name, "records its arguments", "<anything>"), Accept(accept)
	{
	}

	bool invoke(const std::vector<std::string> &args, CLog &) override
	{
		Calls.push_back(args);
		return Accept;
	}

	bool Accept;
	std::vector<Strings> Calls;
};

struct CommandFixture : testing::Test
{
	CLog Out{KindInformation};
	CRecordingDisplayer Answers{"OUT"};

	void SetUp() override { Out.attachDisplayer(&Answers); }

	// Finds the command and invokes it on Out. An unknown name fails the test here and returns
	// false, so a caller that expects a refusal cannot pass just because the name is misspelt.
	bool run(const char *name, const Strings &args)
	{
		ICommand *command = findCommand(name);
		EXPECT_NE(command, nullptr) << name;
		return command != nullptr && command->invoke(args, Out);
	}
};

// Index 0 to 4 means debug, info, warning, error, assert; the tables and loops below count on this
// order.
CLog *processLog(int which)
{
	// Read anew on each call: the log pointers are null until diagnostics are set up, so a static
	// array could keep nulls for good.
	CLog *const logs[] = {DebugLog, InfoLog, WarningLog, ErrorLog, AssertLog};
	return logs[which];
}

// Puts one positive and one negative filter on each of the five logs.
void filterEveryLog()
{
	// Must come before the loop, which dereferences the log pointers. Repeating it for a later
	// case changes nothing.
	setupDebug(nullptr, true);
	for (int i = 0; i < 5; ++i)
	{
		processLog(i)->addPositiveFilter("p");
		processLog(i)->addNegativeFilter("n");
	}
}

// False only when both lists are empty, so one leftover filter of either sign counts.
bool hasFilters(CLog *log)
{
	return !log->positiveFilters().empty() || !log->negativeFilters().empty();
}

} // namespace

TEST_F(CommandFixture, HelpListsTheBuiltInsInRegistryOrder)
{
	ASSERT_NE(CommandRegistry, nullptr);
	Strings names;
	for (const TCommandRegistry::value_type &entry : *CommandRegistry)
		names.push_back(entry.first);
	Strings expectedNames, expectedLines;
	for (const Builtin &b : Builtins)
	{
		expectedNames.push_back(b.Name);
		std::string padded = b.Name;
		// The name column is at least 15 wide but never cuts a name: "stop" gets 11 spaces before
		// the colon, while "addPositiveFilterInfo" with its 21 characters stays whole. Without
		// this test, resize would shorten the long names.
		if (padded.size() < 15)
			padded.resize(15, ' ');
		expectedLines.push_back(padded + ": " + b.Help + "\n");
	}
	EXPECT_EQ(names, expectedNames);

	EXPECT_TRUE(run("help", {}));
	EXPECT_EQ(Answers.messages(), expectedLines);
	// Stops the test before the fixed indexes below could run past the end.
	ASSERT_EQ(Answers.Lines.size(), 17u);
	// Two lines spelled out in full, one padded and one too long to pad, so that an error in the
	// padding code above cannot hide an equal error in the command.
	EXPECT_EQ(Answers.messages()[16], "stop           : generate a stop\n");
	EXPECT_EQ(Answers.messages()[4], "addPositiveFilterInfo: add a positive filter on InfoLog\n");
}

TEST_F(CommandFixture, HelpOnOneCommand)
{
	for (const Builtin &b : Builtins)
	{
		Answers.Lines.clear();
		EXPECT_TRUE(run("help", {b.Name}));
		// The space after the name is written even when Args is empty, so the usage line of "stop"
		// ends in a space before the newline.
		EXPECT_EQ(Answers.messages(), (Strings{std::string(b.Help) + "\n", "usage: " + std::string(b.Name) + " " + b.Args + "\n"}));
		EXPECT_EQ(findCommand(b.Name)->_CommandKind, 1);
	}

	Answers.Lines.clear();
	EXPECT_TRUE(run("help", {"stop"}));
	EXPECT_EQ(Answers.messages(), (Strings{"generate a stop\n", "usage: stop \n"}));

	Answers.Lines.clear();
	// An unknown name is still a valid question: help answers it and returns true. False is kept
	// for a wrong number of arguments.
	EXPECT_TRUE(run("help", {"nothing"}));
	EXPECT_EQ(Answers.messages(), Strings{"command 'nothing' not found\n"});

	// Names compare exactly.
	Answers.Lines.clear();
	EXPECT_TRUE(run("help", {"Help"}));
	EXPECT_EQ(Answers.messages(), Strings{"command 'Help' not found\n"});
	EXPECT_EQ(findCommand("Help"), nullptr);
}

TEST_F(CommandFixture, FilterCommandsChangeTheirOwnLog)
{
	const char *const suffixes[] = {"Debug", "Info", "Warning"};
	for (int i = 0; i < 3; ++i)
	{
		const std::string s = suffixes[i];
		SCOPED_TRACE(s);
		EXPECT_TRUE(run(("addPositiveFilter" + s).c_str(), {"keep"}));
		EXPECT_TRUE(run(("addPositiveFilter" + s).c_str(), {"also"}));
		EXPECT_TRUE(run(("addNegativeFilter" + s).c_str(), {"drop"}));
		// Fetched after the commands, not before: this test makes no set-up call of its own, and
		// the pointer is null until diagnostics exist.
		CLog *log = processLog(i);
		EXPECT_EQ(log->positiveFilters(), (Strings{"keep", "also"}));
		EXPECT_EQ(log->negativeFilters(), Strings{"drop"});
		// Looks only at the logs after this one, because the earlier ones hold the "left" filter
		// by now. With i = 1 it checks warning, error and assert.
		for (int other = i + 1; other < 5; ++other)
			EXPECT_FALSE(hasFilters(processLog(other))) << other;

		// The filter is removed by its text, so the other positive filter and the negative one
		// stay.
		EXPECT_TRUE(run(("removeFilter" + s).c_str(), {"keep"}));
		EXPECT_EQ(log->positiveFilters(), Strings{"also"});
		EXPECT_EQ(log->negativeFilters(), Strings{"drop"});
		// Without an argument the command empties both lists.
		EXPECT_TRUE(run(("removeFilter" + s).c_str(), {}));
		EXPECT_FALSE(hasFilters(log));
		// Left in place, to show that the next log's commands do not touch it.
		EXPECT_TRUE(run(("addPositiveFilter" + s).c_str(), {"left"}));
	}
	EXPECT_TRUE(Answers.Lines.empty());
}

TEST_F(CommandFixture, ResetFiltersClearsTheChosenLogs)
{
	const struct
	{
		Strings Args;
		bool Cleared[5]; // debug, info, warning, error, assert
	} cases[] = {
		{{}, {true, true, true, true, true}},
		{{"debug"}, {true, false, false, false, false}},
		{{"info"}, {false, true, false, false, false}},
		{{"warning"}, {false, false, true, false, false}},
		{{"error"}, {false, false, false, true, false}},
		{{"assert"}, {false, false, false, false, true}},
		{{"verbose"}, {false, false, false, false, false}},
		{{"Debug"}, {false, false, false, false, false}},
	};
	for (const auto &c : cases)
	{
		SCOPED_TRACE(c.Args.empty() ? "(none)" : c.Args[0]);
		filterEveryLog();
		// An unknown word, or a known one in the wrong case such as "Debug", is accepted too: the
		// command returns true and clears nothing.
		EXPECT_TRUE(run("resetFilters", c.Args));
		// A log must have filters exactly when it is not marked as cleared: for "info" only index
		// 1 comes out empty.
		for (int i = 0; i < 5; ++i)
			EXPECT_EQ(hasFilters(processLog(i)), !c.Cleared[i]) << i;
		// Empties all five logs, so that filters kept by this case do not pile up under those of
		// the next.
		run("resetFilters", {});
	}
	EXPECT_TRUE(Answers.Lines.empty());
}

TEST_F(CommandFixture, DisplayFiltersWritesOnTheChosenLog)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer warnings("W");
	WarningLog->attachDisplayer(&warnings);
	// Positive filters come first, and each filter stands in single quotes on a line of its own.
	const Strings infoFilters = {"Positive Filter(s):\n", "'shown'\n", "Negative Filter(s):\n", "'hidden'\n"};
	EXPECT_TRUE(run("addPositiveFilterInfo", {"shown"}));
	EXPECT_TRUE(run("addNegativeFilterInfo", {"hidden"}));
	// Put on another log to show that displayFilterInfo lists the filters of InfoLog alone.
	EXPECT_TRUE(run("addNegativeFilterDebug", {"dbg"}));

	EXPECT_TRUE(run("displayFilterInfo", {}));
	EXPECT_EQ(Answers.messages(), infoFilters);

	Answers.Lines.clear();
	// The letter picks the log that is written on, not the one whose filters are listed: these are
	// still InfoLog's filters, now sent to WarningLog.
	EXPECT_TRUE(run("displayFilterInfo", {"w"}));
	EXPECT_TRUE(Answers.Lines.empty());
	EXPECT_EQ(warnings.messages(), infoFilters);

	warnings.Lines.clear();
	// An unknown letter is refused before anything is written on either log.
	EXPECT_FALSE(run("displayFilterInfo", {"x"}));
	EXPECT_TRUE(Answers.Lines.empty());
	EXPECT_TRUE(warnings.Lines.empty());

	EXPECT_TRUE(run("displayFilterDebug", {}));
	// Both headings are written even when a list is empty, here the positive one.
	EXPECT_EQ(Answers.messages(), (Strings{"Positive Filter(s):\n", "Negative Filter(s):\n", "'dbg'\n"}));
	Answers.Lines.clear();
	EXPECT_TRUE(run("displayFilterWarning", {}));
	EXPECT_EQ(Answers.messages(), (Strings{"Positive Filter(s):\n", "Negative Filter(s):\n"}));
}

TEST_F(CommandFixture, WrongArgumentCountsAreRefusedSilently)
{
	const Strings none, one = {"a"}, two = {"a", "b"};
	const struct
	{
		const char *Name;
		Strings Args;
	} cases[] = {
		{"displayMemlog", two},          {"resetFilters", two},
		{"addPositiveFilterDebug", none}, {"addPositiveFilterInfo", two},
		{"addNegativeFilterWarning", none}, {"addNegativeFilterDebug", two},
		{"removeFilterInfo", two},       {"displayFilterDebug", one},
		{"displayFilterWarning", one},   {"displayFilterInfo", two},
		{"assert", one},                 {"stop", two},
		{"help", two},
	};
	CRecordingDisplayer asserts("A");
	setupDebug(nullptr, true);
	// Would catch a report from "assert" or "stop" if they acted in spite of the surplus argument.
	AssertLog->attachDisplayer(&asserts);
	// Gives every log something to lose, so that a refused command that still cleared or added a
	// filter shows up in the last loop.
	filterEveryLog();
	for (const auto &c : cases)
		EXPECT_FALSE(run(c.Name, c.Args)) << c.Name << " " << c.Args.size();
	// A refusal is only the return value of invoke; the usage line is added by executeCommandLine.
	EXPECT_TRUE(Answers.Lines.empty());
	EXPECT_TRUE(asserts.Lines.empty());
	for (int i = 0; i < 5; ++i)
	{
		EXPECT_EQ(processLog(i)->positiveFilters(), Strings{"p"}) << i;
		EXPECT_EQ(processLog(i)->negativeFilters(), Strings{"n"}) << i;
	}
}

TEST_F(CommandFixture, DisplayMemlogDumpsTheWholeHistory)
{
	// Nothing to dump before the diagnostic set-up.
	EXPECT_FALSE(run("displayMemlog", {}));
	EXPECT_TRUE(Answers.Lines.empty());

	setupDebug(nullptr, true);
	// DebugLog has no ordinary displayer after set-up, yet its lines enter the history, since the
	// memory displayer is on its bypass list.
	for (int i = 0; i < 3; ++i)
		DebugLog->displayLine("remembered %d", i);
	const size_t kept = TheMemDisplayer->history().size();
	ASSERT_EQ(kept, 3u);

	// The count is accepted and ignored; dumping on a log that feeds the
	// history adds nothing to it.
	CRecordingDisplayer debugLines("D");
	DebugLog->attachDisplayer(&debugLines);
	for (const Strings &args : {Strings{}, Strings{"1"}})
	{
		debugLines.Lines.clear();
		// Invoked directly instead of through run, which would answer on Out, a log that does not
		// feed the history.
		EXPECT_TRUE(findCommand("displayMemlog")->invoke(args, *DebugLog));
		const Strings dump = debugLines.messages();
		int found = 0;
		for (const std::string &line : dump)
		{
			// Searched for inside the line, because a history entry carries a header in front of
			// the message.
			if (line.find("remembered ") != std::string::npos)
				++found;
		}
		// Three for both argument lists: "1" does not limit the dump to one line.
		EXPECT_EQ(found, 3) << args.size();
		ASSERT_GE(dump.size(), 2u);
		EXPECT_EQ(dump[1], "----------------------------------------- display MemDisplayer history -------\n");
		EXPECT_EQ(TheMemDisplayer->history().size(), kept);
		// Recording must be on again after the dump, or later log lines would be missing from the
		// history.
		EXPECT_TRUE(TheMemDisplayer->_Recording);
	}
}

TEST_F(CommandFixture, AssertAndStopCommandsReportFromTheirOwnSite)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer asserts("A");
	AssertLog->attachDisplayer(&asserts);
	// AssertLog also writes to the console by default; the capture keeps these wanted reports out
	// of the test output.
	testing::internal::CaptureStdout();
	EXPECT_TRUE(run("assert", {}));
	EXPECT_TRUE(run("stop", {}));
	EXPECT_EQ(asserts.messages(),
	          (Strings{"\"false\" Assert generated by the assert command\n", "STOPStop generated by the stop command\n"}));
	for (const KVTEST::RecordedLine &l : asserts.Lines)
		EXPECT_EQ(l.File, "misc/command.cpp");
	EXPECT_TRUE(Answers.Lines.empty());

	// Ticking the box silences the assert command only; the stop command has
	// its own flag.
	KVTEST::CTickingDisplayer tick;
	AssertLog->attachDisplayer(&tick);
	asserts.Lines.clear();
	EXPECT_TRUE(run("assert", {}));
	EXPECT_TRUE(run("assert", {}));
	EXPECT_TRUE(run("stop", {}));
	EXPECT_TRUE(run("stop", {}));
	testing::internal::GetCapturedStdout();
	// Two calls of each command leave one line each: the first still reports, and the tick made
	// during that report silences the second.
	EXPECT_EQ(asserts.messages(),
	          (Strings{"\"false\" Assert generated by the assert command\n", "STOPStop generated by the stop command\n"}));
}

TEST(Command, DuplicateNameKeepsTheFirstCommand)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer asserts("A");
	AssertLog->attachDisplayer(&asserts);
	// Kept to prove later that the registry still holds this very object, not merely some command
	// named "help".
	ICommand *help = findCommand("help");
	testing::internal::CaptureStdout();
	{
		CRecordingCommand duplicate("help");
		EXPECT_EQ(findCommand("help"), help);
		EXPECT_EQ(CommandRegistry->size(), 17u);
		// The rejected command is left with no name and no texts, while the built-in keeps its
		// own.
		EXPECT_TRUE(duplicate.commandName().empty());
		EXPECT_TRUE(duplicate._HelpText.empty());
		EXPECT_TRUE(duplicate._ArgsText.empty());
		ASSERT_EQ(asserts.Lines.size(), 1u);
		EXPECT_EQ(asserts.Lines[0].Message, "STOPThere are 2 commands that have the same name in the project (command "
		                                    "name 'help'), skip the second definition\n");
		EXPECT_EQ(asserts.Lines[0].File, "misc/command.cpp");
	}
	// The capture ends only here because destroying the duplicate at the end of its scope writes a
	// report as well.
	testing::internal::GetCapturedStdout();
	// Its destruction finds it unregistered.
	EXPECT_EQ(asserts.messages(), (Strings{asserts.Lines[0].Message, "STOP\n"}));
	// Destroying the duplicate must not take the built-in of the same name out of the registry.
	EXPECT_EQ(findCommand("help"), help);
	EXPECT_EQ(CommandRegistry->size(), 17u);
}

TEST_F(CommandFixture, OwnCommandRegistersAndUnregisters)
{
	{
		CRecordingCommand own("Zed");
		EXPECT_EQ(findCommand("Zed"), &own);
		EXPECT_TRUE(run("help", {}));
		// The 17 built-ins and the one registered by this scope.
		ASSERT_EQ(Answers.Lines.size(), 18u);
		// Upper case sorts before lower case.
		EXPECT_EQ(Answers.Lines[0].Message, "Zed            : records its arguments\n");
	}
	EXPECT_EQ(findCommand("Zed"), nullptr);
	EXPECT_EQ(CommandRegistry->size(), 17u);
	EXPECT_FALSE(debugIsSetUp()) << "nothing was reported";
}

namespace {

// Set only in the child process of the exit test, so a normal run keeps its exit code. A plain
// bool has no destructor and can still be read this late.
bool ExitCheckArmed = false;

// Runs after every other static object of the program has gone: the registry
// must have gone with the last command, and come back with a new one.
struct CRegistryAtExit
{
	// Checks in three steps that the registry is gone, that a new command brings it back with one
	// entry, and that it goes again with that command. The result can only leave the process as
	// its exit code.
	~CRegistryAtExit()
	{
		if (!ExitCheckArmed)
			return;
		const bool goneWithTheLast = CommandRegistry == nullptr;
		bool back = false;
		{
			CRecordingCommand late("late");
			back = CommandRegistry != nullptr && CommandRegistry->size() == 1 && findCommand("late") == &late;
		}
		const bool goneAgain = CommandRegistry == nullptr;
		// Ends the process at once, since calling std::exit again while it is running is
		// undefined. 42 means all three checks held; 3 means at least one failed.
		std::_Exit(goneWithTheLast && back && goneAgain ? 42 : 3);
	}
};

// 101 is the lowest priority number open to user code, so this object is set up before other
// static objects, and destruction runs in the reverse order.
__attribute__((init_priority(101))) CRegistryAtExit RegistryAtExit;

} // namespace

TEST(Command, RegistryLivesFromTheFirstToTheLastCommand)
{
	// Runs in a child process. It asks for exit code 0, so 42 can come only from the destructor
	// above: the test also fails if that destructor never runs.
	EXPECT_EXIT(
		{
			ExitCheckArmed = true;
			std::exit(0);
		},
		testing::ExitedWithCode(42), "");
}

TEST_F(CommandFixture, CommandLineIsSplitIntoWords)
{
	CRecordingCommand rec("rec");
	// Blanks and tabs separate words outside quotes, and quotes may open and close inside a word:
	// a"b c"d gives the single word "ab cd". An empty pair of quotes still makes a word, so rec ""
	// x passes two arguments, the first one empty.
	const struct
	{
		const char *Line;
		Strings Args;
	} cases[] = {
		{"rec", {}},
		{"rec a b", {"a", "b"}},
		{"  rec \t a   b\t", {"a", "b"}},
		{"rec \"a b\"  c", {"a b", "c"}},
		{"rec \"\" x", {"", "x"}},
		{"rec a\"b c\"d", {"ab cd"}},
		{"\"rec\" \"  \"", {"  "}},
	};
	for (const auto &c : cases)
	{
		// Cleared for each case, so that one recorded call means this line ran the command exactly
		// once.
		rec.Calls.clear();
		EXPECT_TRUE(executeCommandLine(c.Line, Out)) << c.Line;
		ASSERT_EQ(rec.Calls.size(), 1u) << c.Line;
		EXPECT_EQ(rec.Calls[0], c.Args) << c.Line;
	}
	EXPECT_TRUE(Answers.Lines.empty());
}

TEST_F(CommandFixture, CommandLineReportsWhatCannotRun)
{
	CRecordingCommand refusing("refuse", false);
	// A blank line returns false without a message, whereas "" is a word and is looked up as an
	// empty name. When a command refuses, its usage line is written. Only "refuse x" reaches the
	// recording command; the line with the open quote fails before any call.
	const struct
	{
		const char *Line;
		// The expected text; inside the loop, plain Answers means the fixture's displayer.
		Strings Answers;
	} cases[] = {
		{"", {}},
		{" \t ", {}},
		{"nosuch a", {"command 'nosuch' not found\n"}},
		{"\"\"", {"command '' not found\n"}},
		{"refuse x", {"usage: refuse <anything>\n"}},
		{"help a b", {"usage: help [<variable>|<command>]\n"}},
		{"stop now", {"usage: stop \n"}},
		{"refuse \"open", {"unterminated quote in command line\n"}},
	};
	for (const auto &c : cases)
	{
		Answers.Lines.clear();
		EXPECT_FALSE(executeCommandLine(c.Line, Out)) << c.Line;
		EXPECT_EQ(Answers.messages(), c.Answers) << c.Line;
	}
	// The open quote ran nothing.
	EXPECT_EQ(refusing.Calls.size(), 1u);

	Answers.Lines.clear();
	EXPECT_TRUE(executeCommandLine("help stop", Out));
	EXPECT_EQ(Answers.messages(), (Strings{"generate a stop\n", "usage: stop \n"}));
	EXPECT_FALSE(debugIsSetUp()) << "a refused stop reports nothing";
}
