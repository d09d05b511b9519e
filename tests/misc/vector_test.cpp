/*
 * Pins down the arithmetic, lengths, minimum and maximum, and stored form of the three-float
 * vector. The tests share no state: each builds its own vectors and compares them with results
 * worked out by hand. Ordinary equality cannot tell 0 from -0 and never matches NaN, so the
 * zero-vector and min/max tests go through sameFloat instead.
 */
#include "misc/vector.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "misc/mem_stream.h"

using namespace KVMISC;

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();

// Same value, bit for bit, so that -0 and NaN are told apart.
bool sameFloat(float a, float b)
{
	// a == b is false for two NaNs, so they are matched by isnan; signbit separates 0 from -0,
	// which compare equal. NaN payloads are not compared.
	return std::signbit(a) == std::signbit(b) && (a == b || (std::isnan(a) && std::isnan(b)));
}

} // namespace

static_assert(NullVector.x == 0.f && NullVector.y == 0.f && NullVector.z == 0.f, "NullVector is (0,0,0)");

TEST(Vector, OperatorsWorkComponentwiseAndAssignInPlace)
{
	const CVector a(1, 2, 3), b(-4, 0.5f, 2);
	EXPECT_EQ(a + b, CVector(-3, 2.5f, 5));
	EXPECT_EQ(a - b, CVector(5, 1.5f, 1));
	EXPECT_EQ(-a, CVector(-1, -2, -3));
	EXPECT_EQ(a * 2.f, CVector(2, 4, 6));
	EXPECT_EQ(2.f * a, CVector(2, 4, 6));
	CVector c = a;
	c += b;
	EXPECT_EQ(c, a + b);
	c -= b;
	EXPECT_EQ(c, a);
	c *= -1.f;
	EXPECT_EQ(c, -a);
	EXPECT_EQ(dot(a, b), -4.f + 1.f + 6.f);
	EXPECT_NE(a, b);
}

TEST(Vector, CrossProductIsRightHanded)
{
	const CVector x(1, 0, 0), y(0, 1, 0), z(0, 0, 1);
	EXPECT_EQ(cross(x, y), z);
	EXPECT_EQ(cross(y, z), x);
	EXPECT_EQ(cross(z, x), y);
	const CVector a(1, 2, 3), b(-2, 5, 0.5f);
	const CVector c = cross(a, b);
	EXPECT_EQ(cross(b, a), -c);
	// c is (-14, -6.5, 9), so dot(c, a) is -14 - 13 + 27 = 0: the product stands at right angles
	// to both inputs.
	EXPECT_NEAR(dot(c, a), 0, 1e-5);
	EXPECT_NEAR(dot(c, b), 0, 1e-5);
}

TEST(Vector, LengthAndNormalisation)
{
	EXPECT_EQ(CVector(3, 4, 0).length(), 5.f);
	EXPECT_EQ(CVector(0, -2, 0).length(), 2.f);

	CVector v(3, 0, 4);
	v.normalize();
	EXPECT_EQ(v, CVector(0.6f, 0, 0.8f));
	const CVector w(0, 10, 0);
	EXPECT_EQ(w.normed(), CVector(0, 1, 0));
	EXPECT_EQ(w, CVector(0, 10, 0)) << "normed leaves the source alone";

	// The length is 0, and 0 / 0 would give NaN. The -0 in y also catches code that overwrites the
	// vector with plain zeros.
	CVector zero(0, -0.f, 0);
	zero.normalize();
	EXPECT_TRUE(sameFloat(zero.x, 0.f) && sameFloat(zero.y, -0.f) && sameFloat(zero.z, 0.f))
		<< "a zero vector is left unchanged";
}

TEST(Vector, MinAndMaxTakeTheSecondOnlyWhenStrictlyBeyond)
{
	struct Case
	{
		float a, b, min, max;
	} cases[] = {
		{1, 2, 1, 2},
		{2, 1, 1, 2},
		{-3, -3, -3, -3},
		{0.f, -0.f, 0.f, 0.f},    // a tie keeps the first, sign included
		{-0.f, 0.f, -0.f, -0.f},
		{1, NaN, 1, 1},           // NaN in the second never wins
		{NaN, 1, NaN, NaN},       // and NaN in the first is kept
	};
	for (const Case &t : cases)
	{
		// Each case in every component position.
		for (int pos = 0; pos < 3; ++pos)
		{
			// The other two components tie at 5, so only the one at pos can decide the outcome.
			CVector a(5, 5, 5), b(5, 5, 5);
			(pos == 0 ? a.x : pos == 1 ? a.y : a.z) = t.a;
			(pos == 0 ? b.x : pos == 1 ? b.y : b.z) = t.b;
			const CVector mn = CVector::minof(a, b), mx = CVector::maxof(a, b);
			const float gotMin = pos == 0 ? mn.x : pos == 1 ? mn.y : mn.z;
			const float gotMax = pos == 0 ? mx.x : pos == 1 ? mx.y : mx.z;
			EXPECT_TRUE(sameFloat(gotMin, t.min)) << t.a << " " << t.b << " pos " << pos << " min " << gotMin;
			EXPECT_TRUE(sameFloat(gotMax, t.max)) << t.a << " " << t.b << " pos " << pos << " max " << gotMax;
		}
	}
}

TEST(Vector, StoredAsThreeLittleEndianFloats)
{
	CMemStream out;
	CVector v(1, -2, 0.5f);
	out.serialize(v);
	EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{0, 0, 0x80, 0x3F, 0, 0, 0, 0xC0, 0, 0, 0, 0x3F}));

	CMemStream in(out.bytes());
	// Starts from values unlike v, so a read that stored nothing would show.
	CVector back(9, 9, 9);
	in.serialize(back);
	EXPECT_EQ(back, v);
	EXPECT_EQ(in.bytesLeft(), 0);

	// A stored sequence whose count cannot fit in the bytes left is refused
	// before the vector is touched: three vectors need 36 bytes, not 12.
	std::vector<uint8_t> bytes{3, 0, 0, 0};
	bytes.insert(bytes.end(), 12, 0);
	CMemStream shortIn(bytes);
	// One element beforehand, so clearing, resizing or overwriting would all be noticed.
	std::vector<CVector> seq{CVector(7, 7, 7)};
	EXPECT_THROW(shortIn.serialize(seq), EReadError);
	ASSERT_EQ(seq.size(), 1u);
	EXPECT_EQ(seq[0], CVector(7, 7, 7));
}
