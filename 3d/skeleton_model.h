// The skeleton side of the transforms attached to a skeleton: a transform
// hangs on one bone, holding one of that bone's usage counters, or is bound to
// the whole skeleton as a skin. Here: detaching a transform and releasing the
// bone usage it held.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "3d/bone.h"

namespace KV3D {

class CTransform;
class ITraversal;

class CSkeletonModel
{
public:
	// The usage of one bone by kind: 0 plain, 1 by an attached transform,
	// 2 by an attached transform of the second kind.
	struct CBoneUsage
	{
		uint8_t Usage[3] = {0, 0, 0};
		// Whether the bone's matrix is computed for the current usage.
		bool MustCompute = false;
	};

	CSkeletonModel() = default;
	CSkeletonModel(const CSkeletonModel &) = delete;
	CSkeletonModel &operator=(const CSkeletonModel &) = delete;
	// Transforms still attached forget the skeleton.
	~CSkeletonModel();

	// Undoes the attachment of tr: its bone usage, its sets, its place in the
	// hierarchy and clipping traversals.
	void detachTransform(CTransform *tr);
	// Decreases the usage counter of the kind given by usageKindFlag (2 when
	// true, else 1) of boneId and of every ancestor bone.
	void releaseBoneUsage(uint32_t boneId, bool usageKindFlag);
	// Drops tr from both sets and nothing else, for a transform that dies
	// while still attached.
	void forgetTransform(CTransform *tr);

	std::vector<CBone> Bones;
	std::vector<CBoneUsage> _BoneUsage;
	std::set<CTransform *> _StickedObjects; // hung on one bone
	std::set<CTransform *> _SkinObjects;    // bound as skins
	ITraversal *HrcTrav = nullptr;
	ITraversal *ClipTrav = nullptr;
	bool _SkinsChanged = false;
	bool _AttachedChanged = false;
	bool _BoneUsageChanged = false;

private:
	void decBoneUsage(uint32_t i, uint32_t kind);
};

} // namespace KV3D
