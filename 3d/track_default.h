// Default tracks: constant tracks that give an animated value's rest state,
// handed to a channel mixer as the fallback of each value. The program's
// default tracks are static objects shared by every object of a class.
#pragma once

#include "3d/animated_value.h"
#include "3d/track.h"

namespace KV3D {

class ITrackDefault : public ITrack
{
};

template <class T>
class CTrackDefaultBlendable : public ITrackDefault
{
public:
	explicit CTrackDefaultBlendable(const T &value) : _ConstantValue(value) {}

	void serialize(KVMISC::IStream &f) override
	{
		f.serializeVersion(0);
		f.serialize(_ConstantValue.Value);
	}
	void evaluate(const float &) override {}
	IAnimatedValue &currentValue() override { return _ConstantValue; }
	bool trackFlag() override { return true; }
	float rangeBegin() override { return 0; }
	float rangeEnd() override { return 0; }

	CAnimatedValueBlendable<T> _ConstantValue;
};

class CTrackDefaultVector : public CTrackDefaultBlendable<KVMISC::CVector>
{
public:
	explicit CTrackDefaultVector(const KVMISC::CVector &value) : CTrackDefaultBlendable(value) {}
	std::string className() override { return "CTrackDefaultVector"; }
};

class CTrackDefaultQuat : public CTrackDefaultBlendable<KVMISC::CQuat>
{
public:
	// The value starts as the identity rotation, then takes the given one.
	explicit CTrackDefaultQuat(const KVMISC::CQuat &value) : CTrackDefaultBlendable(KVMISC::CQuat(0, 0, 0, 1))
	{
		_ConstantValue.Value = value;
	}
	std::string className() override { return "CTrackDefaultQuat"; }
};

class CTrackDefaultFloat : public CTrackDefaultBlendable<float>
{
public:
	explicit CTrackDefaultFloat(float value) : CTrackDefaultBlendable(value) {}
	std::string className() override { return "CTrackDefaultFloat"; }
};

// The static default tracks, built at start-up in this order.
extern CTrackDefaultVector DefaultPosTrack;      // (0,0,0): "pos" of every transform
extern CTrackDefaultVector DefaultRotEulerTrack; // (0,0,0): "roteuler"
extern CTrackDefaultQuat DefaultRotQuatTrack;    // (0,0,0,1): "rotquat"
extern CTrackDefaultVector DefaultScaleTrack;    // (1,1,1): "scale"
extern CTrackDefaultVector DefaultPivotTrack;    // (0,0,0): "pivot"
// Three more of the 3D library, which nothing here reads.
extern CTrackDefaultFloat DefaultHalfPiFloatTrack; // π·0.5
extern CTrackDefaultVector DefaultNullVectorTrack; // (0,0,0)
extern CTrackDefaultFloat DefaultZeroFloatTrack;   // 0

} // namespace KV3D
