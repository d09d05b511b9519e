// CMatrix: the 4x4 transform of scene objects. It keeps flags telling which of
// its parts differ from identity, leaves identity parts unwritten until an
// operation needs them, and takes shortcuts by those flags. Also the math
// tables computed at start-up.
#pragma once

#include <cstdint>

#include "misc/quat.h"
#include "misc/vector.h"

namespace KVMISC {

// Maps column vectors: a point p becomes M·p.
class CMatrix
{
public:
	enum TStateFlag : uint32_t
	{
		HasTranslation = 0x01,
		HasRotation = 0x02,
		HasUniformScale = 0x04,
		HasAnyScale = 0x08,
		HasProjection = 0x10,
		// No rotation/scale bit, but the 3x3 part and UniformScale hold identity.
		RotationExpanded = 0x40,
		// No HasProjection, but the projection row holds (0,0,0,1).
		ProjectionExpanded = 0x80,

		// Any rotation or scale: the 3x3 part is not identity.
		RotScaleMask = HasRotation | HasUniformScale | HasAnyScale,
		// The 3x3 part and UniformScale hold defined values.
		RotScaleDefinedMask = RotScaleMask | RotationExpanded,
		// The projection row holds defined values.
		ProjectionDefinedMask = HasProjection | ProjectionExpanded,
		ExpandedMask = RotationExpanded | ProjectionExpanded
	};

	// Sequence of the three axis rotations of rotateEuler.
	enum RotationOrder : int32_t
	{
		XYZ = 0,
		XZY = 1,
		YXZ = 2,
		YZX = 3,
		ZXY = 4,
		ZYX = 5
	};

	// Column-major: 0-2 axis I, 4-6 axis J, 8-10 axis K, 12-14 translation T;
	// 3, 7, 11, 15 the projection row. Parts that the flags leave undefined
	// are read as identity and may hold anything.
	float Elements[16];
	// Factor of the uniform scale held by the 3x3 part under HasUniformScale.
	float UniformScale;
	uint32_t StateFlags;

	// Identity: no flags, T = (0,0,0), nothing else written.
	CMatrix() { identity(); }
	// Copies by the assignment rule below.
	CMatrix(const CMatrix &m);
	// Takes m's flags without the expanded bits and copies only the parts
	// that those flags define, plus the translation.
	CMatrix &operator=(const CMatrix &m);

	void identity()
	{
		StateFlags = 0;
		Elements[12] = Elements[13] = Elements[14] = 0.f;
	}

	// Writes the three axis columns. With noScale the matrix is a pure
	// rotation (HasRotation alone), otherwise a rotation with any scale.
	void setRotationAxes(const CVector &i, const CVector &j, const CVector &k, bool noScale);
	CVector getAxisI() const;
	CVector getAxisJ() const;
	CVector getPos() const { return CVector(Elements[12], Elements[13], Elements[14]); }

	// Each post-multiplies this matrix by the named transform (angles in
	// radians).
	void translate(const CVector &v);
	void rotateX(float a);
	void rotateY(float a);
	void rotateZ(float a);
	// An order outside 0-5 applies no rotation.
	void rotateEuler(const CVector &angles, RotationOrder order);
	// q is used as given, not normalised.
	void rotateQuat(const CQuat &q);
	void scaleUniform(float f);
	void scaleAxes(const CVector &v);

	// this = a·b. Identity parts of the operands are expanded in place where
	// the product needs their values. The destination may be one of the
	// operands; the product is then formed aside and copied whole.
	void multiply(CMatrix &a, CMatrix &b)
	{
		if (this == &a || this == &b)
			multiplyAside(a, b);
		else
			multiplyInto(a, b);
	}

	// The 3x3 part times p plus T; the projection row is ignored.
	CVector transformPoint(const CVector &p) const
	{
		const float *e = Elements;
		CVector out = p;
		if (hasRotScale())
		{
			out.x = e[0] * p.x + e[4] * p.y + e[8] * p.z;
			out.y = e[1] * p.x + e[5] * p.y + e[9] * p.z;
			out.z = e[2] * p.x + e[6] * p.y + e[10] * p.z;
		}
		if (StateFlags & HasTranslation)
		{
			out.x += e[12];
			out.y += e[13];
			out.z += e[14];
		}
		return out;
	}

private:
	// Writes identity into undefined parts and marks them defined.
	void expandRotation();
	void expandProjection();
	bool hasRotScale() const { return (StateFlags & RotScaleMask) != 0; }
	void copyAll(const CMatrix &m);
	// this = a·b, this being neither operand.
	void multiplyInto(CMatrix &a, CMatrix &b);
	// this = a·b through a temporary, this being an operand.
	void multiplyAside(CMatrix &a, CMatrix &b);
};

// Tables of the 3D library, ready when the program starts.
struct CMathTables
{
	// Entry k: axis J of rotateZ(k·π/4) from identity, (−sin kπ/4, cos kπ/4, 0).
	CVector RotZAxes[8];

	enum
	{
		NoiseSize = 32 * 32 * 32,
		NumNoiseOffsets = 3
	};
	// Filled after seeding the C generator with 0: each byte is the low 8
	// bits of rand() shifted right by 5 (0..7).
	uint8_t Noise[NoiseSize];
	// Weights of three noise octaves: 4/7, 2/7, 1/7.
	float NoiseWeights[3];
	// Random offsets in [0, 32].
	float NoiseOffsets[NumNoiseOffsets];

	// For the directions (1,0,0) and (0,1,0): the first two axis columns of
	// an orthonormal frame whose third axis is the direction.
	CVector FrameAxes[2][2];
};

const CMathTables &mathTables();

} // namespace KVMISC
