// CCellGrid files scene entries by position in a square grid of cells that
// wraps around at its edges like a torus, so that what lies near a point can
// be found later; and the pair of operations that file a transform in the
// four grids of a traversal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "misc/block_memory.h"
#include "misc/matrix.h"
#include "misc/vector.h"

namespace KV3D {

// One entry of a grid. A handle is a pointer to it; the empty handle is null.
struct CCellGridNode
{
	// Links in the grid's list of all entries, newest first.
	CCellGridNode *Prev = nullptr;
	CCellGridNode *Next = nullptr;
	// Cleared at insertion; a selection of entries near a point would set it.
	bool Selected = false;
	// The filed value: a transform for the transform's grids.
	void *Value = nullptr;
	// The entry's cell range, X1 and Y1 exclusive. The range starts inside the
	// grid and may run past its last column or row; the cells are then taken
	// modulo the grid size. The 16-bit fields hold the ends modulo 65536.
	uint16_t X0 = 0;
	uint16_t X1 = 0;
	uint16_t Y0 = 0;
	uint16_t Y1 = 0;
};

// One element of a cell's list, filing one entry in that cell. Three links:
// 12 bytes on a 32-bit platform, 24 on a 64-bit one.
struct CCellGridElement
{
	CCellGridElement *Next;
	CCellGridElement *Prev;
	CCellGridNode *Node;
};

// Raw storage of cell list elements, shared by all cells of a grid.
typedef KVMISC::CBlockPool<CCellGridElement, false> CCellGridElementPool;

// A cell: the pool its elements come from and the sentinel of its circular
// list of elements, oldest first. The sentinel is taken from the pool the
// first time the cell receives an element, and kept until the grid goes.
struct CCellGridCell
{
	CCellGridElementPool *Pool;
	CCellGridElement *Sentinel;

	// The first element, or null when the cell holds none.
	const CCellGridElement *first() const
	{
		return (Sentinel == nullptr || Sentinel->Next == Sentinel) ? nullptr : Sentinel->Next;
	}
	// The element after e, or null after the last.
	const CCellGridElement *next(const CCellGridElement *e) const
	{
		return e->Next == Sentinel ? nullptr : e->Next;
	}
};

// A range of cells as cellRange computes it, before it is stored in 16 bits.
struct CCellRange
{
	int32_t X0;
	int32_t X1;
	int32_t Y0;
	int32_t Y1;
};

class CCellGrid
{
public:
	static const uint32_t MaxSize = 65536;

	// A grid of size x size cells of edge cellSize, binning world points
	// mapped by changeBasis; the pools of entries and of cell list elements
	// grow by blocks of the given numbers of elements.
	// A size that is not a power of two from 1 to MaxSize fails an assertion
	// check and the grid takes size 1 (every entry in its one cell); a cell
	// size that is not a positive finite number fails a check and the grid
	// takes cell size 1. A zero block size fails the pool's own check.
	// Throws std::bad_alloc when the cells cannot be allocated (a grid of
	// size 65536 has 2^32 cells).
	CCellGrid(uint32_t size, float cellSize, const KVMISC::CMatrix &changeBasis, uint32_t nodeBlockSize = 1024,
	          uint32_t elementBlockSize = 1024);
	// Frees every entry and every element: handles into the grid become
	// invalid.
	~CCellGrid();

	CCellGrid(const CCellGrid &) = delete;
	CCellGrid &operator=(const CCellGrid &) = delete;

	static bool validSize(uint32_t size) { return size > 0 && size <= MaxSize && (size & (size - 1)) == 0; }

	// The cells covered by the box of corners a and b (in any order), binned
	// in grid space: at least one and at most size() cells per axis, starting
	// inside the grid. Coordinates beyond the 32-bit cell range count as its
	// ends; a coordinate that is not a number counts as cell 0.
	CCellRange cellRange(const KVMISC::CVector &a, const KVMISC::CVector &b) const;

	// Files value in every cell of the box's range, at the end of each
	// cell's list, and at the head of the list of entries. Throws
	// std::bad_alloc, leaving the grid as it was, when a pool cannot grow.
	CCellGridNode *insert(const KVMISC::CVector &boxMin, const KVMISC::CVector &boxMax, void *value);
	// Removes the entry from its cells and from the list of entries. Answers
	// the entry's successor in that list when the entry was selected (null
	// after the last entry), otherwise null; null answers null. A handle of
	// another grid or one already erased is not detected, except in builds
	// with AddressSanitizer, where it fails a check and nothing is erased.
	CCellGridNode *erase(CCellGridNode *node);

	// For the four grids of a traversal, grids[0..3]: handles[i] =
	// grids[i].insert(point, point, value). When a grid cannot grow, the
	// entries already made are erased, the handles keep their values and
	// std::bad_alloc is thrown.
	static void insertInFourGrids(CCellGrid grids[4], const KVMISC::CVector &point, void *value,
	                              CCellGridNode *handles[4]);
	// handles[i] = grids[i].erase(handles[i]): the empty handles, since no
	// entry of these grids is ever selected.
	static void eraseFromFourGrids(CCellGrid grids[4], CCellGridNode *handles[4]);

	int32_t size() const { return _Size; }
	int32_t sizeShift() const { return _SizeShift; }
	float cellSize() const { return _CellSize; }
	const KVMISC::CMatrix &changeBasis() const { return _ChangeBasis; }

	// Cell (x, y), each taken modulo the size.
	const CCellGridCell &cell(int32_t x, int32_t y) const
	{
		const int32_t mask = _Size - 1;
		return _Cells[static_cast<size_t>(((y & mask) << _SizeShift) + (x & mask))];
	}

	// The entries, newest first: the first, or null when there is none; the
	// one after node, or null after the last.
	CCellGridNode *firstEntry() const { return entryOrNull(_NodeList.Next); }
	CCellGridNode *nextEntry(const CCellGridNode *node) const { return entryOrNull(node->Next); }
	int32_t entryCount() const { return _NodePool.allocatedCount(); }

	const KVMISC::CBlockPool<CCellGridNode> &nodePool() const { return _NodePool; }
	const CCellGridElementPool &elementPool() const { return _ElementPool; }

private:
	CCellGridNode *entryOrNull(CCellGridNode *node) const
	{
		return node == &_NodeList ? nullptr : node;
	}
	// Calls f(cell) for width x height cells from (x0, y0), row by row, the
	// coordinates taken modulo the size.
	template <class F>
	void forEachCell(uint32_t x0, uint32_t width, uint32_t y0, uint32_t height, F f);
	// Removes the first element of cell that files node; false when none.
	static bool removeFromCell(CCellGridCell &cell, const CCellGridNode *node);
	// Unfiles node from the first count cells of its stored range, then
	// drops it from the list of entries and from the pool.
	void dropEntry(CCellGridNode *node, uint64_t count);
	bool ownsEntry(const CCellGridNode *node) const;

	std::vector<CCellGridCell> _Cells;
	int32_t _Size;
	int32_t _SizeShift;
	float _CellSize;
	KVMISC::CMatrix _ChangeBasis;
	// Sentinel of the circular list of entries.
	CCellGridNode _NodeList;
	KVMISC::CBlockPool<CCellGridNode> _NodePool;
	// The pool every cell points to.
	CCellGridElementPool _ElementPool;
};

} // namespace KV3D
