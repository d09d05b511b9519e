// Cost of one log line: on a log without displayers, through the file
// displayer, and through the memory displayer.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "misc/displayer.h"
#include "misc/log.h"
#include "misc/mem_displayer.h"

using namespace KVMISC;

static void BM_LineWithoutDisplayers(benchmark::State &state)
{
	CLog log(KindInformation);
	int i = 0;
	for (auto _ : state)
	{
		// The position is set anew for each line, so an iteration times this call and the display
		// call as a pair.
		log.setSourcePosition(__LINE__, __FILE__);
		// The counter rises before it is formatted, so the texts run "value 1 of bench", "value 2
		// of bench", and get longer as the iterations mount.
		log.displayLine("value %d of %s", ++i, "bench");
	}
}
BENCHMARK(BM_LineWithoutDisplayers);

static void BM_LineThroughFileDisplayer(benchmark::State &state)
{
	const char *name = "log_bench_file.log";
	// The library may call this function several times while it settles on an iteration count, so
	// a file left by an earlier call goes first. A missing file is normal, hence the ignored
	// result.
	std::remove(name);
	CLog log(KindInformation);
	CFileDisplayer fd(name, true, "BENCH_FD");
	log.attachDisplayer(&fd);
	int i = 0;
	for (auto _ : state)
	{
		log.setSourcePosition(__LINE__, __FILE__);
		log.displayLine("value %d of %s", ++i, "bench");
	}
	std::remove(name);
}
BENCHMARK(BM_LineThroughFileDisplayer);

static void BM_LineThroughMemDisplayer(benchmark::State &state)
{
	CLog log(KindInformation);
	CMemDisplayer md("BENCH_MD");
	log.attachDisplayer(&md, true);
	int i = 0;
	for (auto _ : state)
	{
		log.setSourcePosition(__LINE__, __FILE__);
		log.displayLine("value %d of %s", ++i, "bench");
	}
}
BENCHMARK(BM_LineThroughMemDisplayer);

BENCHMARK_MAIN();
