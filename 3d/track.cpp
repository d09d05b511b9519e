/*
 * Gives typed access to a track's value. Each interpolate overload picks the animated value class
 * that goes with its result type, and interpolateAs does the work under a timer: evaluate, cast,
 * copy.
 */
#include "3d/track.h"

#include "misc/hierarchical_timer.h"

namespace KV3D {

using KVMISC::CQuat;
using KVMISC::CRGBA;
using KVMISC::CVector;

template <class TValue, class TResult>
bool ITrack::interpolateAs(float date, TResult &result)
{
	// The scope stops the timer on every way out, an exception included.
	KVMISC::CTimerScope timer(KVMISC::UTrackInterpolateTimer);
	// Must precede currentValue, which lends what this call produced. It runs even when the type
	// turns out wrong, so a false answer still moves the track to date.
	evaluate(date);
	// Casting a pointer yields null on a mismatch, where a reference cast would throw.
	TValue *value = dynamic_cast<TValue *>(&currentValue());
	if (value == nullptr)
		return false;
	result = value->Value;
	return true;
}

bool ITrack::interpolate(float date, bool &result)
{
	return interpolateAs<CAnimatedValueNotBlendable<bool>>(date, result);
}

bool ITrack::interpolate(float date, std::string &result)
{
	return interpolateAs<CAnimatedValueNotBlendable<std::string>>(date, result);
}

bool ITrack::interpolate(float date, CQuat &result)
{
	return interpolateAs<CAnimatedValueBlendable<CQuat>>(date, result);
}

bool ITrack::interpolate(float date, CVector &result)
{
	return interpolateAs<CAnimatedValueBlendable<CVector>>(date, result);
}

bool ITrack::interpolate(float date, CRGBA &result)
{
	return interpolateAs<CAnimatedValueBlendable<CRGBA>>(date, result);
}

bool ITrack::interpolate(float date, int32_t &result)
{
	return interpolateAs<CAnimatedValueBlendable<int32_t>>(date, result);
}

bool ITrack::interpolate(float date, float &result)
{
	return interpolateAs<CAnimatedValueBlendable<float>>(date, result);
}

} // namespace KV3D
