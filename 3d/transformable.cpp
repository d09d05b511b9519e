#include "3d/transformable.h"

#include "misc/report_forms.h"

namespace KV3D {

using KVMISC::CMatrix;

ITransformable::ITransformable()
	: _TransformMode(QuatRotation), _EulerOrder(CMatrix::XYZ), _MatrixDate(0), _Pos(KVMISC::NullVector),
	  _RotEuler(KVMISC::NullVector), _RotQuat(KVMISC::IdentityQuat), _Scale(KVMISC::CVector(1, 1, 1)),
	  _Pivot(KVMISC::NullVector)
{
	_TouchFlags.resize(ValueCount);
}

IAnimatedValue *ITransformable::animatedValue(uint32_t valueId)
{
	switch (valueId)
	{
	case ValuePos:
		return &_Pos;
	case ValueRotEuler:
		return &_RotEuler;
	case ValueRotQuat:
		return &_RotQuat;
	case ValueScale:
		return &_Scale;
	case ValuePivot:
		return &_Pivot;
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
	if (_TransformMode == MatrixDirect || !isTouched(OwnerTouchBit))
		return;
	clearValueTouch();
	++_MatrixDate;
	_Matrix.identity();
	_Matrix.translate(_Pos.Value + _Pivot.Value);
	if (_TransformMode == EulerRotation)
		_Matrix.rotateEuler(_RotEuler.Value, _EulerOrder);
	else
		_Matrix.rotateQuat(_RotQuat.Value);
	_Matrix.scaleAxes(_Scale.Value);
	_Matrix.translate(-_Pivot.Value);
}

} // namespace KV3D
