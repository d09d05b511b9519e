// CQuat: the quaternion of rotations (w is the scalar part), with the
// arithmetic that blending needs, the spherical interpolation and its stored
// form (x, y, z, w as floats).
#pragma once

#include <cstdint>

#include "misc/stream.h"

namespace KVMISC {

class CQuat
{
public:
	float x, y, z, w;

	// The identity rotation (0,0,0,1).
	constexpr CQuat() : x(0.f), y(0.f), z(0.f), w(1.f) {}
	constexpr CQuat(float px, float py, float pz, float pw) : x(px), y(py), z(pz), w(pw) {}

	CQuat operator+(const CQuat &q) const { return CQuat(x + q.x, y + q.y, z + q.z, w + q.w); }
	CQuat operator*(float f) const { return CQuat(x * f, y * f, z * f, w * f); }
	CQuat &operator+=(const CQuat &q)
	{
		x += q.x;
		y += q.y;
		z += q.z;
		w += q.w;
		return *this;
	}
	CQuat &operator*=(float f)
	{
		x *= f;
		y *= f;
		z *= f;
		w *= f;
		return *this;
	}

	// Exact componentwise comparison.
	bool operator==(const CQuat &q) const { return x == q.x && y == q.y && z == q.z && w == q.w; }
	bool operator!=(const CQuat &q) const { return !(*this == q); }

	// Reads or writes four floats: x, y, z, w (also from the window readers).
	template <class Stream>
	void serialize(Stream &f)
	{
		f.serializeValue(x, "[0]");
		f.serializeValue(y, "[1]");
		f.serializeValue(z, "[2]");
		f.serializeValue(w, "[3]");
	}
};

template <>
struct CMinStoredSize<CQuat>
{
	static const uint32_t Bytes = 16;
};
template <>
struct CMaxStoredSize<CQuat>
{
	static const uint32_t Bytes = 16;
};

inline CQuat operator*(float f, const CQuat &q)
{
	return q * f;
}

inline float dot(const CQuat &a, const CQuat &b)
{
	return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}

// Spherical interpolation from q1 (t = 0) to q2 (t = 1). Nearly equal inputs
// (and a NaN dot product) fall back to the linear blend. q2's sign is never
// flipped and the result is not normalised, so callers see exactly the blend
// of the two values they gave.
CQuat slerp(const CQuat &q1, const CQuat &q2, float t);

// (0,0,0,1), constant-initialised for use by other start-up code.
inline constexpr CQuat IdentityQuat(0.f, 0.f, 0.f, 1.f);

} // namespace KVMISC
