#include "3d/ref_count.h"

namespace KV3D {

CRefInfo NullRefInfo = {nullptr, 0x7FFFFFFF, true};

namespace RefLinkDetail {

void unRef(CRefInfo *info)
{
	if (info->IsNullInfo)
	{
		// Atomic, as addRef: a round ends at 0 and the next starts at the top.
		if (__atomic_sub_fetch(&info->RefCount, 1, __ATOMIC_RELAXED) == 0)
			__atomic_store_n(&info->RefCount, 0x7FFFFFFF, __ATOMIC_RELAXED);
		return;
	}
	info->RefCount = static_cast<int32_t>(static_cast<uint32_t>(info->RefCount) - 1u);
	if (info->RefCount != 0)
		return;
	if (info->Ptr != nullptr)
		info->Ptr->_RefInfo = &NullRefInfo;
	delete info;
}

CRefInfo *infoOf(CRefCount *p)
{
	if (p->_RefInfo == &NullRefInfo)
		p->_RefInfo = new CRefInfo{p, 0, false};
	return p->_RefInfo;
}

} // namespace RefLinkDetail
} // namespace KV3D
