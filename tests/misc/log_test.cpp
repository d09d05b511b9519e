/*
 * Drives a CLog through recording displayers and checks what reaches them: message text, header
 * fields, source position, filter results and the behaviour with two threads. The fixture attaches
 * one displayer behind the filters and one on the bypass list, so a test can compare both
 * deliveries of a line. Text from displayPart stays in an open line until a newline or displayLine
 * completes it, and setSourcePosition has to come before the text it describes. A positioned line
 * keeps other positioned lines out until it is complete, so a thread that sets a position must
 * also finish a line.
 */
#include "misc/log.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "misc/os.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

struct LogFixture : testing::Test
{
	CLog Log{KindInformation};
	CRecordingDisplayer Filtered{"F"};
	CRecordingDisplayer Bypass{"B"};

	// The second argument picks the list: false puts the displayer behind the filters, true on the
	// bypass list. Both displayers are fixture members, so the log only borrows their addresses.
	void SetUp() override
	{
		Log.attachDisplayer(&Filtered, false);
		Log.attachDisplayer(&Bypass, true);
	}
};

} // namespace

TEST(LogKinds, NamesOfEveryKind)
{
	const char *shortNames[] = {"", "ERR", "WRN", "INF", "DBG", "STT", "AST", "UKN"};
	const char *longNames[] = {"", "Error", "Warning", "Information", "Debug", "Statistic", "Assert", "Unknown"};
	// The bound is tied to the length of both arrays, so a new kind needs an entry in each and a
	// larger bound.
	for (int k = 0; k <= 7; ++k)
	{
		EXPECT_STREQ(logKindName(k, false), shortNames[k]);
		EXPECT_STREQ(logKindName(k, true), longNames[k]);
	}
	// One value past each end of the range, one in short form and one in long, must give the
	// placeholder instead of reading outside the names.
	EXPECT_STREQ(logKindName(8, false), "<NotDefined>");
	EXPECT_STREQ(logKindName(-1, true), "<NotDefined>");
}

TEST(LogKinds, DefaultLineInfoHasEveryFieldAbsent)
{
	CLineInfo info;
	EXPECT_EQ(info.Date, 0);
	EXPECT_EQ(info.Kind, KindNone);
	EXPECT_TRUE(info.ProcessName.empty());
	EXPECT_EQ(info.ThreadId, 0u);
	EXPECT_EQ(info.FileName, nullptr);
	EXPECT_EQ(info.Line, -1);
	EXPECT_TRUE(info.CallStackText.empty());
}

TEST_F(LogFixture, LineCarriesHeaderFieldsAndPosition)
{
	// Taken before the line is written, so the line's date is equal or later; equality is normal
	// because both calls usually fall within one second.
	const std::time_t before = std::time(nullptr);
	Log.setSourcePosition(42, "misc/where.cpp");
	Log.displayLine("value %d", 7);
	ASSERT_EQ(Filtered.Lines.size(), 1u);
	const KVTEST::RecordedLine &l = Filtered.Lines[0];
	EXPECT_EQ(l.Message, "value 7\n");
	EXPECT_EQ(l.Info.Kind, KindInformation);
	EXPECT_EQ(l.Info.Line, 42);
	EXPECT_EQ(l.File, "misc/where.cpp");
	EXPECT_EQ(l.Info.ThreadId, OS::threadId());
	EXPECT_EQ(l.Info.ProcessName, "log_test");
	EXPECT_GE(l.Info.Date, before);
	EXPECT_EQ(logProcessName(), "log_test");

	// The position is used once: the next line has none.
	Log.displayLine("next");
	ASSERT_EQ(Filtered.Lines.size(), 2u);
	EXPECT_FALSE(Filtered.Lines[1].HasFile);
	EXPECT_EQ(Filtered.Lines[1].Info.Line, -1);
}

TEST_F(LogFixture, LongLinesAreCut)
{
	// displayLine keeps at most 254 characters and then adds its newline, so 255 is the first
	// length to lose one. Length 0 still delivers a line that holds just the newline.
	struct Case
	{
		size_t length;
		size_t kept;
	} cases[] = {{300, 254}, {255, 254}, {254, 254}, {253, 253}, {0, 0}};
	for (const Case &c : cases)
	{
		Filtered.Lines.clear();
		Log.displayLine("%s", std::string(c.length, 'x').c_str());
		ASSERT_EQ(Filtered.Lines.size(), 1u);
		EXPECT_EQ(Filtered.Lines[0].Message, std::string(c.kept, 'x') + "\n") << c.length;
	}
	// A part is cut at 255 and keeps no newline of its own.
	Filtered.Lines.clear();
	// The cut applies to each call and not to the finished line: 255 characters from the part,
	// then "z" and the newline, arrive as one message of 257.
	Log.displayPart("%s", std::string(300, 'y').c_str());
	Log.displayLine("z");
	ASSERT_EQ(Filtered.Lines.size(), 1u);
	EXPECT_EQ(Filtered.Lines[0].Message, std::string(255, 'y') + "z\n");
}

TEST_F(LogFixture, PartsMakeOneLineWithTheFirstPartsInfo)
{
	Log.setSourcePosition(10, "first.cpp");
	Log.displayPart("a");
	// An open line is held back from both lists, the bypass list included.
	EXPECT_TRUE(Filtered.Lines.empty());
	EXPECT_TRUE(Bypass.Lines.empty());
	// The line is still open here, so this position is not used for it: the finished line reports
	// 10 and first.cpp. The thread that owns the open line can set a position again without
	// waiting for itself.
	Log.setSourcePosition(20, "second.cpp");
	Log.displayLine("b");
	ASSERT_EQ(Filtered.Lines.size(), 1u);
	ASSERT_EQ(Bypass.Lines.size(), 1u);
	EXPECT_EQ(Filtered.Lines[0].Message, "ab\n");
	EXPECT_EQ(Filtered.Lines[0].Info.Line, 10);
	EXPECT_EQ(Filtered.Lines[0].File, "first.cpp");
	EXPECT_EQ(Bypass.Lines[0].Message, "ab\n");
}

TEST_F(LogFixture, NewlineInsideAPartCompletesTheLine)
{
	// The newline sends the whole buffer, including the text after it, so "two" is not kept for a
	// later line. "three" has no newline and stays pending.
	Log.displayPart("one\ntwo");
	ASSERT_EQ(Filtered.Lines.size(), 1u);
	EXPECT_EQ(Filtered.Lines[0].Message, "one\ntwo");
	Log.displayPart("three");
	EXPECT_EQ(Filtered.Lines.size(), 1u);
}

TEST_F(LogFixture, PercentSignsPassUnchanged)
{
	// The formatted text must not be used as a format a second time: its "%s %d" would then read
	// arguments that were not passed.
	Log.displayLine("%s", "100% %s %d");
	Log.displayUnfiltered("%s", "50%");
	ASSERT_EQ(Filtered.Lines.size(), 2u);
	EXPECT_EQ(Filtered.Lines[0].Message, "100% %s %d\n");
	EXPECT_EQ(Filtered.Lines[1].Message, "50%");
}

TEST_F(LogFixture, Filters)
{
	// With no positive filter a message passes that stage, and with several one match is enough. A
	// matching negative filter wins over a positive one, as the row with "bar" in both lists
	// shows.
	struct Case
	{
		std::vector<const char *> positive, negative;
		const char *message;
		bool passes;
	} cases[] = {
		{{}, {}, "anything", true},
		{{""}, {}, "anything", true},
		{{}, {""}, "anything", false},
		{{"foo", "bar"}, {}, "a bar line", true},
		{{"foo", "bar"}, {"bar"}, "a bar line", false},
		{{"foo"}, {}, "a bar line", false},
		{{"Bar"}, {}, "a bar line", false}, // case-sensitive
		{{}, {"zip"}, "a bar line", true},
	};
	for (const Case &c : cases)
	{
		// One log serves all rows, so the filters of the row before have to go first.
		Log.clearFilters();
		for (const char *p : c.positive)
			Log.addPositiveFilter(p);
		for (const char *n : c.negative)
			Log.addNegativeFilter(n);
		EXPECT_EQ(Log.passesFilters(c.message), c.passes) << c.message;

		Filtered.Lines.clear();
		Bypass.Lines.clear();
		Log.displayLine("%s", c.message);
		EXPECT_EQ(Filtered.Lines.size(), c.passes ? 1u : 0u) << c.message;
		EXPECT_EQ(Bypass.Lines.size(), 1u) << "filters never touch the bypass list";
	}
}

TEST_F(LogFixture, FiltersTestOnlyTheMessage)
{
	// Both words belong to the line's header data, the kind and the process name. A filter that
	// looked at the header would drop the line.
	Log.addNegativeFilter("INF");
	Log.addNegativeFilter("log_test");
	Log.displayLine("plain");
	EXPECT_EQ(Filtered.Lines.size(), 1u);
}

TEST_F(LogFixture, RemoveFilter)
{
	Log.addPositiveFilter("x");
	Log.addPositiveFilter("xy");
	Log.addPositiveFilter("x");
	Log.addNegativeFilter("x");
	Log.addNegativeFilter("z");
	// Removal compares whole strings and works on both lists: no "x" is left although it was added
	// twice as a positive filter, and "xy" stays although it contains "x".
	Log.removeFilter("x");
	EXPECT_EQ(Log.positiveFilters(), std::vector<std::string>{"xy"});
	EXPECT_EQ(Log.negativeFilters(), std::vector<std::string>{"z"});
	// Without an argument both lists are emptied.
	Log.removeFilter();
	EXPECT_TRUE(Log.positiveFilters().empty());
	EXPECT_TRUE(Log.negativeFilters().empty());
}

TEST_F(LogFixture, DisplayFilters)
{
	// The listing goes to a second log that has no filters, so the filters being listed cannot
	// hide it.
	CLog target(KindInformation);
	CRecordingDisplayer out;
	target.attachDisplayer(&out);
	Log.displayFilters(target);
	EXPECT_EQ(out.messages(), (std::vector<std::string>{"Positive Filter(s):\n", "Negative Filter(s):\n"}));

	out.Lines.clear();
	// The "%s" in the filter text has to come out as it stands, which shows that filters are
	// printed as data and not as a format.
	Log.addPositiveFilter("a%s");
	Log.addNegativeFilter("b");
	Log.addNegativeFilter("c");
	Log.displayFilters(target);
	EXPECT_EQ(out.messages(), (std::vector<std::string>{"Positive Filter(s):\n", "'a%s'\n", "Negative Filter(s):\n",
	                                                    "'b'\n", "'c'\n"}));
}

TEST_F(LogFixture, UnfilteredLinesHaveNoHeaderAndSkipTheBypassList)
{
	// The filter matches the text, yet the line is delivered, with the date and kind of a default
	// CLineInfo.
	Log.addNegativeFilter("secret");
	Log.setSourcePosition(5, "x.cpp");
	Log.displayUnfiltered("secret %d", 1);
	ASSERT_EQ(Filtered.Lines.size(), 1u);
	EXPECT_TRUE(Bypass.Lines.empty());
	EXPECT_EQ(Filtered.Lines[0].Message, "secret 1");
	EXPECT_EQ(Filtered.Lines[0].Info.Date, 0);
	EXPECT_EQ(Filtered.Lines[0].Info.Kind, KindNone);
	EXPECT_FALSE(Filtered.Lines[0].HasFile);
	// The position stays for the next ordinary line.
	Log.displayLine("later");
	EXPECT_EQ(Filtered.Lines.back().Info.Line, 5);
}

TEST(Log, WithoutDisplayersNothingHappens)
{
	CLog log(KindWarning);
	EXPECT_TRUE(log.noDisplayer());
	// With no displayer attached, these calls keep nothing: neither this position nor the
	// unfinished "dropped" turns up in the first line written after attaching.
	log.setSourcePosition(3, "nowhere.cpp");
	log.displayLine("dropped %s", "text");
	log.displayPart("dropped");
	log.displayUnfiltered("dropped");

	// The position was not recorded: a displayer attached now sees none.
	CRecordingDisplayer rec;
	log.attachDisplayer(&rec);
	log.displayLine("seen");
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "seen\n");
	EXPECT_FALSE(rec.Lines[0].HasFile);
	EXPECT_EQ(rec.Lines[0].Info.Line, -1);
	// And no lock was left held: another thread can write a positioned line.
	std::thread t([&] {
		log.setSourcePosition(1, "t.cpp");
		log.displayLine("from thread");
	});
	// A lock still held by the main thread would show as a hang here, not as a failed check.
	t.join();
	EXPECT_EQ(rec.Lines.size(), 2u);
}

TEST(Log, AttachWarnsOnNullAndDuplicates)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer warnings;
	WarningLog->attachDisplayer(&warnings, true);

	CLog log(KindInformation);
	CRecordingDisplayer rec;
	log.attachDisplayer(nullptr, false);
	log.attachDisplayer(&rec, false);
	// Duplicates are looked for within one list only. This repeat is refused with a warning, while
	// the next call puts the same displayer on the bypass list without one.
	log.attachDisplayer(&rec, false);
	log.attachDisplayer(&rec, true);
	EXPECT_EQ(log.displayers().size(), 1u);
	EXPECT_EQ(log.bypassDisplayers().size(), 1u);
	EXPECT_EQ(warnings.messages(), (std::vector<std::string>{"Trying to add a NULL displayer\n",
	                                                         "Couldn't add the displayer, it was already added\n"}));
	// In both lists, a line reaches the displayer twice.
	log.displayLine("twice");
	EXPECT_EQ(rec.Lines.size(), 2u);
}

TEST(Log, WarningLinesCarryNoCallStackText)
{
	CLog log(KindWarning);
	CRecordingDisplayer rec;
	log.attachDisplayer(&rec);
	log.displayLine("w");
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_TRUE(rec.Lines[0].Info.CallStackText.empty());
}

TEST(Log, PositionedLineIsDeliveredWholeBeforeAnotherThreadStartsOne)
{
	CLog log(KindInformation);
	CRecordingDisplayer rec;
	log.attachDisplayer(&rec);

	log.setSourcePosition(1, "main.cpp");
	log.displayPart("main ");
	std::atomic<bool> otherDone(false);
	std::thread other([&] {
		log.setSourcePosition(2, "other.cpp");
		log.displayLine("other");
		otherDone = true;
	});
	// Gives the other thread time to reach the log. If it is slow, otherDone is false anyway, so a
	// short wait can hide an error but cannot cause a false failure.
	KVMISC::sleep(50);
	EXPECT_FALSE(otherDone) << "the other thread must wait for the open line";
	log.displayLine("line");
	// Joining before the main line is complete would deadlock, since the other thread waits for
	// that line.
	other.join();
	ASSERT_EQ(rec.Lines.size(), 2u);
	EXPECT_EQ(rec.Lines[0].Message, "main line\n");
	EXPECT_EQ(rec.Lines[0].File, "main.cpp");
	EXPECT_EQ(rec.Lines[1].Message, "other\n");
	EXPECT_EQ(rec.Lines[1].File, "other.cpp");
}

TEST(Log, UnpositionedLineOfAnotherThreadLeavesTheHeldPositionAlone)
{
	CLog log(KindInformation);
	CRecordingDisplayer rec;
	log.attachDisplayer(&rec);

	log.setSourcePosition(7, "holder.cpp");
	std::thread other([&] { log.displayLine("unpositioned"); });
	// The position is still held by this thread, so the join returns only because a line without a
	// position does not wait for the holder.
	other.join();
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_FALSE(rec.Lines[0].HasFile) << "another thread's position is not this line's";

	log.displayLine("held");
	ASSERT_EQ(rec.Lines.size(), 2u);
	EXPECT_EQ(rec.Lines[1].File, "holder.cpp");
	EXPECT_EQ(rec.Lines[1].Info.Line, 7);

	// The lock was released exactly once, by its holder.
	std::thread again([&] {
		log.setSourcePosition(8, "again.cpp");
		log.displayLine("again");
	});
	again.join();
	EXPECT_EQ(rec.Lines.size(), 3u);
}

// A filter command on one thread and lines on another: the lists are read
// and changed under the log's lock (run under ThreadSanitizer, an unguarded
// list is reported as a race).
TEST_F(LogFixture, FiltersAndDisplayersChangedWhileAnotherThreadWritesLines)
{
	const int lineCount = 2000;
	Log.addPositiveFilter("keep");
	std::atomic<bool> writing(true), started(false);
	// Declared outside the thread function so that they outlive it: Log keeps their addresses and
	// the main thread may still be writing lines to them.
	CRecordingDisplayer late[4];
	std::thread commands([&] {
		CLog side(KindInformation);
		CRecordingDisplayer listing;
		side.attachDisplayer(&listing);
		int round = 0;
		do
		{
			Log.addNegativeFilter("noise");
			Log.displayFilters(side);
			Log.removeFilter("noise");
			// Even rounds use the bypass list and odd rounds the filtered one. The loop may end
			// before round 4, so fewer than four may be attached.
			if (round < 4)
				Log.attachDisplayer(&late[round], round % 2 == 0);
			++round;
			started = true;
		} while (writing);
		EXPECT_GT(listing.Lines.size(), 0u);
	});
	// Lines start only after one full round of commands, so the command loop is already running
	// when they are written.
	while (!started)
		std::this_thread::yield();
	for (int i = 0; i < lineCount; ++i)
		Log.displayLine("keep %d", i);
	// Must come before the join, because the command loop runs until it sees this.
	writing = false;
	commands.join();

	// No line is lost or doubled: "noise" never matches, "keep" always does.
	EXPECT_EQ(Bypass.Lines.size(), static_cast<size_t>(lineCount));
	EXPECT_EQ(Filtered.Lines.size(), static_cast<size_t>(lineCount));
	EXPECT_EQ(Log.positiveFilters(), std::vector<std::string>{"keep"});
	EXPECT_TRUE(Log.negativeFilters().empty());
	// The fixture's two displayers and at most four late ones.
	EXPECT_LE(Log.displayers().size() + Log.bypassDisplayers().size(), 6u);
}
