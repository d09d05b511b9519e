/*
 * Checks the file-name helpers, the bounded formatting and the Exception base class. The file
 * tests create real files under relative names and expect some names to be free, so they need a
 * working directory without leftovers. Constructing an Exception with a reason writes a warning,
 * which the tests read through the recorder returned by recordLog. The last test uses no recorder,
 * because it checks that the exception itself sets up the diagnostics.
 */
#include "misc/common.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "test_displayer.h"

using namespace KVMISC;

namespace {

// Creates the file or empties an existing one. The stream closes on return, so the full size is on
// disk for the caller's next check.
void touch(const std::string &name, size_t bytes = 0)
{
	std::ofstream f(name, std::ios::binary);
	f << std::string(bytes, 'x');
}

} // namespace

TEST(FileNames, SeparatorAndFileName)
{
	struct Case
	{
		const char *path;
		const char *name;
	} cases[] = {
		{"C:\\logs\\run.log", "run.log"},
		{"data/x.ig", "x.ig"},
		{"town.bnp@house.ig", "house.ig"},
		{"a@b@c.ig", "c.ig"},
		{"plain.ig", "plain.ig"},
		{"dir/sub\\file.ig", "sub\\file.ig"}, // the last "/" wins over a later backslash
		{"dir\\a@b", "a@b"},                  // a backslash wins over "@"
		{"trailing/", ""},
		{"", ""},
	};
	for (const Case &c : cases)
		EXPECT_EQ(fileNameOf(c.path), c.name) << c.path;
	EXPECT_EQ(separatorPosition("plain.ig"), std::string::npos);
	// The "/" at index 1 is chosen although a backslash follows at index 3.
	EXPECT_EQ(separatorPosition("a/b\\c"), 1u);
}

TEST(FileNames, FileExistsAndSize)
{
	EXPECT_FALSE(fileExists("missing.txt"));
	// A missing file and an empty one both give 0, so only fileExists can tell them apart.
	EXPECT_EQ(fileSize("missing.txt"), 0u);
	touch("ten.bin", 10);
	EXPECT_TRUE(fileExists("ten.bin"));
	EXPECT_EQ(fileSize("ten.bin"), 10u);
	touch("empty.bin");
	EXPECT_EQ(fileSize("empty.bin"), 0u);

	// Only a regular file has a size, and asking opens nothing: a FIFO
	// without a writer would block an open.
	ASSERT_EQ(mkdir("folder", 0755), 0);
	ASSERT_EQ(mkfifo("fifo", 0644), 0);
	EXPECT_EQ(fileSize("folder"), 0u);
	EXPECT_EQ(fileSize("fifo"), 0u);
	EXPECT_EQ(fileSize("/dev/zero"), 0u);
}

TEST(FileNames, NextFreeFileName)
{
	// The counter is added even though log.log itself does not exist: the plain name is not
	// offered first.
	EXPECT_EQ(nextFreeFileName("log.log"), "log000.log");
	touch("log000.log");
	touch("log001.log");
	EXPECT_EQ(nextFreeFileName("log.log"), "log002.log");
	// The counter goes before the last ".".
	EXPECT_EQ(nextFreeFileName("a.b.txt"), "a.b000.txt");
	// No "." means no counter, and nothing is tried.
	EXPECT_EQ(nextFreeFileName("README"), "README");
	touch("README");
	EXPECT_EQ(nextFreeFileName("README"), "README");
}

TEST(FileNames, NextFreeFileNameStopsAt998)
{
	char name[32];
	for (int i = 0; i <= 998; ++i)
	{
		std::snprintf(name, sizeof(name), "full%03d.log", i);
		touch(name);
	}
	// All 999 names from 000 to 998 are taken, and the search ends by returning the last of them.
	// A caller must therefore not assume that the returned name is free.
	EXPECT_EQ(nextFreeFileName("full.log"), "full998.log");
}

TEST(FormatBounded, CutsAndTerminates)
{
	char buf[8];
	EXPECT_EQ(formatBounded(buf, sizeof(buf), "%03d", 7), 3);
	EXPECT_STREQ(buf, "007");

	// Filled with other bytes first, so that a zero at the end can only come from the call.
	std::memset(buf, 'z', sizeof(buf));
	// Ten characters do not fit: seven are kept, the eighth byte is the terminator, and the result
	// is -1, not the needed length that snprintf would give.
	EXPECT_EQ(formatBounded(buf, sizeof(buf), "%s", "0123456789"), -1);
	EXPECT_EQ(buf[7], '\0');
	EXPECT_STREQ(buf, "0123456");

	// Exactly the buffer's size leaves no room for the terminator: cut too.
	std::memset(buf, 'z', sizeof(buf));
	EXPECT_EQ(formatBounded(buf, sizeof(buf), "%s", "01234567"), -1);
	EXPECT_STREQ(buf, "0123456");
}

TEST(ExceptionBase, DefaultReasonWritesNothing)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	Exception e;
	EXPECT_STREQ(e.what(), "Unknown Exception");
	EXPECT_TRUE(rec.Lines.empty());
}

TEST(ExceptionBase, ReasonWritesOneWarningAndCopiesWriteNone)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	try
	{
		// A std::string reason is taken literally, so its percent signs are not read as format
		// directives.
		throw Exception(std::string("100% broken %s"));
	}
	catch (const std::exception &e)
	{
		EXPECT_STREQ(e.what(), "100% broken %s");
	}
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "Exception will be launched: 100% broken %s\n");
	EXPECT_EQ(rec.Lines[0].File, "misc/common.cpp");
	EXPECT_EQ(rec.Lines[0].Info.Kind, KindWarning);

	Exception original(std::string("once"));
	Exception copy(original);
	Exception assigned;
	assigned = original;
	EXPECT_STREQ(copy.what(), "once");
	EXPECT_STREQ(assigned.what(), "once");
	// One warning from the throw and one from constructing original; the copy and the assignment
	// add none.
	EXPECT_EQ(rec.Lines.size(), 2u);
}

TEST(ExceptionBase, FormattedReasonIsCutAt2047)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	const std::string longText(3000, 'a');
	Exception e("<%s>", longText.c_str());
	const std::string reason = e.what();
	// The whole text would be 3002 characters. The cut keeps "<" and 2046 letters and loses the
	// closing ">".
	EXPECT_EQ(reason.size(), 2047u);
	EXPECT_EQ(reason, "<" + std::string(2046, 'a'));
	Exception f("%d files", 3);
	EXPECT_STREQ(f.what(), "3 files");
	// The log line itself is bounded by the log.
	ASSERT_EQ(rec.Lines.size(), 2u);
	EXPECT_EQ(rec.Lines[0].Message.size(), 255u);
}

TEST(ExceptionBase, FirstExceptionSetsUpDiagnosticsAndWritesLogFile)
{
	EXPECT_FALSE(debugIsSetUp());
	Exception e(std::string("first"));
	EXPECT_TRUE(debugIsSetUp());
	// Read while the log is still in use, so the line must have reached the file by the time the
	// constructor returns.
	std::ifstream f("log.log");
	std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
	EXPECT_NE(all.find("Exception will be launched: first\n"), std::string::npos) << all;
}
