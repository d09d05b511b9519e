/*
 * Compares exact dynamic types, so a value of a derived class counts as a mismatch.
 */
#include "3d/animated_value.h"

#include <typeinfo>

#include "misc/report_forms.h"

namespace KV3D {

bool IAnimatedValue::sameType(const IAnimatedValue &value) const
{
	assertCheck(typeid (value)==typeid(*this));
	return typeid(value) == typeid(*this);
}

} // namespace KV3D
