#include "misc/os.h"

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

using namespace KVMISC;

TEST(Os, ThreadIdsDifferBetweenThreads)
{
	const uint32_t mine = OS::threadId();
	uint32_t other = 0;
	std::thread t([&] { other = OS::threadId(); });
	t.join();
	EXPECT_NE(mine, 0u);
	EXPECT_NE(other, 0u);
	EXPECT_NE(mine, other);
	EXPECT_EQ(mine, OS::threadId());
}

TEST(Os, ExecutablePathNamesThisProgram)
{
	const std::string path = OS::executablePath();
	EXPECT_EQ(std::filesystem::path(path).filename(), "os_test");
	// The length bound cuts the path, it never overflows.
	EXPECT_EQ(OS::executablePath(4), path.substr(0, 4));
}

TEST(Os, CurrentDirectoryMatchesTheWorkingDirectory)
{
	EXPECT_EQ(OS::currentDirectory(), std::filesystem::current_path().string());
	// A buffer too small for the path gives nothing rather than a cut path.
	EXPECT_EQ(OS::currentDirectory(2), "");
}

TEST(Os, NoDebuggerUnderTheTestRunner)
{
	EXPECT_FALSE(OS::debuggerPresent());
}

TEST(Os, BreakpointWithoutDebuggerEndsTheProcessWithTheTrap)
{
	EXPECT_EXIT(OS::breakpoint(), testing::KilledBySignal(SIGTRAP), "");
}
