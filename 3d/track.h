// Tracks: what yields a value for a date. UTrack is the user-level view with
// one interpolate per result type; ITrack is the engine's track, which brings
// its value to a date and lends it as an animated value.
#pragma once

#include <cstdint>
#include <string>

#include "3d/animated_value.h"
#include "misc/quat.h"
#include "misc/rgba.h"
#include "misc/streamable.h"
#include "misc/vector.h"

namespace KV3D {

class UTrack
{
public:
	virtual float rangeBegin() = 0;
	virtual float rangeEnd() = 0;
	// Each answers false, leaving result untouched, when the track's value
	// has another type.
	virtual bool interpolate(float date, bool &result) = 0;
	virtual bool interpolate(float date, std::string &result) = 0;
	virtual bool interpolate(float date, KVMISC::CQuat &result) = 0;
	virtual bool interpolate(float date, KVMISC::CVector &result) = 0;
	virtual bool interpolate(float date, KVMISC::CRGBA &result) = 0;
	virtual bool interpolate(float date, int32_t &result) = 0;
	virtual bool interpolate(float date, float &result) = 0;

protected:
	~UTrack() = default;
};

class ITrack : public KVMISC::IStreamable, public UTrack
{
public:
	virtual ~ITrack() = default;
	// Brings the track's value to date.
	virtual void evaluate(const float &date) = 0;
	// The value that evaluate produced.
	virtual IAnimatedValue &currentValue() = 0;
	virtual bool trackFlag() = 0;

	bool interpolate(float date, bool &result) override;
	bool interpolate(float date, std::string &result) override;
	bool interpolate(float date, KVMISC::CQuat &result) override;
	bool interpolate(float date, KVMISC::CVector &result) override;
	bool interpolate(float date, KVMISC::CRGBA &result) override;
	bool interpolate(float date, int32_t &result) override;
	bool interpolate(float date, float &result) override;

private:
	template <class TValue, class TResult>
	bool interpolateAs(float date, TResult &result);
};

} // namespace KV3D
