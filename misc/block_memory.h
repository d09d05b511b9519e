// A pool allocator for many small objects of one size: blocks of elements from
// the C heap, one free list through all of them, constant-time allocation and
// release; and an allocator adapter that lets lists draw their nodes from a
// shared pool.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <list>
#include <new>
#include <utility>

#include "misc/report_forms.h"

namespace KVMISC {

// Elements of type T, constructed in place when ConstructElements is true;
// raw storage for container nodes otherwise.
template <class T, bool ConstructElements = true>
class CBlockPool
{
public:
	explicit CBlockPool(uint32_t blockSize)
		: _BlockSize(blockSize), _EltSize(sizeof(T) > sizeof(void *) ? sizeof(T) : sizeof(void *)),
		  _NAllocatedElts(0), _NextFreeElt(nullptr)
	{
		assertCheck(blockSize);
		// A pool of empty blocks could never hand anything out.
		if (_BlockSize == 0)
			_BlockSize = 1;
	}

	~CBlockPool() { purge(); }

	CBlockPool(const CBlockPool &) = delete;
	CBlockPool &operator=(const CBlockPool &) = delete;

	// One element; throws std::bad_alloc, leaving the pool as it was, when
	// the heap refuses a new block.
	T *allocate()
	{
		if (_NextFreeElt == nullptr)
			addBlock();
		assertCheck(_NextFreeElt);
		void *elt = _NextFreeElt;
		_NextFreeElt = *static_cast<void **>(elt);
		T *result = static_cast<T *>(elt);
		if (ConstructElements)
			result = new (elt) T();
		++_NAllocatedElts;
		return result;
	}

	void free(T *p)
	{
		if (p == nullptr)
			return;
		assertCheck(_NAllocatedElts>0);
		if (ConstructElements)
			p->~T();
		*reinterpret_cast<void **>(p) = _NextFreeElt;
		_NextFreeElt = p;
		--_NAllocatedElts;
	}

	// Element size for container nodes; may only change while the pool has
	// no block.
	void setElementSize(uint32_t size)
	{
		if (size < sizeof(void *))
			size = sizeof(void *);
		if (size == _EltSize)
			return;
		assertCheck(_Blocks.empty());
		_EltSize = size;
	}

	// Returns every block to the heap.
	void purge()
	{
		assertCheck(_NAllocatedElts==0);
		for (void *block : _Blocks)
			std::free(block);
		_Blocks.clear();
		_NextFreeElt = nullptr;
		_NAllocatedElts = 0;
	}

	uint32_t blockSize() const { return _BlockSize; }
	uint32_t elementSize() const { return _EltSize; }
	int32_t allocatedCount() const { return _NAllocatedElts; }
	size_t blockCount() const { return _Blocks.size(); }
	// Storage of the blocks, newest first.
	const std::list<void *> &blocks() const { return _Blocks; }

private:
	void addBlock()
	{
		const size_t bytes = static_cast<size_t>(_BlockSize) * _EltSize;
		char *block = static_cast<char *>(std::malloc(bytes));
		if (block == nullptr)
			throw std::bad_alloc();
		try
		{
			_Blocks.push_front(block);
		}
		catch (...)
		{
			std::free(block);
			throw;
		}
		for (uint32_t i = 0; i + 1 < _BlockSize; ++i)
			*reinterpret_cast<void **>(block + static_cast<size_t>(i) * _EltSize) = block + static_cast<size_t>(i + 1) * _EltSize;
		*reinterpret_cast<void **>(block + static_cast<size_t>(_BlockSize - 1) * _EltSize) = nullptr;
		_NextFreeElt = block;
	}

	uint32_t _BlockSize;
	uint32_t _EltSize;
	int32_t _NAllocatedElts;
	void *_NextFreeElt;
	std::list<void *> _Blocks;
};

// The raw pool that serves container nodes.
typedef CBlockPool<void *, false> CNodeBlockPool;

// Standard allocator over a shared node pool: every node of a list comes from
// the pool, one node per call. Copies share the pool.
template <class T>
class CBlockPoolAllocator
{
public:
	typedef T value_type;

	explicit CBlockPoolAllocator(CNodeBlockPool *pool) noexcept : _Pool(pool) {}
	template <class U>
	CBlockPoolAllocator(const CBlockPoolAllocator<U> &other) noexcept : _Pool(other.pool())
	{
	}

	T *allocate(size_t n)
	{
		// Lists ask one node at a time; anything else takes the heap.
		if (n != 1)
			return static_cast<T *>(::operator new(n * sizeof(T)));
		_Pool->setElementSize(sizeof(T));
		return reinterpret_cast<T *>(_Pool->allocate());
	}

	void deallocate(T *p, size_t n) noexcept
	{
		if (n != 1)
		{
			::operator delete(p);
			return;
		}
		_Pool->setElementSize(sizeof(T));
		_Pool->free(reinterpret_cast<void **>(p));
	}

	CNodeBlockPool *pool() const noexcept { return _Pool; }

	template <class U>
	bool operator==(const CBlockPoolAllocator<U> &other) const noexcept
	{
		return _Pool == other.pool();
	}
	template <class U>
	bool operator!=(const CBlockPoolAllocator<U> &other) const noexcept
	{
		return _Pool != other.pool();
	}

private:
	CNodeBlockPool *_Pool;
};

} // namespace KVMISC
