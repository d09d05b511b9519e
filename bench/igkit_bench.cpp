// igkit's subcommands as whole processes on a group of about 124 MB, as a
// large real one holds: 1,200,000 instances and 1,000,000 surface cells
// (IGKIT_BENCH_INSTANCES and IGKIT_BENCH_CELLS change the counts), each run
// followed by brindle listing the same file. Counters: x_brindle_time is
// the median over the pairs of igkit's wall time over brindle's, and
// x_brindle_peak the largest ratio of their peak resident sizes. diff compares
// two groups of half that size (half of the instances named, half not): one
// pair with 5 changes (an unnamed instance inserted at the front, one
// removed, three moved) and one pair of identical files. build reads the dump
// of the large group. Output goes to /dev/null or to files in a temporary
// folder, removed at exit. The files are written by load_bench
// --write-instances and changed here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "3d/instance_group.h"
#include "misc/file.h"

using namespace KV3D;
using namespace KVMISC;

namespace {

uint32_t InstanceCount = 1200000;
uint32_t CellCount = 1000000;

std::string TempDir;
std::string LargeFile, LargeJson, SameFile, ChangedFile, OutputFile;

struct CRun
{
	double Ns = 0;
	double PeakKb = 0;
};

// Wall time and peak resident size of a process, its standard output to
// /dev/null; aborts when it fails (a status above 2 or a signal: diff and
// check answer 1 or 2 for what they find).
CRun run(const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	const auto start = std::chrono::steady_clock::now();
	const pid_t child = fork();
	if (child == 0)
	{
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, 1);
		execv(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	struct rusage usage = {};
	if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 2)
	{
		std::fprintf(stderr, "igkit_bench: %s %s failed\n", args[0].c_str(), args.size() > 1 ? args[1].c_str() : "");
		std::abort();
	}
	CRun r;
	r.Ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
	r.PeakKb = double(usage.ru_maxrss);
	return r;
}

void readGroup(const std::string &path, CInstanceGroup &g)
{
	CIFile in;
	if (!in.open(path))
		std::abort();
	g.serialize(in);
}

void writeGroup(CInstanceGroup &g, const std::string &path)
{
	COFile out;
	if (!out.open(path))
		std::abort();
	g.serialize(out);
}

// The two diff inputs, from a group of half the instances.
void makeDiffPair(const std::string &base)
{
	CInstanceGroup g;
	readGroup(base, g);
	for (size_t i = 0; i < g._Instances.size(); i += 2)
		g._Instances[i].InstanceName.clear();
	writeGroup(g, SameFile);
	const size_t n = g._Instances.size();
	for (size_t i : {n / 5, n / 2, n * 4 / 5})
		g._Instances[i].Position.x += 1.5f;
	g._Instances.erase(g._Instances.begin() + std::min<size_t>(1000, n / 2));
	CInstance front = g._Instances[std::min<size_t>(4, n - 1)];
	front.ShapeName = "inserted.shape";
	g._Instances.insert(g._Instances.begin(), front);
	writeGroup(g, ChangedFile);
}

void generateFiles()
{
	if (const char *count = std::getenv("IGKIT_BENCH_INSTANCES"))
		InstanceCount = uint32_t(std::max(10L, std::strtol(count, nullptr, 10)));
	if (const char *count = std::getenv("IGKIT_BENCH_CELLS"))
		CellCount = uint32_t(std::max(0L, std::strtol(count, nullptr, 10)));
	std::string pattern = std::filesystem::temp_directory_path().string() + "/igkit_bench.XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr)
		std::abort();
	TempDir = pattern;
	LargeFile = TempDir + "/large.ig";
	LargeJson = TempDir + "/large.json";
	SameFile = TempDir + "/a.ig";
	ChangedFile = TempDir + "/b.ig";
	OutputFile = TempDir + "/out";
	const std::string half = TempDir + "/half.ig";
	run({LOAD_BENCH_EXE, "--write-instances", std::to_string(InstanceCount), LargeFile, std::to_string(CellCount)});
	run({LOAD_BENCH_EXE, "--write-instances", std::to_string(InstanceCount / 2), half});
	makeDiffPair(half);
	std::filesystem::remove(half);
	run({IGKIT_EXE, "dump", LargeFile, "-o", LargeJson});
}

// Runs igkit with args, then brindle on file, once per iteration.
void beside(benchmark::State &state, const std::vector<std::string> &args, const std::string &file)
{
	std::vector<std::string> command = {IGKIT_EXE};
	command.insert(command.end(), args.begin(), args.end());
	std::vector<double> ratios;
	double peak = 0, worstPeakRatio = 0;
	for (auto _ : state)
	{
		const CRun tool = run(command);
		state.SetIterationTime(tool.Ns / 1e9);
		const CRun load = run({BRINDLE_EXE, file});
		ratios.push_back(tool.Ns / load.Ns);
		peak = std::max(peak, tool.PeakKb);
		worstPeakRatio = std::max(worstPeakRatio, tool.PeakKb / load.PeakKb);
	}
	std::sort(ratios.begin(), ratios.end());
	state.counters["file_MB"] = double(std::filesystem::file_size(file)) / 1e6;
	state.counters["peak_MB"] = peak / 1024;
	state.counters["x_brindle_time"] = ratios[ratios.size() / 2];
	state.counters["x_brindle_peak"] = worstPeakRatio;
}

void BM_Info(benchmark::State &state) { beside(state, {"info", LargeFile}, LargeFile); }
void BM_Check(benchmark::State &state) { beside(state, {"check", LargeFile}, LargeFile); }
void BM_Dump(benchmark::State &state) { beside(state, {"dump", LargeFile, "-o", OutputFile + ".json"}, LargeFile); }
void BM_Build(benchmark::State &state) { beside(state, {"build", LargeJson, "-o", OutputFile + ".ig"}, LargeFile); }
void BM_Render(benchmark::State &state) { beside(state, {"render", LargeFile, "-o", OutputFile + ".svg"}, LargeFile); }
void BM_DiffFiveChanges(benchmark::State &state) { beside(state, {"diff", SameFile, ChangedFile}, SameFile); }
void BM_DiffIdentical(benchmark::State &state) { beside(state, {"diff", SameFile, SameFile}, SameFile); }

BENCHMARK(BM_Info)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Check)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Dump)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Build)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Render)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DiffFiveChanges)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DiffIdentical)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	generateFiles();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	std::error_code ec;
	std::filesystem::remove_all(TempDir, ec);
	return 0;
}
