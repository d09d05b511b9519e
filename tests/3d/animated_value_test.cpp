/*
 * Checks how animated values mix and copy in place. The blend factor is the share of the value
 * being changed, and the other value gets the rest. Copying and blending compare the dynamic types
 * first, so a mismatch is logged and leaves the target as it was.
 */
#include "3d/animated_value.h"

#include <gtest/gtest.h>

#include "test_displayer.h"

using namespace KV3D;
using KVMISC::CQuat;
using KVMISC::CRGBA;
using KVMISC::CVector;

TEST(AnimatedValue, BlendWeighsThisValueByTheFactor)
{
	struct Case
	{
		float factor;
		CVector expected;
	} cases[] = {{1, CVector(4, 8, -4)}, {0, CVector(0, 4, 8)}, {0.25f, CVector(1, 5, 5)}};
	// At factor 0.25 the x is 4 * 0.25 + 0 * 0.75 = 1 and the y is 8 * 0.25 + 4 * 0.75 = 5.
	for (const Case &c : cases)
	{
		CAnimatedValueVector self(CVector(4, 8, -4)), other(CVector(0, 4, 8));
		self.blend(other, c.factor);
		EXPECT_EQ(self.Value, c.expected) << "factor " << c.factor;
	}

	CAnimatedValueFloat f(10), g(2);
	f.blend(g, 0.25f);
	EXPECT_FLOAT_EQ(f.Value, 4);

	// Equal quaternions stay equal (the linear branch); factor 0 takes the
	// other one.
	const CQuat q(0, 0.6f, 0, 0.8f);
	CAnimatedValueQuat a(q), b(q);
	a.blend(b, 0.5f);
	EXPECT_EQ(a.Value, q);
	CAnimatedValueQuat c(CQuat(0, 0, 0, 1));
	c.blend(b, 0);
	EXPECT_NEAR(c.Value.y, 0.6f, 1e-6);
	EXPECT_NEAR(c.Value.w, 0.8f, 1e-6);

	// Integers and colours round the mix; values that cannot mix take the
	// heavier side.
	CAnimatedValueInt i(10), j(3);
	// The mix is 6.5, so 7 shows rounding where plain truncation would give 6.
	i.blend(j, 0.5f);
	EXPECT_EQ(i.Value, 7);
	CAnimatedValueRGBA r(CRGBA(0, 255, 100, 255)), s(CRGBA(255, 0, 100, 0));
	// Red is 255 * 0.75 = 191.25, stored as 191; green and alpha are 255 * 0.25 = 63.75, stored as
	// 64.
	r.blend(s, 0.25f);
	EXPECT_EQ(r.Value, CRGBA(191, 64, 100, 64));
	CAnimatedValueString t("mine"), u("other");
	// A tie at 0.5 keeps this value.
	t.blend(u, 0.5f);
	EXPECT_EQ(t.Value, "mine");
	t.blend(u, 0.4f);
	EXPECT_EQ(t.Value, "other");
}

TEST(AnimatedValue, AnotherTypeFailsTheCheckAndChangesNothing)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	testing::internal::CaptureStdout();
	CAnimatedValueVector v(CVector(1, 2, 3));
	CAnimatedValueFloat f(7);
	CAnimatedValueBool b(true);
	v.copyValue(f);
	v.blend(f, 0.5f);
	b.copyValue(v);
	testing::internal::GetCapturedStdout();
	EXPECT_EQ(v.Value, CVector(1, 2, 3));
	EXPECT_TRUE(b.Value);
	ASSERT_EQ(rec.Lines.size(), 3u);
	EXPECT_EQ(rec.Lines[0].Message, "\"typeid (value)==typeid(*this)\" \n");
	EXPECT_EQ(rec.Lines[0].File, "3d/animated_value.cpp");

	// The same type copies.
	CAnimatedValueVector w(CVector(9, 9, 9));
	v.copyValue(w);
	EXPECT_EQ(v.Value, CVector(9, 9, 9));
	EXPECT_EQ(rec.Lines.size(), 3u);
}
