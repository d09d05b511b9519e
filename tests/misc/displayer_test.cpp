/*
 * Checks the text layouts of the displayers as plain string functions, then the displayers
 * themselves, alone or attached to a log. A CLineInfo carries the optional parts of a line, and an
 * absent part leaves no trace in the console and file layouts. File tests prepare files in the
 * working directory, deliver lines and read the result back, so their file names must stay
 * distinct. The last test drives one log from several threads and parses the file to show that
 * each line arrived once and whole.
 */
#include "misc/displayer.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_files.h"

#include "misc/debug.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

using KVTEST::readFile;

namespace {

// The baseline for the layout tests: everything set but the call stack. A test that needs an
// absent part clears that one field, so the difference in the text comes from it alone.
CLineInfo fullInfo()
{
	CLineInfo info;
	info.Date = 1000000000;
	info.Kind = KindAssert;
	info.ProcessName = "tool.exe";
	info.ThreadId = 2052;
	info.FileName = "src/misc/file.cpp";
	info.Line = 282;
	return info;
}

CLineInfo dateOnly()
{
	CLineInfo info;
	info.Date = 1000000000;
	return info;
}

// A displayer whose rendering always fails.
class CThrowingDisplayer : public IDisplayer
{
public:
	CThrowingDisplayer(bool stdException) : IDisplayer("THROW"), _Std(stdException) {}
	int Calls = 0;

protected:
	void render(const CLineInfo &, const char *) override
	{
		// Counted before the throw, so Calls shows that render was entered even though it did not
		// return.
		++Calls;
		if (_Std)
			throw std::runtime_error("not ours");
		throw Exception(std::string("render failed"));
	}
	bool _Std;
};

} // namespace

TEST(DisplayerLayouts, ConsoleLineOmitsTheDateAndWhatIsAbsent)
{
	const char *m = "msg\n";
	CLineInfo info = fullInfo();
	// The thread number is padded to five characters right after the kind, so 2052 gives "AST
	// 2052". The file name loses its directories.
	EXPECT_EQ(CStdDisplayer::consoleLineText(info, m), "AST 2052 file.cpp 282 tool.exe : msg\n");

	// With nothing set, the " : " separator goes too and the message stands alone.
	EXPECT_EQ(CStdDisplayer::consoleLineText(CLineInfo(), m), m);

	// Six digits overflow the five-character field: the number is kept whole and the space after
	// the kind disappears.
	info.ThreadId = 123456;
	EXPECT_EQ(CStdDisplayer::consoleLineText(info, m), "AST123456 file.cpp 282 tool.exe : msg\n");

	CLineInfo noProcess = fullInfo();
	noProcess.ProcessName.clear();
	EXPECT_EQ(CStdDisplayer::consoleLineText(noProcess, m), "AST 2052 file.cpp 282 : msg\n");

	CLineInfo threadOnly;
	threadOnly.ThreadId = 7;
	EXPECT_EQ(CStdDisplayer::consoleLineText(threadOnly, m), "    7 : msg\n");

	// The console layout has no date.
	EXPECT_EQ(CStdDisplayer::consoleLineText(dateOnly(), m), m);
}

TEST(DisplayerLayouts, FileAndMemory)
{
	const char *m = "msg\n";
	const std::string date = IDisplayer::dateText(1000000000);
	// Only the length and two separators are checked, as in "YYYY/MM/DD HH:MM:SS". The other
	// expectations reuse the computed text, so no fixed date or time is written in the tests.
	EXPECT_EQ(date.size(), 19u);
	EXPECT_EQ(date[4], '/');
	EXPECT_EQ(date[13], ':');

	EXPECT_EQ(IDisplayer::fileLineText(fullInfo(), m), date + " tool.exe AST 2052 file.cpp 282 : msg\n");
	EXPECT_EQ(IDisplayer::fileLineText(dateOnly(), m), date + " : msg\n");
	EXPECT_EQ(IDisplayer::fileLineText(CLineInfo(), m), m);

	CLineInfo noLine = fullInfo();
	// -1 stands for no line number: the file name stays and only the number is dropped.
	noLine.Line = -1;
	EXPECT_EQ(IDisplayer::fileLineText(noLine, m), date + " tool.exe AST 2052 file.cpp : msg\n");
	noLine.ThreadId = 123456;
	EXPECT_EQ(IDisplayer::fileLineText(noLine, m), date + " tool.exe AST123456 file.cpp : msg\n");

	const std::string start = IDisplayer::logStartingText();
	// rfind with position 0 is a test for "starts with", used throughout these tests.
	EXPECT_EQ(start.rfind("\nLog Starting [", 0), 0u);
	EXPECT_EQ(start.substr(start.size() - 2), "]\n");
}

TEST(DisplayerLayouts, MessageBox)
{
	const std::string date = IDisplayer::dateText(1000000000);
	CLineInfo info = fullInfo();
	info.CallStackText = "\nstack";
	// Unlike the console layout, this one has the date, no thread number and no space before the
	// colon. The call stack set above is not part of it.
	EXPECT_EQ(CMsgBoxDisplayer::clipboardText(info, "why\n"), date + " AST tool.exe file.cpp 282: why\n");
	EXPECT_EQ(CMsgBoxDisplayer::clipboardText(CLineInfo(), "why\n"), "why\n");
	// The report keeps the full path. The blank line before the stack comes from the newline
	// ending the reason and the one starting the call stack text.
	EXPECT_EQ(CMsgBoxDisplayer::reportBody(info, "why\n"),
	          "A failed assertion occurs\nDate: " + date + "\nFile: src/misc/file.cpp\nLine: 282\nReason: why\n\nstack");
	EXPECT_EQ(CMsgBoxDisplayer::reportSubject(info), "tool.exe Kivo AST src/misc/file.cpp 282");
	EXPECT_EQ(CMsgBoxDisplayer::reportTitle(info), "tool.exe Kivo Assert");

	CLineInfo error;
	error.Kind = KindError;
	const std::string body = CMsgBoxDisplayer::reportBody(error, "bad\n");
	EXPECT_EQ(body.rfind("A fatal error occurs. The program must quit\nDate: ", 0), 0u);
	// The report body has fixed headings, so absent values are shown rather than left out: a
	// placeholder for the file and -1 for the line.
	EXPECT_NE(body.find("\nFile: <?}\nLine: -1\nReason: bad\n"), std::string::npos);
	EXPECT_EQ(CMsgBoxDisplayer::reportSubject(error), " Kivo ERR  -1");

	CLineInfo warning;
	warning.Kind = KindWarning;
	// A warning has no introductory sentence, so the body begins directly with the newline before
	// the date.
	EXPECT_EQ(CMsgBoxDisplayer::reportBody(warning, "w").rfind("\nDate: ", 0), 0u);
}

TEST(StdDisplayer, WritesLineAndCallStackOnStandardOutput)
{
	CStdDisplayer sd("SD");
	CLineInfo info = fullInfo();
	// The percent signs here and in the message show that both are written as text and not used as
	// printf formats.
	info.CallStackText = "stack 100%s\n";
	testing::internal::CaptureStdout();
	sd.deliver(info, "50% done\n");
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "AST 2052 file.cpp 282 tool.exe : 50% done\nstack 100%s\n");
}

TEST(Deliver, ExceptionsOfRenderAreDroppedAndTheLogGoesOn)
{
	// Runs once with the library's own Exception and once with a standard one, since both must be
	// stopped before they reach the caller of displayLine.
	for (bool stdException : {false, true})
	{
		CLog log(KindInformation);
		CThrowingDisplayer bad(stdException);
		CRecordingDisplayer good;
		log.attachDisplayer(&bad);
		log.attachDisplayer(&good);
		log.setSourcePosition(1, "x.cpp");
		log.displayLine("one");
		log.setSourcePosition(2, "x.cpp");
		log.displayLine("two");
		EXPECT_EQ(bad.Calls, 2) << "the displayer's lock was released after the failure";
		EXPECT_EQ(good.messages(), (std::vector<std::string>{"one\n", "two\n"}));
	}
}

TEST(FileDisplayer, StartLineOnceThenLines)
{
	CFileDisplayer fd("out.log", false, "FD");
	fd.deliver(dateOnly(), "first\n");
	fd.deliver(CLineInfo(), "second 100%s\n");
	const std::string text = readFile("out.log");
	const std::string date = IDisplayer::dateText(1000000000);
	ASSERT_EQ(text.rfind("\nLog Starting [", 0), 0u) << text;
	const size_t end = text.find("]\n");
	ASSERT_NE(end, std::string::npos);
	// Skips the two characters "]\n" that end the start line. The second line has an empty
	// CLineInfo, so it has no date prefix.
	EXPECT_EQ(text.substr(end + 2), date + " : first\nsecond 100%s\n");
}

TEST(FileDisplayer, AppendsToAnExistingFileAndWritesTheCallStack)
{
	{
		// The temporary stream is closed at the end of the statement, so the text is in the file
		// before the displayer opens it.
		std::ofstream("keep.log") << "old\n";
	}
	CFileDisplayer fd("keep.log", false, "FD");
	CLineInfo info;
	info.CallStackText = "frames\n";
	fd.deliver(info, "new\n");
	const std::string text = readFile("keep.log");
	EXPECT_EQ(text.rfind("old\n\nLog Starting [", 0), 0u) << text;
	// 11 is the length of "new\n" (4) plus "frames\n" (7).
	EXPECT_EQ(text.substr(text.size() - 11), "new\nframes\n");
}

TEST(FileDisplayer, RotatesPastTheSizeLimit)
{
	{
		// The two sizes sit on either side of the limit: 5000000 bytes is still appended to,
		// 5000001 is moved away.
		std::ofstream("exact.log") << std::string(5000000, 'e');
		std::ofstream("big.log") << std::string(5000001, 'b');
		std::ofstream("big000.log") << "taken";
	}
	CFileDisplayer exact("exact.log", false, "FD1");
	exact.deliver(CLineInfo(), "line\n");
	EXPECT_FALSE(std::filesystem::exists("exact000.log"));
	EXPECT_GT(fileSize("exact.log"), 5000000u);

	CFileDisplayer big("big.log", false, "FD2");
	big.deliver(CLineInfo(), "after\n");
	EXPECT_EQ(fileSize("big001.log"), 5000001u) << "moved to the first free numbered name";
	EXPECT_EQ(readFile("big000.log"), "taken");
	const std::string text = readFile("big.log");
	EXPECT_EQ(text.rfind("\nLog Starting [", 0), 0u) << "the first line of the process has its start line";

	// After a later rotation no new start line is written.
	{
		// The file grows through another stream while the displayer exists, so the size has to be
		// looked at again on a later delivery. 000 and 001 are taken by now, hence big002.log.
		std::ofstream("big.log", std::ios::app) << std::string(5000001, 'c');
	}
	big.deliver(CLineInfo(), "rotated\n");
	EXPECT_EQ(readFile("big.log"), "rotated\n");
	EXPECT_TRUE(std::filesystem::exists("big002.log"));
}

TEST(FileDisplayer, FailedRenameKeepsWritingOnTheOldFile)
{
	// Every numbered name is taken and the last one is a non-empty
	// directory, so the move cannot succeed.
	char name[32];
	// Fills r000.log to r997.log, which leaves r998.log for the directory. A plain file there
	// would not do, as a POSIX rename replaces it.
	for (int i = 0; i < 998; ++i)
	{
		std::snprintf(name, sizeof(name), "r%03d.log", i);
		std::ofstream(name) << "x";
	}
	std::filesystem::create_directories("r998.log/inside");
	{
		std::ofstream("r.log") << std::string(5000001, 'r');
	}
	CFileDisplayer fd("r.log", false, "FD");
	fd.deliver(CLineInfo(), "still here\n");
	const std::string text = readFile("r.log");
	// A size above 5000001 shows that the old content is still in place with the new line after
	// it.
	EXPECT_EQ(text.size() > 5000001, true);
	EXPECT_EQ(text.substr(text.size() - 11), "still here\n");
}

TEST(FileDisplayer, UnopenableFileLosesTheLineSilently)
{
	CFileDisplayer fd("no/such/dir/x.log", false, "FD");
	fd.deliver(CLineInfo(), "lost\n");
	EXPECT_FALSE(std::filesystem::exists("no"));
	// An empty name logs nothing at all.
	CFileDisplayer none("", false, "FD0");
	none.deliver(CLineInfo(), "lost\n");
}

TEST(FileDisplayer, SetParamWarnings)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer warnings;
	// Attached before the displayers are built, because the warnings are written during their
	// construction.
	WarningLog->attachDisplayer(&warnings, true);

	CFileDisplayer empty("", false, "FD0");
	CFileDisplayer missing("no/such/dir/x.log", true, "FD1");
	EXPECT_EQ(missing.fileName(), "no/such/dir/x.log") << "the name stays set";
	EXPECT_EQ(warnings.messages(),
	          (std::vector<std::string>{
	              "CFileDisplayer::setParam(): Can't create file with empty filename, don't log\n",
	              "CFileDisplayer::setParam(): Can't open and clear the log file 'no/such/dir/x.log', don't log\n"}));

	{
		std::ofstream("erase.log") << "previous run\n";
	}
	CFileDisplayer erase("erase.log", true, "FD2");
	EXPECT_EQ(fileSize("erase.log"), 0u);
	// Still the two warnings from above: emptying a file that can be opened adds none.
	EXPECT_EQ(warnings.Lines.size(), 2u);
}

TEST(FileDisplayer, EightThreadsLoseAndInterleaveNoLine)
{
	CLog log(KindInformation);
	CFileDisplayer fd("threads.log", false, "FD");
	log.attachDisplayer(&fd);
	const int threads = 8, perThread = 200;
	std::vector<std::thread> workers;
	for (int t = 0; t < threads; ++t)
	{
		workers.emplace_back([&, t] {
			for (int i = 0; i < perThread; ++i)
			{
				// The line number is set to i, the number also written in the text, so a position
				// mixed up between threads shows as a mismatch when the file is read.
				log.setSourcePosition(i, "worker.cpp");
				log.displayPart("thread %d ", t);
				log.displayPart("line %d ", i);
				log.displayLine("end");
			}
		});
	}
	for (std::thread &w : workers)
		w.join();

	std::ifstream f("threads.log");
	std::string line;
	std::vector<std::vector<bool>> seen(threads, std::vector<bool>(perThread, false));
	int count = 0;
	while (std::getline(f, line))
	{
		// The start line begins with a newline, so it reads back as an empty line followed by the
		// "Log Starting" one.
		if (line.empty() || line.rfind("Log Starting", 0) == 0)
			continue;
		int t = -1, i = -1, at = -1;
		const size_t pos = line.find(" : thread ");
		ASSERT_NE(pos, std::string::npos) << line;
		ASSERT_EQ(std::sscanf(line.c_str() + pos, " : thread %d line %d end", &t, &i), 2) << line;
		// sscanf returns 2 once both numbers are read, whether or not "end" follows, so the tail
		// needs its own check.
		ASSERT_EQ(line.substr(line.size() - 4), " end") << line;
		ASSERT_NE(std::sscanf(line.c_str() + line.find("worker.cpp") + 10, " %d", &at), 0) << line;
		ASSERT_TRUE(t >= 0 && t < threads && i >= 0 && i < perThread) << line;
		EXPECT_EQ(at, i) << "the position belongs to the same line: " << line;
		EXPECT_FALSE(seen[t][i]) << line;
		seen[t][i] = true;
		++count;
	}
	// With the range and duplicate checks above, a count of 8 * 200 = 1600 means that no pair of
	// thread and line is missing.
	EXPECT_EQ(count, threads * perThread);
}
