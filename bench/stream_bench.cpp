// Throughput of the serialization streams: 4-byte values and a mix of 1-, 4-
// and 8-byte values with short strings, written and read through CMemStream,
// COFile, and CIFile with and without preloading. Every value goes through
// IStream&, as records see the stream.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "misc/file.h"
#include "misc/mem_stream.h"

using namespace KVMISC;

namespace {

const int ValueCount = 1 << 20; // 4 MiB of 4-byte values
const int MixCount = 1 << 16;   // records of the mix

// One record of the mix: 1 + 4 + 8 bytes and a string of 4 + 6 bytes.
const int64_t MixBytes = 1 + 4 + 8 + 4 + 6;

// Kept out of line so that the compiler cannot see the concrete stream type at the call and bind
// serialize directly.
__attribute__((noinline)) void moveValues(IStream &s, uint32_t &sum)
{
	for (int i = 0; i < ValueCount; ++i)
	{
		// One loop serves both directions: an output stream takes v as set here, an input stream
		// replaces it with the stored value. The sum therefore comes out the same either way.
		uint32_t v = static_cast<uint32_t>(i);
		s.serialize(v);
		sum += v;
	}
}

__attribute__((noinline)) void moveMix(IStream &s, uint32_t &sum)
{
	std::string name;
	for (int i = 0; i < MixCount; ++i)
	{
		uint8_t a = static_cast<uint8_t>(i);
		uint32_t b = static_cast<uint32_t>(i);
		// Shifted so that the values reach beyond 32 bits: i = 4096 gives 2 to the power 32, whose
		// low half, added to sum below, is 0.
		uint64_t c = static_cast<uint64_t>(i) << 20;
		// Only writing needs the text built, and its cost counts in the write figures. The single
		// digit from i % 10 keeps each name at 6 characters, which MixBytes relies on.
		if (!s.isInput())
			name = "shape" + std::to_string(i % 10);
		s.serialize(a);
		s.serialize(b);
		s.serialize(c);
		s.serialize(name);
		sum += a + b + static_cast<uint32_t>(c) + static_cast<uint32_t>(name.size());
	}
}

using Mover = void (*)(IStream &, uint32_t &);

std::vector<uint8_t> written(Mover move)
{
	CMemStream out;
	uint32_t sum = 0;
	move(out, sum);
	return out.bytes();
}

// Prepares the input before any timing and returns the name, which the caller must remove. A short
// write aborts, since a truncated file would spoil the read figures.
const char *fileFor(Mover move)
{
	const char *name = move == moveValues ? "stream_bench_values.bin" : "stream_bench_mix.bin";
	const std::vector<uint8_t> data = written(move);
	FILE *f = std::fopen(name, "wb");
	if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size())
		std::abort();
	std::fclose(f);
	return name;
}

// Must match what the mover really moves, or the throughput is wrong. The mix gives 65536 records
// of 23 bytes, 1507328 in all; any mover other than moveValues is counted as the mix.
int64_t bytesOf(Mover move)
{
	return move == moveValues ? int64_t(ValueCount) * 4 : MixCount * MixBytes;
}

void memWrite(benchmark::State &state, Mover move)
{
	CMemStream out;
	uint32_t sum = 0;
	for (auto _ : state)
	{
		// Each pass starts over at the beginning, so later passes overwrite the same bytes instead
		// of making the stream longer.
		out.seek(0, IStream::FromBegin);
		move(out, sum);
	}
	benchmark::DoNotOptimize(sum);
	state.SetBytesProcessed(state.iterations() * bytesOf(move));
}

void memRead(benchmark::State &state, Mover move)
{
	CMemStream in(written(move));
	uint32_t sum = 0;
	for (auto _ : state)
	{
		in.seek(0, IStream::FromBegin);
		move(in, sum);
	}
	benchmark::DoNotOptimize(sum);
	state.SetBytesProcessed(state.iterations() * bytesOf(move));
}

void fileRead(benchmark::State &state, Mover move, bool preload)
{
	const char *name = fileFor(move);
	CIFile in;
	// Set before open, because the choice takes effect when the file is opened.
	in.setPreloadOnOpen(preload);
	if (!in.open(name))
		std::abort();
	uint32_t sum = 0;
	for (auto _ : state)
	{
		in.seek(0, IStream::FromBegin);
		move(in, sum);
	}
	benchmark::DoNotOptimize(sum);
	state.SetBytesProcessed(state.iterations() * bytesOf(move));
	in.close();
	std::remove(name);
}

void fileWrite(benchmark::State &state, Mover move)
{
	const char *name = "stream_bench_out.bin";
	COFile out;
	if (!out.open(name))
		std::abort();
	uint32_t sum = 0;
	for (auto _ : state)
	{
		out.seek(0, IStream::FromBegin);
		move(out, sum);
	}
	benchmark::DoNotOptimize(sum);
	state.SetBytesProcessed(state.iterations() * bytesOf(move));
	// Closing falls outside the timed loop, so work left until then is not in the figures.
	out.close();
	std::remove(name);
}

} // namespace

BENCHMARK_CAPTURE(memWrite, values, moveValues);
BENCHMARK_CAPTURE(memRead, values, moveValues);
BENCHMARK_CAPTURE(memWrite, mix, moveMix);
BENCHMARK_CAPTURE(memRead, mix, moveMix);
BENCHMARK_CAPTURE(fileRead, values_preload, moveValues, true);
BENCHMARK_CAPTURE(fileRead, values_plain, moveValues, false);
BENCHMARK_CAPTURE(fileRead, mix_preload, moveMix, true);
BENCHMARK_CAPTURE(fileRead, mix_plain, moveMix, false);
BENCHMARK_CAPTURE(fileWrite, values, moveValues);
BENCHMARK_CAPTURE(fileWrite, mix, moveMix);

BENCHMARK_MAIN();
