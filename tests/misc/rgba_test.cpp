/*
 * Builds a CRGBA, checks its channels and size, then writes it through CMemStream and reads it
 * back, which pins the order R, G, B, A.
 */
#include "misc/rgba.h"

#include <vector>

#include <gtest/gtest.h>

#include "misc/mem_stream.h"

using namespace KVMISC;

TEST(RGBA, ChannelsInOrder)
{
	const CRGBA c(10, 20, 30, 40);
	EXPECT_EQ(c.R, 10);
	EXPECT_EQ(c.G, 20);
	EXPECT_EQ(c.B, 30);
	EXPECT_EQ(c.A, 40);
	EXPECT_EQ(CRGBA(), CRGBA(0, 0, 0, 0));
	// Differs in the last channel alone, so a comparison that skipped A would fail here.
	EXPECT_NE(c, CRGBA(10, 20, 30, 41));
	static_assert(sizeof(CRGBA) == 4, "four bytes, R G B A");
}

TEST(RGBA, StoredAsFourBytesRGBA)
{
	CMemStream out;
	CRGBA c(1, 2, 3, 254);
	out.serialize(c);
	EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{1, 2, 3, 254}));
	CMemStream in(out.bytes());
	CRGBA back;
	in.serialize(back);
	EXPECT_EQ(back, c);
}
