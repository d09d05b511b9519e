// Cost of call stacks: the first collection of the process (the modules and
// their symbols are read then), later collections, the walk alone, and a
// whole error line with its stack.
#include <benchmark/benchmark.h>

#include <string>

#include "misc/debug.h"
#include "misc/displayer.h"
#include "misc/log.h"
#include "misc/os_stack.h"

using namespace KVMISC;

namespace {

// Receives lines and does nothing with them.
class CNullDisplayer : public IDisplayer
{
public:
	CNullDisplayer() : IDisplayer("BENCH_NULL") {}

protected:
	void render(const CLineInfo &info, const char *) override { benchmark::DoNotOptimize(info.CallStackText.size()); }
};

} // namespace

// Registered first, so that it runs before anything else has read symbols:
// one iteration, since only the first collection pays for the loading.
static void BM_FirstCollection(benchmark::State &state)
{
	for (auto _ : state)
	{
		std::string text;
		collectCallStack(text, 4);
		benchmark::DoNotOptimize(text.data());
	}
}
BENCHMARK(BM_FirstCollection)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_LaterCollection(benchmark::State &state)
{
	std::string warm;
	collectCallStack(warm, 4);
	size_t frames = 0;
	for (auto _ : state)
	{
		std::string text;
		collectCallStack(text, 4);
		frames = 0;
		for (char c : text)
			frames += c == '\n';
		benchmark::DoNotOptimize(text.data());
	}
	state.counters["lines"] = static_cast<double>(frames);
}
BENCHMARK(BM_LaterCollection)->Unit(benchmark::kMicrosecond);

static void BM_WalkOnly(benchmark::State &state)
{
	OS::CStackFrames frames;
	for (auto _ : state)
	{
		OS::captureStack(frames, 0);
		benchmark::DoNotOptimize(frames.Count);
	}
	state.counters["frames"] = frames.Count;
}
BENCHMARK(BM_WalkOnly)->Unit(benchmark::kMicrosecond);

static void BM_ErrorLineWithStack(benchmark::State &state)
{
	CLog log(KindError);
	CNullDisplayer sink;
	log.attachDisplayer(&sink);
	int i = 0;
	for (auto _ : state)
	{
		log.setSourcePosition(__LINE__, __FILE__);
		log.displayLine("error %d", ++i);
	}
}
BENCHMARK(BM_ErrorLineWithStack)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
