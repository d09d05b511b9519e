// CObjectArray: a compact array for records stored in large numbers. It holds
// a pointer and a size only, keeps no spare capacity, and resizes its one heap
// block in place.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#include "misc/common.h"
#include "misc/report_forms.h"
#include "misc/stream.h"

namespace KVMISC {

// With ElementsAreObjects, elements are constructed, assigned and destroyed
// one by one; without, the array moves raw memory only. Element types must
// stay valid when their bytes move to another address.
template <class T, bool ElementsAreObjects = true>
class CObjectArray
{
public:
	typedef T value_type;

	CObjectArray() : _Ptr(nullptr), _Size(0) {}

	CObjectArray(const CObjectArray &other) : _Ptr(nullptr), _Size(0)
	{
		if (&other == this)
			return;
		resize(other._Size);
		copy(0, _Size, other._Ptr);
	}

	CObjectArray &operator=(const CObjectArray &other)
	{
		if (&other == this)
			return *this;
		resize(other._Size);
		copy(0, _Size, other._Ptr);
		return *this;
	}

	~CObjectArray() { clear(); }

	uint32_t size() const { return _Size; }
	bool empty() const { return _Size == 0; }
	T *data() { return _Ptr; }
	const T *data() const { return _Ptr; }
	T &operator[](uint32_t i) { return _Ptr[i]; }
	const T &operator[](uint32_t i) const { return _Ptr[i]; }

	void resize(uint32_t n)
	{
		if (n == _Size)
			return;
		if (n == 0)
		{
			clear();
			return;
		}
		if (ElementsAreObjects && n < _Size)
		{
			for (uint32_t i = n; i < _Size; ++i)
				_Ptr[i].~T();
			// The destroyed tail is gone whatever the reallocation does.
			_Size = n;
		}
		reallocate(n);
		if (ElementsAreObjects)
		{
			for (uint32_t i = _Size; i < n; ++i)
			{
				try
				{
					new (&_Ptr[i]) T();
				}
				catch (...)
				{
					_Size = i;
					throw;
				}
			}
		}
		_Size = n;
	}

	void clear()
	{
		if (ElementsAreObjects)
		{
			for (uint32_t i = 0; i < _Size; ++i)
				_Ptr[i].~T();
		}
		std::free(_Ptr);
		_Ptr = nullptr;
		_Size = 0;
	}

	// Assigns src[0], src[1], ... to the elements dstFirst to dstLast - 1.
	void copy(uint32_t dstFirst, uint32_t dstLast, const T *src)
	{
		if (dstFirst >= dstLast)
			return;
		assertCheck(dstLast<=_Size);
		// A range past the end would write outside the storage.
		if (dstLast > _Size)
			dstLast = _Size;
		for (uint32_t i = dstFirst; i < dstLast; ++i)
			_Ptr[i] = src[i - dstFirst];
	}

	// The count, then every element through its own serialize, as vectors
	// are stored; name is the array's field name in the structured forms.
	void serialize(IStream &f, const char *name = nullptr)
	{
		f.serializeSequence(
			*this,
			[this](size_t n) {
				clear();
				resize(static_cast<uint32_t>(n));
			},
			name);
	}

private:
	// Resizes the storage to n elements (n > 0). On failure the array gives
	// up everything it holds and raises EReallocationFailed.
	void reallocate(uint32_t n)
	{
		const size_t bytes = static_cast<size_t>(n) * sizeof(T);
		void *p = std::realloc(static_cast<void *>(_Ptr), bytes);
		if (p == nullptr)
		{
			clear();
			throw EReallocationFailed();
		}
		_Ptr = static_cast<T *>(p);
	}

	T *_Ptr;
	uint32_t _Size;
};

} // namespace KVMISC
