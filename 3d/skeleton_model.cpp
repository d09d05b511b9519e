/*
 * Takes transforms off a skeleton, keeping both sides of the link in step: the skeleton's two sets
 * and the transform's father pointer. A full detach also returns the bone counters held by a
 * transform hung on a bone, then relinks it in the traversals; forgetTransform only empties the
 * sets.
 */
#include "3d/skeleton_model.h"

#include "3d/transform.h"
#include "misc/report_forms.h"

namespace KV3D {

CSkeletonModel::~CSkeletonModel()
{
	for (CTransform *tr : _StickedObjects)
		tr->editSceneLinks().FatherSkeletonModel = nullptr;
	for (CTransform *tr : _SkinObjects)
		tr->editSceneLinks().FatherSkeletonModel = nullptr;
}

void CSkeletonModel::detachTransform(CTransform *tr)
{
	assertCheck(tr);
	if (tr == nullptr || tr->sceneLinks().FatherSkeletonModel != this)
		return;

	_StickedObjects.erase(tr);
	_SkinObjects.erase(tr);
	// Read before setSkinBound clears the flag, because the relinking below still depends on it. A
	// skin holds no bone counter to release.
	const bool wasSkinBound = tr->hasFlag(CTransform::SkinBoundFlag);
	if (!wasSkinBound)
		releaseBoneUsage(tr->sceneLinks().FatherBone, tr->sceneLinks().BoneUsageKind);
	else
		tr->setSkinBound(false);
	tr->editSceneLinks().FatherSkeletonModel = nullptr;
	tr->editSceneLinks().BoneUsageKind = false;

	assertCheck(HrcTrav && ClipTrav);
	if (HrcTrav == nullptr || ClipTrav == nullptr)
		return;
	// Back under the hierarchy's root.
	HrcTrav->link(nullptr, tr);
	if (wasSkinBound)
	{
		IModel *anchor = ClipTrav->Scene != nullptr ? ClipTrav->Scene->anchorModel() : nullptr;
		ClipTrav->unlink(anchor, tr);
		ClipTrav->link(ClipTrav->rootModel(), tr);
		tr->linkToOwnerList();
	}
	_AttachedChanged = true;
	if (wasSkinBound)
		_SkinsChanged = true;
}

void CSkeletonModel::forgetTransform(CTransform *tr)
{
	_StickedObjects.erase(tr);
	_SkinObjects.erase(tr);
}

void CSkeletonModel::releaseBoneUsage(uint32_t boneId, bool usageKindFlag)
{
	const uint32_t kind = usageKindFlag ? 2 : 1;
	// A chain of fathers holds each bone once at most, so it takes no more
	// steps than the skeleton has bones: bone data whose fathers loop ends
	// there.
	size_t steps = Bones.size();
	int32_t bone = static_cast<int32_t>(boneId);
	// With three bones whose fathers are -1, 0 and 1, releasing bone 2 visits 2, 1, 0 and stops at
	// -1.
	do
	{
		decBoneUsage(static_cast<uint32_t>(bone), kind);
		if (static_cast<uint32_t>(bone) >= Bones.size())
			break;
		bone = Bones[static_cast<size_t>(bone)].fatherBone();
	} while (bone >= 0 && --steps != 0);
}

void CSkeletonModel::decBoneUsage(uint32_t i, uint32_t kind)
{
	assertCheck(i<_BoneUsage.size());
	if (i >= _BoneUsage.size())
		return;
	uint8_t *usagePtr = &_BoneUsage[i].Usage[kind];
	// Tested before the decrement: only going from 1 to 0 raises the flag, while 2 to 1 does not.
	if (*usagePtr == 1)
		_BoneUsageChanged = true;
	assertCheck(*usagePtr>0);
	if (*usagePtr > 0)
		--*usagePtr;
}

} // namespace KV3D
