/*
 * Exercises the resizable array with element types that count their own lifetimes, so a leak or a
 * double destruction shows up as a wrong number. Counted::Alive is shared by the tests, so each
 * has to leave it where it found it. Plain integer arrays cover copying, and a CMemStream carries
 * the serialized form out and back.
 */
#include "misc/object_vector.h"

#include <gtest/gtest.h>

#include "misc/mem_stream.h"
#include "test_displayer.h"

using namespace KVMISC;

namespace {

struct Counted
{
	static int Alive;
	static int Constructed;
	int Value = 7;
	Counted()
	{
		++Alive;
		++Constructed;
	}
	// A copy raises Alive because its destructor will lower it again, but leaves Constructed
	// alone, which counts default constructions only.
	Counted(const Counted &o) : Value(o.Value) { ++Alive; }
	Counted &operator=(const Counted &o) = default;
	~Counted() { --Alive; }
	void serialize(IStream &f) { f.serialize(Value); }
};
int Counted::Alive = 0;
int Counted::Constructed = 0;

struct Huge
{
	uint8_t Bytes[1 << 20];
};

// An element so large that no heap holds 2^32 of them.
struct HugeCounted : Counted
{
	uint8_t Pad[1 << 20];
};

} // namespace

TEST(ObjectVector, ResizeConstructsKeepsAndDestroys)
{
	{
		CObjectArray<Counted> a;
		EXPECT_EQ(a.data(), nullptr);
		a.resize(2);
		a[0].Value = 1;
		a[1].Value = 2;
		a.resize(5);
		EXPECT_EQ(Counted::Alive, 5);
		EXPECT_EQ(a[0].Value, 1);
		EXPECT_EQ(a[1].Value, 2);
		EXPECT_EQ(a[4].Value, 7);
		const int constructed = Counted::Constructed;
		a.resize(5);
		EXPECT_EQ(Counted::Constructed, constructed) << "the same size does nothing";
		a.resize(1);
		EXPECT_EQ(Counted::Alive, 1);
		a.resize(0);
		EXPECT_EQ(a.data(), nullptr);
		EXPECT_EQ(Counted::Alive, 0);
		a.resize(3);
	}
	EXPECT_EQ(Counted::Alive, 0);
}

TEST(ObjectVector, CopiesAndCopyRanges)
{
	CObjectArray<uint32_t, false> a;
	a.resize(3);
	for (uint32_t i = 0; i < 3; ++i)
		a[i] = i + 10;
	CObjectArray<uint32_t, false> b(a);
	CObjectArray<uint32_t, false> c;
	c = a;
	ASSERT_EQ(b.size(), 3u);
	EXPECT_EQ(b[2], 12u);
	EXPECT_EQ(c[1], 11u);
	CObjectArray<uint32_t, false> empty;
	c = empty;
	EXPECT_EQ(c.size(), 0u);
	EXPECT_EQ(c.data(), nullptr);

	const uint32_t src[] = {1, 2};
	CObjectArray<uint32_t, false> none;
	none.copy(3, 3, src); // nothing, even on an empty array
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	// The range 2 to 4 excludes its end and goes past the size of 3: b[2] takes src[0], src[1] is
	// dropped, and one assertion is logged.
	b.copy(2, 4, src);
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "\"dstLast<=_Size\" \n");
	EXPECT_EQ(rec.Lines[0].File, "misc/object_vector.h");
	EXPECT_EQ(b[2], 1u) << "the part within the array is copied, nothing past it";
}

TEST(ObjectVector, FailedReallocationEmptiesTheArray)
{
	CObjectArray<Counted> a;
	a.resize(4);
	CObjectArray<Huge, false> h;
	EXPECT_THROW(h.resize(0xFFFFFFFFu), EReallocationFailed);
	EXPECT_EQ(h.size(), 0u);
	try
	{
		CObjectArray<HugeCounted> big;
		big.resize(2);
		big.resize(0xFFFFFFFFu);
		FAIL() << "the reallocation cannot succeed";
	}
	catch (const EReallocationFailed &e)
	{
		EXPECT_STREQ(e.what(), "Can't reallocate memory");
	}
	// The four are the elements of a. The two in big must be destroyed exactly once, as a second
	// destruction would bring the count down to 2.
	EXPECT_EQ(Counted::Alive, 4) << "the failed array destroyed its elements";
}

TEST(ObjectVector, SerializesAsAVector)
{
	CObjectArray<Counted> a;
	a.resize(2);
	a[1].Value = 9;
	CMemStream out;
	a.serialize(out);
	EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0}));

	CObjectArray<Counted> r;
	r.resize(5);
	CMemStream in(out.bytes());
	r.serialize(in);
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[1].Value, 9);

	CMemStream zero(std::vector<uint8_t>{0, 0, 0, 0});
	r.serialize(zero);
	EXPECT_EQ(r.size(), 0u);
	EXPECT_EQ(r.data(), nullptr);

	// The first count reads as -1 and is refused as invalid. The second is 2147483647 with bytes
	// for a single Counted behind it, so reading runs out of data and the array must end up empty.
	const std::vector<uint8_t> bad[] = {{0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}};
	CMemStream negative(bad[0]);
	EXPECT_THROW(r.serialize(negative), EInvalidDataStream);
	CMemStream huge(bad[1]);
	EXPECT_THROW(r.serialize(huge), EReadError);
	EXPECT_EQ(r.size(), 0u);
}
