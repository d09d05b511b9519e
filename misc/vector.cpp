/*
 * Computes vector length, unit scaling and componentwise bounds; normed() runs normalize() on a
 * copy, which divides by length().
 */
#include "misc/vector.h"

#include <cmath>

namespace KVMISC {

float CVector::length() const
{
	return static_cast<float>(std::sqrt(static_cast<double>(x * x + y * y + z * z)));
}

void CVector::normalize()
{
	const float len = length();
	// Avoids dividing by zero, also when the squares of tiny components underflow to 0.
	if (len == 0.f)
		return;
	x /= len;
	y /= len;
	z /= len;
}

CVector CVector::normed() const
{
	CVector v = *this;
	v.normalize();
	return v;
}

CVector CVector::minof(const CVector &a, const CVector &b)
{
	// A NaN in a stays too, as comparing with it is false.
	return CVector(b.x < a.x ? b.x : a.x, b.y < a.y ? b.y : a.y, b.z < a.z ? b.z : a.z);
}

CVector CVector::maxof(const CVector &a, const CVector &b)
{
	return CVector(b.x > a.x ? b.x : a.x, b.y > a.y ? b.y : a.y, b.z > a.z ? b.z : a.z);
}

} // namespace KVMISC
