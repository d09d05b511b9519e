// Bones of a skeleton: each hangs on the shared description of its bone,
// which names the father bone.
#pragma once

#include <cstdint>

#include "3d/ref_count.h"

namespace KV3D {

// The description of a bone shared by the skeletons that use it.
class CBoneBase : public CRefCount
{
public:
	// Index of the father bone; negative for a root bone.
	int32_t FatherId = -1;
};

class CBone
{
public:
	CBone() = default;
	explicit CBone(CBoneBase *base) : _BoneBase(base) {}

	// The father bone's index; -1 for a root bone or a bone without its
	// description.
	int32_t fatherBone();

	CRefLink<CBoneBase> _BoneBase;
};

} // namespace KV3D
