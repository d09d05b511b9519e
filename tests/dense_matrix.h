// A plain 4x4 matrix in double precision and the checks that compare a
// CMatrix with it: the value, the claims of its flags and the points it maps.
#pragma once

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "misc/matrix.h"

namespace KVTEST {

using KVMISC::CMatrix;
using KVMISC::CQuat;
using KVMISC::CVector;

// A plain column-major 4x4 matrix in double.
struct Dense
{
	// Column after column: row r of column c is at c * 4 + r, so the translation in column 3 is
	// e[12] to e[14].
	double e[16];

	static Dense identity()
	{
		Dense d;
		for (int i = 0; i < 16; ++i)
			d.e[i] = (i % 5 == 0) ? 1 : 0;
		return d;
	}
	double &at(int r, int c) { return e[c * 4 + r]; }
	double at(int r, int c) const { return e[c * 4 + r]; }
};

// With column vectors, a * b maps a point by b first and then by a.
inline Dense operator*(const Dense &a, const Dense &b)
{
	Dense r;
	for (int row = 0; row < 4; ++row)
		for (int col = 0; col < 4; ++col)
		{
			double s = 0;
			for (int k = 0; k < 4; ++k)
				s += a.at(row, k) * b.at(k, col);
			r.at(row, col) = s;
		}
	return r;
}

inline Dense translation(const CVector &v)
{
	Dense d = Dense::identity();
	d.e[12] = v.x;
	d.e[13] = v.y;
	d.e[14] = v.z;
	return d;
}

inline Dense scaling(double x, double y, double z)
{
	Dense d = Dense::identity();
	d.e[0] = x;
	d.e[5] = y;
	d.e[10] = z;
	return d;
}

// Rotation by a about axis 0 (x), 1 (y) or 2 (z), counter-clockwise seen from
// the positive axis.
inline Dense axisRotation(int axis, float a)
{
	const double c = std::cos(static_cast<double>(a)), s = std::sin(static_cast<double>(a));
	Dense d = Dense::identity();
	// Taking the other two axes in cyclic order keeps the sign of s right for each axis: axis 1
	// gives p = 2 and q = 0, which puts +s in row 0, column 2.
	const int p = (axis + 1) % 3, q = (axis + 2) % 3;
	d.at(p, p) = c;
	d.at(q, p) = s;
	d.at(p, q) = -s;
	d.at(q, q) = c;
	return d;
}

// Rotation of a unit quaternion, from rotating each basis vector by q v q*.
inline Dense quatRotation(const CQuat &q)
{
	struct Q
	{
		double x, y, z, w;
	};
	auto mul = [](const Q &a, const Q &b) {
		return Q{a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
		         a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
	};
	// The conjugate equals the inverse only at unit length; a q of length 2 would scale the result
	// by 4.
	const Q qq{q.x, q.y, q.z, q.w}, conj{-q.x, -q.y, -q.z, q.w};
	Dense d = Dense::identity();
	for (int c = 0; c < 3; ++c)
	{
		// The image of basis vector c is column c of the rotation matrix.
		Q v{c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, c == 2 ? 1.0 : 0.0, 0};
		const Q r = mul(mul(qq, v), conj);
		d.at(0, c) = r.x;
		d.at(1, c) = r.y;
		d.at(2, c) = r.z;
	}
	return d;
}

// The matrix's value, reading undefined parts as identity.
inline Dense valueOf(const CMatrix &m)
{
	Dense d = Dense::identity();
	if (m.StateFlags & KVMISC::CMatrix::RotScaleDefinedMask)
		for (int c = 0; c < 3; ++c)
			for (int r = 0; r < 3; ++r)
				d.at(r, c) = m.Elements[c * 4 + r];
	if (m.StateFlags & KVMISC::CMatrix::ProjectionDefinedMask)
		for (int c = 0; c < 4; ++c)
			d.at(3, c) = m.Elements[c * 4 + 3];
	// Translation is read without a flag test, so these three elements must hold valid values even
	// when no flag is set.
	for (int r = 0; r < 3; ++r)
		d.at(r, 3) = m.Elements[12 + r];
	return d;
}

inline double largest(const Dense &d)
{
	double m = 0;
	for (double v : d.e)
		m = std::max(m, std::fabs(v));
	return m;
}

// Prints the raw elements, including those that valueOf replaces with identity because their flag
// is clear.
inline std::string describe(const CMatrix &m)
{
	std::ostringstream s;
	s << "flags 0x" << std::hex << m.StateFlags << std::dec << " elements";
	for (float f : m.Elements)
		s << ' ' << f;
	return s.str();
}

// Every flag claim holds, and the value and the point mapping match the
// reference.
inline void expectMatches(const CMatrix &m, const Dense &ref, const std::string &context)
{
	// Rounding error in float grows with magnitude, so the tolerance does too: 2e-4 for an
	// identity reference, about 0.01 when the largest element is 100.
	const double tol = 1e-4 * (1 + largest(ref));
	const Dense got = valueOf(m);
	// A failed ASSERT_NEAR returns from this function only: the checks below are skipped, but the
	// calling test goes on.
	for (int i = 0; i < 16; ++i)
		ASSERT_NEAR(got.e[i], ref.e[i], tol) << context << " element " << i << ": " << describe(m);

	// Without HasRotation, a set RotScaleMask bit claims a pure scale. The check is one-way: a
	// diagonal matrix that still carries HasRotation passes.
	if ((m.StateFlags & KVMISC::CMatrix::RotScaleMask) && !(m.StateFlags & KVMISC::CMatrix::HasRotation))
	{
		for (int c = 0; c < 3; ++c)
			for (int r = 0; r < 3; ++r)
			{
				if (r != c)
				{
					ASSERT_NEAR(ref.at(r, c), 0, tol) << context << ": scale-only but not diagonal";
				}
			}
	}
	if ((m.StateFlags & KVMISC::CMatrix::HasUniformScale) && !(m.StateFlags & KVMISC::CMatrix::HasAnyScale))
	{
		for (int c = 0; c < 3; ++c)
		{
			const double len = std::sqrt(ref.at(0, c) * ref.at(0, c) + ref.at(1, c) * ref.at(1, c) +
			                             ref.at(2, c) * ref.at(2, c));
			// A column length has no sign, so a UniformScale of -2 matches columns of length 2.
			ASSERT_NEAR(len, std::fabs(m.UniformScale), tol) << context << ": UniformScale column " << c;
		}
	}

	// The origin shows the translation alone; the other points also bring in all three columns.
	const CVector points[] = {CVector(0, 0, 0), CVector(1, -2, 3), CVector(-0.5f, 4, 0.25f)};
	for (const CVector &p : points)
	{
		const CVector q = m.transformPoint(p);
		for (int r = 0; r < 3; ++r)
		{
			// Row 3 takes no part: the expected point is not divided by w, even if the reference
			// has a projection row.
			const double expected = ref.at(r, 0) * p.x + ref.at(r, 1) * p.y + ref.at(r, 2) * p.z + ref.at(r, 3);
			const float got = r == 0 ? q.x : r == 1 ? q.y : q.z;
			// Coordinates of up to 4 magnify element errors, so a mapped point gets five times the
			// tolerance of an element.
			ASSERT_NEAR(got, expected, tol * 5) << context << " point row " << r;
		}
	}
	// valueOf reads Elements directly, so the axis getters are compared separately, with columns 0
	// and 1 of the reference.
	const CVector i = m.getAxisI(), j = m.getAxisJ();
	ASSERT_NEAR(i.x, ref.at(0, 0), tol) << context;
	ASSERT_NEAR(i.y, ref.at(1, 0), tol) << context;
	ASSERT_NEAR(i.z, ref.at(2, 0), tol) << context;
	ASSERT_NEAR(j.x, ref.at(0, 1), tol) << context;
	ASSERT_NEAR(j.y, ref.at(1, 1), tol) << context;
	ASSERT_NEAR(j.z, ref.at(2, 1), tol) << context;
}

} // namespace KVTEST
