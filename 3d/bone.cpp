/*
 * Reads the father's index from the shared data, answering -1 without it.
 */
#include "3d/bone.h"

#include "misc/report_forms.h"

namespace KV3D {

int32_t CBone::fatherBone()
{
	CBoneBase *base = _BoneBase.get();
	assertCheck(_BoneBase);
	return base != nullptr ? base->FatherId : -1;
}

} // namespace KV3D
