/*
 * Checks CMatrix against a plain dense reference: a seeded generator applies the same random step
 * to both, predicts the flags the step must leave, and compares flags and values. The flags say
 * which parts of a matrix hold meaningful numbers, so undefined parts are filled with NaN before a
 * step and a wrong read spoils the result visibly. The flag helpers restate the rules of the class
 * and have to change together with them. The remaining tests pin single cases with exact numbers,
 * such as product shortcuts, copies, products into an operand and the start-up tables.
 */
#include "misc/matrix.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "misc/debug.h"
#include "dense_matrix.h"
#include "test_displayer.h"

using namespace KVMISC;
using KVTEST::CRecordingDisplayer;
using KVTEST::Dense;
using KVTEST::axisRotation;
using KVTEST::describe;
using KVTEST::largest;
using KVTEST::expectMatches;
using KVTEST::quatRotation;
using KVTEST::scaling;
using KVTEST::translation;
using KVTEST::valueOf;

namespace {

typedef CMatrix M;

const float NaN = std::numeric_limits<float>::quiet_NaN();
// Plain uint32_t copies, so that expressions such as moved ? Translation : 0u have a single type.
const uint32_t Translation = M::HasTranslation;
const uint32_t Rotation = M::HasRotation;
const double Pi = 3.14159265358979323846;

// Writes NaN into every part that the flags leave undefined, so that an
// operation that reads such a part shows it in its result.
void poisonUndefined(CMatrix &m)
{
	// Elements are stored by column: 0-2, 4-6 and 8-10 are the columns of the 3x3 part, 12-14 the
	// translation, and 3, 7, 11, 15 the projection row. The translation is not poisoned because it
	// is valid whatever the flags say.
	if ((m.StateFlags & M::RotScaleDefinedMask) == 0)
	{
		for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10})
			m.Elements[i] = NaN;
		m.UniformScale = NaN;
	}
	if ((m.StateFlags & M::ProjectionDefinedMask) == 0)
	{
		for (int i : {3, 7, 11, 15})
			m.Elements[i] = NaN;
	}
}

// An operation that needs an undefined 3x3 part writes it out as identity and marks that with
// RotationExpanded. A part that is already defined gains no bit.
uint32_t withRotExpanded(uint32_t f)
{
	return (f & M::RotScaleDefinedMask) ? f : f | M::RotationExpanded;
}

// The same rule for the projection row.
uint32_t withProjExpanded(uint32_t f)
{
	return (f & M::ProjectionDefinedMask) ? f : f | M::ProjectionExpanded;
}

// Predicts the flags after a uniform scale. Exactly 1 changes nothing; once HasAnyScale is set,
// the factor is one more axis scale and HasUniformScale is not added. Scaling identity by 2 gives
// HasUniformScale | RotationExpanded.
uint32_t uniformScaleFlags(uint32_t f, float s)
{
	if (s == 1.f)
		return f;
	if (f & M::HasAnyScale)
		return withRotExpanded(f) | M::HasAnyScale;
	return withRotExpanded(f) | M::HasUniformScale;
}

// Flags of a·b as the product defines them.
uint32_t productFlags(uint32_t fa, uint32_t fb)
{
	// Expanded bits of the operands do not pass to the product, which sets its own according to
	// what it writes.
	uint32_t f = (fa | fb) & ~static_cast<uint32_t>(M::ExpandedMask);
	// Here a's translation times b's projection row adds a full 3x3 term, so the result can no
	// longer claim to be free of rotation or axis scale.
	if ((fa & M::HasTranslation) && (fb & M::HasProjection))
		f |= M::HasRotation | M::HasAnyScale;
	f |= M::RotationExpanded;
	if (f & M::HasProjection)
		f |= M::ProjectionExpanded;
	return f;
}

// An operand's flags after a product with flags rf has expanded it.
uint32_t operandFlagsAfter(uint32_t f, uint32_t rf)
{
	// A product with only uniform scale uses both 3x3 parts, so an undefined one is written out in
	// the operand itself. A projection needs the projection rows as well. Otherwise the operands
	// keep their flags.
	if ((rf & M::HasUniformScale) && !(rf & M::HasAnyScale))
		f = withRotExpanded(f);
	if (rf & M::HasProjection)
		f = withProjExpanded(withRotExpanded(f));
	return f;
}

// Random operations on a matrix and its reference, with the flags that each
// operation must leave.
class CRandomOps
{
public:
	// The seed fixes the sequence, so a seed printed by a failure can be run alone. It holds for
	// one build only: the distributions and the order in which constructor arguments are evaluated
	// may differ elsewhere.
	explicit CRandomOps(uint32_t seed) : _Rng(seed) {}

	float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(_Rng); }
	int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(_Rng); }
	bool chance(int percent) { return pick(100) < percent; }

	// Exactly 0 takes the path that changes nothing, and a continuous range would hardly ever
	// produce it, so it gets its own share of 15 percent.
	float angle() { return chance(15) ? 0.f : uniform(-3.2f, 3.2f); }
	// Exactly 1 is drawn on purpose for the same reason. Other factors have a size of 0.5 to 2 and
	// either sign, so mirroring occurs but no scale collapses to 0.
	float factor() { return chance(15) ? 1.f : (chance(50) ? uniform(0.5f, 2.f) : -uniform(0.5f, 2.f)); }
	CVector vec(float r) { return CVector(uniform(-r, r), uniform(-r, r), uniform(-r, r)); }
	CQuat unitQuat()
	{
		if (chance(15))
			return IdentityQuat;
		std::normal_distribution<float> n;
		CQuat q(n(_Rng), n(_Rng), n(_Rng), n(_Rng));
		const float len = std::sqrt(dot(q, q));
		// Four normal draws scaled to length 1 spread evenly over all rotations. Near length 0 the
		// division would blow up, so identity stands in.
		return len > 1e-3f ? q * (1.f / len) : IdentityQuat;
	}

	// One operation other than a product: applied to m and ref, returns the
	// flags that m must then carry.
	uint32_t applySimple(CMatrix &m, Dense &ref, std::string &name)
	{
		// Kept from before the operation, because the predictions below are made from the old
		// flags.
		const uint32_t f = m.StateFlags;
		switch (pick(9))
		{
		case 0:
		{
			name = "identity";
			m.identity();
			ref = Dense::identity();
			return 0;
		}
		case 1:
		{
			CVector v = vec(5);
			// Without a 3x3 part, translating by -T must land exactly on 0.
			const bool back = !(f & M::RotScaleMask) && chance(30);
			if (back)
				v = -m.getPos();
			name = back ? "translate back" : "translate";
			m.translate(v);
			ref = ref * translation(v);
			// The flag follows the resulting position and not the step: ending on exactly 0 clears
			// HasTranslation even though the step was not 0.
			const bool moved = m.Elements[12] != 0 || m.Elements[13] != 0 || m.Elements[14] != 0;
			if (back)
			{
				EXPECT_FALSE(moved);
			}
			return (f & ~static_cast<uint32_t>(M::HasTranslation)) | (moved ? Translation : 0u);
		}
		case 2:
		{
			const int axis = pick(3);
			const float a = angle();
			name = "rotate axis " + std::to_string(axis);
			if (axis == 0)
				m.rotateX(a);
			else if (axis == 1)
				m.rotateY(a);
			else
				m.rotateZ(a);
			ref = ref * axisRotation(axis, a);
			if (a == 0.f)
				return f;
			// From flags 0 this gives HasRotation | RotationExpanded; a matrix that already has a
			// rotation or scale keeps its bits and gains at most HasRotation.
			return ((f & M::RotScaleMask) ? f : withRotExpanded(f)) | M::HasRotation;
		}
		case 3:
		{
			const CVector angles(angle(), angle(), angle());
			// One draw in ten lies outside 0 to 5. The reference then stays as it is and no
			// rotation flag is expected.
			const int order = chance(10) ? (chance(50) ? 6 : -1) : pick(6);
			name = "rotateEuler order " + std::to_string(order);
			m.rotateEuler(angles, static_cast<M::RotationOrder>(order));
			static const char *const Sequences[6] = {"XYZ", "XZY", "YXZ", "YZX", "ZXY", "ZYX"};
			bool rotates = false;
			if (order >= 0 && order < 6)
			{
				for (const char *c = Sequences[order]; *c; ++c)
				{
					// The letter minus 'X' is the axis number, so "YZX" multiplies axes 1, 2 and 0
					// on the right, in that order.
					const int axis = *c - 'X';
					const float a = axis == 0 ? angles.x : axis == 1 ? angles.y : angles.z;
					ref = ref * axisRotation(axis, a);
					rotates = rotates || a != 0.f;
				}
			}
			// Expanded bits are dropped even when no angle rotates, whereas rotateX, rotateY and
			// rotateZ keep them.
			return (f | (rotates ? Rotation : 0u)) & ~static_cast<uint32_t>(M::ExpandedMask);
		}
		case 4:
		{
			const CQuat q = unitQuat();
			name = "rotateQuat";
			m.rotateQuat(q);
			ref = ref * quatRotation(q);
			// Only the exact identity quaternion leaves HasRotation unset; the expanded bits go in
			// both cases.
			return (f | (q == IdentityQuat ? 0u : Rotation)) & ~static_cast<uint32_t>(M::ExpandedMask);
		}
		case 5:
		{
			const float s = factor();
			name = "scaleUniform";
			m.scaleUniform(s);
			ref = ref * scaling(s, s, s);
			return uniformScaleFlags(f, s);
		}
		case 6:
		{
			CVector v(factor(), factor(), factor());
			// Independent draws would rarely agree, so equal factors are forced often enough to
			// reach the uniform branch.
			if (chance(30))
				v.y = v.z = v.x;
			name = "scaleAxes";
			m.scaleAxes(v);
			ref = ref * scaling(v.x, v.y, v.z);
			if (v == CVector(1, 1, 1))
				return f;
			// Equal factors count as a uniform scale only while no axis scale exists: (5, 5, 5) on
			// identity sets HasUniformScale, but after a scale by (1, 2, 1) it is treated as an
			// axis scale.
			if (!(f & M::HasAnyScale) && v.x == v.y && v.y == v.z)
				return uniformScaleFlags(f, v.x);
			return withRotExpanded(f) | M::HasAnyScale;
		}
		case 7:
		{
			const bool noScale = chance(50);
			CVector i = vec(1.5f), j = vec(1.5f), k = vec(1.5f);
			if (noScale)
			{
				// A true rotation, as the flag then claims.
				Dense r = quatRotation(unitQuat());
				i = CVector(float(r.at(0, 0)), float(r.at(1, 0)), float(r.at(2, 0)));
				j = CVector(float(r.at(0, 1)), float(r.at(1, 1)), float(r.at(2, 1)));
				k = CVector(float(r.at(0, 2)), float(r.at(1, 2)), float(r.at(2, 2)));
			}
			name = noScale ? "setRotationAxes noScale" : "setRotationAxes";
			m.setRotationAxes(i, j, k, noScale);
			const CVector cols[3] = {i, j, k};
			// The call replaces the 3x3 part instead of multiplying it, so the reference columns
			// are overwritten; translation and projection row stay.
			for (int c = 0; c < 3; ++c)
			{
				ref.at(0, c) = cols[c].x;
				ref.at(1, c) = cols[c].y;
				ref.at(2, c) = cols[c].z;
			}
			// With noScale the caller vouches for a pure rotation and old scale bits go. Otherwise
			// they stay and HasAnyScale joins them, without a test of the axes.
			if (noScale)
				return (f & ~static_cast<uint32_t>(M::RotScaleMask)) | M::HasRotation;
			return f | M::HasRotation | M::HasAnyScale;
		}
		default:
		{
			name = "assignment";
			CMatrix copy(m);
			EXPECT_EQ(copy.StateFlags, f & ~static_cast<uint32_t>(M::ExpandedMask)) << "copy construction";
			// The copy's lost expanded bits make those parts undefined. Poisoning them before
			// assigning back shows whether the assignment or a later step still relies on them.
			poisonUndefined(copy);
			m = copy;
			return f & ~static_cast<uint32_t>(M::ExpandedMask);
		}
		}
	}

	// Writes a projection row straight into m, as no operation makes one.
	void addProjection(CMatrix &m, Dense &ref)
	{
		// Small values beside a last entry near 1 keep the row close to (0, 0, 0, 1), so products
		// stay in a range that floats handle well.
		const float p[4] = {uniform(-0.3f, 0.3f), uniform(-0.3f, 0.3f), uniform(-0.3f, 0.3f), uniform(0.5f, 1.5f)};
		for (int c = 0; c < 4; ++c)
		{
			m.Elements[c * 4 + 3] = p[c];
			ref.at(3, c) = p[c];
		}
		// The random test predicts this same flag change when it writes a projection, so the two
		// places must agree.
		m.StateFlags = (m.StateFlags | M::HasProjection) & ~static_cast<uint32_t>(M::ProjectionExpanded);
	}

	// A random operand: a few simple operations, sometimes a projection.
	void makeOperand(CMatrix &m, Dense &ref)
	{
		m.identity();
		ref = Dense::identity();
		std::string name;
		const int n = pick(4);
		for (int i = 0; i < n; ++i)
		{
			const uint32_t expected = applySimple(m, ref, name);
			EXPECT_EQ(m.StateFlags, expected) << "operand step " << name;
		}
		if (chance(20))
			addProjection(m, ref);
	}

private:
	std::mt19937 _Rng;
};

// Gives the recorder for AssertLog, with which the random test requires that no step raised an
// assertion.
CRecordingDisplayer &assertLines()
{
	return KVTEST::recordLog(AssertLog);
}

// Same flags and, bit for bit, the same defined parts.
bool sameDefined(const CMatrix &a, const CMatrix &b)
{
	if (a.StateFlags != b.StateFlags)
		return false;
	// Bytes are compared because == would call a NaN different from itself and would not tell 0
	// from -0.
	auto same = [&](int i) { return std::memcmp(&a.Elements[i], &b.Elements[i], sizeof(float)) == 0; };
	if (a.StateFlags & M::RotScaleDefinedMask)
	{
		for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10})
			if (!same(i))
				return false;
		if (std::memcmp(&a.UniformScale, &b.UniformScale, sizeof(float)) != 0)
			return false;
	}
	if (a.StateFlags & M::ProjectionDefinedMask)
	{
		for (int i : {3, 7, 11, 15})
			if (!same(i))
				return false;
	}
	// The translation is compared whatever the flags are, as it is defined in every state.
	return same(12) && same(13) && same(14);
}

// The raw bytes of a matrix, defined or not.
struct CSnapshot
{
	// Snapshots are meant for one object before and after a call. Two equal matrices may hold
	// different bytes in their undefined parts.
	unsigned char Bytes[sizeof(CMatrix)];
	explicit CSnapshot(const CMatrix &m) { std::memcpy(Bytes, static_cast<const void *>(&m), sizeof(Bytes)); }
	bool operator==(const CSnapshot &o) const { return std::memcmp(Bytes, o.Bytes, sizeof(Bytes)) == 0; }
};

} // namespace

TEST(MatrixProperty, RandomSequencesAgreeWithDenseReference)
{
	CRecordingDisplayer &asserts = assertLines();
	int products = 0, projections = 0;
	for (uint32_t seed = 1; seed <= 400; ++seed)
	{
		CRandomOps ops(seed);
		CMatrix m;
		Dense ref = Dense::identity();
		if (ops.chance(15))
			ops.addProjection(m, ref);
		for (int step = 0; step < 40; ++step)
		{
			std::ostringstream where;
			where << "seed " << seed << " step " << step;
			// Needed at each step, since the step before may have made a part undefined again. The
			// flags do not change.
			poisonUndefined(m);
			const uint32_t before = m.StateFlags;
			std::string name;
			uint32_t expected;
			const int kind = ops.pick(10);
			if (kind < 3)
			{
				CMatrix other;
				Dense otherRef;
				ops.makeOperand(other, otherRef);
				poisonUndefined(other);
				const uint32_t otherBefore = other.StateFlags;
				// Of the three product kinds in ten, 0 puts m on the left and 1 and 2 put it on
				// the right, so m is tested in both roles.
				const bool left = kind == 0;
				// The destination's old contents must not show through.
				CMatrix product;
				for (float &e : product.Elements)
					e = NaN;
				product.UniformScale = NaN;
				// The flags claim that the NaN contents are defined, so the product has to replace
				// flags and values alike.
				product.StateFlags = 0xFF;
				if (left)
					product.multiply(m, other);
				else
					product.multiply(other, m);
				name = left ? "multiply this*other" : "multiply other*this";
				const uint32_t pf = left ? productFlags(before, otherBefore) : productFlags(otherBefore, before);
				ASSERT_EQ(product.StateFlags, pf) << where.str() << " " << name;
				// A product may expand its operands in place, so their flags are checked too.
				ASSERT_EQ(m.StateFlags, operandFlagsAfter(before, pf)) << where.str() << " " << name;
				ASSERT_EQ(other.StateFlags, operandFlagsAfter(otherBefore, pf)) << where.str() << " " << name;
				ref = left ? ref * otherRef : otherRef * ref;
				// Expansion may change how the operand is stored but not the matrix it stands for.
				expectMatches(other, otherRef, where.str() + " operand after " + name);
				m = product;
				// The assignment above drops the expanded bits, so m is expected without them.
				expected = pf & ~static_cast<uint32_t>(M::ExpandedMask);
				++products;
				projections += (pf & M::HasProjection) ? 1 : 0;
			}
			else if (kind == 3 && ops.chance(20))
			{
				name = "projection written";
				ops.addProjection(m, ref);
				expected = (before | M::HasProjection) & ~static_cast<uint32_t>(M::ProjectionExpanded);
			}
			else
			{
				expected = ops.applySimple(m, ref, name);
			}
			ASSERT_EQ(m.StateFlags, expected) << where.str() << " " << name << " from flags 0x" << std::hex << before;
			expectMatches(m, ref, where.str() + " " + name);
			// A fatal check inside expectMatches returns only from that helper, so the test has to
			// stop itself here.
			if (HasFatalFailure())
				return;
			// Keep magnitudes where a float tolerance means something.
			if (largest(ref) > 1e4)
			{
				m.identity();
				ref = Dense::identity();
			}
		}
	}
	// Guards against a run that tests little: 400 seeds of 40 steps with 3 products in 10 should
	// give about 4800.
	EXPECT_GT(products, 1000);
	EXPECT_GT(projections, 100);
	// The message after << is evaluated only on failure, so front() is not called on an empty
	// list.
	EXPECT_TRUE(asserts.Lines.empty()) << asserts.Lines.front().Message;
}

TEST(Matrix, DefaultIsIdentityWithoutWritingTheParts)
{
	CMatrix m;
	EXPECT_EQ(m.StateFlags, 0u);
	EXPECT_EQ(m.getPos(), CVector(0, 0, 0));
	// With NaN in the 3x3 part, the axes and the point below can be right only if the flags alone
	// decide.
	poisonUndefined(m);
	EXPECT_EQ(m.getAxisI(), CVector(1, 0, 0));
	EXPECT_EQ(m.getAxisJ(), CVector(0, 1, 0));
	EXPECT_EQ(m.transformPoint(CVector(1, 2, 3)), CVector(1, 2, 3));

	// identity() only clears the flags and the translation.
	m.rotateZ(0.5f);
	m.translate(CVector(1, 2, 3));
	const float e0 = m.Elements[0];
	m.identity();
	EXPECT_EQ(m.StateFlags, 0u);
	EXPECT_EQ(m.getPos(), CVector(0, 0, 0));
	EXPECT_EQ(m.Elements[0], e0);
	EXPECT_EQ(m.getAxisI(), CVector(1, 0, 0));
}

TEST(Matrix, TranslateSetsAndClearsTheFlagByTheResult)
{
	CMatrix m;
	m.translate(CVector(1, 2, 3));
	EXPECT_EQ(m.StateFlags, M::HasTranslation);
	m.translate(CVector(-1, -2, -3));
	EXPECT_EQ(m.StateFlags, 0u);
	EXPECT_EQ(m.getPos(), CVector(0, 0, 0));

	// With a 3x3 part, the step is mapped by it; with a projection row, e15
	// takes the row's share of the step.
	m.scaleAxes(CVector(2, 3, 4));
	// The row (0.5, 0.25, 0, 1) adds 0.5 + 0.25 = 0.75 to Elements[15] for a step of (1, 1, 1),
	// giving 1.75, while the scale maps the step to (2, 3, 4).
	m.Elements[3] = 0.5f;
	m.Elements[7] = 0.25f;
	m.Elements[11] = 0.f;
	m.Elements[15] = 1.f;
	m.StateFlags |= M::HasProjection;
	m.translate(CVector(1, 1, 1));
	EXPECT_EQ(m.getPos(), CVector(2, 3, 4));
	EXPECT_EQ(m.Elements[15], 1.75f);
	EXPECT_EQ(m.StateFlags, M::HasTranslation | M::HasAnyScale | M::RotationExpanded | M::HasProjection);
}

TEST(Matrix, AxisRotationsOnIdentityWriteTheirColumns)
{
	const float a = 0.7f;
	// Computed in double and then rounded, because the columns are compared exactly and a float
	// sine could differ in the last bit.
	const float c = static_cast<float>(std::cos(double(a))), s = static_cast<float>(std::sin(double(a)));
	struct Case
	{
		int axis;
		CVector i, j, k;
	} cases[] = {
		{0, CVector(1, 0, 0), CVector(0, c, s), CVector(0, -s, c)},
		{1, CVector(c, 0, -s), CVector(0, 1, 0), CVector(s, 0, c)},
		{2, CVector(c, s, 0), CVector(-s, c, 0), CVector(0, 0, 1)},
	};
	for (const Case &t : cases)
	{
		CMatrix m;
		// Makes the fixed 0 and 1 entries part of the test: one that the rotation failed to write
		// would still be NaN.
		poisonUndefined(m);
		if (t.axis == 0)
			m.rotateX(a);
		else if (t.axis == 1)
			m.rotateY(a);
		else
			m.rotateZ(a);
		EXPECT_EQ(m.StateFlags, M::HasRotation | M::RotationExpanded) << "axis " << t.axis;
		EXPECT_EQ(CVector(m.Elements[0], m.Elements[1], m.Elements[2]), t.i) << "axis " << t.axis;
		EXPECT_EQ(CVector(m.Elements[4], m.Elements[5], m.Elements[6]), t.j) << "axis " << t.axis;
		EXPECT_EQ(CVector(m.Elements[8], m.Elements[9], m.Elements[10]), t.k) << "axis " << t.axis;
		EXPECT_EQ(m.UniformScale, 1.f);
	}

	// An angle of exactly 0 changes nothing, bit for bit.
	CMatrix m;
	m.scaleUniform(2);
	m.translate(CVector(1, 0, 0));
	poisonUndefined(m);
	const CSnapshot before(m);
	m.rotateX(0);
	m.rotateY(0);
	m.rotateZ(0);
	EXPECT_TRUE(CSnapshot(m) == before);
}

TEST(Matrix, UniformScaleAccumulatesUntilAnAxisScale)
{
	CMatrix m;
	m.scaleUniform(2);
	m.scaleUniform(3);
	EXPECT_EQ(m.StateFlags, M::HasUniformScale | M::RotationExpanded);
	EXPECT_EQ(m.UniformScale, 6.f);
	EXPECT_EQ(m.getAxisI(), CVector(6, 0, 0));

	// Equal axis factors take the uniform path while no axis scale exists.
	CMatrix e;
	e.scaleAxes(CVector(5, 5, 5));
	EXPECT_EQ(e.StateFlags, M::HasUniformScale | M::RotationExpanded);
	EXPECT_EQ(e.UniformScale, 5.f);

	// From here UniformScale stays at 6 and further factors go into the elements alone: the second
	// column grows from 6 to 12 and then, with the uniform factor 2, to 24.
	m.scaleAxes(CVector(1, 2, 1));
	EXPECT_EQ(m.StateFlags, M::HasUniformScale | M::HasAnyScale | M::RotationExpanded);
	EXPECT_EQ(m.getAxisJ(), CVector(0, 12, 0));
	// Once an axis scale exists, a uniform scale is one more axis scale.
	m.scaleUniform(2);
	EXPECT_EQ(m.UniformScale, 6.f);
	EXPECT_EQ(m.getAxisJ(), CVector(0, 24, 0));

	// Factors of exactly 1 change nothing at all.
	CMatrix n;
	n.scaleUniform(1);
	n.scaleAxes(CVector(1, 1, 1));
	EXPECT_EQ(n.StateFlags, 0u);
}

TEST(Matrix, ProductShortcuts)
{
	// Two scale-only operands: a diagonal product that claims no rotation.
	{
		CMatrix a, b, r;
		a.scaleUniform(2);
		b.scaleAxes(CVector(1, 2, 3));
		poisonUndefined(r);
		// The product is 2·1, 2·2 and 2·3 on the diagonal. The zeros beside it must be written
		// too, since r starts as NaN.
		r.multiply(a, b);
		EXPECT_EQ(r.StateFlags, M::HasUniformScale | M::HasAnyScale | M::RotationExpanded);
		const float expected[9] = {2, 0, 0, 0, 4, 0, 0, 0, 6};
		const int idx[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
		for (int i = 0; i < 9; ++i)
			EXPECT_EQ(r.Elements[idx[i]], expected[i]) << idx[i];
		EXPECT_EQ(r.UniformScale, 1.f) << "no uniform factor beside an axis scale";
	}
	// Two translations: their sum, and an identity 3x3 part written out.
	{
		CMatrix a, b, r;
		a.translate(CVector(1, 2, 3));
		b.translate(CVector(10, 20, 30));
		r.multiply(a, b);
		EXPECT_EQ(r.StateFlags, M::HasTranslation | M::RotationExpanded);
		EXPECT_EQ(r.getPos(), CVector(11, 22, 33));
		EXPECT_EQ(r.Elements[0], 1.f);
		EXPECT_EQ(r.Elements[4], 0.f);
		EXPECT_EQ(a.StateFlags, M::HasTranslation) << "no expansion needed";
	}
	// A uniform product expands an operand without a 3x3 part in place.
	{
		CMatrix a, b, r;
		a.scaleUniform(2);
		b.translate(CVector(1, 1, 1));
		poisonUndefined(b);
		// The product writes an identity with UniformScale 1 into b, replacing its NaN. Then r has
		// the factor 2·1 and the position 2·(1, 1, 1).
		r.multiply(a, b);
		EXPECT_EQ(b.StateFlags, M::HasTranslation | M::RotationExpanded);
		EXPECT_EQ(b.UniformScale, 1.f);
		EXPECT_EQ(r.UniformScale, 2.f);
		EXPECT_EQ(r.getPos(), CVector(2, 2, 2));
	}
	// A projection expands both operands' 3x3 parts and projection rows, and
	// a's translation folds b's projection row into the 3x3 part.
	{
		CMatrix a, b, r;
		a.translate(CVector(1, 2, 3));
		b.Elements[3] = 0.5f;
		b.Elements[7] = 0.f;
		b.Elements[11] = 0.f;
		b.Elements[15] = 1.f;
		b.StateFlags = M::HasProjection;
		poisonUndefined(a);
		poisonUndefined(b);
		r.multiply(a, b);
		// Only a gains ProjectionExpanded, because b brings a projection row of its own.
		EXPECT_EQ(a.StateFlags, M::HasTranslation | M::RotationExpanded | M::ProjectionExpanded);
		EXPECT_EQ(b.StateFlags, M::HasProjection | M::RotationExpanded);
		EXPECT_EQ(r.StateFlags, M::HasTranslation | M::HasRotation | M::HasAnyScale | M::HasProjection |
		                            M::RotationExpanded | M::ProjectionExpanded);
		// The first column is (1, 0, 0) + 0.5·(1, 2, 3) = (1.5, 1, 1.5).
		EXPECT_EQ(CVector(r.Elements[0], r.Elements[1], r.Elements[2]), CVector(1.5f, 1, 1.5f));
		EXPECT_EQ(r.Elements[3], 0.5f);
		EXPECT_EQ(r.Elements[15], 1.f);
	}
}

TEST(Matrix, ProductIntoAnOperandMatchesAProductAside)
{
	CMatrix a, b;
	a.rotateY(0.4f);
	a.translate(CVector(1, 2, 3));
	b.scaleAxes(CVector(2, 3, 4));
	b.translate(CVector(-1, 0, 5));

	// Each product gets its own copies, because an operand expanded by one product would enter the
	// next with other flags.
	CMatrix a1 = a, b1 = b, r;
	r.multiply(a1, b1);

	CMatrix a2 = a, b2 = b;
	// The result overwrites an input here, so the old values must all be used before they are
	// lost; the same goes for the right operand and the square below.
	a2.multiply(a2, b2);
	EXPECT_TRUE(sameDefined(a2, r)) << describe(a2) << " vs " << describe(r);

	CMatrix a3 = a, b3 = b;
	b3.multiply(a3, b3);
	EXPECT_TRUE(sameDefined(b3, r));

	CMatrix a4 = a, sq;
	CMatrix a5 = a;
	sq.multiply(a4, a4);
	a5.multiply(a5, a5);
	EXPECT_TRUE(sameDefined(a5, sq));
}

TEST(Matrix, IdentityQuatKeepsTheDefinedCoefficients)
{
	CMatrix m;
	m.rotateX(0.3f);
	m.translate(CVector(1, 2, 3));
	m.Elements[3] = 0.1f;
	m.Elements[7] = 0.2f;
	m.Elements[11] = 0.3f;
	m.Elements[15] = 0.9f;
	m.StateFlags |= M::HasProjection;
	// By now each part is defined by a flag that copying keeps, so all 16 elements can be compared
	// with this copy.
	const CMatrix before = m;
	m.rotateQuat(IdentityQuat);
	EXPECT_EQ(m.StateFlags, M::HasRotation | M::HasTranslation | M::HasProjection);
	for (int i = 0; i < 16; ++i)
		EXPECT_EQ(m.Elements[i], before.Elements[i]) << i;

	// On identity nothing becomes defined.
	CMatrix n;
	n.rotateQuat(IdentityQuat);
	EXPECT_EQ(n.StateFlags, 0u);
	// Any other quaternion, used as given: (0,0,1,0) turns x into -x.
	n.rotateQuat(CQuat(0, 0, 1, 0));
	// RotationExpanded is absent, unlike after rotateX. The quaternion is a half turn about z, so
	// y changes sign as well.
	EXPECT_EQ(n.StateFlags, M::HasRotation);
	EXPECT_EQ(n.transformPoint(CVector(1, 2, 3)), CVector(-1, -2, 3));
}

TEST(Matrix, AssignmentCopiesOnlyTheDefinedParts)
{
	CMatrix src;
	src.translate(CVector(4, 5, 6));
	CMatrix dst;
	dst.rotateZ(1);
	dst.StateFlags = 0; // its 3x3 values stay behind, now undefined
	const float stale = dst.Elements[0];
	dst = src;
	EXPECT_EQ(dst.StateFlags, M::HasTranslation);
	EXPECT_EQ(dst.getPos(), CVector(4, 5, 6));
	EXPECT_EQ(dst.Elements[0], stale) << "the 3x3 part of a translation is not copied";

	// Expanded bits are not carried over.
	CMatrix a, b, r;
	a.translate(CVector(1, 0, 0));
	b.translate(CVector(0, 1, 0));
	r.multiply(a, b);
	ASSERT_EQ(r.StateFlags, M::HasTranslation | M::RotationExpanded);
	// The 3x3 part of r is only a written-out identity, so a copy may leave it behind. The bit has
	// to go too, or the copy would claim values it did not receive.
	CMatrix copy(r);
	EXPECT_EQ(copy.StateFlags, M::HasTranslation);
	dst = r;
	EXPECT_EQ(dst.StateFlags, M::HasTranslation);

	// A full matrix is copied whole.
	CMatrix full;
	full.rotateY(0.5f);
	full.scaleUniform(3);
	full.translate(CVector(1, 2, 3));
	// Gives 0.75, 1.75, 2.75 and 3.75, all different, so a swapped or skipped element shows.
	for (int i : {3, 7, 11, 15})
		full.Elements[i] = 0.25f * float(i);
	full.StateFlags |= M::HasProjection;
	CMatrix f2;
	f2 = full;
	// The whole array can be compared here because each part of full is defined.
	EXPECT_TRUE(std::memcmp(f2.Elements, full.Elements, sizeof(full.Elements)) == 0);
	EXPECT_EQ(f2.UniformScale, 3.f);
	EXPECT_EQ(f2.StateFlags, full.StateFlags & ~static_cast<uint32_t>(M::ExpandedMask));
}

TEST(Matrix, SetRotationAxesFlags)
{
	CMatrix m;
	m.scaleUniform(2);
	// The vectors become columns, so x maps to (0, 1, 0), a quarter turn about z. The earlier
	// scale must vanish completely, both its flag and its factor of 2.
	m.setRotationAxes(CVector(0, 1, 0), CVector(-1, 0, 0), CVector(0, 0, 1), true);
	EXPECT_EQ(m.StateFlags, M::HasRotation | M::RotationExpanded);
	EXPECT_EQ(m.UniformScale, 1.f);
	EXPECT_EQ(m.transformPoint(CVector(1, 0, 0)), CVector(0, 1, 0));
	m.setRotationAxes(CVector(2, 0, 0), CVector(0, 1, 0), CVector(0, 0, 1), false);
	EXPECT_EQ(m.StateFlags, M::HasRotation | M::HasAnyScale | M::RotationExpanded);
	EXPECT_EQ(m.getAxisI(), CVector(2, 0, 0));
}

TEST(Matrix, EulerOrderOutsideTheRangeRotatesNothing)
{
	for (int order : {-1, 6, 100})
	{
		CMatrix m;
		m.translate(CVector(1, 2, 3));
		m.rotateEuler(CVector(0.5f, 0.5f, 0.5f), static_cast<M::RotationOrder>(order));
		EXPECT_EQ(m.StateFlags, M::HasTranslation) << order;
		// Only the translation acts: (1, 1, 1) + (1, 2, 3) = (2, 3, 4).
		EXPECT_EQ(m.transformPoint(CVector(1, 1, 1)), CVector(2, 3, 4)) << order;
	}
	// In range, the order is the order of the factors: XYZ = Rx·Ry·Rz.
	CMatrix xyz, byHand;
	xyz.rotateEuler(CVector(0.3f, 0.5f, 0.7f), M::XYZ);
	byHand.rotateX(0.3f);
	byHand.rotateY(0.5f);
	byHand.rotateZ(0.7f);
	const CVector p(1, 2, 3);
	// The two ways may round differently, so the points are compared with a tolerance and not bit
	// for bit.
	const CVector d = xyz.transformPoint(p) - byHand.transformPoint(p);
	EXPECT_LT(d.length(), 1e-5f);
	EXPECT_EQ(xyz.StateFlags, M::HasRotation);
}

TEST(Matrix, TransformPointIgnoresTheProjectionRow)
{
	CMatrix m;
	m.translate(CVector(1, 0, 0));
	// With this row a projective transform would divide by 5 + 5 + 5 + 9 = 24. The expected (2, 1,
	// 1) is the translation alone.
	for (int i : {3, 7, 11})
		m.Elements[i] = 5.f;
	m.Elements[15] = 9.f;
	m.StateFlags |= M::HasProjection;
	EXPECT_EQ(m.transformPoint(CVector(1, 1, 1)), CVector(2, 1, 1));
}

TEST(Matrix, StartupTables)
{
	const CMathTables &t = mathTables();
	for (int k = 0; k < 8; ++k)
	{
		// Entry k is the y axis turned about z by k times 45 degrees; k = 2 gives (-1, 0, 0).
		EXPECT_NEAR(t.RotZAxes[k].x, -std::sin(k * Pi / 4), 1e-6) << k;
		EXPECT_NEAR(t.RotZAxes[k].y, std::cos(k * Pi / 4), 1e-6) << k;
		EXPECT_EQ(t.RotZAxes[k].z, 0.f) << k;
	}

	int counts[8] = {};
	for (int i = 0; i < CMathTables::NoiseSize; ++i)
	{
		// Fatal, because a value of 8 or more would index past the end of counts.
		ASSERT_LT(t.Noise[i], 8) << i;
		++counts[t.Noise[i]];
	}
	// Eight values, each near an eighth of the table.
	for (int v = 0; v < 8; ++v)
	{
		EXPECT_GT(counts[v], CMathTables::NoiseSize / 8 * 9 / 10) << v;
		EXPECT_LT(counts[v], CMathTables::NoiseSize / 8 * 11 / 10) << v;
	}
	EXPECT_EQ(t.NoiseWeights[0], 4.f / 7.f);
	EXPECT_EQ(t.NoiseWeights[1], 2.f / 7.f);
	EXPECT_EQ(t.NoiseWeights[2], 1.f / 7.f);
	for (float o : t.NoiseOffsets)
	{
		EXPECT_GE(o, 0.f);
		// The upper bound is included, since a draw of RAND_MAX gives exactly 32.
		EXPECT_LE(o, 32.f);
	}

	// Orthonormal right-handed frames whose third axis is the direction.
	const CVector dirs[2] = {CVector(1, 0, 0), CVector(0, 1, 0)};
	for (int n = 0; n < 2; ++n)
	{
		const CVector i = t.FrameAxes[n][0], j = t.FrameAxes[n][1];
		EXPECT_NEAR(i.length(), 1, 1e-6);
		EXPECT_NEAR(j.length(), 1, 1e-6);
		EXPECT_NEAR(dot(i, j), 0, 1e-6);
		EXPECT_NEAR(dot(i, dirs[n]), 0, 1e-6);
		// Tells the handedness: with i and j exchanged, the length and dot checks would still pass
		// but the cross product would point the other way.
		EXPECT_LT((cross(i, j) - dirs[n]).length(), 1e-6f) << n;
	}
	EXPECT_EQ(t.FrameAxes[0][0], CVector(0, 0, -1));
	EXPECT_EQ(t.FrameAxes[1][0], CVector(0, 0, 1));
}

// The noise is what the C library's rand() draws after srand(0), and the
// generator is left as those draws leave it: a caller drawing after start-up
// gets the values it would get after srand(0) and the table's draws.
TEST(Matrix, StartupNoiseComesFromTheCGenerator)
{
	// These draws must be the first use of rand() or srand() after start-up, because they are
	// compared with the values that follow the table's own draws.
	int after[64];
	for (int &v : after)
		v = std::rand();

	const CMathTables &t = mathTables();
	// The replay has to follow the order in which the generator was used: noise, then offsets,
	// then the 64 later draws. Exchanging the loops would shift each comparison.
	std::srand(0);
	// The cast keeps the low byte of the draw and the shift its top three bits, giving 0 to 7: a
	// draw of 0x1F0 becomes 0xF0 and then 7.
	for (int i = 0; i < CMathTables::NoiseSize; ++i)
		ASSERT_EQ(t.Noise[i], static_cast<uint8_t>(std::rand()) >> 5) << "noise byte " << i;
	// The offset is worked out in double and rounded to float once at the end. The comparison is
	// exact, so doing it in float could differ in the last bit.
	for (int i = 0; i < CMathTables::NumNoiseOffsets; ++i)
		EXPECT_EQ(t.NoiseOffsets[i], static_cast<float>(static_cast<double>(std::rand()) / RAND_MAX * 32.0))
		    << "offset " << i;
	for (int i = 0; i < 64; ++i)
		ASSERT_EQ(after[i], std::rand()) << "draw " << i << " after start-up";
}
