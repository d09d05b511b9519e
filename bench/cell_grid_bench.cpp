// Cost of filing a million entries in a cell grid and of erasing them, for
// points and for boxes of 1, 4 and 64 cells, with the memory the grid holds
// per entry once they are all filed (the grid's pools never shrink, so this
// is its peak).
#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "3d/cell_grid.h"

using namespace KV3D;
using namespace KVMISC;

namespace {

const uint32_t GridSize = 1024;
const int32_t Entries = 1000000;
const uint32_t BlockSize = 4096;

struct CBox
{
	CVector Min, Max;
};

// side 0: points; otherwise boxes of side x side cells, each a quarter cell
// inside its cells so that it covers exactly that many. Spread uniformly
// over the grid (cell size 1).
std::vector<CBox> makeBoxes(int side)
{
	std::mt19937 rng(7);
	std::uniform_real_distribution<float> pos(0, float(GridSize));
	std::uniform_int_distribution<int> cell(0, GridSize - 1);
	std::vector<CBox> boxes(Entries);
	for (CBox &b : boxes)
	{
		if (side == 0)
		{
			b.Min = b.Max = CVector(pos(rng), pos(rng), 0);
			continue;
		}
		const float x = float(cell(rng)), y = float(cell(rng));
		b.Min = CVector(x + 0.25f, y + 0.25f, 0);
		b.Max = CVector(x + side - 0.25f, y + side - 0.25f, 0);
	}
	return boxes;
}

const std::vector<CBox> &boxes(int side)
{
	static std::vector<CBox> cache[9];
	if (cache[side].empty())
		cache[side] = makeBoxes(side);
	return cache[side];
}

template <class T, bool C>
double poolBytes(const CBlockPool<T, C> &pool)
{
	return double(pool.blockCount()) * pool.blockSize() * pool.elementSize();
}

void setMemoryCounters(benchmark::State &state, const CCellGrid &grid)
{
	const double pools = poolBytes(grid.nodePool()) + poolBytes(grid.elementPool());
	const double cells = double(grid.size()) * grid.size() * sizeof(CCellGridCell);
	state.counters["pool_B_per_entry"] = pools / Entries;
	state.counters["B_per_entry"] = (pools + cells) / Entries;
}

double nsSince(std::chrono::steady_clock::time_point start)
{
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void fill(CCellGrid &grid, const std::vector<CBox> &in, std::vector<CCellGridNode *> &handles)
{
	for (size_t i = 0; i < in.size(); ++i)
		handles[i] = grid.insert(in[i].Min, in[i].Max, &handles[i]);
}

// Arg: box side in cells (0 for points).
void BM_CellGridInsert(benchmark::State &state)
{
	const std::vector<CBox> &in = boxes(int(state.range(0)));
	std::vector<CCellGridNode *> handles(in.size());
	double ns = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		{
			CCellGrid grid(GridSize, 1, CMatrix(), BlockSize, BlockSize);
			state.ResumeTiming();
			const auto start = std::chrono::steady_clock::now();
			fill(grid, in, handles);
			ns += nsSince(start);
			state.PauseTiming();
			setMemoryCounters(state, grid);
		}
		state.ResumeTiming();
	}
	state.counters["ns_per_op"] = ns / (double(state.iterations()) * Entries);
}

// Args: box side in cells (0 for points); 0 to erase oldest first, 1 in a
// random order. Erasing walks each cell's list up to the entry's element, so
// the order and the number of entries per cell matter.
void BM_CellGridErase(benchmark::State &state)
{
	const std::vector<CBox> &in = boxes(int(state.range(0)));
	std::vector<CCellGridNode *> handles(in.size());
	std::vector<size_t> order(in.size());
	for (size_t i = 0; i < order.size(); ++i)
		order[i] = i;
	if (state.range(1) == 1)
		std::shuffle(order.begin(), order.end(), std::mt19937(11));
	double ns = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		{
			CCellGrid grid(GridSize, 1, CMatrix(), BlockSize, BlockSize);
			fill(grid, in, handles);
			setMemoryCounters(state, grid);
			state.ResumeTiming();
			const auto start = std::chrono::steady_clock::now();
			for (size_t i : order)
				benchmark::DoNotOptimize(grid.erase(handles[i]));
			ns += nsSince(start);
			state.PauseTiming();
		}
		state.ResumeTiming();
	}
	state.counters["ns_per_op"] = ns / (double(state.iterations()) * Entries);
}

} // namespace

BENCHMARK(BM_CellGridInsert)->ArgName("side")->Arg(0)->Arg(1)->Arg(2)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CellGridErase)
	->ArgNames({"side", "random"})
	->Args({0, 0})
	->Args({1, 0})
	->Args({2, 0})
	->Args({8, 0})
	->Args({0, 1})
	->Args({1, 1})
	->Args({2, 1})
	->Iterations(3)
	->Unit(benchmark::kMillisecond);
// About 64 entries share each cell: a random erase walks half of each list,
// which takes a minute for the million entries; one pass is enough.
BENCHMARK(BM_CellGridErase)->ArgNames({"side", "random"})->Args({8, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
