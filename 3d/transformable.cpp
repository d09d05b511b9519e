/*
 * Keeps an object's local matrix in step with its animated position, rotation, scale and pivot.
 * Values change through setters or through pointers handed out by id, and a rebuild acts only if
 * bit 0 was touched since the flags were last cleared. A write through editValues() alone does not
 * reach the matrix until that bit is touched.
 */
#include "3d/transformable.h"

#include "misc/report_forms.h"

namespace KV3D {

using KVMISC::CMatrix;

ITransformable::ITransformable()
	: _TransformMode(QuatRotation), _EulerOrder(CMatrix::XYZ), _MatrixDate(0)
{
	// No block of values: a fresh object reads the start values until its
	// first write, which makes the block.
	_TouchFlags.resize(ValueCount);
}

IAnimatedValue *ITransformable::animatedValue(uint32_t valueId)
{
	switch (valueId)
	{
	case ValuePos:
		return &editValues().Pos;
	case ValueRotEuler:
		return &editValues().RotEuler;
	case ValueRotQuat:
		return &editValues().RotQuat;
	case ValueScale:
		return &editValues().Scale;
	case ValuePivot:
		return &editValues().Pivot;
	default:
		stopCheck();
		return nullptr;
	}
}

const char *ITransformable::valueName(uint32_t valueId) const
{
	switch (valueId)
	{
	case ValuePos:
		return "pos";
	case ValueRotEuler:
		return "roteuler";
	case ValueRotQuat:
		return "rotquat";
	case ValueScale:
		return "scale";
	case ValuePivot:
		return "pivot";
	default:
		stopCheck();
		return "";
	}
}

void ITransformable::clearValueTouch()
{
	for (int32_t bit = int32_t(ValuePos); bit <= int32_t(ValuePivot); ++bit)
		_TouchFlags.set(bit, false);
	_TouchFlags.set(OwnerTouchBit, false);
}

void ITransformable::rebuildMatrix()
{
	// In MatrixDirect mode the touch bits stay set, so a later switch to a rotation mode still
	// rebuilds.
	if (_TransformMode == MatrixDirect || !isTouched(OwnerTouchBit))
		return;
	clearValueTouch();
	++_MatrixDate;
	CTransformValues &v = editValues();
	v.Matrix.identity();
	// With Pos 0, Pivot (1,0,0) and Scale 2, the point (1,0,0) moves to the origin, stays there
	// under scale and rotation, and returns to (1,0,0).
	v.Matrix.translate(v.Pos.Value + v.Pivot.Value);
	if (_TransformMode == EulerRotation)
		v.Matrix.rotateEuler(v.RotEuler.Value, _EulerOrder);
	else
		v.Matrix.rotateQuat(v.RotQuat.Value);
	v.Matrix.scaleAxes(v.Scale.Value);
	v.Matrix.translate(-v.Pivot.Value);
}

ITransformable::ITransformable(const ITransformable &other)
	: IAnimatable(other), _Values(other._Values ? std::make_unique<CTransformValues>(*other._Values) : nullptr),
	  _TransformMode(other._TransformMode), _EulerOrder(other._EulerOrder), _MatrixDate(other._MatrixDate)
{
}

ITransformable &ITransformable::operator=(const ITransformable &other)
{
	IAnimatable::operator=(other);
	// If only other lacks a block, this one is overwritten with the start values, not freed, so
	// pointers from animatedValue() stay valid.
	if (this != &other && (_Values || other._Values))
		editValues() = other.values();
	_TransformMode = other._TransformMode;
	_EulerOrder = other._EulerOrder;
	_MatrixDate = other._MatrixDate;
	return *this;
}

const CTransformValues &ITransformable::startValues()
{
	static const CTransformValues start;
	return start;
}

CTransformValues &ITransformable::editValues()
{
	if (!_Values)
		_Values = std::make_unique<CTransformValues>();
	return *_Values;
}

} // namespace KV3D
