/*
 * Checks tracks that hold one constant: the shared rest values, their stored form, and
 * interpolation. interpolate runs under a timer and fills a variable only when it has the track's
 * own type. The counts read by interpolations add up between startBench and endBench, so the
 * number and order of calls in the last test matter.
 */
#include "3d/track_default.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

#include "byte_builder.h"
#include "misc/common.h"
#include "misc/hierarchical_timer.h"
#include "misc/mem_stream.h"

using namespace KV3D;
using KVMISC::CHierarchicalTimer;
using KVMISC::CMemStream;
using KVMISC::CQuat;
using KVMISC::CVector;
using KVTEST::CBytes;

namespace {

// Executions of the interpolation timer measured under the root so far.
uint64_t interpolations()
{
	// Looks only among the direct sons of the root node, since the calls are made with no other
	// timer running; before the first measured call there is no such node and the answer is 0.
	for (const KVMISC::CTimerNode *son : CHierarchicalTimer::rootNode().sonNodes())
		if (son->owner() == &KVMISC::UTrackInterpolateTimer)
			return son->numExecutions();
	return 0;
}

// A track whose evaluation fails.
class CFailingTrack : public CTrackDefaultFloat
{
public:
	CFailingTrack() : CTrackDefaultFloat(1) {}
	// interpolate calls this, so the exception leaves it while the timer is running.
	void evaluate(const float &) override { throw std::runtime_error("no key"); }
};

} // namespace

TEST(TrackDefault, StaticTracksHoldTheRestValues)
{
	EXPECT_EQ(DefaultPosTrack._ConstantValue.Value, CVector(0, 0, 0));
	EXPECT_EQ(DefaultRotEulerTrack._ConstantValue.Value, CVector(0, 0, 0));
	EXPECT_EQ(DefaultRotQuatTrack._ConstantValue.Value, CQuat(0, 0, 0, 1));
	EXPECT_EQ(DefaultScaleTrack._ConstantValue.Value, CVector(1, 1, 1));
	EXPECT_EQ(DefaultPivotTrack._ConstantValue.Value, CVector(0, 0, 0));
	EXPECT_EQ(DefaultHalfPiFloatTrack._ConstantValue.Value, static_cast<float>(M_PI * 0.5));
	EXPECT_EQ(DefaultZeroFloatTrack._ConstantValue.Value, 0.f);

	EXPECT_EQ(DefaultPosTrack.className(), "CTrackDefaultVector");
	EXPECT_EQ(DefaultRotQuatTrack.className(), "CTrackDefaultQuat");
	EXPECT_EQ(DefaultZeroFloatTrack.className(), "CTrackDefaultFloat");
	EXPECT_TRUE(DefaultScaleTrack.trackFlag());
	EXPECT_EQ(DefaultScaleTrack.rangeBegin(), 0);
	EXPECT_EQ(DefaultScaleTrack.rangeEnd(), 0);
	EXPECT_EQ(&DefaultScaleTrack.currentValue(), &DefaultScaleTrack._ConstantValue);
}

TEST(TrackDefault, StoresVersion0AndTheBareValue)
{
	CTrackDefaultVector v(CVector(1, 2, 3));
	CTrackDefaultQuat q(CQuat(0.5f, 0.5f, 0.5f, 0.5f));
	CTrackDefaultFloat f(2.5f);
	struct Case
	{
		ITrack *track;
		CBytes expected;
	} cases[] = {{&v, CBytes().version(0).vec(1, 2, 3)},
	             {&q, CBytes().version(0).f32(0.5f).f32(0.5f).f32(0.5f).f32(0.5f)},
	             {&f, CBytes().version(0).f32(2.5f)}};
	for (Case &c : cases)
	{
		CMemStream out;
		c.track->serialize(out);
		EXPECT_EQ(out.bytes(), c.expected.Data) << c.track->className();
	}

	CTrackDefaultVector r(CVector(0, 0, 0));
	CMemStream in(CBytes().version(0).vec(4, 5, 6).Data);
	r.serialize(in);
	EXPECT_EQ(r._ConstantValue.Value, CVector(4, 5, 6));
	CMemStream newer(CBytes().version(1).vec(4, 5, 6).Data);
	EXPECT_THROW(r.serialize(newer), KVMISC::ENewerStream);
}

TEST(TrackDefault, InterpolateAnswersOnlyForItsOwnTypeAndTimesEveryCall)
{
	CHierarchicalTimer::startBench();
	CTrackDefaultVector track(CVector(1, 2, 3));
	CVector v(0, 0, 0);
	// The date has no influence on a constant: 5 lies outside the range 0 to 0, and the answer is
	// still the value.
	EXPECT_TRUE(track.interpolate(5.f, v));
	EXPECT_EQ(v, CVector(1, 2, 3));
	EXPECT_EQ(interpolations(), 1u);

	// A refused type leaves the variable as it was. The call is timed all the same: with this one
	// and the five below the count goes from 1 to 7.
	float f = 42;
	EXPECT_FALSE(track.interpolate(5.f, f));
	EXPECT_EQ(f, 42);
	CQuat q(1, 2, 3, 4);
	EXPECT_FALSE(track.interpolate(0.f, q));
	EXPECT_EQ(q, CQuat(1, 2, 3, 4));
	std::string s = "kept";
	bool b = false;
	int32_t i = 3;
	KVMISC::CRGBA c(1, 2, 3, 4);
	EXPECT_FALSE(track.interpolate(0.f, s));
	EXPECT_FALSE(track.interpolate(0.f, b));
	EXPECT_FALSE(track.interpolate(0.f, i));
	EXPECT_FALSE(track.interpolate(0.f, c));
	EXPECT_EQ(interpolations(), 7u);

	CTrackDefaultFloat ft(0.75f);
	EXPECT_TRUE(ft.interpolate(0.f, f));
	EXPECT_EQ(f, 0.75f);

	// A failing evaluation still stops the timer.
	CFailingTrack failing;
	EXPECT_THROW(failing.interpolate(0.f, f), std::runtime_error);
	// The two float calls, the failing one included, bring the count from 7 to 9. Had the
	// exception left the timer running, it would still be the current one in place of the root.
	EXPECT_EQ(interpolations(), 9u);
	EXPECT_EQ(CHierarchicalTimer::currentTimer(), &CHierarchicalTimer::rootTimer());
	CHierarchicalTimer::endBench();
}
