// File streams: CIFile read from the file and from its memory copy, its
// errors and positions; COFile, and files written by it read back.
#include "misc/file.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "test_displayer.h"

using namespace KVMISC;

namespace {

using Bytes = std::vector<uint8_t>;

void writeFile(const std::string &name, const Bytes &data)
{
	std::ofstream f(name, std::ios::binary);
	f.write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes readFile(const std::string &name)
{
	std::ifstream f(name, std::ios::binary);
	return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Bytes that differ from their neighbours and repeat only rarely.
Bytes pattern(size_t size)
{
	Bytes b(size);
	for (size_t i = 0; i < size; ++i)
		b[i] = static_cast<uint8_t>(i * 7 + i / 251);
	return b;
}

uint8_t readByte(CIFile &f)
{
	uint8_t b = 0;
	f.serialize(b);
	return b;
}

// Every CIFile case runs reading from the file and from its memory copy.
class InputFile : public testing::TestWithParam<bool>
{
protected:
	bool open(CIFile &f, const std::string &name)
	{
		f.setPreloadOnOpen(GetParam());
		return f.open(name);
	}
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Modes, InputFile, testing::Values(false, true),
	[](const testing::TestParamInfo<bool> &info) { return info.param ? "Preloaded" : "FromFile"; });

TEST_P(InputFile, ReadsToTheEndAndNoFurther)
{
	writeFile("ten.bin", pattern(10));
	CIFile f;
	ASSERT_TRUE(open(f, "ten.bin"));
	EXPECT_EQ(f.fileSize(), 10u);
	EXPECT_EQ(f.streamName(), "ten.bin");
	uint8_t four[4], six[6];
	f.serializeBuffer(four, 4);
	f.serializeBuffer(six, 6);
	EXPECT_EQ(f.position(), 10);
	const Bytes data = pattern(10);
	EXPECT_EQ(Bytes(six, six + 6), Bytes(data.begin() + 4, data.end()));
	try
	{
		readByte(f);
		FAIL() << "no EReadError";
	}
	catch (const EReadError &e)
	{
		EXPECT_STREQ(e.what(), "Read error in file 'ten.bin' (End of file?)");
		EXPECT_EQ(e._StreamName, "");
	}
	EXPECT_EQ(f.position(), 10);

	// A failed read leaves the stream open where it was.
	ASSERT_TRUE(f.seek(8, IStream::FromBegin));
	uint32_t tooLong = 0;
	EXPECT_THROW(f.serialize(tooLong), EReadError);
	EXPECT_EQ(f.position(), 8);
	EXPECT_EQ(readByte(f), data[8]);
}

TEST_P(InputFile, EmptyAndMissingFiles)
{
	writeFile("empty.bin", Bytes());
	CIFile f;
	ASSERT_TRUE(open(f, "empty.bin"));
	EXPECT_EQ(f.fileSize(), 0u);
	EXPECT_THROW(readByte(f), EReadError);
	// Reading nothing fits even an empty file.
	f.serializeBuffer(nullptr, 0);

	EXPECT_FALSE(open(f, "missing.bin"));
	EXPECT_EQ(f.streamName(), "missing.bin");
	EXPECT_EQ(f.fileSize(), 0u);
	EXPECT_THROW(readByte(f), EReadError);
	EXPECT_FALSE(f.seek(0, IStream::FromBegin));

	// An empty path changes nothing, not even the name.
	EXPECT_FALSE(open(f, ""));
	EXPECT_EQ(f.streamName(), "missing.bin");

	// Neither a directory nor a file too large for 32-bit positions opens.
	std::filesystem::create_directory("dir");
	EXPECT_FALSE(open(f, "dir"));
	{
		std::ofstream big("big.bin");
	}
	std::filesystem::resize_file("big.bin", uint64_t(1) << 31);
	EXPECT_FALSE(open(f, "big.bin"));
}

TEST_P(InputFile, ClosedStreamRaisesNotOpenedOnlyWhereTheRangeFits)
{
	writeFile("ten.bin", pattern(10));
	CIFile f;
	try
	{
		f.serializeBuffer(nullptr, 0);
		FAIL() << "no EFileNotOpened";
	}
	catch (const EFileNotOpened &e)
	{
		EXPECT_STREQ(e.what(), "File '' not opened");
	}
	ASSERT_TRUE(open(f, "ten.bin"));
	readByte(f);
	f.close();
	// Name, position and size stay after close.
	EXPECT_EQ(f.streamName(), "ten.bin");
	EXPECT_EQ(f.position(), 1);
	EXPECT_EQ(f.fileSize(), 10u);
	try
	{
		readByte(f);
		FAIL() << "no EFileNotOpened";
	}
	catch (const EFileNotOpened &e)
	{
		EXPECT_STREQ(e.what(), "File 'ten.bin' not opened");
	}
	uint8_t buffer[10];
	EXPECT_THROW(f.serializeBuffer(buffer, 10), EReadError);
	EXPECT_FALSE(f.seek(0, IStream::FromBegin));
}

TEST_P(InputFile, SeekOrigins)
{
	const Bytes data = pattern(10);
	writeFile("ten.bin", data);
	CIFile f;
	ASSERT_TRUE(open(f, "ten.bin"));
	EXPECT_TRUE(f.seek(3, IStream::FromBegin));
	EXPECT_TRUE(f.seek(2, IStream::FromCurrent));
	EXPECT_EQ(f.position(), 5);
	EXPECT_EQ(readByte(f), data[5]);
	EXPECT_TRUE(f.seek(-1, IStream::FromEnd));
	EXPECT_EQ(readByte(f), data[9]);

	// No bounds: the next read fails instead.
	EXPECT_TRUE(f.seek(20, IStream::FromBegin));
	EXPECT_THROW(readByte(f), EReadError);
	f.seek(-5, IStream::FromBegin);
	EXPECT_EQ(f.position(), -5);
	EXPECT_THROW(readByte(f), EReadError);
	EXPECT_EQ(f.bytesLeft(), 0);

	// An unknown origin stops and leaves the position.
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	testing::internal::CaptureStdout();
	f.seek(4, IStream::FromBegin);
	f.seek(1, static_cast<IStream::SeekOrigin>(3));
	testing::internal::GetCapturedStdout();
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "STOP\n");
	EXPECT_EQ(rec.Lines[0].File, "misc/file.cpp");
	EXPECT_EQ(f.position(), 4);
	EXPECT_EQ(readByte(f), data[4]);
}

TEST_P(InputFile, LargeFileAcrossChunks)
{
	const Bytes data = pattern(200000);
	writeFile("large.bin", data);
	CIFile f;
	ASSERT_TRUE(open(f, "large.bin"));
	// Reads of 3 bytes cross every chunk boundary; one read is larger than
	// a chunk.
	Bytes got(data.size());
	size_t pos = 0;
	for (; pos + 3 <= 100002; pos += 3)
		f.serializeBuffer(got.data() + pos, 3);
	f.serializeBuffer(got.data() + pos, 70000);
	pos += 70000;
	f.serializeBuffer(got.data() + pos, static_cast<uint32_t>(data.size() - pos));
	EXPECT_TRUE(got == data);
	EXPECT_EQ(f.position(), 200000);

	// Values read after seeks back and forth.
	for (int32_t at : {199996, 65534, 0, 131071})
	{
		ASSERT_TRUE(f.seek(at, IStream::FromBegin));
		uint32_t v = 0;
		f.serialize(v);
		uint32_t expected = 0;
		std::memcpy(&expected, data.data() + at, 4);
		EXPECT_EQ(v, expected) << at;
	}
}

TEST_P(InputFile, BitsCountsAndChecks)
{
	writeFile("a.ig", Bytes{0, 2, 0x47, 0x52, 0x50, 0x55, 0x00, 0x01, 0x00, 0x00, 1});
	CIFile f;
	ASSERT_TRUE(open(f, "a.ig"));
	bool bit = true;
	f.serializeBit(bit);
	EXPECT_FALSE(bit);
	f.serialize(bit);
	EXPECT_TRUE(bit);
	try
	{
		f.serializeCheck(uint32_t(0x54505247));
		FAIL() << "no EInvalidDataStream";
	}
	catch (const EInvalidDataStream &e)
	{
		EXPECT_STREQ(e.what(), "In Stream: a.ig: Invalid data format");
		EXPECT_EQ(e._StreamName, "a.ig");
	}
	// A string that cannot fit in the file is refused before it is sized.
	std::string s = "kept";
	EXPECT_THROW(f.serialize(s), EReadError);
	EXPECT_EQ(s, "kept");
	EXPECT_EQ(f.position(), 10);
}

TEST_P(InputFile, ReopenReadsTheNewFile)
{
	writeFile("a.bin", Bytes{1, 2, 3});
	writeFile("b.bin", Bytes{9});
	CIFile f;
	ASSERT_TRUE(open(f, "a.bin"));
	readByte(f);
	ASSERT_TRUE(f.open("b.bin"));
	EXPECT_EQ(f.position(), 0);
	EXPECT_EQ(f.fileSize(), 1u);
	EXPECT_EQ(readByte(f), 9);
	EXPECT_EQ(f.preloadOnOpen(), GetParam());

	// Text mode reads the same bytes on this platform.
	ASSERT_TRUE(f.open("a.bin", true));
	EXPECT_EQ(readByte(f), 1);
}

TEST_P(InputFile, ThrottledReadsAreCountedAndGiveTheSameBytes)
{
	const Bytes data = pattern(70000);
	writeFile("t.bin", data);
	CIFile f;
	f.setThrottleReads(true);
	ASSERT_TRUE(open(f, "t.bin"));
	const uint32_t before = CIFile::throttleCount();
	Bytes got(data.size());
	f.serializeBuffer(got.data(), 1000);
	for (int i = 0; i < 10; ++i)
		f.serialize(got[1000 + i]);
	EXPECT_EQ(CIFile::throttleCount(), before + 1010);
	// Past 64 KiB since the last pause the count starts again.
	f.serializeBuffer(got.data() + 1010, 68990);
	EXPECT_EQ(CIFile::throttleCount(), 0u);
	EXPECT_TRUE(got == data);
}

TEST(InputFileOnDisk, CloseEmptiesTheObjectTable)
{
	struct CInspected : CIFile
	{
		std::map<uint32_t, void *> &table() { return _ObjectTable; }
	} f;
	writeFile("a.bin", Bytes{1});
	ASSERT_TRUE(f.open("a.bin"));
	int object = 0;
	f.table()[1] = &object;
	f.close();
	EXPECT_TRUE(f.table().empty());
}

TEST(InputFileOnDisk, ReadFailsWhenTheFileShrinksAfterOpen)
{
	// Far larger than the C runtime's own buffer, which may keep old bytes.
	writeFile("shrink.bin", pattern(100000));
	CIFile f;
	ASSERT_TRUE(f.open("shrink.bin"));
	std::filesystem::resize_file("shrink.bin", 10);
	ASSERT_TRUE(f.seek(50000, IStream::FromBegin));
	uint32_t v = 0;
	EXPECT_THROW(f.serialize(v), EReadError);
	EXPECT_EQ(f.position(), 50000);
	ASSERT_TRUE(f.seek(2, IStream::FromBegin));
	f.serialize(v);
	EXPECT_EQ(f.position(), 6);
}

TEST(OutputFile, WritesWhatCIFileReadsBack)
{
	COFile out;
	EXPECT_FALSE(out.isInput());
	ASSERT_TRUE(out.open("round.bin"));
	EXPECT_EQ(out.streamName(), "round.bin");
	uint32_t check = 0x54505247;
	out.serializeCheck(check);
	out.serializeVersion(1000);
	bool yes = true, no = false;
	out.serializeBit(yes);
	out.serialize(no);
	std::string name = "tree.shape";
	out.serialize(name);
	std::vector<uint16_t> values(50000);
	for (size_t i = 0; i < values.size(); ++i)
		values[i] = static_cast<uint16_t>(i * 3);
	out.serializeContainer(values);
	Bytes block = pattern(100000); // larger than the write buffer
	out.serializeContainer(block);
	double d = 0.1;
	out.serialize(d);
	const int32_t end = out.position();
	out.close();
	EXPECT_EQ(static_cast<int32_t>(readFile("round.bin").size()), end);

	for (bool preload : {false, true})
	{
		CIFile in;
		in.setPreloadOnOpen(preload);
		ASSERT_TRUE(in.open("round.bin"));
		in.serializeCheck(check);
		EXPECT_EQ(in.serializeVersion(1000), 1000u);
		bool a = false, b = true;
		in.serializeBit(a);
		in.serialize(b);
		EXPECT_TRUE(a);
		EXPECT_FALSE(b);
		std::string n;
		in.serialize(n);
		EXPECT_EQ(n, name);
		std::vector<uint16_t> v;
		in.serializeContainer(v);
		EXPECT_EQ(v, values);
		Bytes bl;
		in.serializeContainer(bl);
		EXPECT_TRUE(bl == block);
		double e = 0;
		in.serialize(e);
		EXPECT_EQ(e, d);
		EXPECT_EQ(in.position(), end);
	}
}

TEST(OutputFile, PositionsAndSeeks)
{
	COFile out;
	EXPECT_FALSE(out.seek(0, IStream::FromBegin));
	uint8_t b = 1;
	EXPECT_THROW(out.serialize(b), EFileNotOpened);
	EXPECT_FALSE(out.open("nodir/x.bin"));

	ASSERT_TRUE(out.open("seek.bin"));
	for (uint8_t i = 0; i < 10; ++i)
		out.serialize(i);
	EXPECT_EQ(out.position(), 10);
	ASSERT_TRUE(out.seek(2, IStream::FromBegin));
	b = 0xAA;
	out.serialize(b);
	EXPECT_EQ(out.position(), 3);
	ASSERT_TRUE(out.seek(0, IStream::FromEnd));
	EXPECT_EQ(out.position(), 10);
	ASSERT_TRUE(out.seek(2, IStream::FromCurrent));
	out.serialize(b);
	EXPECT_FALSE(out.seek(-14, IStream::FromCurrent));
	EXPECT_FALSE(out.seek(0, static_cast<IStream::SeekOrigin>(7)));
	EXPECT_EQ(out.position(), 13);
	b = 0xBB;
	out.serialize(b);
	out.close();
	EXPECT_EQ(readFile("seek.bin"), (Bytes{0, 1, 0xAA, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0xAA, 0xBB}));

	// Opening again starts an empty file.
	ASSERT_TRUE(out.open("seek.bin"));
	out.close();
	EXPECT_TRUE(readFile("seek.bin").empty());
}

TEST(OutputFile, WriteErrorsAreFileErrors)
{
	if (!std::filesystem::exists("/dev/full"))
		GTEST_SKIP() << "no /dev/full";
	COFile out;
	ASSERT_TRUE(out.open("/dev/full"));
	uint32_t v = 1;
	out.serialize(v);
	try
	{
		out.flush();
		FAIL() << "no EFile";
	}
	catch (const EFile &e)
	{
		EXPECT_STREQ(e.what(), "Write error in file '/dev/full' (No space left on device)");
	}
	// The stream stays usable; closing with data pending raises too, and a
	// destructor that meets the same error only leaves its warning.
	out.serialize(v);
	EXPECT_THROW(out.close(), EFile);
	EXPECT_FALSE(out.isOpen());
	{
		COFile quiet;
		ASSERT_TRUE(quiet.open("/dev/full"));
		quiet.serialize(v);
	}
}
