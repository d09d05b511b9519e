/*
 * Files entries in a wrapping grid of cells. Each entry is a node in one circular list and has one
 * element in the circular list of every cell it covers; both kinds of list have a sentinel, so
 * linking and unlinking need no end cases. Insertion turns a box into a cell range and stores it
 * in the node; erasure walks that stored range again, so the range must stay unchanged while the
 * entry is filed. Nodes and elements come from two pools owned by the grid, and its cells point at
 * the element pool.
 */
#include "3d/cell_grid.h"

#include <algorithm>
#include <cmath>

#include "misc/report_forms.h"

// A foreign or erased handle would corrupt the lists; builds with
// AddressSanitizer look for it before erasing.
#if defined(__SANITIZE_ADDRESS__)
#define KV_CELL_GRID_CHECK_HANDLES 1
#else
#define KV_CELL_GRID_CHECK_HANDLES 0
#endif

using namespace KVMISC;

namespace KV3D {

namespace {

// A floored or ceiled cell coordinate as a 32-bit integer, saturated at the
// ends of that range so that no input converts out of range.
int64_t toCell(float v)
{
	// NaN would fail both range tests below and reach the cast, which is undefined for it.
	if (std::isnan(v))
		return 0;
	if (v <= -2147483648.f)
		return INT32_MIN;
	// A float cannot hold 2147483647, so the test uses 2^31, the first value that no longer fits.
	if (v >= 2147483648.f)
		return INT32_MAX;
	return static_cast<int64_t>(v);
}

// One axis of cellRange: a range of at least one cell, wrapped to start
// inside the grid, or the whole axis when it spans the grid. Computed in 64
// bits, where the saturated ends cannot overflow.
void axisRange(float lo, float hi, int64_t size, int32_t &r0, int32_t &r1)
{
	int64_t c0 = toCell(std::floor(lo));
	int64_t c1 = toCell(std::ceil(hi));
	// A point lying exactly on a cell border has equal floor and ceiling: 3.0 gives 3 to 3,
	// widened here to 3 to 4.
	if (c1 == c0)
		c1 = c0 + 1;
	// The masks rely on a power-of-two size and also wrap negative cells. With size 8, lo -1.5 and
	// hi 0.5 give -2 to 1; masking gives 6 and 1, and the end becomes 9, so the range covers
	// columns 6, 7 and 0.
	if (c1 - c0 < size)
	{
		c0 &= size - 1;
		c1 &= size - 1;
		if (c1 <= c0)
			c1 += size;
	}
	else
	{
		c0 = 0;
		c1 = size;
	}
	r0 = static_cast<int32_t>(c0);
	r1 = static_cast<int32_t>(c1);
}

// Cells covered by a stored range. The fields hold the ends modulo 65536 and
// a range covers 1 to 65536 cells, so a difference of 0 is 65536 cells.
uint32_t storedWidth(uint16_t first, uint16_t end)
{
	// The cast back to 16 bits undoes the wrap: a range 65530 to 65540 is stored as 65530 and 4,
	// and 4 - 65530 modulo 65536 is 10.
	const uint16_t width = static_cast<uint16_t>(end - first);
	return width == 0 ? 65536u : width;
}

} // namespace

CCellGrid::CCellGrid(uint32_t size, float cellSize, const CMatrix &changeBasis, uint32_t nodeBlockSize,
                     uint32_t elementBlockSize)
	: _Size(1), _SizeShift(0), _CellSize(cellSize), _ChangeBasis(changeBasis), _NodePool(nodeBlockSize),
	  _ElementPool(elementBlockSize)
{
	_NodeList.Prev = _NodeList.Next = &_NodeList;

	assertCheckMsg(validSize(size), "cell grid size %u is not a power of two from 1 to 65536; the grid takes size 1",
	               size);
	if (validSize(size))
	{
		_Size = static_cast<int32_t>(size);
		// The shift is the base 2 logarithm of the size, 3 for size 8, and turns a row number into
		// a cell index.
		while ((1u << _SizeShift) < size)
			++_SizeShift;
	}
	assertCheckMsg(cellSize > 0 && std::isfinite(cellSize),
	               "cell size %g is not a positive finite number; the grid takes cell size 1",
	               static_cast<double>(cellSize));
	if (!(cellSize > 0 && std::isfinite(cellSize)))
		_CellSize = 1.f;

	// Each cell gets its pool now but no sentinel, so a cell that never holds an entry takes no
	// element from the pool.
	const CCellGridCell empty = {&_ElementPool, nullptr};
	_Cells.assign(static_cast<size_t>(_Size) * static_cast<size_t>(_Size), empty);
}

CCellGrid::~CCellGrid()
{
	for (CCellGridCell &cell : _Cells)
	{
		CCellGridElement *sentinel = cell.Sentinel;
		if (sentinel == nullptr)
			continue;
		CCellGridElement *e = sentinel->Next;
		while (e != sentinel)
		{
			// The link is read before the element goes back to the pool, after which it may no
			// longer be read.
			CCellGridElement *next = e->Next;
			cell.Pool->free(e);
			e = next;
		}
		cell.Pool->free(sentinel);
		cell.Sentinel = nullptr;
	}
	CCellGridNode *node = _NodeList.Next;
	while (node != &_NodeList)
	{
		CCellGridNode *next = node->Next;
		_NodePool.free(node);
		node = next;
	}
	_NodeList.Prev = _NodeList.Next = &_NodeList;
}

CCellRange CCellGrid::cellRange(const CVector &a, const CVector &b) const
{
	const CVector pa = _ChangeBasis.transformPoint(a);
	const CVector pb = _ChangeBasis.transformPoint(b);
	const float inv = 1.f / _CellSize;
	// The change of basis can swap which corner is smaller, so the order is settled after the
	// transform. Only x and y choose the cells; z has no effect.
	const float loX = std::min(pa.x, pb.x) * inv;
	const float hiX = std::max(pa.x, pb.x) * inv;
	const float loY = std::min(pa.y, pb.y) * inv;
	const float hiY = std::max(pa.y, pb.y) * inv;
	CCellRange r;
	axisRange(loX, hiX, _Size, r.X0, r.X1);
	axisRange(loY, hiY, _Size, r.Y0, r.Y1);
	return r;
}

template <class F>
void CCellGrid::forEachCell(uint32_t x0, uint32_t width, uint32_t y0, uint32_t height, F f)
{
	const uint32_t mask = static_cast<uint32_t>(_Size) - 1;
	for (uint32_t j = 0; j < height; ++j)
	{
		// Wrapping here lets callers pass ranges that run past the last row or column, as
		// axisRange makes them.
		const size_t row = static_cast<size_t>((y0 + j) & mask) << _SizeShift;
		for (uint32_t i = 0; i < width; ++i)
			f(_Cells[row + ((x0 + i) & mask)]);
	}
}

CCellGridNode *CCellGrid::insert(const CVector &boxMin, const CVector &boxMax, void *value)
{
	CCellGridNode *node = _NodePool.allocate();
	node->Value = value;
	node->Next = _NodeList.Next;
	node->Prev = &_NodeList;
	_NodeList.Next->Prev = node;
	_NodeList.Next = node;
	node->Selected = false;

	const CCellRange r = cellRange(boxMin, boxMax);
	// An end of 65536 becomes 0 here. The filing below uses the full range r; later walks get the
	// width back through storedWidth.
	node->X0 = static_cast<uint16_t>(r.X0);
	node->X1 = static_cast<uint16_t>(r.X1);
	node->Y0 = static_cast<uint16_t>(r.Y0);
	node->Y1 = static_cast<uint16_t>(r.Y1);

	// Counts the cells in which the node is already linked, so that a failed allocation undoes
	// just those.
	uint64_t filed = 0;
	try
	{
		forEachCell(static_cast<uint32_t>(r.X0), static_cast<uint32_t>(r.X1 - r.X0), static_cast<uint32_t>(r.Y0),
		            static_cast<uint32_t>(r.Y1 - r.Y0), [&](CCellGridCell &cell) {
			            CCellGridElement *sentinel = cell.Sentinel;
			            if (sentinel == nullptr)
			            {
				            sentinel = cell.Pool->allocate();
				            // An empty list is a sentinel linked to itself; the element linking
				            // below depends on that.
				            sentinel->Next = sentinel->Prev = sentinel;
				            sentinel->Node = nullptr;
				            cell.Sentinel = sentinel;
			            }
			            CCellGridElement *e = cell.Pool->allocate();
			            e->Node = node;
			            e->Next = sentinel;
			            e->Prev = sentinel->Prev;
			            // The old last element must be reached through the sentinel's Prev before
			            // the next line overwrites it.
			            sentinel->Prev->Next = e;
			            sentinel->Prev = e;
			            ++filed;
		            });
	}
	catch (...)
	{
		// dropEntry visits the cells in the same order as the filing, so the first filed cells are
		// the ones that hold the node. A sentinel created just before the failure stays behind as
		// an empty list.
		dropEntry(node, filed);
		throw;
	}
	return node;
}

bool CCellGrid::removeFromCell(CCellGridCell &cell, const CCellGridNode *node)
{
	CCellGridElement *sentinel = cell.Sentinel;
	if (sentinel == nullptr)
		return false;
	for (CCellGridElement *e = sentinel->Next; e != sentinel; e = e->Next)
	{
		// The first match is enough: a range is no wider than the grid, so it meets a cell once
		// and files one element there.
		if (e->Node == node)
		{
			e->Prev->Next = e->Next;
			e->Next->Prev = e->Prev;
			cell.Pool->free(e);
			return true;
		}
	}
	return false;
}

void CCellGrid::dropEntry(CCellGridNode *node, uint64_t count)
{
	uint64_t done = 0;
	forEachCell(node->X0, storedWidth(node->X0, node->X1), node->Y0, storedWidth(node->Y0, node->Y1),
	            [&](CCellGridCell &cell) {
		            // Cells past count are still visited but left alone, since the walk has no
		            // early exit.
		            if (done < count)
			            removeFromCell(cell, node);
		            ++done;
	            });
	node->Prev->Next = node->Next;
	node->Next->Prev = node->Prev;
	// An erased entry is recognised by its null link (see ownsEntry).
	node->Next = nullptr;
	_NodePool.free(node);
}

CCellGridNode *CCellGrid::erase(CCellGridNode *node)
{
	if (node == nullptr)
		return nullptr;
#if KV_CELL_GRID_CHECK_HANDLES
	if (!ownsEntry(node))
	{
		assertCheckMsg(ownsEntry(node), "%p is not an entry of this cell grid; nothing is erased",
		               static_cast<const void *>(node));
		return nullptr;
	}
#endif
	// The selection flag and the successor are read first, because dropEntry gives the node back
	// to its pool.
	const bool selected = node->Selected;
	CCellGridNode *successor = entryOrNull(node->Next);
	// The largest count stands for every cell of the stored range.
	dropEntry(node, UINT64_MAX);
	return selected ? successor : nullptr;
}

bool CCellGrid::ownsEntry(const CCellGridNode *node) const
{
	const uintptr_t eltSize = _NodePool.elementSize();
	const uintptr_t blockBytes = static_cast<uintptr_t>(_NodePool.blockSize()) * eltSize;
	// Address comparisons only: nothing outside the grid is read.
	auto inGrid = [&](const CCellGridNode *n) {
		if (n == &_NodeList)
			return true;
		const uintptr_t p = reinterpret_cast<uintptr_t>(n);
		for (const void *block : _NodePool.blocks())
		{
			const uintptr_t b = reinterpret_cast<uintptr_t>(block);
			// Being inside a block is not enough; the address must also fall on an element
			// boundary.
			if (p >= b && p < b + blockBytes)
				return (p - b) % eltSize == 0;
		}
		return false;
	};
	// The address is tested before the node is read, and each neighbour's address before that
	// neighbour is read.
	if (node == &_NodeList || !inGrid(node))
		return false;
	// A live entry is linked both ways; an erased one has a null Next.
	return node->Next != nullptr && inGrid(node->Next) && node->Next->Prev == node && node->Prev != nullptr &&
	       inGrid(node->Prev) && node->Prev->Next == node;
}

void CCellGrid::insertInFourGrids(CCellGrid grids[4], const CVector &point, void *value, CCellGridNode *handles[4])
{
	CCellGridNode *filed[4] = {nullptr, nullptr, nullptr, nullptr};
	int i = 0;
	try
	{
		// The new handles wait in a local array until all four inserts succeed. If grids[2]
		// throws, i is 2 and the handler erases the entries of grids 1 and 0.
		for (; i < 4; ++i)
			filed[i] = grids[i].insert(point, point, value);
	}
	catch (...)
	{
		// All four or none: the handles keep their values.
		while (i-- > 0)
			grids[i].erase(filed[i]);
		throw;
	}
	for (i = 0; i < 4; ++i)
		handles[i] = filed[i];
}

void CCellGrid::eraseFromFourGrids(CCellGrid grids[4], CCellGridNode *handles[4])
{
	// An unselected entry makes erase answer null, which empties the handle; a further call then
	// does nothing.
	for (int i = 0; i < 4; ++i)
		handles[i] = grids[i].erase(handles[i]);
}

} // namespace KV3D
