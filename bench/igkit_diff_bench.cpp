// igkit diff as a whole process, on two instance-heavy groups of about 50 MB
// (half of the instances named, half not): one pair with 5 changes (an
// unnamed instance inserted at the front, one removed, three moved) and one
// pair of identical files. Each run of diff is followed by a run of brindle
// loading the first file; the counter x_brindle_load is the diff's time over
// brindle's. The base file is written by load_bench --write-instances; the
// changed one is made from it here. Output goes to /dev/null; the files are
// removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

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

const uint32_t InstanceCount = 500000;

std::string TempDir;
std::string BaseFile, SameFile, ChangedFile;

// Wall time of a process, its output to /dev/null; aborts when it fails
// (diff's status 1 is the answer for a difference, not a failure).
double runNs(const std::vector<std::string> &args)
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
	if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 1)
	{
		std::fprintf(stderr, "igkit_diff_bench: %s failed\n", args[0].c_str());
		std::abort();
	}
	return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

void makeChanged()
{
	CInstanceGroup g;
	{
		CIFile in;
		if (!in.open(BaseFile))
			std::abort();
		g.serialize(in);
	}
	for (size_t i = 0; i < g._Instances.size(); i += 2)
		g._Instances[i].InstanceName.clear();
	{
		COFile out;
		if (!out.open(SameFile))
			std::abort();
		g.serialize(out);
	}
	for (size_t i : {100000u, 250000u, 400000u})
		g._Instances[i].Position.x += 1.5f;
	g._Instances.erase(g._Instances.begin() + 1000);
	CInstance front = g._Instances[4];
	front.ShapeName = "inserted.shape";
	g._Instances.insert(g._Instances.begin(), front);
	COFile out;
	if (!out.open(ChangedFile))
		std::abort();
	g.serialize(out);
}

void generateFiles()
{
	std::string pattern = std::filesystem::temp_directory_path().string() + "/igkit_diff_bench.XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr)
		std::abort();
	TempDir = pattern;
	BaseFile = TempDir + "/base.ig";
	SameFile = TempDir + "/a.ig";
	ChangedFile = TempDir + "/b.ig";
	runNs({LOAD_BENCH_EXE, "--write-instances", std::to_string(InstanceCount), BaseFile});
	makeChanged();
	std::filesystem::remove(BaseFile);
}

void diffBeside(benchmark::State &state, const std::string &b)
{
	double diffNs = 0, loadNs = 0;
	for (auto _ : state)
	{
		const double ns = runNs({IGKIT_EXE, "diff", SameFile, b});
		state.SetIterationTime(ns / 1e9);
		diffNs += ns;
		loadNs += runNs({BRINDLE_EXE, SameFile});
	}
	state.counters["file_MB"] = double(std::filesystem::file_size(SameFile)) / 1e6;
	state.counters["x_brindle_load"] = diffNs / loadNs;
}

void BM_DiffFiveChanges(benchmark::State &state) { diffBeside(state, ChangedFile); }
void BM_DiffIdentical(benchmark::State &state) { diffBeside(state, SameFile); }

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
