// Bones of a skeleton: each hangs on the shared data of its bone,
// which names the father bone.
#pragma once

#include <cstdint>

#include "3d/ref_count.h"

namespace KV3D {

// The shared data of a bone, used by every skeleton that has the bone.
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
	// shared data.
	int32_t fatherBone();

	CRefLink<CBoneBase> _BoneBase;
};

} // namespace KV3D
