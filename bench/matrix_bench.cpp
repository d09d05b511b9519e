// Cost of the flagged matrix's product and point mapping by kind of matrix,
// against a plain dense 4x4 product; and of entering and leaving a timed
// section with measuring off and on.
#include <benchmark/benchmark.h>

#include "misc/hierarchical_timer.h"
#include "misc/matrix.h"

using namespace KVMISC;

namespace {

enum TKind
{
	Identity,
	TranslationOnly,
	ScaleOnly,
	Full
};

// seed varies one component, so that two operands of the same kind still differ in value. In the
// Full case it is also the second Euler angle, while the scale there is fixed.
CMatrix makeMatrix(TKind kind, float seed)
{
	CMatrix m;
	switch (kind)
	{
	// The default-constructed matrix is used as it is, with no call that could change its flags.
	case Identity:
		break;
	case TranslationOnly:
		m.translate(CVector(seed, 2, 3));
		break;
	case ScaleOnly:
		m.scaleAxes(CVector(seed, 2, 3));
		break;
	case Full:
		m.translate(CVector(seed, 2, 3));
		m.rotateEuler(CVector(0.3f, seed, 0.7f), CMatrix::XYZ);
		m.scaleAxes(CVector(1, 2, 3));
		break;
	}
	return m;
}

// The general product that the flags let CMatrix avoid.
struct CDense
{
	float E[16];
};

CDense toDense(const CMatrix &m)
{
	// Starts as the identity in column-major order, so parts not copied below are already right
	// and the bottom row stays 0 0 0 1.
	CDense d = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
	// The 3x3 part is read only when a rotation or scale flag is set; otherwise the identity above
	// stands in for it. Column c, row r lies at c * 4 + r, so column 1, row 2 is element 6.
	if (m.StateFlags & CMatrix::RotScaleMask)
		for (int c = 0; c < 3; ++c)
			for (int r = 0; r < 3; ++r)
				d.E[c * 4 + r] = m.Elements[c * 4 + r];
	// Copied whatever the flags say, so elements 12 to 14 of the source must hold real values even
	// for an identity.
	for (int r = 0; r < 3; ++r)
		d.E[12 + r] = m.Elements[12 + r];
	return d;
}

// Out of line, as CMatrix::multiply is. Plain: the compiler must allow for out
// being an operand. Restricted: told that it is not, so it may vectorise.
__attribute__((noinline)) void denseMultiply(CDense &out, const CDense &a, const CDense &b)
{
	// out must be neither a nor b: with out the same as a, element 0 is overwritten in the first
	// step and read again for column 1.
	for (int c = 0; c < 4; ++c)
		for (int r = 0; r < 4; ++r)
			out.E[c * 4 + r] = a.E[r] * b.E[c * 4] + a.E[4 + r] * b.E[c * 4 + 1] + a.E[8 + r] * b.E[c * 4 + 2] +
			                   a.E[12 + r] * b.E[c * 4 + 3];
}

__attribute__((noinline)) void denseMultiplyRestricted(CDense &__restrict out, const CDense &a, const CDense &b)
{
	for (int c = 0; c < 4; ++c)
		for (int r = 0; r < 4; ++r)
			out.E[c * 4 + r] = a.E[r] * b.E[c * 4] + a.E[4 + r] * b.E[c * 4 + 1] + a.E[8 + r] * b.E[c * 4 + 2] +
			                   a.E[12 + r] * b.E[c * 4 + 3];
}

CVector denseTransform(const CDense &m, const CVector &p)
{
	// The point's fourth coordinate is taken as 1 and the bottom row is never read, so this suits
	// only matrices without projection, such as those toDense makes.
	return CVector(m.E[0] * p.x + m.E[4] * p.y + m.E[8] * p.z + m.E[12],
	               m.E[1] * p.x + m.E[5] * p.y + m.E[9] * p.z + m.E[13],
	               m.E[2] * p.x + m.E[6] * p.y + m.E[10] * p.z + m.E[14]);
}

void BM_Multiply(benchmark::State &state, TKind kind)
{
	CMatrix a = makeMatrix(kind, 1.5f), b = makeMatrix(kind, 0.5f), r;
	for (auto _ : state)
	{
		// Handing over the addresses makes the operands visible outside the loop. With the memory
		// clobber at the end, the compiler must reload them and redo the product in each iteration
		// instead of computing it once.
		benchmark::DoNotOptimize(&a);
		benchmark::DoNotOptimize(&b);
		r.multiply(a, b);
		benchmark::DoNotOptimize(&r);
		benchmark::ClobberMemory();
	}
}
BENCHMARK_CAPTURE(BM_Multiply, identity, Identity);
BENCHMARK_CAPTURE(BM_Multiply, translation, TranslationOnly);
BENCHMARK_CAPTURE(BM_Multiply, scale, ScaleOnly);
BENCHMARK_CAPTURE(BM_Multiply, full, Full);

// The product comes in as a function pointer, so both variants run through the same loop and
// differ only in their own code.
void BM_DenseMultiply(benchmark::State &state, void (*product)(CDense &, const CDense &, const CDense &))
{
	CDense a = toDense(makeMatrix(Full, 1.5f)), b = toDense(makeMatrix(Full, 0.5f)), r;
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(&a);
		benchmark::DoNotOptimize(&b);
		product(r, a, b);
		benchmark::DoNotOptimize(&r);
		benchmark::ClobberMemory();
	}
}
BENCHMARK_CAPTURE(BM_DenseMultiply, plain, denseMultiply);
BENCHMARK_CAPTURE(BM_DenseMultiply, restricted, denseMultiplyRestricted);

void BM_TransformPoint(benchmark::State &state, TKind kind)
{
	CMatrix m = makeMatrix(kind, 1.5f);
	CVector p(1, 2, 3);
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(&m);
		benchmark::DoNotOptimize(&p);
		CVector q = m.transformPoint(p);
		// Without a use of q the whole mapping could be dropped as dead code.
		benchmark::DoNotOptimize(q);
	}
}
BENCHMARK_CAPTURE(BM_TransformPoint, identity, Identity);
BENCHMARK_CAPTURE(BM_TransformPoint, translation, TranslationOnly);
BENCHMARK_CAPTURE(BM_TransformPoint, scale, ScaleOnly);
BENCHMARK_CAPTURE(BM_TransformPoint, full, Full);

void BM_DenseTransformPoint(benchmark::State &state)
{
	CDense m = toDense(makeMatrix(Full, 1.5f));
	CVector p(1, 2, 3);
	for (auto _ : state)
	{
		benchmark::DoNotOptimize(&m);
		benchmark::DoNotOptimize(&p);
		CVector q = denseTransform(m, p);
		benchmark::DoNotOptimize(q);
	}
}
BENCHMARK(BM_DenseTransformPoint);

// Shared by the two timer benchmarks below, which differ only in whether startBench has been
// called.
CHierarchicalTimer BenchTimer("bench");

void BM_TimerSectionOff(benchmark::State &state)
{
	for (auto _ : state)
	{
		BenchTimer.before();
		BenchTimer.after();
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_TimerSectionOff);

void BM_TimerSectionOn(benchmark::State &state)
{
	CHierarchicalTimer::startBench();
	for (auto _ : state)
	{
		BenchTimer.before();
		BenchTimer.after();
		benchmark::ClobberMemory();
	}
	// Measuring is ended before the results are cleared, and both happen outside the timed loop.
	// The state is static, so leaving it on would reach whatever runs next in the process.
	CHierarchicalTimer::endBench();
	CHierarchicalTimer::clear();
}
BENCHMARK(BM_TimerSectionOn);

} // namespace

BENCHMARK_MAIN();
