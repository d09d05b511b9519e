// The exception family: messages, stream names, the one warning per
// exception built with a reason, and the class tree as callers catch it.
#include <functional>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "misc/common.h"
#include "misc/debug.h"
#include "misc/mem_stream.h"
#include "test_displayer.h"

using namespace KVMISC;

// Checked at compile time: a change of the class tree stops the build instead of failing a test.
static_assert(std::is_base_of<std::exception, Exception>::value, "");
static_assert(std::is_base_of<Exception, EStream>::value, "");
static_assert(std::is_base_of<EStream, EInvalidDataStream>::value, "");
static_assert(std::is_base_of<EStream, EOlderStream>::value, "");
static_assert(std::is_base_of<EStream, ENewerStream>::value, "");
static_assert(std::is_base_of<EStream, ESeekNotSupported>::value, "");
static_assert(std::is_base_of<EStream, EFile>::value, "");
static_assert(std::is_base_of<EFile, EFileNotOpened>::value, "");
static_assert(std::is_base_of<EFile, EReadError>::value, "");
static_assert(std::is_base_of<Exception, EReallocationFailed>::value, "");
// Memory and thread errors stay outside the stream branch, so a handler for EStream does not catch
// them.
static_assert(!std::is_base_of<EStream, EReallocationFailed>::value, "");
static_assert(std::is_base_of<Exception, EThread>::value, "");
static_assert(!std::is_base_of<EStream, EThread>::value, "");

TEST(Exceptions, MessagesStreamNamesAndOneWarningEach)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	CMemStream named("a.ig");
	CMemStream unnamed;
	struct Case
	{
		// Returns EStream by value, so the derived kinds are sliced to it. The reason and the
		// stream name must survive that copy, and the copy must not write a second warning.
		std::function<EStream()> make;
		const char *reason;
		const char *streamName;
	} cases[] = {
		{[&] { return EStream(std::string("plain %s")); }, "plain %s", ""},
		{[&] { return EStream(named, "bad"); }, "In Stream: a.ig: bad", "a.ig"},
		{[&] { return EStream(unnamed, "bad"); }, "In Stream: : bad", ""},
		{[&] { return EInvalidDataStream(named); }, "In Stream: a.ig: Invalid data format", "a.ig"},
		{[&] { return EOlderStream(named); }, "In Stream: a.ig: The version in stream is older than the class", "a.ig"},
		{[&] { return ENewerStream(named); }, "In Stream: a.ig: The version in stream is newer than the class", "a.ig"},
		{[&] { return ESeekNotSupported(unnamed); }, "In Stream: : Seek fonctionnality is not supported", ""},
		{[&] { return EFile("x.ig"); }, "Unknown file error in 'x.ig'", ""},
		{[&] { return EFile("x.ig", "Disk on fire"); }, "Disk on fire", ""},
		{[&] { return EFileNotOpened("x.ig"); }, "File 'x.ig' not opened", ""},
		{[&] { return EReadError("x.ig"); }, "Read error in file 'x.ig' (End of file?)", ""},
	};
	for (const Case &c : cases)
	{
		// Emptied for each case, so that the count of one below belongs to this exception alone.
		rec.Lines.clear();
		const EStream e = c.make();
		EXPECT_STREQ(e.what(), c.reason);
		EXPECT_EQ(e._StreamName, c.streamName) << c.reason;
		ASSERT_EQ(rec.Lines.size(), 1u) << c.reason;
		EXPECT_EQ(rec.Lines[0].Message, std::string("Exception will be launched: ") + c.reason + "\n");
		// The recorded position is where the library writes the warning, not where the exception
		// was built.
		EXPECT_EQ(rec.Lines[0].File, "misc/common.cpp");
		EXPECT_EQ(rec.Lines[0].Info.Kind, KindWarning);
	}
}

TEST(Exceptions, MemoryAndThreadErrors)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	EXPECT_STREQ(EReallocationFailed().what(), "Can't reallocate memory");
	EXPECT_STREQ(EThread("Cannot create new thread").what(), "Cannot create new thread");
	// The message is text, not a format: a "%" stays as it is.
	EXPECT_STREQ(EThread("100% %s %n").what(), "100% %s %n");
	const std::string longMessage(3000, 't');
	// The text is cut, not rejected: of 3000 characters the first 2047 remain.
	EXPECT_EQ(std::string(EThread(longMessage.c_str()).what()), std::string(2047, 't'));
	// One warning for each of the four objects built above: one EReallocationFailed and three
	// EThread.
	ASSERT_EQ(rec.Lines.size(), 4u);
	EXPECT_EQ(rec.Lines[0].Message, "Exception will be launched: Can't reallocate memory\n");
	EXPECT_EQ(rec.Lines[1].Message, "Exception will be launched: Cannot create new thread\n");
}

TEST(Exceptions, TravellingCopiesWriteNothingAndKeepBothMembers)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(WarningLog);
	CMemStream named("a.ig");
	try
	{
		throw EInvalidDataStream(named);
	}
	catch (const Exception &e)
	{
		EXPECT_STREQ(e.what(), "In Stream: a.ig: Invalid data format");
	}
	try
	{
		try
		{
			throw EReadError("x.ig");
		}
		catch (const EFile &)
		{
			// A bare throw passes on the same object. Throwing the caught reference by name would
			// instead make a new EFile, sliced from the EReadError.
			throw;
		}
	}
	catch (const Exception &e)
	{
		// Slices down to the root class on purpose: the message has to be held there, not in
		// EReadError.
		const Exception copy(e);
		EXPECT_STREQ(copy.what(), "Read error in file 'x.ig' (End of file?)");
	}
	ESeekNotSupported original(named);
	ESeekNotSupported copy(original);
	// The stream name is copied as well as the message, so a handler can still tell which stream
	// failed.
	EXPECT_EQ(copy._StreamName, "a.ig");
	EXPECT_STREQ(copy.what(), original.what());
	// Three exceptions were built with a reason: EInvalidDataStream, EReadError and
	// ESeekNotSupported. The throws, the rethrow and the two explicit copies add no line.
	EXPECT_EQ(rec.Lines.size(), 3u);
}
