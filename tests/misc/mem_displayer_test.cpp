/*
 * Checks the in-memory log history: how many entries it keeps, how they are formatted, when
 * recording stops and how the history is written to a log. Entries go in through deliver and are
 * read back with history() or appendHistoryTo. The writeTo tests instead attach a
 * CRecordingDisplayer to the target log and compare what arrives message by message, so the order
 * and number of messages matter there.
 */
#include "misc/mem_displayer.h"

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

const std::string Dashes(78, '-');

CLineInfo lineInfo(int line)
{
	CLineInfo info;
	info.Kind = KindDebug;
	info.FileName = "misc/x.cpp";
	info.Line = line;
	return info;
}

} // namespace

TEST(MemDisplayer, KeepsTheLimitPlusOneMostRecentEntries)
{
	CMemDisplayer md("MD");
	for (int i = 1; i <= 60; ++i)
		md.deliver(lineInfo(i), ("line " + std::to_string(i) + "\n").c_str());
	// With no limit set here, 60 entries leave 51: 10 to 60 remain and the oldest nine are gone,
	// the one with the start line among them. Below, a limit of 2 keeps 3.
	ASSERT_EQ(md.history().size(), 51u);
	EXPECT_EQ(md.history().front(), "DBG x.cpp 10 : line 10\n");
	EXPECT_EQ(md.history().back(), "DBG x.cpp 60 : line 60\n");

	CMemDisplayer small("MD2");
	small.setMaxLines(2);
	for (int i = 1; i <= 5; ++i)
		small.deliver(lineInfo(i), "l\n");
	EXPECT_EQ(small.history().size(), 3u);
}

TEST(MemDisplayer, FirstEntryCarriesTheStartLineAndNoCallStack)
{
	CMemDisplayer md("MD");
	CLineInfo info = lineInfo(1);
	info.CallStackText = "frames";
	md.deliver(info, "one\n");
	md.deliver(info, "two\n");
	ASSERT_EQ(md.history().size(), 2u);
	const std::string &first = md.history()[0];
	EXPECT_EQ(first.rfind("\nLog Starting [", 0), 0u);
	// The text between the brackets is skipped rather than compared; adding 2 steps over "]\n" to
	// the entry proper.
	EXPECT_EQ(first.substr(first.find("]\n") + 2), "DBG x.cpp 1 : one\n");
	EXPECT_EQ(md.history()[1], "DBG x.cpp 1 : two\n");

	std::string text = "before|";
	md.appendHistoryTo(text);
	EXPECT_EQ(text, "before|" + first + "DBG x.cpp 1 : two\n");
}

TEST(MemDisplayer, NothingIsRecordedWhileRecordingIsOff)
{
	CMemDisplayer md("MD");
	md._Recording = false;
	md.deliver(lineInfo(1), "skipped\n");
	EXPECT_TRUE(md.history().empty());
	md._Recording = true;
	md.deliver(lineInfo(2), "kept\n");
	EXPECT_EQ(md.history().size(), 1u);
}

TEST(MemDisplayer, WriteToFramesTheHistoryInBanners)
{
	CMemDisplayer md("MD");
	CLineInfo plain;
	md.deliver(plain, "first\n");
	md.deliver(plain, "100% %s %d\n");

	CLog target(KindInformation);
	CRecordingDisplayer out;
	target.attachDisplayer(&out);
	target.attachDisplayer(&md, true); // writing must not feed the history...
	md._Recording = false;             // ...which its caller switches off
	md.writeTo(&target);
	md._Recording = true;

	std::vector<std::string> m = out.messages();
	// Eleven is the count without any frame: three banner lines, two entries, three more banner
	// lines and three closing ones. The fixed indexes below rely on it.
	ASSERT_GE(m.size(), 11u);
	EXPECT_EQ(m[0], Dashes + "\n");
	EXPECT_EQ(m[1], "----------------------------------------- display MemDisplayer history -------\n");
	EXPECT_EQ(m[2], Dashes + "\n");
	EXPECT_EQ(m[3].substr(m[3].find("]\n") + 2), "first\n");
	EXPECT_EQ(m[4], "100% %s %d\n");
	EXPECT_EQ(m[5], Dashes + "\n");
	EXPECT_EQ(m[6], "----------------------------------------- display MemDisplayer callstack -----\n");
	EXPECT_EQ(m[7], Dashes + "\n");
	const size_t n = m.size();
	EXPECT_EQ(m[n - 3], Dashes + "\n");
	EXPECT_EQ(m[n - 2], "----------------------------------------- end of MemDisplayer display --------\n");
	EXPECT_EQ(m[n - 1], Dashes + "\n");
	EXPECT_EQ(md.history().size(), 2u);
	// Banners and history are written unfiltered, without header; between the
	// call-stack banners come the frames, one line each.
	ASSERT_GT(n, 11u) << "the call stack has frames";
	for (size_t i = 0; i < n; ++i)
	{
		if (i >= 8 && i < n - 3)
			EXPECT_EQ(m[i].rfind("   ", 0), 0u) << m[i];
		else
			EXPECT_EQ(out.Lines[i].Info.Kind, KindNone) << m[i];
	}
	EXPECT_NE(m[8].find("writeTo"), std::string::npos) << "the first frame is the walk's caller: " << m[8];
}

TEST(MemDisplayer, WriteToDefaultsToInfoLog)
{
	setupDebug(nullptr, true);
	CRecordingDisplayer out;
	InfoLog->attachDisplayer(&out);
	CMemDisplayer md("MD");
	md.deliver(CLineInfo(), "entry\n");
	md.writeTo(nullptr);
	std::vector<std::string> m = out.messages();
	ASSERT_GE(m.size(), 4u);
	EXPECT_EQ(m[1], "----------------------------------------- display MemDisplayer history -------\n");
}
