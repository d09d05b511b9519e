// CVector: the three-float vector of positions, directions, Euler angles and
// scales, with its arithmetic and its stored form (x, y, z as floats).
#pragma once

#include <cstdint>

#include "misc/stream.h"

namespace KVMISC {

class CVector
{
public:
	float x, y, z;

	// Leaves the components undefined, like a plain float.
	CVector() {}
	constexpr CVector(float px, float py, float pz) : x(px), y(py), z(pz) {}

	CVector operator+(const CVector &v) const { return CVector(x + v.x, y + v.y, z + v.z); }
	CVector operator-(const CVector &v) const { return CVector(x - v.x, y - v.y, z - v.z); }
	CVector operator-() const { return CVector(-x, -y, -z); }
	CVector operator*(float f) const { return CVector(x * f, y * f, z * f); }
	CVector &operator+=(const CVector &v)
	{
		x += v.x;
		y += v.y;
		z += v.z;
		return *this;
	}
	CVector &operator-=(const CVector &v)
	{
		x -= v.x;
		y -= v.y;
		z -= v.z;
		return *this;
	}
	CVector &operator*=(float f)
	{
		x *= f;
		y *= f;
		z *= f;
		return *this;
	}

	// Exact componentwise comparison.
	bool operator==(const CVector &v) const { return x == v.x && y == v.y && z == v.z; }
	bool operator!=(const CVector &v) const { return !(*this == v); }

	float length() const;
	// Scales to length 1; a vector of length 0 is left unchanged.
	void normalize();
	CVector normed() const;

	// Componentwise minimum and maximum: each component comes from b only when
	// it is strictly smaller (larger) than a's, so ties and NaNs in b keep a.
	static CVector minof(const CVector &a, const CVector &b);
	static CVector maxof(const CVector &a, const CVector &b);

	// Reads or writes three floats: x, y, z (also from the window readers).
	template <class Stream>
	void serialize(Stream &f)
	{
		f.serializeValue(x, "[0]");
		f.serializeValue(y, "[1]");
		f.serializeValue(z, "[2]");
	}
};

// Stored as 12 bytes: bounds the counts of stored sequences of vectors.
template <>
struct CMinStoredSize<CVector>
{
	static const uint32_t Bytes = 12;
};
template <>
struct CMaxStoredSize<CVector>
{
	static const uint32_t Bytes = 12;
};

inline CVector operator*(float f, const CVector &v)
{
	return v * f;
}

inline float dot(const CVector &a, const CVector &b)
{
	return a.x * b.x + a.y * b.y + a.z * b.z;
}

inline CVector cross(const CVector &a, const CVector &b)
{
	return CVector(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// (0,0,0): the rest value of positions, Euler angles and pivots. Constant-
// initialised, so other start-up code may copy it in any order.
inline constexpr CVector NullVector(0.f, 0.f, 0.f);

} // namespace KVMISC
