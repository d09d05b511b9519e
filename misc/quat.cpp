/*
 * Blends two quaternions by weights derived from the angle between them.
 */
#include "misc/quat.h"

#include <cmath>

namespace KVMISC {

CQuat slerp(const CQuat &q1, const CQuat &q2, float t)
{
	const float d = dot(q1, q2);
	// A d of 1 makes s zero; beyond 1, acos gives NaN.
	if (d < 1.0 - 1e-6)
	{
		const double theta = std::acos(static_cast<double>(d));
		const double s = std::sin(theta);
		const float f1 = static_cast<float>(std::sin((1.0 - t) * theta) / s);
		const float f2 = static_cast<float>(std::sin(t * theta) / s);
		return q1 * f1 + q2 * f2;
	}
	return q1 * (1.f - t) + q2 * t;
}

} // namespace KVMISC
