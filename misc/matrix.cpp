#include "misc/matrix.h"

#include <cmath>
#include <cstdlib>

#include "misc/report_forms.h"

namespace KVMISC {

namespace {

// Element of row r, column c.
inline int at(int r, int c)
{
	return c * 4 + r;
}

void sinCos(float a, float &s, float &c)
{
	const double d = static_cast<double>(a);
	s = static_cast<float>(std::sin(d));
	c = static_cast<float>(std::cos(d));
}

} // namespace

// ----------------------------------------------------------------------------
// Copies and state

CMatrix::CMatrix(const CMatrix &m)
{
	identity();
	*this = m;
}

CMatrix &CMatrix::operator=(const CMatrix &m)
{
	const uint32_t f = m.StateFlags;
	StateFlags = f & ~static_cast<uint32_t>(ExpandedMask);
	if ((f & RotScaleMask) && (f & HasTranslation) && (f & HasProjection))
	{
		for (int i = 0; i < 16; ++i)
			Elements[i] = m.Elements[i];
		UniformScale = m.UniformScale;
		return *this;
	}
	if (f & RotScaleMask)
	{
		for (int c = 0; c < 3; ++c)
			for (int r = 0; r < 3; ++r)
				Elements[at(r, c)] = m.Elements[at(r, c)];
		UniformScale = m.UniformScale;
	}
	if (f & HasProjection)
	{
		Elements[3] = m.Elements[3];
		Elements[7] = m.Elements[7];
		Elements[11] = m.Elements[11];
		Elements[15] = m.Elements[15];
	}
	Elements[12] = m.Elements[12];
	Elements[13] = m.Elements[13];
	Elements[14] = m.Elements[14];
	return *this;
}

// Copies every defined part and the flags as they are, expanded bits
// included: the destination ends up indistinguishable from m.
void CMatrix::copyAll(const CMatrix &m)
{
	StateFlags = m.StateFlags;
	if (StateFlags & RotScaleDefinedMask)
	{
		for (int c = 0; c < 3; ++c)
			for (int r = 0; r < 3; ++r)
				Elements[at(r, c)] = m.Elements[at(r, c)];
		UniformScale = m.UniformScale;
	}
	if (StateFlags & ProjectionDefinedMask)
	{
		Elements[3] = m.Elements[3];
		Elements[7] = m.Elements[7];
		Elements[11] = m.Elements[11];
		Elements[15] = m.Elements[15];
	}
	Elements[12] = m.Elements[12];
	Elements[13] = m.Elements[13];
	Elements[14] = m.Elements[14];
}

void CMatrix::expandRotation()
{
	if (StateFlags & RotScaleDefinedMask)
		return;
	StateFlags |= RotationExpanded;
	Elements[0] = 1.f;
	Elements[1] = 0.f;
	Elements[2] = 0.f;
	Elements[4] = 0.f;
	Elements[5] = 1.f;
	Elements[6] = 0.f;
	Elements[8] = 0.f;
	Elements[9] = 0.f;
	Elements[10] = 1.f;
	UniformScale = 1.f;
}

void CMatrix::expandProjection()
{
	if (StateFlags & ProjectionDefinedMask)
		return;
	StateFlags |= ProjectionExpanded;
	Elements[3] = 0.f;
	Elements[7] = 0.f;
	Elements[11] = 0.f;
	Elements[15] = 1.f;
}

void CMatrix::setRotationAxes(const CVector &i, const CVector &j, const CVector &k, bool noScale)
{
	Elements[0] = i.x;
	Elements[1] = i.y;
	Elements[2] = i.z;
	Elements[4] = j.x;
	Elements[5] = j.y;
	Elements[6] = j.z;
	Elements[8] = k.x;
	Elements[9] = k.y;
	Elements[10] = k.z;
	if (noScale)
		StateFlags = (StateFlags & ~static_cast<uint32_t>(RotScaleMask)) | HasRotation;
	else
		StateFlags |= HasRotation | HasAnyScale;
	UniformScale = 1.f;
}

CVector CMatrix::getAxisI() const
{
	if (hasRotScale())
		return CVector(Elements[0], Elements[1], Elements[2]);
	return CVector(1.f, 0.f, 0.f);
}

CVector CMatrix::getAxisJ() const
{
	if (hasRotScale())
		return CVector(Elements[4], Elements[5], Elements[6]);
	return CVector(0.f, 1.f, 0.f);
}

// ----------------------------------------------------------------------------
// Post-multiplications

void CMatrix::translate(const CVector &v)
{
	float *e = Elements;
	if (hasRotScale())
	{
		e[12] += e[0] * v.x + e[4] * v.y + e[8] * v.z;
		e[13] += e[1] * v.x + e[5] * v.y + e[9] * v.z;
		e[14] += e[2] * v.x + e[6] * v.y + e[10] * v.z;
	}
	else
	{
		e[12] += v.x;
		e[13] += v.y;
		e[14] += v.z;
	}
	if (StateFlags & HasProjection)
		e[15] += e[3] * v.x + e[7] * v.y + e[11] * v.z;
	if (e[12] != 0.f || e[13] != 0.f || e[14] != 0.f)
		StateFlags |= HasTranslation;
	else
		StateFlags &= ~static_cast<uint32_t>(HasTranslation);
}

void CMatrix::rotateX(float a)
{
	if (a == 0.f)
		return;
	float s, c;
	sinCos(a, s, c);
	float *e = Elements;
	if (hasRotScale())
	{
		for (int r = 0; r < 3; ++r)
		{
			const float j = e[4 + r], k = e[8 + r];
			e[4 + r] = c * j + s * k;
			e[8 + r] = c * k - s * j;
		}
	}
	else
	{
		expandRotation();
		e[4] = 0.f;
		e[5] = c;
		e[6] = s;
		e[8] = 0.f;
		e[9] = -s;
		e[10] = c;
	}
	if (StateFlags & HasProjection)
	{
		const float p7 = e[7], p11 = e[11];
		e[7] = c * p7 + s * p11;
		e[11] = c * p11 - s * p7;
	}
	StateFlags |= HasRotation;
}

void CMatrix::rotateY(float a)
{
	if (a == 0.f)
		return;
	float s, c;
	sinCos(a, s, c);
	float *e = Elements;
	if (hasRotScale())
	{
		for (int r = 0; r < 3; ++r)
		{
			const float i = e[r], k = e[8 + r];
			e[r] = c * i - s * k;
			e[8 + r] = c * k + s * i;
		}
	}
	else
	{
		expandRotation();
		e[0] = c;
		e[1] = 0.f;
		e[2] = -s;
		e[8] = s;
		e[9] = 0.f;
		e[10] = c;
	}
	if (StateFlags & HasProjection)
	{
		const float p3 = e[3], p11 = e[11];
		e[3] = c * p3 - s * p11;
		e[11] = c * p11 + s * p3;
	}
	StateFlags |= HasRotation;
}

void CMatrix::rotateZ(float a)
{
	if (a == 0.f)
		return;
	float s, c;
	sinCos(a, s, c);
	float *e = Elements;
	if (hasRotScale())
	{
		for (int r = 0; r < 3; ++r)
		{
			const float i = e[r], j = e[4 + r];
			e[r] = c * i + s * j;
			e[4 + r] = c * j - s * i;
		}
	}
	else
	{
		expandRotation();
		e[0] = c;
		e[1] = s;
		e[2] = 0.f;
		e[4] = -s;
		e[5] = c;
		e[6] = 0.f;
	}
	if (StateFlags & HasProjection)
	{
		const float p3 = e[3], p7 = e[7];
		e[3] = c * p3 + s * p7;
		e[7] = c * p7 - s * p3;
	}
	StateFlags |= HasRotation;
}

void CMatrix::rotateEuler(const CVector &angles, RotationOrder order)
{
	CMatrix rot;
	switch (order)
	{
	case XYZ:
		rot.rotateX(angles.x);
		rot.rotateY(angles.y);
		rot.rotateZ(angles.z);
		break;
	case XZY:
		rot.rotateX(angles.x);
		rot.rotateZ(angles.z);
		rot.rotateY(angles.y);
		break;
	case YXZ:
		rot.rotateY(angles.y);
		rot.rotateX(angles.x);
		rot.rotateZ(angles.z);
		break;
	case YZX:
		rot.rotateY(angles.y);
		rot.rotateZ(angles.z);
		rot.rotateX(angles.x);
		break;
	case ZXY:
		rot.rotateZ(angles.z);
		rot.rotateX(angles.x);
		rot.rotateY(angles.y);
		break;
	case ZYX:
		rot.rotateZ(angles.z);
		rot.rotateY(angles.y);
		rot.rotateX(angles.x);
		break;
	default:
		break;
	}
	CMatrix product;
	product.multiplyInto(*this, rot);
	*this = product;
}

void CMatrix::rotateQuat(const CQuat &q)
{
	CMatrix rot;
	rot.StateFlags &= ~static_cast<uint32_t>(RotScaleMask);
	rot.UniformScale = 1.f;
	float *e = rot.Elements;
	if (q.x == 0.f && q.y == 0.f && q.z == 0.f && q.w == 1.f)
	{
		e[0] = 1.f;
		e[1] = 0.f;
		e[2] = 0.f;
		e[4] = 0.f;
		e[5] = 1.f;
		e[6] = 0.f;
		e[8] = 0.f;
		e[9] = 0.f;
		e[10] = 1.f;
	}
	else
	{
		rot.StateFlags |= HasRotation;
		const float x = q.x, y = q.y, z = q.z, w = q.w;
		e[0] = 1.f - 2.f * (y * y + z * z);
		e[1] = 2.f * x * y + 2.f * z * w;
		e[2] = 2.f * x * z - 2.f * y * w;
		e[4] = 2.f * x * y - 2.f * z * w;
		e[5] = 1.f - 2.f * (x * x + z * z);
		e[6] = 2.f * y * z + 2.f * x * w;
		e[8] = 2.f * x * z + 2.f * y * w;
		e[9] = 2.f * y * z - 2.f * x * w;
		e[10] = 1.f - 2.f * (x * x + y * y);
	}
	CMatrix product;
	product.multiplyInto(*this, rot);
	*this = product;
}

void CMatrix::scaleUniform(float f)
{
	if (f == 1.f)
		return;
	if (StateFlags & HasAnyScale)
	{
		scaleAxes(CVector(f, f, f));
		return;
	}
	expandRotation();
	StateFlags |= HasUniformScale;
	UniformScale *= f;
	for (int c = 0; c < 3; ++c)
		for (int r = 0; r < 3; ++r)
			Elements[at(r, c)] *= f;
	if (StateFlags & HasProjection)
	{
		Elements[3] *= f;
		Elements[7] *= f;
		Elements[11] *= f;
	}
}

void CMatrix::scaleAxes(const CVector &v)
{
	if (v.x == 1.f && v.y == 1.f && v.z == 1.f)
		return;
	if (!(StateFlags & HasAnyScale) && v.x == v.y && v.y == v.z)
	{
		scaleUniform(v.x);
		return;
	}
	expandRotation();
	StateFlags |= HasAnyScale;
	const float f[3] = {v.x, v.y, v.z};
	for (int c = 0; c < 3; ++c)
		for (int r = 0; r < 3; ++r)
			Elements[at(r, c)] *= f[c];
	if (StateFlags & HasProjection)
	{
		Elements[3] *= v.x;
		Elements[7] *= v.y;
		Elements[11] *= v.z;
	}
}

// ----------------------------------------------------------------------------
// Product

void CMatrix::multiplyAside(CMatrix &a, CMatrix &b)
{
	// The product reads the operands while it writes the result.
	CMatrix r;
	r.multiplyInto(a, b);
	copyAll(r);
}

namespace {

// The coefficients of r = a·b, by the operands' flags. r shares no memory with
// the operands, which are only read here (they may be one matrix).
void productParts(float *__restrict r, const float *__restrict ea, const float *__restrict eb, uint32_t af,
                  uint32_t bf, bool projection)
{
	const bool aRotScale = (af & CMatrix::RotScaleMask) != 0;
	const bool bRotScale = (bf & CMatrix::RotScaleMask) != 0;

	// The 3x3 part. A scale-only operand has a diagonal 3x3 part.
	if (aRotScale && bRotScale)
	{
		const bool M1ScaleOnly = (af & CMatrix::HasRotation) == 0;
		const bool M2ScaleOnly = (bf & CMatrix::HasRotation) == 0;
		if (M1ScaleOnly && M2ScaleOnly)
		{
			r[0] = ea[0] * eb[0];
			r[5] = ea[5] * eb[5];
			r[10] = ea[10] * eb[10];
			r[1] = r[2] = r[4] = r[6] = r[8] = r[9] = 0.f;
		}
		else if (M1ScaleOnly)
		{
			for (int i = 0; i < 3; ++i)
			{
				const float d = ea[at(i, i)];
				for (int j = 0; j < 3; ++j)
					r[at(i, j)] = d * eb[at(i, j)];
			}
		}
		else if (!M2ScaleOnly)
		{
			const float a0 = ea[0], a1 = ea[1], a2 = ea[2], a4 = ea[4], a5 = ea[5], a6 = ea[6], a8 = ea[8],
			            a9 = ea[9], a10 = ea[10];
			for (int j = 0; j < 3; ++j)
			{
				const float b0 = eb[j * 4], b1 = eb[j * 4 + 1], b2 = eb[j * 4 + 2];
				r[j * 4] = a0 * b0 + a4 * b1 + a8 * b2;
				r[j * 4 + 1] = a1 * b0 + a5 * b1 + a9 * b2;
				r[j * 4 + 2] = a2 * b0 + a6 * b1 + a10 * b2;
			}
		}
		else
		{
			assertCheck(!M1ScaleOnly && M2ScaleOnly);
			for (int j = 0; j < 3; ++j)
			{
				const float d = eb[at(j, j)];
				for (int i = 0; i < 3; ++i)
					r[at(i, j)] = ea[at(i, j)] * d;
			}
		}
	}
	else if (aRotScale || bRotScale)
	{
		const float *src = aRotScale ? ea : eb;
		for (int c = 0; c < 3; ++c)
			for (int i = 0; i < 3; ++i)
				r[at(i, c)] = src[at(i, c)];
	}
	else
	{
		r[0] = r[5] = r[10] = 1.f;
		r[1] = r[2] = r[4] = r[6] = r[8] = r[9] = 0.f;
	}

	// a's translation meets b's projection row inside the 3x3 part.
	if ((af & CMatrix::HasTranslation) && (bf & CMatrix::HasProjection))
	{
		for (int i = 0; i < 3; ++i)
			for (int j = 0; j < 3; ++j)
				r[at(i, j)] += ea[12 + i] * eb[at(3, j)];
	}

	if ((af | bf) & CMatrix::HasTranslation)
	{
		const float tx = eb[12], ty = eb[13], tz = eb[14];
		float x, y, z;
		if (af & CMatrix::HasRotation)
		{
			x = ea[0] * tx + ea[4] * ty + ea[8] * tz;
			y = ea[1] * tx + ea[5] * ty + ea[9] * tz;
			z = ea[2] * tx + ea[6] * ty + ea[10] * tz;
		}
		else if (aRotScale)
		{
			x = ea[0] * tx;
			y = ea[5] * ty;
			z = ea[10] * tz;
		}
		else
		{
			x = tx;
			y = ty;
			z = tz;
		}
		if (af & CMatrix::HasTranslation)
		{
			if (bf & CMatrix::HasProjection)
			{
				const float w = eb[15];
				x += ea[12] * w;
				y += ea[13] * w;
				z += ea[14] * w;
			}
			else
			{
				x += ea[12];
				y += ea[13];
				z += ea[14];
			}
		}
		r[12] = x;
		r[13] = y;
		r[14] = z;
	}
	else
	{
		r[12] = r[13] = r[14] = 0.f;
	}

	if (projection)
	{
		for (int c = 0; c < 4; ++c)
			r[at(3, c)] = ea[3] * eb[at(0, c)] + ea[7] * eb[at(1, c)] + ea[11] * eb[at(2, c)] + ea[15] * eb[at(3, c)];
	}
}

} // namespace

void CMatrix::multiplyInto(CMatrix &a, CMatrix &b)
{
	const uint32_t af = a.StateFlags, bf = b.StateFlags;
	uint32_t rf = (af | bf) & ~static_cast<uint32_t>(ExpandedMask);
	if ((af & HasTranslation) && (bf & HasProjection))
		rf |= HasRotation | HasAnyScale;
	const bool uniform = (rf & HasUniformScale) && !(rf & HasAnyScale);
	const bool projection = (rf & HasProjection) != 0;

	// The operands are expanded before anything is computed, so that the
	// product only reads them. Expansion only fills parts that the product
	// reads after expanding them, so doing it first changes no result.
	if (uniform || projection)
	{
		a.expandRotation();
		b.expandRotation();
	}
	if (projection)
	{
		a.expandProjection();
		b.expandProjection();
	}

	productParts(Elements, a.Elements, b.Elements, af, bf, projection);
	UniformScale = uniform ? a.UniformScale * b.UniformScale : 1.f;
	StateFlags = rf | RotationExpanded | (projection ? static_cast<uint32_t>(ProjectionExpanded) : 0u);
}

// ----------------------------------------------------------------------------
// Start-up tables

namespace {

const double Pi = 3.14159265358979323846;

// Orthonormal frame around dir: returns its first two axis columns, the third
// being dir itself.
void frameAround(const CVector &direction, CVector &axisI, CVector &axisJ)
{
	const CVector dir = direction.normed();
	const CVector candidates[3] = {CVector(1.f, 0.f, 0.f), CVector(0.f, 1.f, 0.f), CVector(0.f, 0.f, 1.f)};
	CVector aux = candidates[0];
	for (const CVector &c : candidates)
	{
		if (1.f - std::fabs(dot(c, dir)) > 0.001f)
		{
			aux = c;
			break;
		}
	}
	CVector i = cross(aux, dir);
	i -= dir * dot(i, dir);
	i.normalize();
	const CVector j = cross(dir, i);
	CMatrix m;
	m.setRotationAxes(i, j, dir, true);
	axisI = m.getAxisI();
	axisJ = m.getAxisJ();
}

// The noise: what rand() draws after srand(0), one draw per byte, then one per
// offset. Start-up must leave the C library's generator as those draws leave
// it, since a caller may go on drawing from it.
constexpr uint8_t noiseByte(int drawn)
{
	return static_cast<uint8_t>(static_cast<uint8_t>(drawn) >> 5);
}

constexpr float noiseOffset(int drawn)
{
	return static_cast<float>(static_cast<double>(drawn) / RAND_MAX * 32.0);
}

// Draws the noise from the C library's generator.
void drawNoise(CMathTables &t)
{
	std::srand(0);
	for (int i = 0; i < CMathTables::NoiseSize; ++i)
		t.Noise[i] = noiseByte(std::rand());
	// rand() spans 0..RAND_MAX, so the offsets span 0..32 on every C library.
	for (int i = 0; i < CMathTables::NumNoiseOffsets; ++i)
		t.NoiseOffsets[i] = noiseOffset(std::rand());
}

// glibc's rand() is an additive feedback generator: r[i] = r[i-31] + r[i-3]
// modulo 2^32, output r[i] >> 1. Seeding sets the first 31 terms by
// multiplication by 16807 modulo 2^31 - 1 from the seed (0 taken as 1), then
// discards 310 outputs. Computed here at compile time, it gives the noise
// without a draw at start-up.
const int GeneratorDegree = 31;
const int GeneratorSeparation = 3;

struct CAdditiveGenerator
{
	// The last 31 terms, as a ring: slot Rear holds r[i-3] for the next term
	// i, the slot Separation further on r[i-31], which r[i] replaces.
	uint32_t Slots[GeneratorDegree];
	int Rear;

	// As srand(0) leaves it.
	constexpr CAdditiveGenerator() : Slots(), Rear(0)
	{
		uint64_t word = 1;
		Slots[0] = 1;
		for (int i = 1; i < GeneratorDegree; ++i)
		{
			word = word * 16807 % 2147483647;
			Slots[i] = static_cast<uint32_t>(word);
		}
		for (int i = 0; i < 10 * GeneratorDegree; ++i)
			next();
	}

	constexpr int next()
	{
		int front = Rear + GeneratorSeparation;
		if (front >= GeneratorDegree)
			front -= GeneratorDegree;
		Slots[front] += Slots[Rear];
		if (++Rear == GeneratorDegree)
			Rear = 0;
		return static_cast<int>(Slots[front] >> 1);
	}

	// The terms from r[i-3] on, in the order of a generator just seeded.
	constexpr void words(uint32_t (&out)[GeneratorDegree]) const
	{
		for (int k = 0; k < GeneratorDegree; ++k)
			out[k] = Slots[(Rear + k) % GeneratorDegree];
	}
};

// What start-up checks the C library's generator against.
struct CGeneratorCheck
{
	// The terms just after seeding, and before the last draw.
	uint32_t SeededWords[GeneratorDegree];
	uint32_t WordsBeforeLast[GeneratorDegree];
	int LastDraw;
};

struct CComputedNoise
{
	// The noise bytes, the weights and the offsets; the axes are computed at
	// start-up.
	CMathTables Tables;
	CGeneratorCheck Check;
};

constexpr CComputedNoise computeNoise()
{
	const CVector o = NullVector;
	CComputedNoise c{{{o, o, o, o, o, o, o, o}, {}, {4.f / 7.f, 2.f / 7.f, 1.f / 7.f}, {}, {{o, o}, {o, o}}}, {{}, {}, 0}};
	CAdditiveGenerator g;
	g.words(c.Check.SeededWords);
	for (int i = 0; i < CMathTables::NoiseSize; ++i)
		c.Tables.Noise[i] = noiseByte(g.next());
	for (int i = 0; i < CMathTables::NumNoiseOffsets; ++i)
	{
		if (i == CMathTables::NumNoiseOffsets - 1)
			g.words(c.Check.WordsBeforeLast);
		c.Check.LastDraw = g.next();
		c.Tables.NoiseOffsets[i] = noiseOffset(c.Check.LastDraw);
	}
	return c;
}

constexpr CComputedNoise ComputedNoise = computeNoise();

#ifdef __GLIBC__
constexpr CGeneratorCheck GeneratorCheck = ComputedNoise.Check;

// The generator's state from start-up on: initstate takes 128 bytes as a
// degree 31 generator, a word of its own and then the 31 terms.
int32_t GeneratorState[1 + GeneratorDegree];

// Makes the C library's generator what srand(0) and the start-up draws leave
// it, and checks that it is the generator computed above: seeded alike, and
// drawing the same last value from the terms set before it. False when it is
// not; the generator is then in an unknown state.
bool installGenerator()
{
	static_assert(sizeof(GeneratorState) == 128, "a degree 31 state");
	if (initstate(0, reinterpret_cast<char *>(GeneratorState), sizeof(GeneratorState)) == nullptr)
		return false;
	int32_t *terms = GeneratorState + 1;
	for (int k = 0; k < GeneratorDegree; ++k)
		if (static_cast<uint32_t>(terms[k]) != GeneratorCheck.SeededWords[k])
			return false;
	for (int k = 0; k < GeneratorDegree; ++k)
		terms[k] = static_cast<int32_t>(GeneratorCheck.WordsBeforeLast[k]);
	return std::rand() == GeneratorCheck.LastDraw;
}
#endif

void buildTables(CMathTables &t)
{
	for (int k = 0; k < 8; ++k)
	{
		CMatrix m;
		m.rotateZ(static_cast<float>(k * Pi / 4));
		t.RotZAxes[k] = m.getAxisJ();
	}

#ifdef __GLIBC__
	if (!installGenerator())
		drawNoise(t);
#else
	drawNoise(t);
#endif

	frameAround(CVector(1.f, 0.f, 0.f), t.FrameAxes[0][0], t.FrameAxes[0][1]);
	frameAround(CVector(0.f, 1.f, 0.f), t.FrameAxes[1][0], t.FrameAxes[1][1]);
}

// Starts with the computed noise, in the program's data.
CMathTables Tables = ComputedNoise.Tables;

struct CTablesBuilder
{
	CTablesBuilder() { buildTables(Tables); }
} TablesBuilder;

} // namespace

const CMathTables &mathTables()
{
	return Tables;
}

} // namespace KVMISC
