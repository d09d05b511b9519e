// The brindle tool as a user runs it: arguments, output streams, exit status,
// and every kind of bad file.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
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

// Runs the tool with the given arguments, its output streams in files. The
// address space is bounded so that an allocation far beyond the file's size
// fails the run (the address sanitizer reserves too much for such a bound).
// With a time bound, a run that has not ended by then is ended by SIGALRM.
CToolRun runTool(const std::vector<std::string> &args, rlim_t addressSpace = rlim_t(1) << 30, unsigned timeBound = 0)
{
	pid_t pid = fork();
	if (pid == 0)
	{
		if (timeBound != 0)
			alarm(timeBound);
		int out = open("tool.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int err = open("tool.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(out, 1);
		dup2(err, 2);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
		(void)addressSpace;
#else
		rlimit limit = {addressSpace, addressSpace};
		setrlimit(RLIMIT_AS, &limit);
#endif
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(BRINDLE_EXE));
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(BRINDLE_EXE, argv.data());
		_exit(127);
	}
	int status = 0;
	waitpid(pid, &status, 0);
	CToolRun r;
	r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
	r.Out = readFile("tool.out");
	r.Err = readFile("tool.err");
	return r;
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
