// The brindle tool as a user runs it: arguments, output streams, exit status,
// and every kind of bad file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_files.h"

#include "3d/instance_group.h"
#include "bad_group.h"
#include "byte_builder.h"
#include "misc/file.h"

using KVTEST::CBytes;
using namespace KVTEST::BadGroup;

using KVTEST::readFile;

namespace {

struct CToolRun
{
	int Status = -1000; // exit status, or minus the signal
	std::string Out, Err;
};

// How a run is set up; the defaults are a user's run with its output streams
// in the files tool.out and tool.err. The address space is bounded so that an
// allocation far beyond the file's size fails the run (the address sanitizer
// reserves too much for such a bound). With a time bound, a run that has not
// ended by then is ended by SIGALRM.
struct CRunSetup
{
	const char *Exe = BRINDLE_EXE;
	rlim_t AddressSpace = rlim_t(1) << 30;
	unsigned TimeBound = 0;
	std::string Name = "tool";   // the output files <Name>.out and <Name>.err
	std::string OutPath;         // standard output to this file instead, not read back
	int OutFd = -1;              // or to this descriptor
	rlim_t FileSize = RLIM_INFINITY; // bound on the size of the files written, SIGXFSZ ignored
	enum { PipeSignalDefault, PipeSignalIgnored, PipeSignalBlocked } PipeSignal = PipeSignalDefault;
	std::vector<std::string> Env; // NAME=value, added to the environment
};

// Starts the tool as set up; finishRun waits for it.
pid_t startRun(const CRunSetup &setup, const std::vector<std::string> &args)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(setup.Exe));
	for (const std::string &a : args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	std::vector<char *> envp;
	for (char **e = environ; *e != nullptr; ++e)
		envp.push_back(*e);
	for (const std::string &e : setup.Env)
		envp.push_back(const_cast<char *>(e.c_str()));
	envp.push_back(nullptr);
	const std::string outName = setup.OutPath.empty() ? setup.Name + ".out" : setup.OutPath;
	const std::string errName = setup.Name + ".err";

	pid_t pid = fork();
	if (pid == 0)
	{
		if (setup.TimeBound != 0)
			alarm(setup.TimeBound);
		int out = setup.OutFd >= 0 ? setup.OutFd : open(outName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open(errName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(out, 1);
		dup2(err, 2);
		close(out);
		close(err);
		if (setup.PipeSignal == CRunSetup::PipeSignalIgnored)
			signal(SIGPIPE, SIG_IGN);
		if (setup.PipeSignal == CRunSetup::PipeSignalBlocked)
		{
			sigset_t pipeSignal;
			sigemptyset(&pipeSignal);
			sigaddset(&pipeSignal, SIGPIPE);
			sigprocmask(SIG_BLOCK, &pipeSignal, nullptr);
		}
		if (setup.FileSize != RLIM_INFINITY)
		{
			signal(SIGXFSZ, SIG_IGN);
			rlimit limit = {setup.FileSize, setup.FileSize};
			setrlimit(RLIMIT_FSIZE, &limit);
		}
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		(void)setup.AddressSpace;
#else
		rlimit limit = {setup.AddressSpace, setup.AddressSpace};
		setrlimit(RLIMIT_AS, &limit);
#endif
		execve(setup.Exe, argv.data(), envp.data());
		_exit(127);
	}
	return pid;
}

CToolRun finishRun(const CRunSetup &setup, int status)
{
	CToolRun r;
	r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	if (setup.OutPath.empty() && setup.OutFd < 0)
		r.Out = readFile(setup.Name + ".out");
	r.Err = readFile(setup.Name + ".err");
	return r;
}

CToolRun runTool(const CRunSetup &setup, const std::vector<std::string> &args)
{
	const pid_t pid = startRun(setup, args);
	int status = 0;
	waitpid(pid, &status, 0);
	return finishRun(setup, status);
}

CToolRun runTool(const std::vector<std::string> &args, rlim_t addressSpace = rlim_t(1) << 30, unsigned timeBound = 0)
{
	CRunSetup setup;
	setup.AddressSpace = addressSpace;
	setup.TimeBound = timeBound;
	return runTool(setup, args);
}

void writeBytes(const std::string &name, const std::vector<uint8_t> &bytes)
{
	std::ofstream f(name, std::ios::binary);
	f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void writeGroup(const std::string &name, const std::vector<std::string> &shapes)
{
	KV3D::CInstanceGroup g;
	g._Instances.resize(shapes.size());
	for (size_t i = 0; i < shapes.size(); ++i)
		g._Instances[i].ShapeName = shapes[i];
	KVMISC::COFile f;
	ASSERT_TRUE(f.open(name));
	g.serialize(f);
	f.close();
}

const int Failure = 255; // -1 as an exit status

} // namespace

TEST(Brindle, ArgumentCount)
{
	for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}})
	{
		CToolRun r = runTool(args);
		EXPECT_EQ(r.Status, Failure);
		EXPECT_EQ(r.Err, "Bad number of argument\n");
		EXPECT_EQ(r.Out, "");
	}
}

TEST(Brindle, HelpOptionInAnyCaseAndNearMisses)
{
	for (const char *help : {"-h", "-H", "--help", "--Help", "--HELP", "/h", "/H"})
	{
		CToolRun r = runTool({help});
		EXPECT_EQ(r.Status, 1) << help;
		EXPECT_EQ(r.Out, "USAGE : brindle myig.ig\nThis gives the list of the shapes in the instance group\n") << help;
		EXPECT_EQ(r.Err, "");
	}
	for (const char *miss : {"-help", "--h", "/help", "-", ""})
	{
		CToolRun r = runTool({miss});
		EXPECT_EQ(r.Status, Failure) << miss;
		EXPECT_EQ(r.Err, "File not found\n") << miss;
		EXPECT_EQ(r.Out, "");
	}
}

TEST(Brindle, ListsTheShapesInFileOrder)
{
	writeGroup("town.ig", {"house.shape", "", std::string("well\0hidden", 11), "tree.shape"});
	CToolRun r = runTool({"town.ig"});
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "house.shape\n\nwell\ntree.shape\n") << "a name is printed up to its first zero byte";
	EXPECT_EQ(r.Err, "");
	EXPECT_FALSE(std::ifstream("log.log").good()) << "a clean run reports nothing";

	writeGroup("empty.ig", {});
	r = runTool({"empty.ig"});
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "");
}

TEST(Brindle, PathIsOpenedAsTyped)
{
	writeGroup("Town.ig", {"a.shape"});
	EXPECT_EQ(runTool({"Town.ig"}).Out, "a.shape\n");
	CToolRun r = runTool({"TOWN.IG"});
	EXPECT_EQ(r.Status, Failure) << "file names are case-sensitive here";
	EXPECT_EQ(r.Err, "File not found\n");
}

TEST(Brindle, MissingFilesAndArchiveMembers)
{
	CToolRun r = runTool({"missing.ig"});
	EXPECT_EQ(r.Status, Failure);
	EXPECT_EQ(r.Err, "File not found\n");
	EXPECT_FALSE(std::ifstream("log.log").good()) << "a file that cannot be opened leaves no warning";

	r = runTool({"Town.bnp@House.ig"});
	EXPECT_EQ(r.Status, Failure);
	EXPECT_EQ(r.Err, "File not found\n");
	EXPECT_NE(readFile("log.log").find("Couldn't load 'Town.bnp@House.ig'"), std::string::npos);
	EXPECT_NE(r.Out.find("Couldn't load 'Town.bnp@House.ig'"), std::string::npos) << "the warning reaches the console";
}

TEST(Brindle, PathsThatAreNoRegularFileFailAtOnce)
{
	// A FIFO that nobody writes would block an open that waits for a
	// writer; the bound catches a tool that waits.
	ASSERT_EQ(mkfifo("nobody.ig", 0644), 0);
	ASSERT_EQ(mkdir("folder.ig", 0755), 0);
	for (const char *path : {"nobody.ig", "folder.ig", "/dev/zero", "/dev/null"})
	{
		const CToolRun r = runTool({path}, rlim_t(1) << 30, 30);
		EXPECT_EQ(r.Status, Failure) << path;
		EXPECT_EQ(r.Err, "File not found\n") << path;
	}
}

TEST(Brindle, ReadErrorsPrintFileNotFound)
{
	writeGroup("whole.ig", {"a.shape", "b.shape"});
	const std::string whole = readFile("whole.ig");
	writeBytes("cut.ig", std::vector<uint8_t>(whole.begin(), whole.end() - 3));
	CToolRun r = runTool({"cut.ig"});
	EXPECT_EQ(r.Status, Failure);
	EXPECT_EQ(r.Err, "File not found\n");
	EXPECT_EQ(r.Out.find("a.shape"), std::string::npos) << "nothing is listed from a file that failed";
	EXPECT_NE(readFile("log.log").find("Exception will be launched: Read error in file 'cut.ig' (End of file?)"),
	          std::string::npos);

	std::string wrong = whole;
	wrong[3] = 'X';
	writeBytes("check.ig", std::vector<uint8_t>(wrong.begin(), wrong.end()));
	r = runTool({"check.ig"});
	EXPECT_EQ(r.Err, "File not found\n");
	EXPECT_NE(readFile("log.log").find("In Stream: check.ig: Invalid data format"), std::string::npos);
}

TEST(Brindle, EveryBadCountVersionAndIndexFails)
{
	writeBytes("good.ig", badGroup(Valid, 0).Data);
	CToolRun ok = runTool({"good.ig"});
	ASSERT_EQ(ok.Status, 1) << ok.Err;
	ASSERT_EQ(ok.Out, "house.shape\n");

	for (const CBadCase &c : badCases())
	{
		writeBytes("bad.ig", badGroup(c.spot, c.value).Data);
		CToolRun r = runTool({"bad.ig"});
		EXPECT_EQ(r.Status, Failure) << "spot " << c.spot << " value " << c.value << "\n" << r.Err;
		EXPECT_EQ(r.Err, "File not found\n") << "spot " << c.spot << " value " << c.value;
	}
}

TEST(Brindle, LongStringIsReportedByItsCheck)
{
	// A string of 1000000 bytes or more fails the length check; the check
	// reports and the load goes on with the string.
	KV3D::CInstanceGroup g;
	g._Instances.resize(1);
	g._Instances[0].ShapeName = std::string(1000000, 's');
	KVMISC::COFile f;
	ASSERT_TRUE(f.open("long.ig"));
	g.serialize(f);
	f.close();
	CToolRun r = runTool({"long.ig"});
	EXPECT_EQ(r.Status, 1);
	const std::string line = std::string(1000000, 's') + "\n";
	ASSERT_GE(r.Out.size(), line.size());
	EXPECT_EQ(r.Out.substr(r.Out.size() - line.size()), line) << "listed after the check's report";
	EXPECT_NE(readFile("log.log").find("\"len<1000000\""), std::string::npos);
}

TEST(Brindle, MemoryExhaustionEndsWithAClearLine)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
	GTEST_SKIP() << "the sanitizers reserve more address space than the bound allows";
#endif
	// A valid group whose instances need more memory than the process may
	// have.
	KV3D::CInstanceGroup g;
	g._Instances.resize(1500000);
	for (KV3D::CInstance &i : g._Instances)
		i.ShapeName = "x.shape";
	KVMISC::COFile f;
	ASSERT_TRUE(f.open("large.ig"));
	g.serialize(f);
	f.close();
	CToolRun r = runTool({"large.ig"}, rlim_t(128) << 20);
	EXPECT_EQ(r.Status, Failure);
	EXPECT_EQ(r.Err, "brindle: out of memory while loading 'large.ig'\n");
	EXPECT_TRUE(r.Out.empty()) << r.Out.size() << " bytes of output";
}

namespace {

std::string refusedOutputLine(int error)
{
	return std::string("brindle: cannot write to standard output: ") + std::strerror(error) + "\n";
}

} // namespace

TEST(Brindle, RefusedStandardOutputFails)
{
	writeGroup("town.ig", {"house.shape", "tree.shape"});
	// A name of 1000000 bytes fails the length check, whose report goes to
	// the console through the C stream before the list: the run fails before
	// its first line, with a general reason, as the C stream keeps none.
	writeGroup("reported.ig", {std::string(1000000, 's')});
	for (const auto &[arg, error] : {std::pair{"town.ig", ENOSPC}, {"--help", ENOSPC}, {"reported.ig", EIO}})
	{
		CRunSetup full;
		full.OutPath = "/dev/full";
		const CToolRun r = runTool(full, {arg});
		EXPECT_EQ(r.Status, Failure) << arg;
		EXPECT_EQ(r.Err, refusedOutputLine(error)) << arg;
	}

	// A file that may not grow past 100 bytes takes the list up to there,
	// the last line in part; the next write is refused.
	std::vector<std::string> shapes;
	std::string list;
	for (int i = 0; i < 10; ++i)
	{
		shapes.push_back("building_" + std::to_string(i) + std::string(18, 'x') + ".shape");
		list += shapes.back() + "\n";
	}
	writeGroup("long.ig", shapes);
	CRunSetup bounded;
	bounded.FileSize = 100;
	const CToolRun r = runTool(bounded, {"long.ig"});
	EXPECT_EQ(r.Status, Failure);
	EXPECT_EQ(r.Out, list.substr(0, 100));
	EXPECT_EQ(r.Err, refusedOutputLine(EFBIG));
}

TEST(Brindle, ClosedPipeEndsQuietlyBySigpipe)
{
	writeGroup("town.ig", {"house.shape", "tree.shape"});
	// The check's report is the first write, through the C stream.
	writeGroup("reported.ig", {std::string(1000000, 's')});
	for (const char *arg : {"town.ig", "--help", "reported.ig"})
	{
		// SIGPIPE as the parent left it: its default action, ignored (the
		// write gives EPIPE), or blocked.
		for (const auto &[signalSetup, how] :
		     {std::pair{CRunSetup::PipeSignalDefault, ""}, {CRunSetup::PipeSignalIgnored, ", SIGPIPE ignored"},
		      {CRunSetup::PipeSignalBlocked, ", SIGPIPE blocked"}})
		{
			int fds[2];
			ASSERT_EQ(pipe(fds), 0);
			close(fds[0]); // the reader is gone before the first line
			CRunSetup piped;
			piped.OutFd = fds[1];
			piped.PipeSignal = signalSetup;
			const CToolRun r = runTool(piped, {arg});
			close(fds[1]);
			EXPECT_EQ(r.Status, -SIGPIPE) << arg << how;
			EXPECT_EQ(r.Err, "") << arg << how;
		}
	}
}

#ifdef BRINDLE_ALLOCATION_FAULT_EXE
namespace {

// Runs the test build of the tool on path once for every n from 1 to count,
// with allocation n failing (and, when following, every later one too); a
// few runs at a time. The results by n.
std::map<unsigned long, CToolRun> runFailingEachAllocation(const std::string &path, unsigned long count, bool following)
{
	std::map<unsigned long, CRunSetup> setups;
	std::map<unsigned long, CToolRun> runs;
	std::map<pid_t, unsigned long> running;
	unsigned long next = 1;
	while (next <= count || !running.empty())
	{
		if (next <= count && running.size() < 4)
		{
			CRunSetup &s = setups[next];
			s.Exe = BRINDLE_ALLOCATION_FAULT_EXE;
			s.Name = "run" + std::to_string(next);
			s.Env = {"KV_FAIL_ALLOCATION=" + std::to_string(next), following ? "KV_FAIL_FOLLOWING=1" : "KV_FAIL_FOLLOWING=0"};
			running[startRun(s, {path})] = next++;
			continue;
		}
		int status = 0;
		const pid_t pid = waitpid(-1, &status, 0);
		if (pid <= 0)
			break;
		const unsigned long n = running.at(pid);
		running.erase(pid);
		runs[n] = finishRun(setups[n], status);
		unlink((setups[n].Name + ".out").c_str());
		unlink((setups[n].Name + ".err").c_str());
	}
	return runs;
}

// True when every line of text is a line of the warning log on the console.
bool onlyWarnings(const std::string &text)
{
	std::istringstream lines(text);
	std::string line;
	while (std::getline(lines, line))
	{
		if (line.compare(0, 3, "WRN") != 0)
			return false;
	}
	return true;
}

} // namespace

TEST(Brindle, EveryAllocationOfARunMayFail)
{
	// Every version of the small sample, so that the load goes through every
	// reader, and the village, which has the most instances to list.
	for (const char *name : {"old/v0.ig", "old/v1.ig", "old/v2.ig", "old/v3.ig", "old/v4.ig", "old/v5.ig", "village.ig"})
	{
		SCOPED_TRACE(name);
		const std::string sample = std::string(KV_SOURCE_DIR "/samples/") + name;
		std::string list;
		{
			KVMISC::CIFile f;
			ASSERT_TRUE(f.open(sample));
			KV3D::CInstanceGroup g;
			g.serialize(f);
			for (uint32_t i = 0; i < g.getInstanceCount(); ++i)
				list += g.getInstance(i).ShapeName.c_str() + std::string("\n");
			ASSERT_FALSE(list.empty());
		}

		// A clean run gives the number of allocations of a whole run.
		CRunSetup counting;
		counting.Exe = BRINDLE_ALLOCATION_FAULT_EXE;
		counting.Env = {"KV_COUNT_ALLOCATIONS=count.txt"};
		const CToolRun clean = runTool(counting, {sample});
		ASSERT_EQ(clean.Status, 1) << clean.Err;
		ASSERT_EQ(clean.Out, list);
		ASSERT_EQ(clean.Err, "");
		const unsigned long count = std::strtoul(readFile("count.txt").c_str(), nullptr, 10);
		ASSERT_GT(count, 0u);

		const std::vector<std::string> outOfMemory = {
			"brindle: out of memory while loading '" + sample + "'\n",
			"brindle: out of memory while listing '" + sample + "'\n",
			"brindle: out of memory\n",
		};
		for (const bool following : {false, true})
		{
			unsigned long failed = 0, unexpected = 0;
			for (const auto &[n, r] : runFailingEachAllocation(sample, count, following))
			{
				const bool listed = r.Status == 1 && r.Out == list && r.Err.empty();
				// Out of memory: the line, after at most a part of the list.
				const bool outOfMemoryLine = r.Status == Failure && list.compare(0, r.Out.size(), r.Out) == 0 &&
				                             std::find(outOfMemory.begin(), outOfMemory.end(), r.Err) != outOfMemory.end();
				// A memory error of the library's own family ends the load
				// as any read error does, its warning on the console.
				const bool notFound = r.Status == Failure && r.Err == "File not found\n" && onlyWarnings(r.Out);
				failed += outOfMemoryLine || notFound;
				if (!listed && !outOfMemoryLine && !notFound && ++unexpected <= 10)
					ADD_FAILURE() << "allocation " << n << (following ? " and every later one" : "") << " of " << count
					              << " failed: status " << r.Status << "\nstandard error:\n" << r.Err.substr(0, 2000)
					              << "\nstandard output:\n" << r.Out.substr(0, 2000);
			}
			EXPECT_EQ(unexpected, 0u) << "runs that ended otherwise, of " << count;
			EXPECT_GT(failed, 0u) << "no run reported a failed allocation";
		}
	}
}
#endif
