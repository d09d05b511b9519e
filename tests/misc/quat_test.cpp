#include "misc/quat.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "misc/mem_stream.h"

using namespace KVMISC;

namespace {

const double Pi = 3.14159265358979323846;

CQuat rotZ(double angle)
{
	return CQuat(0, 0, static_cast<float>(std::sin(angle / 2)), static_cast<float>(std::cos(angle / 2)));
}

void expectNear(const CQuat &got, const CQuat &want, float tol, const char *what)
{
	EXPECT_NEAR(got.x, want.x, tol) << what;
	EXPECT_NEAR(got.y, want.y, tol) << what;
	EXPECT_NEAR(got.z, want.z, tol) << what;
	EXPECT_NEAR(got.w, want.w, tol) << what;
}

} // namespace

static_assert(IdentityQuat.w == 1.f && IdentityQuat.x == 0.f, "IdentityQuat is (0,0,0,1)");

TEST(Quat, DefaultIsIdentityAndArithmetic)
{
	EXPECT_EQ(CQuat(), IdentityQuat);
	EXPECT_EQ(CQuat(), CQuat(0, 0, 0, 1));
	const CQuat a(1, 2, 3, 4), b(0.5f, -1, 0, 2);
	EXPECT_EQ(a + b, CQuat(1.5f, 1, 3, 6));
	EXPECT_EQ(a * 0.5f, CQuat(0.5f, 1, 1.5f, 2));
	EXPECT_EQ(2.f * b, CQuat(1, -2, 0, 4));
	EXPECT_EQ(dot(a, b), 0.5f - 2.f + 0.f + 8.f);
	CQuat c = a;
	c += b;
	c *= 2.f;
	EXPECT_EQ(c, CQuat(3, 2, 6, 12));
}

TEST(Quat, SlerpFollowsTheArc)
{
	// Half way between identity and a quarter turn is an eighth of a turn,
	// still of unit length.
	const CQuat q = slerp(IdentityQuat, rotZ(Pi / 2), 0.5f);
	expectNear(q, rotZ(Pi / 4), 1e-6f, "half way");
	EXPECT_NEAR(dot(q, q), 1, 1e-6);
	expectNear(slerp(IdentityQuat, rotZ(Pi / 2), 0.25f), rotZ(Pi / 8), 1e-6f, "a quarter of the way");

	// The ends, on the arc and on the linear branch.
	const CQuat a = rotZ(0.3), b = rotZ(2.0);
	expectNear(slerp(a, b, 0), a, 1e-6f, "t = 0");
	expectNear(slerp(a, b, 1), b, 1e-6f, "t = 1");
	expectNear(slerp(a, a, 0), a, 1e-6f, "equal, t = 0");
	expectNear(slerp(a, a, 1), a, 1e-6f, "equal, t = 1");
	expectNear(slerp(a, a, 0.3f), a, 1e-6f, "equal quaternions give the first");
}

TEST(Quat, SlerpNeitherFlipsNorNormalises)
{
	// A negative dot product keeps q2 as given: t = 1 lands on q2, not -q2,
	// and half way passes through the long way round.
	const CQuat far(0, 0, -0.70710678f, -0.70710678f);
	expectNear(slerp(IdentityQuat, far, 1), far, 1e-6f, "t = 1");
	expectNear(slerp(IdentityQuat, far, 0.5f), rotZ(-3 * Pi / 4), 1e-5f, "long way");

	// A dot product at or above 1 takes the linear blend, which keeps the
	// inputs' length: the arc branch would take acos(4) and give NaN.
	const CQuat big(0, 0, 0, 2);
	const CQuat r = slerp(big, big, 0.5f);
	EXPECT_EQ(r, big);
	const CQuat mixed = slerp(CQuat(0, 0, 0, 2), CQuat(0, 0, 0, 4), 0.25f);
	EXPECT_EQ(mixed, CQuat(0, 0, 0, 2.5f));
}

TEST(Quat, StoredAsFourFloatsXYZW)
{
	CMemStream out;
	CQuat q(0.5f, 0, -2, 1);
	out.serialize(q);
	EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{0, 0, 0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0x80, 0x3F}));
	CMemStream in(out.bytes());
	CQuat back(9, 9, 9, 9);
	in.serialize(back);
	EXPECT_EQ(back, q);

	// Too few bytes: the stream's read error, the rest of the value kept.
	CMemStream shortIn(std::vector<uint8_t>(8, 0));
	CQuat partial(9, 9, 9, 9);
	EXPECT_THROW(shortIn.serialize(partial), EReadError);
	EXPECT_EQ(partial.w, 9.f);
}
