// ITransformable: an animatable object with a position, two forms of rotation,
// a scale and a pivot as animated values, from which it rebuilds its local
// matrix T(pos + pivot) · R · S · T(−pivot) when one of them was touched.
#pragma once

#include <cstdint>

#include "3d/animatable.h"
#include "3d/animated_value.h"
#include "misc/matrix.h"

namespace KV3D {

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
	ITransformable(const ITransformable &other) = default;
	ITransformable &operator=(const ITransformable &other) = default;

	IAnimatedValue *animatedValue(uint32_t valueId) override;
	const char *valueName(uint32_t valueId) const override;

	// Clears the value bits 1 to 5, then bit 0.
	void clearValueTouch();
	// Rebuilds _Matrix from the values when one was touched (bit 0) and the
	// mode is not MatrixDirect; each rebuild advances _MatrixDate.
	void rebuildMatrix();

	// Setters: the value takes the new content and its bit and bit 0 are
	// touched.
	void setPos(const KVMISC::CVector &pos) { setValue(_Pos, pos, ValuePos); }
	void setRotEuler(const KVMISC::CVector &rot) { setValue(_RotEuler, rot, ValueRotEuler); }
	void setRotQuat(const KVMISC::CQuat &quat) { setValue(_RotQuat, quat, ValueRotQuat); }
	void setScale(const KVMISC::CVector &scale) { setValue(_Scale, scale, ValueScale); }
	void setPivot(const KVMISC::CVector &pivot) { setValue(_Pivot, pivot, ValuePivot); }

	KVMISC::CMatrix _Matrix;
	TransformMode _TransformMode;
	KVMISC::CMatrix::RotationOrder _EulerOrder;
	uint64_t _MatrixDate;
	CAnimatedValueBlendable<KVMISC::CVector> _Pos;
	CAnimatedValueBlendable<KVMISC::CVector> _RotEuler;
	CAnimatedValueBlendable<KVMISC::CQuat> _RotQuat;
	CAnimatedValueBlendable<KVMISC::CVector> _Scale;
	CAnimatedValueBlendable<KVMISC::CVector> _Pivot;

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
