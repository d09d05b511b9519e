/*
 * Drives CBitSet through sizing, single-bit access, range checks, copies and moves, and compares
 * the results both bit by bit and as raw words. Bit i sits in word i / 32, lowest bit first, so
 * the expected words can be worked out by hand. Failed checks do not stop the program here: they
 * arrive as lines in a recorder on AssertLog, and the tests count those lines and then look at the
 * state of the set.
 */
#include "misc/bit_set.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

CRecordingDisplayer &assertLines()
{
	return KVTEST::recordLog(AssertLog);
}

// Goes through get for indexes below size, so leftover bits beyond the size never show here; tests
// that care about those compare words() instead.
std::vector<bool> bitsOf(const CBitSet &b)
{
	std::vector<bool> out;
	for (int32_t i = 0; i < b.size(); ++i)
		out.push_back(b.get(i));
	return out;
}

} // namespace

TEST(BitSet, DefaultIsEmpty)
{
	CBitSet b;
	EXPECT_EQ(b.size(), 0);
	EXPECT_TRUE(b.words().empty());
	// A set that was never sized has mask 0, whereas one resized to 0 has a full mask, as the last
	// case of ResizeShapes shows.
	EXPECT_EQ(b.lastWordMask(), 0u);
}

TEST(BitSet, ResizeShapes)
{
	struct Case
	{
		int32_t n;
		size_t words;
		// The mask covers the bits in use in the last word: 6 bits give 0x3F, 33 bits leave one
		// bit in the second word and give 0x1, and a full word of 32 gives 0xFFFFFFFF.
		uint32_t mask;
	} cases[] = {
		{6, 1, 0x3F}, {31, 1, 0x7FFFFFFF}, {32, 1, 0xFFFFFFFF}, {33, 2, 0x1}, {64, 2, 0xFFFFFFFF}, {0, 0, 0xFFFFFFFF},
	};
	for (const Case &t : cases)
	{
		CBitSet b;
		// Bits 3 and 39 put something into both words first, so a resize that kept old contents
		// would be seen.
		b.resize(40);
		b.set(3, true);
		b.set(39, true);
		b.resize(t.n);
		EXPECT_EQ(b.size(), t.n);
		EXPECT_EQ(b.words().size(), t.words) << t.n;
		EXPECT_EQ(b.lastWordMask(), t.mask) << t.n;
		for (uint32_t w : b.words())
			EXPECT_EQ(w, 0u) << "resize clears every bit, n = " << t.n;
	}
}

TEST(BitSet, SetGetAcrossWords)
{
	CBitSet b;
	b.resize(70);
	for (int32_t i : {0, 31, 32, 63, 69})
		b.set(i, true);
	// Bits 0 and 31 make 0x80000001, bits 32 and 63 make the same in the second word, and 69 - 64
	// = 5 gives 0x20.
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0x80000001u, 0x80000001u, 0x20u}));
	b.set(31, false);
	EXPECT_FALSE(b.get(31));
	EXPECT_TRUE(b.get(32));
	EXPECT_TRUE(b.get(69));
	b.zeroAll();
	EXPECT_EQ(b.size(), 70);
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0, 0, 0}));
}

TEST(BitSet, ResizeKeepKeepsOldBitsAndFillsNewOnes)
{
	CBitSet b;
	b.resizeKeep(6, false);
	EXPECT_EQ(bitsOf(b), std::vector<bool>(6, false));
	b.set(2, true);
	b.resizeKeep(8, true);
	EXPECT_EQ(bitsOf(b), (std::vector<bool>{false, false, true, false, false, false, true, true}));

	// Across a word boundary, then back: shrinking leaves the stale bits of
	// the last word as they were, growing again overwrites them.
	b.resizeKeep(40, true);
	// Bits 2, 6 and 7 make 0xC4; filling 8 to 31 with ones gives 0xFFFFFFC4, and bits 32 to 39
	// give 0xFF.
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0xFFFFFFC4u, 0xFFu}));
	b.resizeKeep(4, false);
	// Whoever reads words() directly must apply lastWordMask to the last word, here 0xF, to drop
	// the stale bits.
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0xFFFFFFC4u}));
	EXPECT_EQ(b.lastWordMask(), 0xFu);
	b.resizeKeep(8, false);
	EXPECT_EQ(bitsOf(b), (std::vector<bool>{false, false, true, false, false, false, false, false}));

	b.resizeKeep(0, true);
	EXPECT_TRUE(b.words().empty());
	EXPECT_EQ(b.size(), 0);
}

TEST(BitSet, OutOfRangeFailsTheCheckAndChangesNothing)
{
	CRecordingDisplayer &rec = assertLines();
	CBitSet b;
	b.resize(5);
	b.set(4, true);
	EXPECT_FALSE(b.get(-1));
	EXPECT_FALSE(b.get(5));
	b.set(5, true);
	b.set(-1, true);
	b.set(INT32_MIN, true);
	EXPECT_EQ(b.words(), std::vector<uint32_t>{0x10u});
	// Two reads and three writes were refused, one line each; bit 4 alone is still set, which is
	// 0x10.
	ASSERT_EQ(rec.Lines.size(), 5u);
	for (const KVTEST::RecordedLine &l : rec.Lines)
	{
		EXPECT_EQ(l.Message, "\"bitNumber>=0 && bitNumber<NumBits\" \n");
		EXPECT_EQ(l.File, "misc/bit_set.cpp");
	}
	CBitSet empty;
	EXPECT_FALSE(empty.get(0));
	EXPECT_EQ(rec.Lines.size(), 6u);
}

TEST(BitSet, NegativeSizeFailsACheckAndEmpties)
{
	CRecordingDisplayer &rec = assertLines();
	CBitSet b;
	b.resize(10);
	// After the failed check a negative size acts as 0, for resize and resizeKeep alike.
	b.resize(-3);
	EXPECT_EQ(b.size(), 0);
	EXPECT_TRUE(b.words().empty());
	b.resizeKeep(-1, true);
	EXPECT_EQ(b.size(), 0);
	ASSERT_EQ(rec.Lines.size(), 2u);
	EXPECT_EQ(rec.Lines[0].Message, "\"n>=0\" \n");
	EXPECT_EQ(rec.Lines[0].File, "misc/bit_set.cpp");
}

TEST(BitSet, CopiesAreIndependent)
{
	CBitSet a;
	a.resize(40);
	a.set(1, true);
	CBitSet b(a);
	b.set(2, true);
	a.set(39, true);
	EXPECT_EQ(bitsOf(a)[2], false);
	EXPECT_EQ(bitsOf(b)[39], false);
	EXPECT_TRUE(b.get(1));

	CBitSet c;
	c = a;
	a.release();
	EXPECT_EQ(a.size(), 0);
	EXPECT_EQ(a.lastWordMask(), 0u);
	EXPECT_EQ(c.size(), 40);
	EXPECT_EQ(c.lastWordMask(), 0xFFu);
	EXPECT_TRUE(c.get(39));
	EXPECT_TRUE(c.get(1));
}

// Up to 64 bits are kept inside the set, more in a heap block: every change
// of storage, either way, keeps the bits below the new size and the stale
// bits of the last word.
TEST(BitSet, CrossingTheInlineSizeKeepsTheBits)
{
	CBitSet b;
	b.resizeKeep(40, false);
	b.set(1, true);
	b.set(39, true);
	b.resizeKeep(100, true);
	// Size 40 held 0x2 and 0x80. Growing with ones sets bits 8 to 31 of the second word, giving
	// 0xFFFFFF80, then a full word, then 100 - 96 = 4 bits, 0xF.
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0x2u, 0xFFFFFF80u, 0xFFFFFFFFu, 0xFu}));
	b.resizeKeep(200, false);
	EXPECT_EQ(b.words().size(), 7u);
	EXPECT_TRUE(b.get(99));
	EXPECT_FALSE(b.get(100));

	// Back inside: the two words stay, stale bits and all.
	b.resizeKeep(50, false);
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0x2u, 0xFFFFFF80u}));
	b.resizeKeep(70, false);
	// At size 50 the second word has 18 live bits; growing with zeros clears the stale ones above
	// them, so 0xFFFFFF80 becomes 0x3FF80.
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0x2u, 0x3FF80u, 0u}));
	b.resizeKeep(64, false);
	b.resizeKeep(130, false);
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0x2u, 0x3FF80u, 0u, 0u, 0u}));
	b.release();
	EXPECT_TRUE(b.words().empty());
	b.resizeKeep(65, true);
	EXPECT_EQ(b.words(), (std::vector<uint32_t>{0xFFFFFFFFu, 0xFFFFFFFFu, 0x1u}));
}

TEST(BitSet, CopiesAndMovesOfEitherStorage)
{
	// 6 and 64 fit inside the set, 65 and 300 need the heap block, so both sides of the limit are
	// copied and moved.
	for (int32_t n : {6, 64, 65, 300})
	{
		CBitSet a;
		a.resize(n);
		a.set(n - 1, true);

		CBitSet copy(a);
		copy.set(0, true);
		EXPECT_FALSE(a.get(0)) << n;
		EXPECT_TRUE(copy.get(n - 1)) << n;

		// Assignment over a set of the other storage, and onto itself.
		CBitSet small, large;
		small.resize(3);
		large.resize(500);
		small = a;
		large = a;
		EXPECT_EQ(small.words(), a.words()) << n;
		EXPECT_EQ(large.words(), a.words()) << n;
		const CBitSet &same = large;
		// Self-assignment must not give up the words before they have been copied.
		large = same;
		EXPECT_EQ(large.words(), a.words()) << n;

		CBitSet moved(std::move(copy));
		EXPECT_EQ(moved.size(), n);
		EXPECT_TRUE(moved.get(0) && moved.get(n - 1)) << n;
		// A moved-from set is promised to be empty, not merely valid, so reading it here is
		// meaningful.
		EXPECT_EQ(copy.size(), 0);
		EXPECT_TRUE(copy.words().empty());
		small = std::move(moved);
		EXPECT_TRUE(small.get(0) && small.get(n - 1)) << n;
		EXPECT_EQ(small.lastWordMask(), a.lastWordMask());
		EXPECT_EQ(moved.size(), 0);
	}
}
