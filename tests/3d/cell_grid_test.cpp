/*
 * Exercises a square grid of cells that wraps around at its edges, where a box is filed as one
 * entry with one element in each cell it covers. Fixed cases pin down how corners become half-open
 * cell ranges, how lists are ordered and what erasing answers. A randomized test then applies the
 * same inserts and erases to the grid and to a slow, simple model, and compares both cell by cell.
 * The remaining tests cover refused constructor arguments, destruction, and handles that do not
 * belong to the grid. The helpers at the top read the grid only through its public lists and pool
 * counts.
 */
#include "3d/cell_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "test_displayer.h"

using namespace KV3D;
using namespace KVMISC;
using KVTEST::CRecordingDisplayer;

namespace {

const float Inf = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// The entries of one cell, in list order.
std::vector<CCellGridNode *> cellNodes(const CCellGrid &grid, int32_t x, int32_t y)
{
	std::vector<CCellGridNode *> out;
	const CCellGridCell &cell = grid.cell(x, y);
	for (const CCellGridElement *e = cell.first(); e != nullptr; e = cell.next(e))
		out.push_back(e->Node);
	return out;
}

// The entries of the grid, newest first.
std::vector<CCellGridNode *> entries(const CCellGrid &grid)
{
	std::vector<CCellGridNode *> out;
	for (CCellGridNode *n = grid.firstEntry(); n != nullptr; n = grid.nextEntry(n))
		out.push_back(n);
	return out;
}

// Elements handed out by the element pool that file an entry (the rest are
// the cells' sentinels).
int32_t filedElements(const CCellGrid &grid)
{
	// A cell may have no sentinel yet, so those present are counted one by one and taken off the
	// pool's total. What remains is the number of elements that stand for an entry in a cell.
	int32_t sentinels = 0;
	for (int32_t y = 0; y < grid.size(); ++y)
		for (int32_t x = 0; x < grid.size(); ++x)
			sentinels += grid.cell(x, y).Sentinel != nullptr;
	return grid.elementPool().allocatedCount() - sentinels;
}

void *tag(uintptr_t v)
{
	// The grid hands the value back as an opaque pointer, so small integers serve as recognizable
	// values and are never dereferenced here.
	return reinterpret_cast<void *>(v);
}

} // namespace

TEST(CellGrid, CellRangeCases)
{
	CMatrix identity;
	CMatrix shifted;
	shifted.translate(CVector(10, 0, 0));
	CMatrix quarterTurn; // (x, y) becomes (-y, x)
	quarterTurn.rotateZ(1.57079633f);
	struct Case
	{
		const char *What;
		uint32_t Size;
		float CellSize;
		const CMatrix *Basis;
		CVector A, B;
		CCellRange Expected;
	};
	// Ranges are half-open in cell units, and the start is brought into the grid while the end may
	// run past it. The box from -5 to 5 with cells of 10 spans -0.5 to 0.5, which is cells -1 and
	// 0; shifted by 16 that is 15 to 17. The box from 15 to 165 touches cells 1 to 16, as many as
	// the grid has, so it becomes the plain range 0 to 16.
	const Case cases[] = {
		{"a point covers one cell", 16, 10, &identity, {25, 37, 0}, {25, 37, 0}, {2, 3, 3, 4}},
		{"z is not used", 16, 10, &identity, {25, 37, 1e30f}, {25, 37, -1e30f}, {2, 3, 3, 4}},
		{"a point on a cell corner", 16, 10, &identity, {20, 0, 0}, {20, 0, 0}, {2, 3, 0, 1}},
		{"a box across the left edge", 16, 10, &identity, {-5, 0, 0}, {5, 10, 0}, {15, 17, 0, 1}},
		{"corners in any order", 16, 10, &identity, {5, 10, 0}, {-5, 0, 0}, {15, 17, 0, 1}},
		{"a box wider than the grid", 16, 10, &identity, {0, 0, 0}, {300, 5, 0}, {0, 16, 0, 1}},
		{"a box exactly as wide as the grid", 16, 10, &identity, {15, 0, 0}, {165, 5, 0}, {0, 16, 0, 1}},
		{"one cell less than the grid, wrapping", 16, 10, &identity, {-5, 0, 0}, {135, 5, 0}, {15, 30, 0, 1}},
		{"a point left of and below the grid", 16, 10, &identity, {-165, -5, 0}, {-165, -5, 0}, {15, 16, 15, 16}},
		{"beyond the 32-bit cells: the range's ends", 16, 10, &identity, {1e12f, -1e12f, 0}, {1e12f, -1e12f, 0},
		 {15, 16, 0, 1}},
		{"an infinite box covers everything", 16, 10, &identity, {-Inf, -Inf, 0}, {Inf, Inf, 0}, {0, 16, 0, 16}},
		{"not a number counts as cell 0", 16, 10, &identity, {NaN, 25, 0}, {NaN, 25, 0}, {0, 1, 2, 3}},
		{"the change of basis comes first", 16, 10, &shifted, {25, 37, 0}, {25, 37, 0}, {3, 4, 3, 4}},
		{"a rotated basis", 16, 10, &quarterTurn, {25, 37, 0}, {25, 37, 0}, {12, 13, 2, 3}},
		{"cells smaller than one unit", 4, 0.5f, &identity, {0.2f, 0.2f, 0}, {1.3f, 0.7f, 0}, {0, 3, 0, 2}},
		{"a grid of one cell", 1, 10, &identity, {-55, 1e6f, 0}, {123, 1e6f, 0}, {0, 1, 0, 1}},
	};
	for (const Case &c : cases)
	{
		// The range depends on size, cell size and basis together, so each case gets its own grid.
		// With the quarter turn, (25, 37) becomes (-37, 25); x is then -3.7, which floors to -4
		// and wraps to column 12.
		CCellGrid grid(c.Size, c.CellSize, *c.Basis);
		const CCellRange r = grid.cellRange(c.A, c.B);
		EXPECT_EQ(r.X0, c.Expected.X0) << c.What;
		EXPECT_EQ(r.X1, c.Expected.X1) << c.What;
		EXPECT_EQ(r.Y0, c.Expected.Y0) << c.What;
		EXPECT_EQ(r.Y1, c.Expected.Y1) << c.What;
	}
}

TEST(CellGrid, InsertFilesOneElementInEveryCellOfTheRange)
{
	CCellGrid grid(16, 10, CMatrix());
	CCellGridNode *point = grid.insert(CVector(25, 37, 0), CVector(25, 37, 0), tag(1));
	// Row 3 of a grid 16 wide starts at 48, and column 2 makes it 50. The subtraction also relies
	// on the cells lying in one contiguous array.
	EXPECT_EQ(&grid.cell(2, 3) - &grid.cell(0, 0), 50) << "cell (x, y) at index y * size + x";
	EXPECT_EQ(cellNodes(grid, 2, 3), std::vector<CCellGridNode *>{point});
	EXPECT_EQ(point->Value, tag(1));
	EXPECT_FALSE(point->Selected);
	EXPECT_EQ(filedElements(grid), 1);

	// Columns 15 and 0 of rows 0 and 1; stored with the end past the last column.
	CCellGridNode *box = grid.insert(CVector(-5, 0, 0), CVector(5, 15, 0), tag(2));
	// The box spans -0.5 to 0.5 in x and 0 to 1.5 in y, giving two columns and two rows. An end of
	// 17 stands for column 17 - 16 = 0 as the last one covered.
	EXPECT_EQ(box->X0, 15);
	EXPECT_EQ(box->X1, 17);
	EXPECT_EQ(box->Y0, 0);
	EXPECT_EQ(box->Y1, 2);
	for (int32_t y : {0, 1})
		for (int32_t x : {15, 0})
			EXPECT_EQ(cellNodes(grid, x, y), std::vector<CCellGridNode *>{box}) << x << "," << y;
	// One element for the point and 2 * 2 for the box.
	EXPECT_EQ(filedElements(grid), 5) << "no other cell holds the box";

	// Later entries go to the end of a cell's list and to the head of the
	// list of entries.
	CCellGridNode *later = grid.insert(CVector(155, 5, 0), CVector(155, 5, 0), tag(3));
	EXPECT_EQ(cellNodes(grid, 15, 0), (std::vector<CCellGridNode *>{box, later}));
	EXPECT_EQ(entries(grid), (std::vector<CCellGridNode *>{later, box, point}));
	EXPECT_EQ(grid.entryCount(), 3);

	// Erasing takes out exactly its own elements.
	CCellGridNode *wide = grid.insert(CVector(-1000, 3, 0), CVector(1000, 3, 0), tag(4));
	// The box is 200 cells wide, so it is cut to one full turn and appears once per column. It was
	// inserted last and is therefore at the back of each list.
	for (int32_t x = 0; x < 16; ++x)
		EXPECT_EQ(cellNodes(grid, x, 0).back(), wide);
	EXPECT_EQ(grid.erase(box), nullptr);
	EXPECT_EQ(cellNodes(grid, 15, 0), (std::vector<CCellGridNode *>{later, wide}));
	EXPECT_EQ(cellNodes(grid, 0, 0), std::vector<CCellGridNode *>{wide});
	EXPECT_TRUE(cellNodes(grid, 0, 1).empty());
	EXPECT_EQ(entries(grid), (std::vector<CCellGridNode *>{wide, later, point}));
	// The point and the later entry hold one element each, and the wide box holds 16.
	EXPECT_EQ(filedElements(grid), 18);
	grid.erase(wide);
	grid.erase(point);
	grid.erase(later);
	EXPECT_EQ(filedElements(grid), 0);
	EXPECT_EQ(grid.entryCount(), 0);
	EXPECT_EQ(grid.firstEntry(), nullptr);
}

TEST(CellGrid, EraseAnswersTheSuccessorOfASelectedEntryOnly)
{
	CCellGrid grid(4, 1, CMatrix());
	CCellGridNode *a = grid.insert(CVector(0, 0, 0), CVector(0, 0, 0), tag(1));
	CCellGridNode *b = grid.insert(CVector(0, 0, 0), CVector(0, 0, 0), tag(2));
	CCellGridNode *c = grid.insert(CVector(0, 0, 0), CVector(0, 0, 0), tag(3));
	CCellGridNode *d = grid.insert(CVector(0, 0, 0), CVector(0, 0, 0), tag(4));

	EXPECT_EQ(grid.erase(nullptr), nullptr);
	EXPECT_EQ(entries(grid), (std::vector<CCellGridNode *>{d, c, b, a})) << "the empty handle changes nothing";

	EXPECT_EQ(grid.erase(c), nullptr) << "not selected";
	d->Selected = true;
	// The entry c is already gone, so the successor of d is b and not c. This is what lets a
	// caller keep a selection moving along the list while entries are erased.
	EXPECT_EQ(grid.erase(d), b) << "the next entry in the list, newest first";
	a->Selected = true;
	EXPECT_EQ(grid.erase(a), nullptr) << "the last entry has no successor";
	EXPECT_EQ(cellNodes(grid, 0, 0), std::vector<CCellGridNode *>{b});
	EXPECT_EQ(grid.erase(b), nullptr);
	EXPECT_TRUE(cellNodes(grid, 0, 0).empty());
}

TEST(CellGrid, FourGridsOfATraversal)
{
	CMatrix scaled;
	scaled.scaleUniform(2);
	CCellGrid grids[4] = {CCellGrid(16, 10, CMatrix()), CCellGrid(8, 40, CMatrix()), CCellGrid(4, 10, scaled),
	                      CCellGrid(1, 1, CMatrix())};
	int transform = 0;
	CCellGridNode *handles[4] = {nullptr, nullptr, nullptr, nullptr};
	CCellGrid::insertInFourGrids(grids, CVector(25, 37, 0), &transform, handles);
	// The second grid has cells of 40, so both coordinates land in cell 0. The third scales the
	// point to (50, 74), which is cells 5 and 7, and modulo 4 that gives 1 and 3. A grid of size 1
	// has only cell (0, 0).
	const int32_t cells[4][2] = {{2, 3}, {0, 0}, {1, 3}, {0, 0}};
	for (int i = 0; i < 4; ++i)
	{
		ASSERT_NE(handles[i], nullptr);
		EXPECT_EQ(handles[i]->Value, &transform);
		EXPECT_EQ(cellNodes(grids[i], cells[i][0], cells[i][1]), std::vector<CCellGridNode *>{handles[i]}) << i;
		EXPECT_EQ(filedElements(grids[i]), 1) << i;
	}
	CCellGrid::eraseFromFourGrids(grids, handles);
	for (int i = 0; i < 4; ++i)
	{
		// Erasing also clears the caller's handles, which is what makes the second call below
		// harmless: it passes four null handles.
		EXPECT_EQ(handles[i], nullptr);
		EXPECT_EQ(grids[i].entryCount(), 0);
		EXPECT_EQ(filedElements(grids[i]), 0);
	}
	// A transform that was never filed erases nothing.
	CCellGrid::eraseFromFourGrids(grids, handles);
	for (CCellGridNode *h : handles)
		EXPECT_EQ(h, nullptr);
}

// A wrapping grid kept by brute force: each entry's columns and rows are
// listed one by one from its binned box, taken modulo the size, and each
// cell keeps the ids filed in it in insertion order.
class CGridModel
{
public:
	CGridModel(int32_t size, float cellSize, const CMatrix &basis)
		: _Size(size), _CellSize(cellSize), _Basis(basis), _Cells(static_cast<size_t>(size * size))
	{
	}

	// The axis cells, each once, covered by [lo, hi] in cell units.
	std::vector<int32_t> axisCells(float lo, float hi) const
	{
		// Cells are 64-bit here so that coordinates several grids away keep their sign and size
		// until the modulo is taken.
		int64_t first = static_cast<int64_t>(std::floor(lo));
		int64_t end = static_cast<int64_t>(std::ceil(hi));
		// When both ends lie on the same cell border, floor and ceil agree and the range would be
		// empty. A point at exactly 2 must still cover cell 2, so the end moves to 3.
		if (end == first)
			++end;
		std::vector<int32_t> out;
		std::vector<bool> seen(static_cast<size_t>(_Size), false);
		// Stopping once all cells of the axis are listed keeps a box wider than the grid from
		// visiting a cell twice.
		for (int64_t c = first; c < end && out.size() < static_cast<size_t>(_Size); ++c)
		{
			// The remainder of a negative number is negative in C++, so the size is added before
			// the second modulo. With size 16, cell -1 gives -1 + 16 = 15.
			const int32_t m = static_cast<int32_t>(((c % _Size) + _Size) % _Size);
			if (!seen[static_cast<size_t>(m)])
				out.push_back(m);
			seen[static_cast<size_t>(m)] = true;
		}
		return out;
	}

	std::vector<int32_t> cellsOf(const CVector &a, const CVector &b) const
	{
		// Both corners are transformed first and sorted afterwards, because a rotation can swap
		// which one is smaller on an axis. The box covered is the one spanned by these two
		// transformed corners, not by all corners of the original box.
		const CVector pa = _Basis.transformPoint(a);
		const CVector pb = _Basis.transformPoint(b);
		const float inv = 1.f / _CellSize;
		std::vector<int32_t> out;
		for (int32_t y : axisCells(std::min(pa.y, pb.y) * inv, std::max(pa.y, pb.y) * inv))
			for (int32_t x : axisCells(std::min(pa.x, pb.x) * inv, std::max(pa.x, pb.x) * inv))
				out.push_back(y * _Size + x);
		return out;
	}

	void insert(int id, const std::vector<int32_t> &cells)
	{
		for (int32_t c : cells)
			_Cells[static_cast<size_t>(c)].push_back(id);
		// Appending keeps the ids in insertion order, the reverse of the grid's own list of
		// entries.
		_Live.push_back(id);
		_CellsOf[id] = cells;
	}

	void erase(int id)
	{
		// The cells recorded at insertion say where to look, so the box is not computed again. The
		// id must be live, since the results of the searches are erased without a check.
		for (int32_t c : _CellsOf[id])
		{
			std::vector<int> &list = _Cells[static_cast<size_t>(c)];
			list.erase(std::find(list.begin(), list.end(), id));
		}
		_CellsOf.erase(id);
		_Live.erase(std::find(_Live.begin(), _Live.end(), id));
	}

	// The id inserted just before id among the live ones, or -1.
	int olderThan(int id) const
	{
		// The id must still be live, so this has to be asked before the model erases it. The
		// answer is the entry the grid should name as successor, because its list runs from newest
		// to oldest.
		auto it = std::find(_Live.begin(), _Live.end(), id);
		return it == _Live.begin() ? -1 : *(it - 1);
	}

	const std::vector<int> &cell(int32_t index) const { return _Cells[static_cast<size_t>(index)]; }
	const std::vector<int> &live() const { return _Live; }

private:
	int32_t _Size;
	float _CellSize;
	CMatrix _Basis;
	std::vector<std::vector<int>> _Cells;
	std::vector<int> _Live; // oldest first
	std::map<int, std::vector<int32_t>> _CellsOf;
};

TEST(CellGrid, MatchesABruteForceModelOfAWrappingGrid)
{
	CMatrix turned;
	// Translation, rotation and uneven scaling together make sure the basis is applied in full,
	// including negative results and axes of different scale.
	turned.translate(CVector(-7, 3, 100));
	turned.rotateZ(0.4f);
	turned.scaleAxes(CVector(1.5f, 0.75f, 2));
	struct Config
	{
		int32_t Size;
		float CellSize;
		CMatrix Basis;
		uint32_t BlockSize;
	};
	// The configurations reach from a single cell to 32 * 32, and the last number is the block
	// size for both pools. Sizes of 1 and 3 force new blocks early, while 1024 rarely needs one.
	const Config configs[] = {
		{16, 10, CMatrix(), 64}, {1, 10, CMatrix(), 3}, {2, 4, CMatrix(), 1}, {8, 0.5f, turned, 16}, {32, 3, CMatrix(), 1024},
	};
	// A fixed seed repeats the same sequence, so a failing step can be reproduced.
	std::mt19937 rng(12345);
	for (const Config &cfg : configs)
	{
		SCOPED_TRACE(testing::Message() << "size " << cfg.Size << ", cell size " << cfg.CellSize);
		CCellGrid grid(static_cast<uint32_t>(cfg.Size), cfg.CellSize, cfg.Basis, cfg.BlockSize, cfg.BlockSize);
		CGridModel model(cfg.Size, cfg.CellSize, cfg.Basis);
		std::unordered_map<CCellGridNode *, int> idOf;
		std::map<int, CCellGridNode *> nodeOf;
		const float span = cfg.Size * cfg.CellSize;

		// Points and boxes of every width up to beyond the grid, anywhere from
		// a few grids to the left to a few grids to the right, half of them on
		// exact multiples of half a cell.
		auto coordinate = [&]() {
			std::uniform_real_distribution<float> u(-3 * span, 3 * span);
			float v = u(rng);
			// Rounding puts half the coordinates on cell borders or centres, where floor and ceil
			// are most easily off by one.
			if (rng() % 2)
				v = std::round(v / (cfg.CellSize / 2)) * (cfg.CellSize / 2);
			return v;
		};
		// One case in four is an exact point on that axis; the others stay within a cell, within
		// the grid, or reach up to one and a half grids.
		auto extent = [&]() {
			switch (rng() % 4)
			{
			case 0:
				return 0.f;
			case 1:
				return std::uniform_real_distribution<float>(0, cfg.CellSize)(rng);
			case 2:
				return std::uniform_real_distribution<float>(0, span)(rng);
			default:
				return std::uniform_real_distribution<float>(0, 1.5f * span)(rng);
			}
		};

		auto compare = [&]() {
			for (int32_t y = 0; y < cfg.Size; ++y)
				for (int32_t x = 0; x < cfg.Size; ++x)
				{
					std::vector<int> ids;
					// A node unknown to the map is listed as -1. Real ids start at 0, so such a
					// node cannot match the model.
					for (CCellGridNode *n : cellNodes(grid, x, y))
						ids.push_back(idOf.count(n) ? idOf[n] : -1);
					ASSERT_EQ(ids, model.cell(y * cfg.Size + x)) << "cell " << x << "," << y;
				}
			std::vector<int> listed;
			for (CCellGridNode *n : entries(grid))
				listed.push_back(idOf[n]);
			// The model keeps its live ids oldest first, so they are reversed to compare with the
			// grid's list.
			std::vector<int> expected(model.live().rbegin(), model.live().rend());
			ASSERT_EQ(listed, expected) << "entries newest first";
		};

		int nextId = 0;
		for (int step = 0; step < 1500; ++step)
		{
			// Three steps in five insert, so the grid fills up on average while erases stay
			// frequent. An empty grid must insert, since there is nothing to pick for erasing.
			if (nodeOf.empty() || rng() % 5 < 3)
			{
				const CVector a(coordinate(), coordinate(), coordinate());
				const CVector b = a + CVector(extent(), extent(), 0);
				// Either corner may come first.
				const bool swap = rng() % 2;
				const CVector &lo = swap ? b : a;
				const CVector &hi = swap ? a : b;

				// Whatever the corners are, the start has to lie in the grid and the width between
				// 1 and the grid size. This keeps the end below twice the size, so wrapping needs
				// at most one turn.
				const CCellRange r = grid.cellRange(lo, hi);
				ASSERT_GE(r.X0, 0);
				ASSERT_LT(r.X0, cfg.Size);
				ASSERT_GE(r.X1 - r.X0, 1);
				ASSERT_LE(r.X1 - r.X0, cfg.Size);
				ASSERT_GE(r.Y0, 0);
				ASSERT_LT(r.Y0, cfg.Size);
				ASSERT_GE(r.Y1 - r.Y0, 1);
				ASSERT_LE(r.Y1 - r.Y0, cfg.Size);

				const int id = nextId++;
				CCellGridNode *n = grid.insert(lo, hi, tag(static_cast<uintptr_t>(id)));
				ASSERT_EQ(n->Value, tag(static_cast<uintptr_t>(id)));
				idOf[n] = id;
				nodeOf[id] = n;
				model.insert(id, model.cellsOf(lo, hi));
			}
			else
			{
				// The map is ordered by id and not by address, so the same random numbers pick the
				// same entry in each run.
				auto it = nodeOf.begin();
				std::advance(it, rng() % nodeOf.size());
				const int id = it->first;
				CCellGridNode *n = it->second;
				const bool select = rng() % 4 == 0;
				n->Selected = select;
				// The expected successor is looked up before either side erases, while the id
				// still has its neighbours in the model.
				const int older = model.olderThan(id);
				CCellGridNode *answer = grid.erase(n);
				if (select)
					ASSERT_EQ(answer, older < 0 ? nullptr : nodeOf[older]);
				else
					ASSERT_EQ(answer, nullptr);
				// The handle is dropped from both maps, since the grid may give the same address
				// to a later entry.
				nodeOf.erase(it);
				idOf.erase(n);
				model.erase(id);
			}
			if (step % 50 == 0)
			{
				// A fatal assertion inside the lambda leaves only the lambda, so the test has to
				// check for it and return by itself. Comparing on each 50th step limits the cost
				// of walking all cells.
				compare();
				if (HasFatalFailure())
					return;
			}
		}
		compare();
		if (HasFatalFailure())
			return;
		size_t modelElements = 0;
		for (int32_t c = 0; c < cfg.Size * cfg.Size; ++c)
			modelElements += model.cell(c).size();
		EXPECT_EQ(filedElements(grid), static_cast<int32_t>(modelElements)) << "no element outside the lists";

		// Erase the rest, oldest first.
		while (!model.live().empty())
		{
			// The id is copied before the erase changes the list it comes from. The node is looked
			// up through the id, so that map entry is removed last.
			const int id = model.live().front();
			grid.erase(nodeOf[id]);
			model.erase(id);
			idOf.erase(nodeOf[id]);
			nodeOf.erase(id);
		}
		compare();
		EXPECT_EQ(grid.entryCount(), 0);
		EXPECT_EQ(filedElements(grid), 0);
	}
}

TEST(CellGrid, RefusedSizesLeaveAGridOfOneCell)
{
	for (uint32_t size : {1u, 2u, 64u, 1024u})
	{
		CCellGrid grid(size, 10, CMatrix());
		EXPECT_EQ(grid.size(), static_cast<int32_t>(size));
		// The shift is the base-two logarithm of the size, for example 6 for 64.
		EXPECT_EQ(1 << grid.sizeShift(), grid.size());
	}
	// The largest size needs 2^32 cells; its range still fits the stored fields.
	EXPECT_TRUE(CCellGrid::validSize(65536));
	EXPECT_TRUE(CCellGrid::validSize(32768));

	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	ASSERT_TRUE(rec.Lines.empty());
	// These are zero, numbers that are not powers of two, both neighbours of the limit, and powers
	// of two above it.
	const uint32_t refused[] = {0, 3, 100, 65535, 65537, 131072, 0x80000000u, 0xFFFFFFFFu};
	for (uint32_t size : refused)
	{
		rec.Lines.clear();
		EXPECT_FALSE(CCellGrid::validSize(size));
		CCellGrid grid(size, 10, CMatrix());
		ASSERT_EQ(rec.Lines.size(), 1u) << size;
		EXPECT_EQ(rec.Lines[0].File, "3d/cell_grid.cpp");
		EXPECT_EQ(rec.Lines[0].Message, "\"validSize(size)\" cell grid size " + std::to_string(size) +
		                                    " is not a power of two from 1 to 65536; the grid takes size 1\n");
		EXPECT_EQ(grid.size(), 1);
		EXPECT_EQ(grid.sizeShift(), 0);
		// The grid works: everything lands in its one cell.
		CCellGridNode *a = grid.insert(CVector(-1e6f, 3, 0), CVector(1e6f, 3, 0), tag(1));
		CCellGridNode *b = grid.insert(CVector(25, 37, 0), CVector(25, 37, 0), tag(2));
		EXPECT_EQ(cellNodes(grid, 0, 0), (std::vector<CCellGridNode *>{a, b}));
		EXPECT_EQ(grid.erase(a), nullptr);
		EXPECT_EQ(cellNodes(grid, 0, 0), std::vector<CCellGridNode *>{b});
	}

	for (float cellSize : {0.f, -10.f, Inf, NaN})
	{
		rec.Lines.clear();
		CCellGrid grid(16, cellSize, CMatrix());
		ASSERT_EQ(rec.Lines.size(), 1u) << cellSize;
		// Searching backwards from position 0 can match only at the start, so this is a prefix
		// test. The number as printed is left out of the comparison.
		EXPECT_EQ(rec.Lines[0].Message.rfind("\"cellSize > 0 && std::isfinite(cellSize)\" cell size ", 0), 0u)
			<< rec.Lines[0].Message;
		EXPECT_NE(rec.Lines[0].Message.find("is not a positive finite number; the grid takes cell size 1"),
		          std::string::npos);
		EXPECT_EQ(grid.cellSize(), 1.f);
		const CCellRange r = grid.cellRange(CVector(2.5f, 3.5f, 0), CVector(2.5f, 3.5f, 0));
		EXPECT_EQ(r.X0, 2);
		EXPECT_EQ(r.Y0, 3);
	}

	// A zero block size is the pool's own check; the grid still works.
	rec.Lines.clear();
	CCellGrid grid(4, 1, CMatrix(), 0, 0);
	// Two lines are expected because the node pool and the element pool each receive a block size
	// of 0.
	ASSERT_EQ(rec.Lines.size(), 2u);
	EXPECT_EQ(rec.Lines[0].Message, "\"blockSize\" \n");
	CCellGridNode *n = grid.insert(CVector(0, 0, 0), CVector(2.5f, 2.5f, 0), tag(1));
	// From 0 to 2.5 with cells of 1 covers three columns and three rows.
	EXPECT_EQ(filedElements(grid), 9);
	grid.erase(n);
	EXPECT_EQ(filedElements(grid), 0);
}

TEST(CellGrid, DestroyingAGridFreesItsEntriesAndElements)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	rec.Lines.clear();
	{
		// Small blocks: the pools hold many blocks when the grid goes.
		CCellGrid grid(8, 1, CMatrix(), 2, 3);
		for (int i = 0; i < 100; ++i)
			grid.insert(CVector(float(i), float(i * 3), 0), CVector(float(i + i % 4), float(i * 3 + i % 3), 0),
			            tag(static_cast<uintptr_t>(i)));
		grid.erase(grid.firstEntry());
		EXPECT_EQ(grid.entryCount(), 99);
		EXPECT_GT(grid.nodePool().blockCount(), 1u);
	}
	// The pools found nothing handed out when they were purged; the leak
	// checker of the sanitizer build sees that nothing else is left.
	EXPECT_TRUE(rec.Lines.empty());
}

#if defined(__SANITIZE_ADDRESS__)
TEST(CellGrid, ForeignAndErasedHandlesAreCaughtInSanitizerBuilds)
{
	CRecordingDisplayer &rec = KVTEST::recordLog(AssertLog);
	CCellGrid grid(4, 1, CMatrix());
	CCellGrid other(4, 1, CMatrix());
	CCellGridNode *mine = grid.insert(CVector(0, 0, 0), CVector(0, 0, 0), tag(1));
	CCellGridNode *theirs = other.insert(CVector(0, 0, 0), CVector(0, 0, 0), tag(2));
	CCellGridNode *gone = grid.insert(CVector(1, 1, 0), CVector(1, 1, 0), tag(3));
	grid.erase(gone);
	CCellGridNode onStack;

	// The three handles are wrong in different ways: one is live in another grid, one was already
	// erased here, and one never came from a pool. Each must be refused with one log line.
	for (CCellGridNode *bad : {theirs, gone, &onStack})
	{
		rec.Lines.clear();
		EXPECT_EQ(grid.erase(bad), nullptr);
		ASSERT_EQ(rec.Lines.size(), 1u);
		EXPECT_NE(rec.Lines[0].Message.find("is not an entry of this cell grid; nothing is erased"), std::string::npos);
	}
	// The refusals changed neither grid, and the good handles can still be erased below without a
	// message.
	EXPECT_EQ(entries(grid), std::vector<CCellGridNode *>{mine});
	EXPECT_EQ(cellNodes(other, 0, 0), std::vector<CCellGridNode *>{theirs});
	rec.Lines.clear();
	grid.erase(mine);
	other.erase(theirs);
	EXPECT_TRUE(rec.Lines.empty());
}
#endif
