// ITransformable: an animatable object with a position, two forms of rotation,
// a scale and a pivot as animated values, from which it rebuilds its local
// matrix T(pos + pivot) · R · S · T(−pivot) when one of them was touched.
#pragma once

#include <cstdint>
#include <memory>

#include "3d/animatable.h"
#include "3d/animated_value.h"
#include "misc/matrix.h"

namespace KV3D {

// The values of a transformable and the matrix built from them. A
// transformable loaded by the hundred thousand and never moved (the clusters
// of a group) stores none of them: the block is made by the first write (a
// setter, a channel's hold on a value, a rebuild), and until then the object
// reads the start values given here.
struct CTransformValues
{
	KVMISC::CMatrix Matrix;
	CAnimatedValueBlendable<KVMISC::CVector> Pos{KVMISC::CVector(0, 0, 0)};
	CAnimatedValueBlendable<KVMISC::CVector> RotEuler{KVMISC::CVector(0, 0, 0)};
	CAnimatedValueBlendable<KVMISC::CQuat> RotQuat{KVMISC::CQuat(0, 0, 0, 1)};
	CAnimatedValueBlendable<KVMISC::CVector> Scale{KVMISC::CVector(1, 1, 1)};
	CAnimatedValueBlendable<KVMISC::CVector> Pivot{KVMISC::CVector(0, 0, 0)};
};

class ITransformable : public IAnimatable
{
public:
	enum TransformMode : uint32_t
	{
		MatrixDirect = 0,
		EulerRotation = 1,
		QuatRotation = 2
	};

	// Value ids, which are also the bits of the touch flags. Bit 0 is not a
	// value: it says that some value of the object changed.
	enum TValueId : uint32_t
	{
		OwnerTouchBit = 0,
		ValuePos = 1,
		ValueRotEuler = 2,
		ValueRotQuat = 3,
		ValueScale = 4,
		ValuePivot = 5,
		ValueCount = 6
	};

	ITransformable();
	// The copy has a block of values when the source has one.
	ITransformable(const ITransformable &other);
	// Takes other's values into this object's own block, whose values stay
	// where the channels that hold them look.
	ITransformable &operator=(const ITransformable &other);

	IAnimatedValue *animatedValue(uint32_t valueId) override;
	const char *valueName(uint32_t valueId) const override;

	// Clears the value bits 1 to 5, then bit 0.
	void clearValueTouch();
	// Rebuilds the matrix from the values when one was touched (bit 0) and the
	// mode is not MatrixDirect; each rebuild advances _MatrixDate.
	void rebuildMatrix();

	// Setters: the value takes the new content and its bit and bit 0 are
	// touched.
	void setPos(const KVMISC::CVector &pos) { setValue(editValues().Pos, pos, ValuePos); }
	void setRotEuler(const KVMISC::CVector &rot) { setValue(editValues().RotEuler, rot, ValueRotEuler); }
	void setRotQuat(const KVMISC::CQuat &quat) { setValue(editValues().RotQuat, quat, ValueRotQuat); }
	void setScale(const KVMISC::CVector &scale) { setValue(editValues().Scale, scale, ValueScale); }
	void setPivot(const KVMISC::CVector &pivot) { setValue(editValues().Pivot, pivot, ValuePivot); }

	// The values and the matrix, or the start values while the block is not
	// made.
	const CTransformValues &values() const { return _Values ? *_Values : startValues(); }
	// The values for writing: makes the block on first use.
	CTransformValues &editValues();
	bool hasValues() const { return _Values != nullptr; }

private:
	static const CTransformValues &startValues();

	std::unique_ptr<CTransformValues> _Values;

public:
	TransformMode _TransformMode;
	KVMISC::CMatrix::RotationOrder _EulerOrder;
	uint64_t _MatrixDate;

private:
	template <class T>
	void setValue(CAnimatedValueBlendable<T> &value, const T &content, uint32_t id)
	{
		value.Value = content;
		touch(id);
		touch(OwnerTouchBit);
	}
};

} // namespace KV3D
