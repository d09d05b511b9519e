// Reference-counted scene objects and the non-owning links to them: a link
// shares a small record with its object and reads null once the object has
// been destroyed.
#pragma once

#include <cstdint>

namespace KV3D {

class CRefCount;

// Shared by an object and every link to it. The record outlives the object
// while links use it; Ptr is null once the object is gone.
struct CRefInfo
{
	CRefCount *Ptr;
	int32_t RefCount; // links sharing the record
	bool IsNullInfo;
};

// The record of no object, shared by every empty link and by every object
// that no link has pointed to yet.
extern CRefInfo NullRefInfo;

class CRefCount
{
public:
	CRefCount() : _RefCount(0), _RefInfo(&NullRefInfo) {}
	// A copy is a new object: no links point to it yet.
	CRefCount(const CRefCount &) : _RefCount(0), _RefInfo(&NullRefInfo) {}
	// The destination keeps its own count and its links.
	CRefCount &operator=(const CRefCount &) { return *this; }
	// Links that still point here read null from now on.
	~CRefCount()
	{
		if (_RefInfo != &NullRefInfo)
			_RefInfo->Ptr = nullptr;
	}

	// Owning references (unused here beyond its start value).
	int32_t _RefCount;
	CRefInfo *_RefInfo;
};

namespace RefLinkDetail {
// Counts change modulo 2^32: the shared null record is counted by copies and
// released by every empty link, so its count drifts and must never overflow.
// The null record is shared by the links of every thread (groups loaded on
// several threads at once): its count changes atomically.
inline void addRef(CRefInfo *info)
{
	if (info->IsNullInfo)
		__atomic_fetch_add(&info->RefCount, 1, __ATOMIC_RELAXED);
	else
		info->RefCount = static_cast<int32_t>(static_cast<uint32_t>(info->RefCount) + 1u);
}
// Drops one count; a record that reaches 0 is freed (the object, when still
// alive, goes back to the null record), the null record starts a new round.
void unRef(CRefInfo *info);
// The record of p, made on the first link to it.
CRefInfo *infoOf(CRefCount *p);
} // namespace RefLinkDetail

// A non-owning link to a CRefCount object of type T.
template <class T>
class CRefLink
{
public:
	CRefLink() : _Info(&NullRefInfo), _CachedPtr(nullptr) {}
	explicit CRefLink(T *p) : _Info(&NullRefInfo), _CachedPtr(nullptr) { *this = p; }
	CRefLink(const CRefLink &other) : _Info(other._Info), _CachedPtr(nullptr)
	{
		RefLinkDetail::addRef(_Info);
		_CachedPtr = static_cast<T *>(_Info->Ptr);
	}
	~CRefLink() { RefLinkDetail::unRef(_Info); }

	CRefLink &operator=(T *p)
	{
		if (p != nullptr)
		{
			CRefInfo *info = RefLinkDetail::infoOf(p);
			RefLinkDetail::addRef(info);
			RefLinkDetail::unRef(_Info);
			_Info = info;
			_CachedPtr = p;
		}
		else
			release();
		return *this;
	}
	CRefLink &operator=(const CRefLink &other)
	{
		CRefInfo *info = other._Info;
		RefLinkDetail::addRef(info);
		RefLinkDetail::unRef(_Info);
		_Info = info;
		_CachedPtr = static_cast<T *>(info->Ptr);
		return *this;
	}

	// Lets go of the object: the link reads null.
	void release()
	{
		RefLinkDetail::unRef(_Info);
		_Info = &NullRefInfo;
		_CachedPtr = nullptr;
	}

	// The object, or null once it has been destroyed.
	T *get()
	{
		_CachedPtr = static_cast<T *>(_Info->Ptr);
		return _CachedPtr;
	}
	T *get() const { return static_cast<T *>(_Info->Ptr); }
	T *operator->() { return get(); }
	explicit operator bool() const { return get() != nullptr; }

	const CRefInfo *info() const { return _Info; }

private:
	CRefInfo *_Info;
	T *_CachedPtr;
};

} // namespace KV3D
