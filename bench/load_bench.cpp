// Loading large instance groups: an instance-heavy file (about a million
// instances) and a lighting-heavy one (about twenty million surface lighting
// cells), each about 100 MB, and a cluster-heavy one (a hundred thousand
// clusters joined by portals). They are read from memory and through the
// tool's loader in-process, and by the whole brindle process. The tool's
// printing loop is timed in-process: with its write(2) per line, with an
// iostream flush per line, and with no flush at all.
//
// The whole process is measured against the floor, bench/load_floor.c (the
// load_floor executable): a C program that does only the work brindle cannot
// skip. It reads the file through one 64 KiB buffer with read(2), checks
// every field as the library does (it refuses the files brindle refuses),
// keeps the whole group in memory in its least form (one array per record
// kind, every string and list in one arena) and writes each shape name with
// one write(2). BM_ProcessBesideCat runs brindle and the floor in interleaved
// pairs on each file (hot cache, output to /dev/null), cat beside them, and
// gives the medians (floor_ms, brindle_ms), the median and the worst of the
// pairs' time ratios (time_x_floor, time_x_floor_worst) and both peaks of
// resident memory with their ratio (floor_peak_MB, brindle_peak_MB,
// peak_x_floor).
//
// load_bench --linearity, not part of the benchmark run (it takes minutes and
// a few GB of disk): instance-heavy files of about 10 MB, 100 MB and 1 GB,
// brindle and the floor in pairs on each, their wall time and peak memory in
// all and per MB, and the 1 GB cost per MB over the 10 MB one (the 1 GB size
// is skipped when the disk holds less than 3 GB). load_bench
// --write-instances COUNT PATH [CELLS] writes an instance-heavy file of COUNT
// instances, about 100 bytes each, and CELLS surface cells.
//
// The files are generated once into a temporary directory that is removed at
// exit (LOAD_BENCH_KEEP_DIR=DIR keeps a copy of the three). Child processes
// are started by a small launcher process forked at the very start of main: a
// child's peak resident memory counts the pages it inherits at fork, so
// forking from the benchmark itself (which holds the files in memory) would
// inflate every figure.
#include <benchmark/benchmark.h>

#include <ext/stdio_sync_filebuf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "3d/instance_group.h"
#include "misc/file.h"
#include "misc/mem_stream.h"
#include "tools/brindle/load_instance_group.h"

using namespace KV3D;
using namespace KVMISC;

namespace {

const uint32_t InstanceCount = 1000000;
// 4 grid sets of 5000 grids of 32 x 32 cells: 20480000 cells of 5 bytes.
const uint32_t GridSetCount = 4;
const uint32_t GridsPerSet = 5000;
const uint32_t GridSide = 32;
const uint32_t LightingInstanceCount = 2000;
// A chain of 100000 clusters, each joined to the next by a portal.
const uint32_t ClusterCount = 100000;
const uint32_t ClusterInstanceCount = 2000;
// Pairs of runs (the floor, brindle) on each file in BM_ProcessBesideCat.
const int PairCount = 31;

// ---------------------------------------------------------------- launcher

struct CLaunchRequest
{
	char Exe[512];
	// Up to three arguments; the first empty one ends them.
	char Args[3][512];
};

struct CLaunchResult
{
	int64_t WallNs;
	int64_t MaxRssKb;
	int Status; // exit status, or -1 when the child did not exit normally
};

int RequestFd = -1;
int ResultFd = -1;
pid_t LauncherPid = -1;

bool readAll(int fd, void *data, size_t size)
{
	char *p = static_cast<char *>(data);
	while (size != 0)
	{
		const ssize_t n = read(fd, p, size);
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

bool writeAll(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size != 0)
	{
		const ssize_t n = write(fd, p, size);
		if (n <= 0)
			return false;
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// Runs exe with its arguments, stdin, stdout and stderr on /dev/null, for
// every request, until the request pipe closes.
[[noreturn]] void launcherLoop(int requests, int results)
{
	CLaunchRequest req;
	while (readAll(requests, &req, sizeof(req)))
	{
		CLaunchResult res{0, 0, -1};
		const auto start = std::chrono::steady_clock::now();
		const pid_t child = fork();
		if (child == 0)
		{
			const int null = open("/dev/null", O_RDWR);
			if (null < 0)
				_exit(127);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			char *argv[5] = {req.Exe, nullptr, nullptr, nullptr, nullptr};
			for (int i = 0; i < 3 && req.Args[i][0] != 0; ++i)
				argv[i + 1] = req.Args[i];
			execv(req.Exe, argv);
			_exit(127);
		}
		if (child > 0)
		{
			int status = 0;
			struct rusage usage;
			std::memset(&usage, 0, sizeof(usage));
			if (wait4(child, &status, 0, &usage) == child)
			{
				res.WallNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
					std::chrono::steady_clock::now() - start).count();
				res.MaxRssKb = usage.ru_maxrss;
				res.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
			}
		}
		if (!writeAll(results, &res, sizeof(res)))
			break;
	}
	_exit(0);
}

void startLauncher()
{
	int toLauncher[2], fromLauncher[2];
	if (pipe(toLauncher) != 0 || pipe(fromLauncher) != 0)
		std::abort();
	LauncherPid = fork();
	if (LauncherPid < 0)
		std::abort();
	if (LauncherPid == 0)
	{
		close(toLauncher[1]);
		close(fromLauncher[0]);
		launcherLoop(toLauncher[0], fromLauncher[1]);
	}
	close(toLauncher[0]);
	close(fromLauncher[1]);
	RequestFd = toLauncher[1];
	ResultFd = fromLauncher[0];
}

void stopLauncher()
{
	if (LauncherPid <= 0)
		return;
	close(RequestFd);
	close(ResultFd);
	int status = 0;
	waitpid(LauncherPid, &status, 0);
	LauncherPid = -1;
}

CLaunchResult launch(const std::string &exe, std::initializer_list<std::string> args)
{
	CLaunchRequest req;
	std::memset(&req, 0, sizeof(req));
	if (exe.size() >= sizeof(req.Exe) || args.size() > 3)
		std::abort();
	std::memcpy(req.Exe, exe.data(), exe.size());
	size_t i = 0;
	for (const std::string &arg : args)
	{
		if (arg.empty() || arg.size() >= sizeof(req.Args[i]))
			std::abort();
		std::memcpy(req.Args[i++], arg.data(), arg.size());
	}
	CLaunchResult res{0, 0, -1};
	if (!writeAll(RequestFd, &req, sizeof(req)) || !readAll(ResultFd, &res, sizeof(res)))
		std::abort();
	return res;
}

std::string SelfExe;

// ---------------------------------------------------------------- the files

// Shape names as a level designer writes them: a prefix of the zone, the
// kind and a variant number.
std::string shapeName(uint32_t i)
{
	static const char *const Zones[] = {"fy", "ma", "tr", "zo"};
	static const char *const Kinds[] = {"tree_birch", "rock", "wall_corner", "lamp", "bush", "crate", "fence_long",
		"house_a", "bridge", "stairs"};
	const uint32_t kind = (i * 7u) % 10u, zone = (i / 3u) % 4u, variant = (i * 13u) % 24u;
	char name[64];
	std::snprintf(name, sizeof(name), "%s_%s_%02u.shape", Zones[zone], Kinds[kind], variant);
	return name;
}

void addClusters(CInstanceGroup &g, uint32_t clusters)
{
	g._Portals.resize(clusters - 1);
	for (uint32_t p = 0; p < clusters - 1; ++p)
	{
		g._Portals[p]._Name = "portal_" + std::to_string(p);
		g._Portals[p]._Polygon = {{0, 0, 0}, {1, 0, 0}, {1, 0, 2}, {0, 0, 2}};
	}
	g._Clusters.resize(clusters);
	for (uint32_t c = 0; c < clusters; ++c)
	{
		CCluster &cl = g._Clusters[c];
		cl._Name = "cluster_" + std::to_string(c);
		cl._Volume.resize(6);
		cl._BBox.First = CVector(float(c) * 10, 0, 0);
		cl._BBox.Second = CVector(float(c) * 10 + 10, 10, 10);
		// A chain: portal p joins clusters p and p + 1.
		if (c > 0)
			cl._ClusterPortals.push_back(&g._Portals[c - 1]);
		if (c + 1 < clusters)
			cl._ClusterPortals.push_back(&g._Portals[c]);
	}
}

void addInstances(CInstanceGroup &g, uint32_t count, uint32_t clusters)
{
	g._Instances.resize(count);
	for (uint32_t i = 0; i < count; ++i)
	{
		CInstance &inst = g._Instances[i];
		inst.ShapeName = shapeName(i);
		inst.InstanceName = "inst_" + std::to_string(i);
		inst.ClusterIndices.push_back(i % clusters);
		if (i % 3 == 0)
			inst.ClusterIndices.push_back((i + 1) % clusters);
		inst.Position = CVector(float(i % 1000), float(i / 1000), 0.5f);
		inst.Rotation = CQuat(0, 0, 0.7071f, 0.7071f);
		inst.Scale = CVector(1, 1, 1);
		inst.ParentIndex = -1;
		inst.LightValue0 = static_cast<uint8_t>(i);
		inst.LightValue1 = static_cast<uint8_t>(i >> 8);
		inst.LightValue2 = 128;
		inst.LightFlag0 = (i & 1) != 0;
	}
}

void addLighting(CInstanceGroup &g)
{
	for (uint32_t s = 0; s < GridSetCount; ++s)
	{
		CSurfaceGridSet &set = g._SurfaceLighting._GridSets["surface_" + std::to_string(s)];
		set.Grids.resize(GridsPerSet);
		for (uint32_t k = 0; k < GridsPerSet; ++k)
		{
			CSurfaceGrid &grid = set.Grids[k];
			grid.OriginX = float(k % 100) * 32;
			grid.OriginY = float(k / 100) * 32;
			grid.Width = GridSide;
			grid.Height = GridSide;
			grid.Cells.resize(GridSide * GridSide);
			for (uint32_t c = 0; c < GridSide * GridSide; ++c)
			{
				CSurfaceCell &cell = grid.Cells[c];
				cell.LightValue0 = static_cast<uint8_t>(c);
				cell.LightValue1 = static_cast<uint8_t>(c + k);
				cell.LightValue2 = static_cast<uint8_t>(s * 50);
				cell.LightValue3 = 255;
			}
		}
	}
	g._PointLights._Lights.resize(16);
	for (uint32_t l = 0; l < 16; ++l)
		g._PointLights._Lights[l]._Name = "light_" + std::to_string(l);
}

struct CBenchFile
{
	std::string Path;
	std::vector<uint8_t> Bytes;
	uint64_t Items = 0; // instances or cells
};

std::string TempDir;
CBenchFile InstanceFile;
CBenchFile LightingFile;
CBenchFile ClusterFile;

void removeTempDir()
{
	if (!TempDir.empty())
	{
		std::error_code ec;
		std::filesystem::remove_all(TempDir, ec);
		TempDir.clear();
	}
}

void writeGroup(CInstanceGroup &g, CBenchFile &file, const char *name)
{
	file.Path = TempDir + "/" + name;
	{
		COFile f;
		if (!f.open(file.Path))
			std::abort();
		g.serialize(f);
		f.close();
	}
	FILE *in = std::fopen(file.Path.c_str(), "rb");
	if (in == nullptr)
		std::abort();
	file.Bytes.resize(std::filesystem::file_size(file.Path));
	if (std::fread(file.Bytes.data(), 1, file.Bytes.size(), in) != file.Bytes.size())
		std::abort();
	std::fclose(in);
}

void generateFiles()
{
	const char *tmp = std::getenv("TMPDIR");
	std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/load_bench.XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr)
		std::abort();
	TempDir = pattern;
	std::atexit(removeTempDir);
	{
		auto g = std::make_unique<CInstanceGroup>();
		addClusters(*g, 8);
		addInstances(*g, InstanceCount, 8);
		writeGroup(*g, InstanceFile, "instances.ig");
		InstanceFile.Items = InstanceCount;
	}
	{
		auto g = std::make_unique<CInstanceGroup>();
		addClusters(*g, 4);
		addInstances(*g, LightingInstanceCount, 4);
		addLighting(*g);
		writeGroup(*g, LightingFile, "lighting.ig");
		LightingFile.Items = uint64_t(GridSetCount) * GridsPerSet * GridSide * GridSide;
	}
	{
		auto g = std::make_unique<CInstanceGroup>();
		addClusters(*g, ClusterCount);
		addInstances(*g, ClusterInstanceCount, ClusterCount);
		writeGroup(*g, ClusterFile, "clusters.ig");
		ClusterFile.Items = ClusterCount;
	}
	// Keeps the generated files for runs outside the benchmark.
	if (const char *keep = std::getenv("LOAD_BENCH_KEEP_DIR"))
	{
		for (const CBenchFile *f : {&InstanceFile, &LightingFile, &ClusterFile})
			std::filesystem::copy_file(f->Path, std::string(keep) + "/" + std::filesystem::path(f->Path).filename().string(),
				std::filesystem::copy_options::overwrite_existing);
	}
}

CBenchFile &fileOf(int64_t which)
{
	return which == 0 ? InstanceFile : which == 1 ? LightingFile : ClusterFile;
}

const char *labelOf(int64_t which)
{
	return which == 0 ? "instances" : which == 1 ? "lighting" : "clusters";
}

void setFileCounters(benchmark::State &state, const CBenchFile &file)
{
	state.SetLabel(labelOf(state.range(0)));
	state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.Bytes.size()));
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(file.Items));
	state.counters["file_MB"] = double(file.Bytes.size()) / 1e6;
	if (state.range(0) == 2)
		state.counters["cluster_bytes"] = double(sizeof(CCluster));
}

// ---------------------------------------------------------------- in-process reading

void BM_ReadFromMemory(benchmark::State &state)
{
	CBenchFile &file = fileOf(state.range(0));
	CMemStream stream(file.Bytes);
	for (auto _ : state)
	{
		stream.seek(0, IStream::FromBegin);
		auto g = std::make_unique<CInstanceGroup>();
		g->serialize(stream);
		benchmark::DoNotOptimize(g->getInstanceCount());
		state.PauseTiming();
		g.reset();
		state.ResumeTiming();
	}
	setFileCounters(state, file);
}
BENCHMARK(BM_ReadFromMemory)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadInstanceGroup(benchmark::State &state)
{
	CBenchFile &file = fileOf(state.range(0));
	for (auto _ : state)
	{
		std::unique_ptr<CInstanceGroup> g(loadInstanceGroup(file.Path.c_str()));
		if (!g)
		{
			state.SkipWithError("the loader refused the file");
			break;
		}
		benchmark::DoNotOptimize(g->getInstanceCount());
		state.PauseTiming();
		g.reset();
		state.ResumeTiming();
	}
	setFileCounters(state, file);
}
BENCHMARK(BM_LoadInstanceGroup)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// ---------------------------------------------------------------- the printing loop

// Ways of printing the shape names of a loaded group.
enum TPrintWay
{
	// The tool's: each line put together in a buffer and handed to the
	// system with one write(2) before the next.
	PrintWritePerLine = 0,
	// std::cout synchronised with C stdio and std::endl after every line, as
	// the tool printed before: the C stream of stdout flushed every line.
	PrintStreamFlushPerLine = 1,
	// The same stream, flushed once at the end: the cost of the names alone.
	PrintNoFlush = 2,
};

const char *printLabel(int64_t way)
{
	return way == PrintWritePerLine ? "write(2) every line" : way == PrintStreamFlushPerLine ? "iostream flush every line"
	                                                                                       : "no flush";
}

double printNames(const CInstanceGroup &g, FILE *out, int64_t way)
{
	__gnu_cxx::stdio_sync_filebuf<char> buf(out);
	std::ostream os(&buf);
	std::string line;
	const auto start = std::chrono::steady_clock::now();
	if (way == PrintWritePerLine)
	{
		const int fd = fileno(out);
		for (uint32_t i = 0; i < g.getInstanceCount(); ++i)
		{
			const std::string &name = g.getInstance(i).ShapeName;
			line.assign(name.c_str(), std::strlen(name.c_str()));
			line.push_back('\n');
			if (!writeAll(fd, line.data(), line.size()))
				break;
		}
	}
	else if (way == PrintStreamFlushPerLine)
	{
		for (uint32_t i = 0; i < g.getInstanceCount(); ++i)
			os << g.getInstance(i).ShapeName.c_str() << std::endl;
	}
	else
	{
		for (uint32_t i = 0; i < g.getInstanceCount(); ++i)
			os << g.getInstance(i).ShapeName.c_str() << '\n';
		os.flush();
	}
	return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

CInstanceGroup &loadedInstances()
{
	static std::unique_ptr<CInstanceGroup> g(loadInstanceGroup(InstanceFile.Path.c_str()));
	if (!g)
		std::abort();
	return *g;
}

// Seconds of one printing loop over the instance-heavy group, by way.
double PrintSeconds[3] = {0, 0, 0};

void BM_PrintNames(benchmark::State &state)
{
	const int64_t way = state.range(0);
	CInstanceGroup &g = loadedInstances();
	FILE *out = std::fopen("/dev/null", "w");
	if (out == nullptr)
	{
		state.SkipWithError("cannot open /dev/null");
		return;
	}
	double total = 0;
	for (auto _ : state)
	{
		const double s = printNames(g, out, way);
		state.SetIterationTime(s);
		total += s;
	}
	std::fclose(out);
	PrintSeconds[way] = total / double(state.iterations());
	state.SetLabel(printLabel(way));
	state.SetItemsProcessed(int64_t(state.iterations()) * g.getInstanceCount());
	state.counters["ns_per_line"] = total / double(state.iterations()) / g.getInstanceCount() * 1e9;
}
BENCHMARK(BM_PrintNames)
	->Arg(PrintWritePerLine)
	->Arg(PrintStreamFlushPerLine)
	->Arg(PrintNoFlush)
	->UseManualTime()
	->Unit(benchmark::kMillisecond)
	->MinTime(2.0);

// ---------------------------------------------------------------- whole processes

double median(std::vector<double> v)
{
	std::sort(v.begin(), v.end());
	const size_t n = v.size();
	return n == 0 ? 0 : (n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

double megabytes(int64_t kb)
{
	return double(kb) * 1024 / 1e6;
}

// The runs of brindle and the floor on one file, pair by pair.
struct CPairRuns
{
	std::vector<double> FloorS, BrindleS;
	// brindle's time over the floor's, in each pair.
	std::vector<double> Ratios;
	int64_t FloorRssKb = 0, BrindleRssKb = 0;

	double floorMs() const { return median(FloorS) * 1e3; }
	double brindleMs() const { return median(BrindleS) * 1e3; }
	double ratio() const { return median(Ratios); }
	double worstRatio() const { return Ratios.empty() ? 0 : *std::max_element(Ratios.begin(), Ratios.end()); }
};

// One pair: the floor and brindle on the same file, output to /dev/null, one
// right after the other; which one goes first alternates from pair to pair.
// Both end with status 1 once they have listed the file: false otherwise.
bool runPair(const std::string &path, CPairRuns &runs, CLaunchResult *brindleRun = nullptr)
{
	const bool floorFirst = runs.Ratios.size() % 2 == 0;
	CLaunchResult f{0, 0, -1}, b{0, 0, -1};
	if (floorFirst)
		f = launch(FLOOR_EXE, {path});
	b = launch(BRINDLE_EXE, {path});
	if (!floorFirst)
		f = launch(FLOOR_EXE, {path});
	if (f.Status != 1 || b.Status != 1)
		return false;
	runs.FloorS.push_back(double(f.WallNs) * 1e-9);
	runs.BrindleS.push_back(double(b.WallNs) * 1e-9);
	runs.Ratios.push_back(double(b.WallNs) / double(f.WallNs));
	runs.FloorRssKb = std::max(runs.FloorRssKb, f.MaxRssKb);
	runs.BrindleRssKb = std::max(runs.BrindleRssKb, b.MaxRssKb);
	if (brindleRun != nullptr)
		*brindleRun = b;
	return true;
}

// Hot cache: the file read once by cat and once by each program, whose runs
// are not counted.
bool warmUp(const std::string &path)
{
	CPairRuns discarded;
	return launch("/bin/cat", {path}).Status == 0 && runPair(path, discarded);
}

// brindle <file> beside the floor (load_floor <file>), in interleaved pairs,
// and cat <file> once in every iteration; the iteration time is brindle's.
// The times are medians, time_x_floor the median of the pairs' ratios and
// time_x_floor_worst the largest; peak memory is the largest figure seen.
void BM_ProcessBesideCat(benchmark::State &state)
{
	CBenchFile &file = fileOf(state.range(0));
	if (!warmUp(file.Path))
	{
		state.SkipWithError("a child process failed");
		return;
	}
	CPairRuns runs;
	std::vector<double> catS;
	int64_t catRss = 0;
	for (auto _ : state)
	{
		const CLaunchResult c = launch("/bin/cat", {file.Path});
		CLaunchResult b{0, 0, -1};
		if (c.Status != 0 || !runPair(file.Path, runs, &b))
		{
			state.SkipWithError("a child process failed");
			break;
		}
		catS.push_back(double(c.WallNs) * 1e-9);
		catRss = std::max(catRss, c.MaxRssKb);
		state.SetIterationTime(double(b.WallNs) * 1e-9);
	}
	if (runs.Ratios.empty() || catS.size() != runs.Ratios.size())
		return;
	const double fileMB = double(file.Bytes.size()) / 1e6;
	const double bMs = runs.brindleMs(), cMs = median(catS) * 1e3;
	const double floorPeak = megabytes(runs.FloorRssKb), brindlePeak = megabytes(runs.BrindleRssKb);
	state.SetLabel(labelOf(state.range(0)));
	state.counters["file_MB"] = fileMB;
	state.counters["floor_ms"] = runs.floorMs();
	state.counters["brindle_ms"] = bMs;
	state.counters["brindle_worst_ms"] = *std::max_element(runs.BrindleS.begin(), runs.BrindleS.end()) * 1e3;
	state.counters["time_x_floor"] = runs.ratio();
	state.counters["time_x_floor_worst"] = runs.worstRatio();
	state.counters["floor_peak_MB"] = floorPeak;
	state.counters["brindle_peak_MB"] = brindlePeak;
	state.counters["peak_x_floor"] = brindlePeak / floorPeak;
	state.counters["peak_x_file"] = brindlePeak / fileMB;
	state.counters["cat_ms"] = cMs;
	state.counters["time_x_cat"] = bMs / cMs;
	state.counters["cat_peak_MB"] = megabytes(catRss);
	if (state.range(0) == 0)
	{
		// The share of brindle's time that handing every line to the
		// system on its own takes (the tool's way, write(2) every line).
		if (PrintSeconds[PrintWritePerLine] == 0 || PrintSeconds[PrintNoFlush] == 0)
		{
			FILE *out = std::fopen("/dev/null", "w");
			if (out != nullptr)
			{
				PrintSeconds[PrintWritePerLine] = printNames(loadedInstances(), out, PrintWritePerLine);
				PrintSeconds[PrintNoFlush] = printNames(loadedInstances(), out, PrintNoFlush);
				std::fclose(out);
			}
		}
		const double flushMs = (PrintSeconds[PrintWritePerLine] - PrintSeconds[PrintNoFlush]) * 1e3;
		state.counters["flush_ms"] = flushMs;
		state.counters["flush_share"] = flushMs / bMs;
	}
}
BENCHMARK(BM_ProcessBesideCat)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(PairCount);

// ---------------------------------------------------------------- linearity

// load_bench --linearity: instance-heavy files of about 10 MB, 100 MB and
// 1 GB, each written by a child (--write-instances) into a temporary
// directory, then brindle and the floor in interleaved pairs on them, as in
// BM_ProcessBesideCat. The sizes take turns, round after round, so that a
// slower spell of the machine falls on all of them alike. Prints for each
// size the median wall times, the median of the pairs' ratios and the peak
// memory, in all and per MB of file, then the 1 GB cost per MB over the 10 MB
// one (1 for a cost in proportion to the file). The 1 GB size is skipped when
// the disk holds less than 3 GB.
int runLinearity()
{
	struct CSize
	{
		const char *Label;
		uint32_t Instances;
		int PairsPerRound;
	};
	const CSize Sizes[] = {{"10 MB", 100000, 5}, {"100 MB", 1000000, 3}, {"1 GB", 10000000, 1}};
	const int Rounds = 7;
	const uint64_t LargestNeeds = uint64_t(3) << 30;

	const char *tmp = std::getenv("TMPDIR");
	std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/load_bench.XXXXXX";
	if (mkdtemp(pattern.data()) == nullptr)
	{
		std::fprintf(stderr, "load_bench: cannot make a directory in %s\n", pattern.c_str());
		return 2;
	}
	TempDir = pattern;
	std::atexit(removeTempDir);
	struct statvfs disk;
	if (statvfs(TempDir.c_str(), &disk) != 0)
	{
		std::fprintf(stderr, "load_bench: cannot tell the free space of %s\n", TempDir.c_str());
		return 2;
	}
	const uint64_t freeBytes = uint64_t(disk.f_bavail) * disk.f_frsize;
	std::printf("linearity: brindle and the floor on instance-heavy files in %s\n", TempDir.c_str());

	struct CRow
	{
		const CSize *Size;
		std::string Path;
		double FileMB;
		CPairRuns Runs;
	};
	std::vector<CRow> rows;
	for (const CSize &size : Sizes)
	{
		if (&size == &Sizes[2] && freeBytes < LargestNeeds)
		{
			std::printf("%s skipped: %.1f GB free on the disk of %s, 3 GB needed\n", size.Label,
			            double(freeBytes) / double(1u << 30), TempDir.c_str());
			continue;
		}
		const std::string path = TempDir + "/instances_" + std::to_string(size.Instances) + ".ig";
		if (launch(SelfExe, {"--write-instances", std::to_string(size.Instances), path}).Status != 0)
		{
			std::fprintf(stderr, "load_bench: cannot write %s\n", path.c_str());
			return 2;
		}
		rows.push_back({&size, path, double(std::filesystem::file_size(path)) / 1e6, CPairRuns()});
	}
	for (int round = 0; round <= Rounds; ++round)
	{
		for (CRow &row : rows)
		{
			// The first round warms the cache and is not counted.
			bool ok = round != 0 || warmUp(row.Path);
			for (int i = 0; ok && round != 0 && i < row.Size->PairsPerRound; ++i)
				ok = runPair(row.Path, row.Runs);
			if (!ok)
			{
				std::fprintf(stderr, "load_bench: brindle or the floor failed on %s\n", row.Path.c_str());
				return 2;
			}
		}
	}

	std::printf("times are medians in ms and ms per MB of file, peaks of resident memory in MB and MB per MB\n");
	std::printf("%-6s %8s %6s %9s %10s %12s %9s %11s %9s %10s %11s %13s\n", "size", "file_MB", "pairs", "floor_ms",
	            "brindle_ms", "time_x_floor", "floor/MB", "brindle/MB", "floor_MB", "brindle_MB", "floor_MB/MB",
	            "brindle_MB/MB");
	for (const CRow &row : rows)
	{
		const CPairRuns &r = row.Runs;
		const double fPeak = megabytes(r.FloorRssKb), bPeak = megabytes(r.BrindleRssKb);
		std::printf("%-6s %8.1f %6zu %9.1f %10.1f %12.3f %9.3f %11.3f %9.1f %10.1f %11.3f %13.3f\n",
		            row.Size->Label, row.FileMB, r.Ratios.size(), r.floorMs(), r.brindleMs(), r.ratio(),
		            r.floorMs() / row.FileMB, r.brindleMs() / row.FileMB, fPeak, bPeak, fPeak / row.FileMB,
		            bPeak / row.FileMB);
	}
	if (rows.size() >= 2)
	{
		const CRow &small = rows.front(), &large = rows.back();
		auto growth = [&](double largeValue, double smallValue) {
			return (largeValue / large.FileMB) / (smallValue / small.FileMB);
		};
		std::printf("%s per MB over %s per MB: time floor %.3f, brindle %.3f; peak floor %.3f, brindle %.3f\n",
		            large.Size->Label, small.Size->Label, growth(large.Runs.floorMs(), small.Runs.floorMs()),
		            growth(large.Runs.brindleMs(), small.Runs.brindleMs()),
		            growth(megabytes(large.Runs.FloorRssKb), megabytes(small.Runs.FloorRssKb)),
		            growth(megabytes(large.Runs.BrindleRssKb), megabytes(small.Runs.BrindleRssKb)));
	}
	for (const CRow &row : rows)
		std::filesystem::remove(row.Path);
	return 0;
}

} // namespace

// A count of the command line, from 0 (or 1) to 100,000,000.
bool countArg(const char *text, bool zero, unsigned long &n)
{
	char *end = nullptr;
	n = std::strtoul(text, &end, 10);
	return end != text && *end == 0 && (zero || n != 0) && n <= 100000000;
}

// load_bench --write-instances COUNT PATH [CELLS]: an instance-heavy group of
// COUNT instances (about 100 bytes each), and CELLS surface cells in grids of
// 32 x 32 (the last one a row of what is left), for timings at other file
// sizes and mixes.
int writeInstanceFile(const char *count, const char *path, const char *cellCount)
{
	unsigned long n = 0, cells = 0;
	if (!countArg(count, false, n))
	{
		std::fprintf(stderr, "load_bench: bad instance count '%s'\n", count);
		return 2;
	}
	if (cellCount != nullptr && !countArg(cellCount, true, cells))
	{
		std::fprintf(stderr, "load_bench: bad cell count '%s'\n", cellCount);
		return 2;
	}
	auto g = std::make_unique<CInstanceGroup>();
	addClusters(*g, 8);
	addInstances(*g, static_cast<uint32_t>(n), 8);
	if (cells != 0)
	{
		CSurfaceGridSet &set = g->_SurfaceLighting._GridSets["ground"];
		const unsigned long whole = GridSide * GridSide;
		set.Grids.resize((cells + whole - 1) / whole);
		unsigned long done = 0;
		for (uint32_t k = 0; done < cells; ++k)
		{
			const uint32_t size = static_cast<uint32_t>(std::min(whole, cells - done));
			CSurfaceGrid &grid = set.Grids[k];
			grid.OriginX = float(k % 100) * 32;
			grid.OriginY = float(k / 100) * 32;
			grid.Width = size == GridSide * GridSide ? GridSide : size;
			grid.Height = size == GridSide * GridSide ? GridSide : 1;
			grid.Cells.resize(size);
			for (uint32_t c = 0; c < size; ++c)
			{
				CSurfaceCell &cell = grid.Cells[c];
				cell.LightValue0 = static_cast<uint8_t>(c);
				cell.LightValue1 = static_cast<uint8_t>(c + k);
				cell.LightValue2 = 96;
				cell.LightValue3 = 255;
			}
			done += size;
		}
	}
	COFile f;
	if (!f.open(path))
	{
		std::fprintf(stderr, "load_bench: cannot write '%s'\n", path);
		return 2;
	}
	g->serialize(f);
	f.close();
	return 0;
}

int main(int argc, char **argv)
{
	if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--write-instances") == 0)
		return writeInstanceFile(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
	SelfExe = std::filesystem::canonical("/proc/self/exe").string();
	// First of all, while this process is small.
	startLauncher();
	if (argc == 2 && std::strcmp(argv[1], "--linearity") == 0)
	{
		const int status = runLinearity();
		stopLauncher();
		removeTempDir();
		return status;
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	generateFiles();
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	stopLauncher();
	removeTempDir();
	return 0;
}
