// Loading large instance groups: an instance-heavy file (about a million
// instances) and a lighting-heavy one (about twenty million surface lighting
// cells), each about 100 MB, and a cluster-heavy one (a hundred thousand
// clusters joined by portals). Both are read from memory, through the tool's
// loader, and by the whole brindle process beside cat on the same file (wall
// time and peak resident memory of the child). The tool's printing loop is
// timed in-process: with its write(2) per line, with an iostream flush per
// line, and with no flush at all.
//
// Beside them runs the yardstick: a plain straight-line decoder of the file
// that writes each shape name with its own write(2), as brindle must.
//
// The files are generated once into a temporary directory that is removed at
// exit (--write-instances writes an instance-heavy file of any size). Child
// processes are started by a small launcher process forked at the very start
// of main: a child's peak resident memory counts the pages it
// inherits at fork, so forking from the benchmark itself (which holds both
// files in memory) would inflate every figure.
#include <benchmark/benchmark.h>

#include <ext/stdio_sync_filebuf.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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

// ---------------------------------------------------------------- launcher

struct CLaunchRequest
{
	char Exe[512];
	char Arg[512];
	char Arg2[512]; // empty: no second argument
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

// Runs exe arg with stdin and stdout on /dev/null for every request, until
// the request pipe closes.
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
			char *argv[] = {req.Exe, req.Arg, req.Arg2[0] != 0 ? req.Arg2 : nullptr, nullptr};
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

CLaunchResult launch(const std::string &exe, const std::string &arg, const std::string &arg2 = std::string())
{
	CLaunchRequest req;
	std::memset(&req, 0, sizeof(req));
	if (exe.size() >= sizeof(req.Exe) || arg.size() >= sizeof(req.Arg) || arg2.size() >= sizeof(req.Arg2))
		std::abort();
	std::memcpy(req.Exe, exe.data(), exe.size());
	std::memcpy(req.Arg, arg.data(), arg.size());
	std::memcpy(req.Arg2, arg2.data(), arg2.size());
	CLaunchResult res{0, 0, -1};
	if (!writeAll(RequestFd, &req, sizeof(req)) || !readAll(ResultFd, &res, sizeof(res)))
		std::abort();
	return res;
}

// ---------------------------------------------------------------- the yardstick

// The benchmark's yardstick, not used by the tool: a plain straight-line
// decoder of a group file as the generator above writes it (newest record
// versions only), which walks every section, keeps nothing and writes the
// shape name of every instance with one write(2) per line, as brindle must.
// It runs as its own process: this program started with --yardstick <file>.
class CYardstick
{
public:
	explicit CYardstick(int fd) : _Fd(fd), _Buffer(1 << 20) {}

	// Ensures n bytes from _Pos on; false at the end of the file.
	bool need(size_t n)
	{
		if (_End - _Pos >= n)
			return true;
		if (n > _Buffer.size())
			_Buffer.resize(n);
		std::memmove(_Buffer.data(), _Buffer.data() + _Pos, _End - _Pos);
		_End -= _Pos;
		_Pos = 0;
		while (_End < n)
		{
			const ssize_t got = read(_Fd, _Buffer.data() + _End, _Buffer.size() - _End);
			if (got <= 0)
				return false;
			_End += static_cast<size_t>(got);
		}
		return true;
	}
	template <class T>
	T get()
	{
		if (!need(sizeof(T)))
			throw 1;
		T v;
		std::memcpy(&v, _Buffer.data() + _Pos, sizeof(T));
		_Pos += sizeof(T);
		return v;
	}
	void skip(size_t n)
	{
		if (!need(n))
			throw 1;
		_Pos += n;
	}
	void version(uint8_t expected)
	{
		if (get<uint8_t>() != expected)
			throw 1;
	}
	int32_t count()
	{
		const int32_t n = get<int32_t>();
		if (n < 0)
			throw 1;
		return n;
	}
	void skipString() { skip(static_cast<size_t>(count())); }

	int run()
	{
		if (get<uint32_t>() != 0x54505247)
			return 2;
		version(5);
		skip(1);
		// Surface lighting.
		version(0);
		skip(8);
		for (int32_t sets = count(); sets > 0; --sets)
		{
			skipString();
			version(0);
			for (int32_t grids = count(); grids > 0; --grids)
			{
				version(0);
				skip(16);
				skip(size_t(count()) * 5);
			}
		}
		// Point lights and their name table.
		version(0);
		for (int32_t lights = count(); lights > 0; --lights)
		{
			version(0);
			version(1);
			skip(4 + 12 + 8 + 12 + 12 + 8);
			skipString();
			skip(12);
		}
		for (int32_t names = count(); names > 0; --names)
		{
			skipString();
			skip(8);
		}
		skip(12);
		// Clusters, portals, links.
		const int32_t clusters = count();
		for (int32_t c = 0; c < clusters; ++c)
		{
			version(1);
			skipString();
			skip(size_t(count()) * 16);
			version(0);
			skip(24 + 2);
		}
		for (int32_t portals = count(); portals > 0; --portals)
		{
			version(0);
			skip(size_t(count()) * 12);
			skipString();
		}
		for (int32_t c = 0; c < clusters; ++c)
			skip(size_t(get<uint32_t>()) * 4);
		// The instances: the shape name is printed, the rest passed over.
		char line[1024 + 1];
		for (int32_t instances = count(); instances > 0; --instances)
		{
			version(4);
			skip(7);
			skipString();
			skip(1);
			skip(size_t(count()) * 4);
			const int32_t len = count();
			if (!need(size_t(len)))
				throw 1;
			const char *name = reinterpret_cast<const char *>(_Buffer.data() + _Pos);
			const size_t shown = std::min(strnlen(name, size_t(len)), sizeof(line) - 1);
			std::memcpy(line, name, shown);
			line[shown] = '\n';
			if (!writeAll(1, line, shown + 1))
				return 3;
			_Pos += size_t(len);
			skip(12 + 16 + 12 + 4);
		}
		return 1;
	}

private:
	int _Fd;
	std::vector<uint8_t> _Buffer;
	size_t _Pos = 0;
	size_t _End = 0;
};

int runYardstick(const char *path)
{
	const int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 4;
	try
	{
		CYardstick y(fd);
		const int status = y.run();
		close(fd);
		return status;
	}
	catch (int)
	{
		close(fd);
		return 5;
	}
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

// brindle <file> and cat <file>, both with output to /dev/null, one after the
// other in every iteration; the iteration time is brindle's. Times are the
// medians of the runs, peak memory the largest figure seen.
void BM_ProcessBesideCat(benchmark::State &state)
{
	CBenchFile &file = fileOf(state.range(0));
	// Hot cache: the file was just written, and one read more makes sure.
	launch("/bin/cat", file.Path);
	std::vector<double> brindleS, catS;
	int64_t brindleRss = 0, catRss = 0;
	std::vector<double> yardS;
	for (auto _ : state)
	{
		const CLaunchResult c = launch("/bin/cat", file.Path);
		const CLaunchResult y = launch(SelfExe, "--yardstick", file.Path);
		const CLaunchResult b = launch(BRINDLE_EXE, file.Path);
		// brindle and the yardstick end with 1 when they have listed the
		// file, cat with 0.
		if (c.Status != 0 || b.Status != 1 || y.Status != 1)
		{
			state.SkipWithError("a child process failed");
			break;
		}
		catS.push_back(double(c.WallNs) * 1e-9);
		yardS.push_back(double(y.WallNs) * 1e-9);
		brindleS.push_back(double(b.WallNs) * 1e-9);
		catRss = std::max(catRss, c.MaxRssKb);
		brindleRss = std::max(brindleRss, b.MaxRssKb);
		state.SetIterationTime(double(b.WallNs) * 1e-9);
	}
	if (brindleS.empty())
		return;
	const double fileMB = double(file.Bytes.size()) / 1e6;
	const double bMs = median(brindleS) * 1e3, cMs = median(catS) * 1e3, yMs = median(yardS) * 1e3;
	state.SetLabel(labelOf(state.range(0)));
	state.counters["file_MB"] = fileMB;
	state.counters["brindle_ms"] = bMs;
	state.counters["brindle_worst_ms"] = *std::max_element(brindleS.begin(), brindleS.end()) * 1e3;
	state.counters["cat_ms"] = cMs;
	state.counters["time_x_cat"] = bMs / cMs;
	// The straight-line decoder with one write per line (goal: at most 0.8
	// on the instance-heavy file).
	state.counters["decoder_ms"] = yMs;
	state.counters["time_x_decoder"] = bMs / yMs;
	state.counters["brindle_peak_MB"] = double(brindleRss) * 1024 / 1e6;
	state.counters["cat_peak_MB"] = double(catRss) * 1024 / 1e6;
	state.counters["peak_x_file"] = double(brindleRss) * 1024 / 1e6 / fileMB;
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
BENCHMARK(BM_ProcessBesideCat)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(7);

} // namespace

// load_bench --write-instances COUNT PATH: an instance-heavy group of COUNT
// instances (about 100 bytes each), for timings at other file sizes.
int writeInstanceFile(const char *count, const char *path)
{
	char *end = nullptr;
	const unsigned long n = std::strtoul(count, &end, 10);
	if (end == count || *end != 0 || n == 0 || n > 100000000)
	{
		std::fprintf(stderr, "load_bench: bad instance count '%s'\n", count);
		return 2;
	}
	auto g = std::make_unique<CInstanceGroup>();
	addClusters(*g, 8);
	addInstances(*g, static_cast<uint32_t>(n), 8);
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
	if (argc == 3 && std::strcmp(argv[1], "--yardstick") == 0)
		return runYardstick(argv[2]);
	if (argc == 4 && std::strcmp(argv[1], "--write-instances") == 0)
		return writeInstanceFile(argv[2], argv[3]);
	SelfExe = std::filesystem::canonical("/proc/self/exe").string();
	// First of all, while this process is small.
	startLauncher();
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
