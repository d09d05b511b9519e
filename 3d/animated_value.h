// Animated values: the typed holders of an object's animatable properties,
// which take another value of the same type or blend with it.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "misc/quat.h"
#include "misc/rgba.h"
#include "misc/vector.h"

namespace KV3D {

// No virtual destructor: values live as members of their owners and are
// never destroyed through this base.
class IAnimatedValue
{
public:
	// This value becomes this·blendFactor + value·(1 − blendFactor).
	virtual void blend(const IAnimatedValue &value, float blendFactor) = 0;
	// This value takes value's content.
	virtual void copyValue(const IAnimatedValue &value) = 0;

protected:
	~IAnimatedValue() = default;
	// True when value has exactly this object's type; a mismatch fails the
	// type check and the caller leaves its value unchanged.
	bool sameType(const IAnimatedValue &value) const;
};

// The weighted mix of two values, own weight f.
inline KVMISC::CVector blendValues(const KVMISC::CVector &self, const KVMISC::CVector &other, float f)
{
	return self * f + other * (1 - f);
}
inline float blendValues(float self, float other, float f)
{
	return (1 - f) * other + f * self;
}
inline KVMISC::CQuat blendValues(const KVMISC::CQuat &self, const KVMISC::CQuat &other, float f)
{
	return KVMISC::slerp(self, other, 1 - f);
}
// Integers and colours round the mix to the nearest representable value.
inline int32_t blendValues(int32_t self, int32_t other, float f)
{
	return static_cast<int32_t>(std::lround(double(self) * f + double(other) * (1.0 - f)));
}
inline KVMISC::CRGBA blendValues(const KVMISC::CRGBA &self, const KVMISC::CRGBA &other, float f)
{
	auto mix = [f](uint8_t a, uint8_t b) {
		const long v = std::lround(double(a) * f + double(b) * (1.0 - f));
		return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
	};
	return KVMISC::CRGBA(mix(self.R, other.R), mix(self.G, other.G), mix(self.B, other.B), mix(self.A, other.A));
}

template <class T>
class CAnimatedValueBlendable : public IAnimatedValue
{
public:
	CAnimatedValueBlendable() : Value() {}
	explicit CAnimatedValueBlendable(const T &value) : Value(value) {}

	void blend(const IAnimatedValue &value, float blendFactor) override
	{
		const auto *other = dynamic_cast<const CAnimatedValueBlendable *>(&value);
		if (!sameType(value) || other == nullptr)
			return;
		Value = blendValues(Value, other->Value, blendFactor);
	}
	void copyValue(const IAnimatedValue &value) override
	{
		const auto *other = dynamic_cast<const CAnimatedValueBlendable *>(&value);
		if (!sameType(value) || other == nullptr)
			return;
		Value = other->Value;
	}

	T Value;
};

// Values that cannot be mixed: a blend takes the value with the larger
// weight, this one on a tie.
template <class T>
class CAnimatedValueNotBlendable : public IAnimatedValue
{
public:
	CAnimatedValueNotBlendable() : Value() {}
	explicit CAnimatedValueNotBlendable(const T &value) : Value(value) {}

	void blend(const IAnimatedValue &value, float blendFactor) override
	{
		const auto *other = dynamic_cast<const CAnimatedValueNotBlendable *>(&value);
		if (!sameType(value) || other == nullptr)
			return;
		if (blendFactor < 0.5f)
			Value = other->Value;
	}
	void copyValue(const IAnimatedValue &value) override
	{
		const auto *other = dynamic_cast<const CAnimatedValueNotBlendable *>(&value);
		if (!sameType(value) || other == nullptr)
			return;
		Value = other->Value;
	}

	T Value;
};

typedef CAnimatedValueBlendable<KVMISC::CVector> CAnimatedValueVector;
typedef CAnimatedValueBlendable<KVMISC::CQuat> CAnimatedValueQuat;
typedef CAnimatedValueBlendable<float> CAnimatedValueFloat;
typedef CAnimatedValueBlendable<int32_t> CAnimatedValueInt;
typedef CAnimatedValueBlendable<KVMISC::CRGBA> CAnimatedValueRGBA;
typedef CAnimatedValueNotBlendable<std::string> CAnimatedValueString;
typedef CAnimatedValueNotBlendable<bool> CAnimatedValueBool;

} // namespace KV3D
