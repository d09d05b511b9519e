// CMemStream: positions, sizes and errors of the memory stream, including
// while values move through its window.
#include "misc/mem_stream.h"

#include <gtest/gtest.h>

using namespace KVMISC;

using Bytes = std::vector<uint8_t>;

TEST(MemStream, WritingPositionsSizeAndGaps)
{
	CMemStream out("mem");
	EXPECT_FALSE(out.isInput());
	EXPECT_EQ(out.streamName(), "mem");
	EXPECT_EQ(out.bytesLeft(), -1);
	for (uint32_t v : {0x04030201u, 0x08070605u, 0x0C0B0A09u})
		out.serialize(v);
	EXPECT_EQ(out.position(), 12);
	EXPECT_EQ(out.size(), 12u);

	// Overwriting inside keeps the size.
	ASSERT_TRUE(out.seek(4, IStream::FromBegin));
	uint8_t b = 0xAA;
	out.serialize(b);
	EXPECT_EQ(out.position(), 5);
	EXPECT_EQ(out.size(), 12u);

	// Seeking past the end alone writes nothing; writing there fills the gap.
	ASSERT_TRUE(out.seek(3, IStream::FromEnd));
	EXPECT_EQ(out.position(), 15);
	EXPECT_EQ(out.size(), 12u);
	ASSERT_TRUE(out.seek(0, IStream::FromCurrent));
	EXPECT_EQ(out.size(), 12u);
	out.serialize(b);
	EXPECT_EQ(out.bytes(), (Bytes{1, 2, 3, 4, 0xAA, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0xAA}));

	// Refused targets leave the position alone.
	EXPECT_FALSE(out.seek(-17, IStream::FromCurrent));
	EXPECT_FALSE(out.seek(-1, IStream::FromBegin));
	EXPECT_FALSE(out.seek(0, static_cast<IStream::SeekOrigin>(3)));
	EXPECT_EQ(out.position(), 16);
	EXPECT_TRUE(out.seek(-16, IStream::FromCurrent));
	EXPECT_EQ(out.position(), 0);

	out.clear();
	EXPECT_EQ(out.size(), 0u);
	EXPECT_EQ(out.position(), 0);
	EXPECT_TRUE(out.bytes().empty());
}

TEST(MemStream, GrowingKeepsEveryValue)
{
	CMemStream out;
	for (uint32_t i = 0; i < 100000; ++i)
	{
		out.serialize(i);
		if (i % 1000 == 0)
		{
			std::string s = "v" + std::to_string(i);
			out.serialize(s);
		}
	}
	// Taken without a copy, the same bytes, values written through the
	// window included; the stream is empty after and writes anew.
	const Bytes written = out.bytes();
	const Bytes taken = out.takeBytes();
	EXPECT_TRUE(taken == written);
	EXPECT_EQ(out.size(), 0u);
	EXPECT_EQ(out.position(), 0);
	uint32_t again = 7;
	out.serialize(again);
	EXPECT_EQ(out.bytes(), (Bytes{7, 0, 0, 0}));
	CMemStream in(taken);
	for (uint32_t i = 0; i < 100000; ++i)
	{
		uint32_t v = 0;
		in.serialize(v);
		ASSERT_EQ(v, i);
		if (i % 1000 == 0)
		{
			std::string s;
			in.serialize(s);
			ASSERT_EQ(s, "v" + std::to_string(i));
		}
	}
	EXPECT_EQ(in.bytesLeft(), 0);
}

TEST(MemStream, ReadingPastTheEnd)
{
	CMemStream in(Bytes{1, 2, 3, 4, 5, 6, 7}, "m.bin");
	EXPECT_TRUE(in.isInput());
	uint32_t v = 0;
	in.serialize(v);
	EXPECT_EQ(v, 0x04030201u);
	EXPECT_EQ(in.bytesLeft(), 3);
	try
	{
		in.serialize(v);
		FAIL() << "no EReadError";
	}
	catch (const EReadError &e)
	{
		EXPECT_STREQ(e.what(), "Read error in file 'm.bin' (End of file?)");
	}
	// Nothing was taken: the bytes left still read.
	EXPECT_EQ(in.position(), 4);
	EXPECT_EQ(v, 0x04030201u);
	uint16_t w = 0;
	in.serialize(w);
	EXPECT_EQ(w, 0x0605);

	// A position past the end is allowed; the next read fails there.
	ASSERT_TRUE(in.seek(10, IStream::FromBegin));
	EXPECT_EQ(in.bytesLeft(), 0);
	uint8_t b = 0;
	EXPECT_THROW(in.serialize(b), EReadError);
	EXPECT_EQ(in.position(), 10);
	ASSERT_TRUE(in.seek(-1, IStream::FromEnd));
	in.serialize(b);
	EXPECT_EQ(b, 7);

	CMemStream empty(nullptr, 0);
	EXPECT_THROW(empty.serialize(b), EReadError);
}
