// Where igkit's outputs go: a path naming an open descriptor is written
// through it, so a shell's redirection keeps what it holds; an existing file
// keeps its links, owner, group and mode (another user's cases run as root
// only); a write ended by SIGINT, SIGTERM or SIGHUP leaves no temporary file
// and the process ends by the signal; and a temporary name fits wherever
// the final name does.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "3d/instance_group.h"
#include "tools/igkit/common.h"
#include "ig/group_load.h"

namespace {

const uid_t Nobody = 65534;

std::string sourcePath(const std::string &relative) { return std::string(KV_SOURCE_DIR) + "/" + relative; }

std::string readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

struct stat statusOf(const std::string &path)
{
	struct stat st;
	std::memset(&st, 0, sizeof st);
	EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
	return st;
}

// The entries of folder whose names start with prefix.
std::vector<std::string> entriesStarting(const std::string &folder, const std::string &prefix)
{
	std::vector<std::string> found;
	if (DIR *d = ::opendir(folder.c_str()))
	{
		while (dirent *e = ::readdir(d))
		{
			if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
				found.push_back(e->d_name);
		}
		::closedir(d);
	}
	return found;
}

struct CRun
{
	int Status = -1;
	std::string Err;
};

// Runs a shell command line, as uid (and its group) when uid is not -1,
// with $IGKIT naming the tool; standard error is collected.
CRun shell(const std::string &command, uid_t uid = static_cast<uid_t>(-1))
{
	int err[2];
	if (::pipe(err) != 0)
		return {};
	const pid_t pid = ::fork();
	if (pid == 0)
	{
		::dup2(err[1], 2);
		// Nothing of the test's own descriptors reaches the tool.
		::close_range(3, ~0u, 0);
		if (uid != static_cast<uid_t>(-1) && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
			::_exit(127);
		::setenv("IGKIT", IGKIT_EXE, 1);
		::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
		::_exit(127);
	}
	::close(err[1]);
	CRun r;
	char buffer[4096];
	ssize_t n;
	while ((n = ::read(err[0], buffer, sizeof buffer)) > 0)
		r.Err.append(buffer, static_cast<size_t>(n));
	::close(err[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return r;
}

std::string sample() { return sourcePath("samples/village.ig"); }

// The dump of the sample as written to a fresh file.
std::string referenceDump()
{
	const CRun r = shell("$IGKIT dump '" + sample() + "' -o reference.json");
	EXPECT_EQ(r.Status, 0) << r.Err;
	return readFile("reference.json");
}

bool runningAsRoot() { return ::geteuid() == 0; }

#define SKIP_UNLESS_ROOT()                                                                                              \
	if (!runningAsRoot())                                                                                               \
	GTEST_SKIP() << "needs root to act as uid 65534 and to give files to another user"

// A folder uid 65534 can reach: the test's working folder is private to
// its creator.
void openWorkingFolderToAll() { ASSERT_EQ(::chmod(".", 0755), 0); }

} // namespace

// Each redirection the shell set up keeps what it wrote around the output,
// and the file it holds open stays the same file.
TEST(IgkitOutputDescriptor, ShellRedirectionsKeepWhatTheShellWrote)
{
	const std::string ref = referenceDump();
	const std::string in = "'" + sample() + "'";
	ASSERT_EQ(::symlink("/dev/stdout", "to-stdout"), 0);
	struct CCase
	{
		const char *What;
		std::string Command;
		std::string Expected;
	};
	const CCase cases[] = {
	    {"append to standard output", "$IGKIT dump " + in + " -o /dev/stdout >> f", "before\n" + ref},
	    {"a group's standard output", "{ echo header; $IGKIT dump " + in + " -o /dev/stdout; echo footer; } > f",
	     "header\n" + ref + "footer\n"},
	    {"append to standard error", "$IGKIT dump " + in + " -o /dev/stderr 2>> f", "before\n" + ref},
	    {"descriptor 3 through /dev/fd", "{ echo header >&3; $IGKIT dump " + in + " -o /dev/fd/3; echo footer >&3; } 3> f",
	     "header\n" + ref + "footer\n"},
	    {"descriptor 3 through /proc/self/fd", "$IGKIT dump " + in + " -o /proc/self/fd/3 3>> f", "before\n" + ref},
	    {"a link to /dev/stdout", "$IGKIT dump " + in + " -o to-stdout >> f", "before\n" + ref},
	};
	for (const CCase &c : cases)
	{
		SCOPED_TRACE(c.What);
		writeFile("f", "before\n");
		const ino_t inode = statusOf("f").st_ino;
		const CRun r = shell(c.Command);
		EXPECT_EQ(r.Status, 0) << r.Err;
		EXPECT_EQ(readFile("f"), c.Expected);
		EXPECT_EQ(statusOf("f").st_ino, inode);
	}

	// build's binary output the same way.
	writeFile("f", "before\n");
	const CRun built = shell("$IGKIT build '" + sourcePath("samples/village.json") + "' -o /dev/stdout >> f");
	EXPECT_EQ(built.Status, 0) << built.Err;
	EXPECT_EQ(readFile("f"), "before\n" + readFile(sample()));

	// A descriptor that is not open is refused, and nothing is made. (A low
	// number may be one the tool opened for itself, on any file.)
	const CRun closed = shell("$IGKIT dump " + in + " -o /dev/fd/250");
	EXPECT_EQ(closed.Status, IGKIT::StatusCannotWrite);
	EXPECT_EQ(closed.Err, "igkit: /dev/fd/250: cannot write: Bad file descriptor\n");
}

// A file with another link is written in place, so both names show the
// new content; a file with one link keeps its mode through the replacement.
TEST(IgkitOutputRegular, ExistingFileKeepsItsLinksAndMode)
{
	const std::string ref = referenceDump();
	writeFile("a", "old");
	ASSERT_EQ(::link("a", "b"), 0);
	ASSERT_EQ(::chmod("a", 0604), 0);
	const CRun r = shell("$IGKIT dump '" + sample() + "' -o a");
	EXPECT_EQ(r.Status, 0) << r.Err;
	EXPECT_EQ(readFile("a"), ref);
	EXPECT_EQ(readFile("b"), ref);
	EXPECT_EQ(statusOf("a").st_ino, statusOf("b").st_ino);
	EXPECT_EQ(statusOf("b").st_nlink, 2u);
	EXPECT_EQ(statusOf("b").st_mode & 07777, 0604u);

	writeFile("single", "old");
	ASSERT_EQ(::chmod("single", 0640), 0);
	EXPECT_EQ(shell("$IGKIT dump '" + sample() + "' -o single").Status, 0);
	EXPECT_EQ(readFile("single"), ref);
	EXPECT_EQ(statusOf("single").st_mode & 07777, 0640u);
	EXPECT_EQ(entriesStarting(".", ".single.").size(), 0u);
}

// Root writing another user's file leaves it that user's, with its group
// and mode.
TEST(IgkitOutputOwners, RootKeepsTheOwnerAndGroupOfAFile)
{
	SKIP_UNLESS_ROOT();
	const std::string ref = referenceDump();
	struct CCase
	{
		uid_t Owner;
		gid_t Group;
		mode_t Mode;
	};
	for (const CCase c : {CCase{Nobody, Nobody, 0640}, CCase{0, Nobody, 0620}, CCase{Nobody, 0, 04755}})
	{
		SCOPED_TRACE(std::to_string(c.Owner) + ":" + std::to_string(c.Group));
		writeFile("owned", "old");
		ASSERT_EQ(::chown("owned", c.Owner, c.Group), 0);
		ASSERT_EQ(::chmod("owned", c.Mode), 0);
		const CRun r = shell("$IGKIT dump '" + sample() + "' -o owned");
		EXPECT_EQ(r.Status, 0) << r.Err;
		EXPECT_EQ(readFile("owned"), ref);
		const struct stat st = statusOf("owned");
		EXPECT_EQ(st.st_uid, c.Owner);
		EXPECT_EQ(st.st_gid, c.Group);
		EXPECT_EQ(st.st_mode & 07777, c.Mode);
	}
}

// Another user writes what it may write, as >> would, and no more: a
// writable file in a folder it may not write is written in place; a file it
// may not write in a folder it may write is refused, not taken over.
TEST(IgkitOutputOwners, AnotherUserWritesWhatItMayWrite)
{
	SKIP_UNLESS_ROOT();
	openWorkingFolderToAll();
	const std::string ref = referenceDump();
	const std::string command = "$IGKIT dump '" + sample() + "' -o ";

	ASSERT_EQ(::mkdir("closed", 0755), 0);
	writeFile("closed/open.json", "old");
	ASSERT_EQ(::chmod("closed/open.json", 0666), 0);
	const ino_t inode = statusOf("closed/open.json").st_ino;
	const CRun inPlace = shell(command + "closed/open.json", Nobody);
	EXPECT_EQ(inPlace.Status, 0) << inPlace.Err;
	EXPECT_EQ(readFile("closed/open.json"), ref);
	const struct stat st = statusOf("closed/open.json");
	EXPECT_EQ(st.st_ino, inode);
	EXPECT_EQ(st.st_uid, 0u);
	EXPECT_EQ(st.st_mode & 07777, 0666u);

	ASSERT_EQ(::mkdir("shared", 0777), 0);
	ASSERT_EQ(::chmod("shared", 0777), 0);
	writeFile("shared/roots.json", "old");
	ASSERT_EQ(::chmod("shared/roots.json", 0644), 0);
	const CRun refused = shell(command + "shared/roots.json", Nobody);
	EXPECT_EQ(refused.Status, IGKIT::StatusCannotWrite);
	EXPECT_EQ(refused.Err, "igkit: shared/roots.json: cannot write: Permission denied\n");
	EXPECT_EQ(readFile("shared/roots.json"), "old");
	EXPECT_EQ(statusOf("shared/roots.json").st_uid, 0u);
	EXPECT_EQ(entriesStarting("shared", ".roots.json.").size(), 0u);

	// Its own file there is still replaced whole, and stays its own.
	writeFile("shared/own.json", "old");
	ASSERT_EQ(::chown("shared/own.json", Nobody, Nobody), 0);
	const CRun own = shell(command + "shared/own.json", Nobody);
	EXPECT_EQ(own.Status, 0) << own.Err;
	EXPECT_EQ(readFile("shared/own.json"), ref);
	EXPECT_EQ(statusOf("shared/own.json").st_uid, Nobody);
}

namespace {

// A group whose dump takes long enough to be caught while it is written
// (about 60 MB of JSON).
void writeBigGroup(const std::string &path)
{
	KV3D::CInstanceGroup g;
	g._Instances.resize(150000);
	for (size_t i = 0; i < g._Instances.size(); ++i)
	{
		KV3D::CInstance &in = g._Instances[i];
		in.ShapeName = "shapes/building_" + std::to_string(i) + ".shape";
		in.InstanceName = "instance " + std::to_string(i);
		in.Scale = KVMISC::CVector(1, 1, 1);
		in.Position = KVMISC::CVector(static_cast<float>(i), 2, 3);
		in.ParentIndex = -1;
	}
	const std::vector<uint8_t> bytes = IGKIT::libraryBytes(g);
	std::ofstream(path, std::ios::binary)
	    .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// igkit dump input -o output as a child process, with the end signals at
// their default action (or SIGHUP ignored), standard output and error to
// /dev/null.
pid_t startDump(const std::string &input, const std::string &output, bool ignoreHangUp = false)
{
	const pid_t pid = ::fork();
	if (pid == 0)
	{
		for (const int sig : {SIGINT, SIGTERM, SIGHUP})
			::signal(sig, SIG_DFL);
		if (ignoreHangUp)
			::signal(SIGHUP, SIG_IGN);
		sigset_t none;
		sigemptyset(&none);
		::sigprocmask(SIG_SETMASK, &none, nullptr);
		const int null = ::open("/dev/null", O_RDWR);
		::dup2(null, 1);
		::dup2(null, 2);
		::close_range(3, ~0u, 0);
		::execl(IGKIT_EXE, "igkit", "dump", input.c_str(), "-o", output.c_str(), static_cast<char *>(nullptr));
		::_exit(127);
	}
	return pid;
}

// Waits for a temporary file of prefix in folder to appear, then stops the
// child there: true, with its name, when the child is stopped while the
// file exists.
bool stopWhileWriting(pid_t pid, const std::string &folder, const std::string &prefix, std::string &temporary)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
	while (std::chrono::steady_clock::now() < deadline)
	{
		if (!entriesStarting(folder, prefix).empty())
		{
			::kill(pid, SIGSTOP);
			int status = 0;
			if (::waitpid(pid, &status, WUNTRACED) != pid || !WIFSTOPPED(status))
				return false;
			const std::vector<std::string> found = entriesStarting(folder, prefix);
			if (found.size() != 1)
				return false;
			temporary = found[0];
			return true;
		}
		int status = 0;
		if (::waitpid(pid, &status, WNOHANG) == pid)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return false;
}

int waitFor(pid_t pid)
{
	int status = 0;
	::waitpid(pid, &status, 0);
	return status;
}

} // namespace

// A dump ended by each of the signals removes its temporary file, leaves the
// old output as it was, and ends by that signal.
TEST(IgkitOutputSignals, EndedWriteLeavesNoTemporaryFile)
{
	writeBigGroup("big.ig");
	for (const int sig : {SIGINT, SIGTERM, SIGHUP})
	{
		SCOPED_TRACE(strsignal(sig));
		writeFile("out.json", "old");
		const pid_t pid = startDump("big.ig", "out.json");
		std::string temporary;
		const bool caught = stopWhileWriting(pid, ".", ".out.json.", temporary);
		if (!caught)
			::kill(pid, SIGKILL);
		ASSERT_TRUE(caught) << "the dump was not caught while it wrote";
		::kill(pid, sig);
		::kill(pid, SIGCONT);
		const int status = waitFor(pid);
		EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
		EXPECT_EQ(entriesStarting(".", ".out.json.").size(), 0u);
		EXPECT_EQ(readFile("out.json"), "old");
	}

	// An ignored signal stays ignored: the dump goes on and completes.
	const pid_t pid = startDump("big.ig", "out.json", true);
	std::string temporary;
	ASSERT_TRUE(stopWhileWriting(pid, ".", ".out.json.", temporary));
	::kill(pid, SIGHUP);
	::kill(pid, SIGCONT);
	const int status = waitFor(pid);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	EXPECT_EQ(entriesStarting(".", ".out.json.").size(), 0u);
	EXPECT_EQ(readFile("out.json").compare(0, 2, "{\n"), 0);
}

// The temporary name of a long output name is shortened to the folder's
// limit, never inside a UTF-8 character; names up to the limit are written,
// and a path longer than PATH_MAX allows only once its temporary name is
// added still is.
TEST(IgkitOutputNames, TemporaryNameFitsWhereverTheNameDoes)
{
	const std::string ref = referenceDump();
	std::string accented;
	for (int i = 0; i < 125; ++i)
		accented += "\xC3\xA9"; // é, 250 bytes in all
	writeBigGroup("big.ig");
	const pid_t pid = startDump("big.ig", accented);
	std::string temporary;
	const bool caught = stopWhileWriting(pid, ".", ".\xC3\xA9", temporary);
	::kill(pid, SIGCONT);
	const int status = waitFor(pid);
	ASSERT_TRUE(caught);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
	// "." + 123 whole characters + "." + 6: 254 bytes, the 124th character
	// not cut in two.
	EXPECT_EQ(temporary.size(), 254u);
	EXPECT_EQ(temporary.substr(0, 248), "." + accented.substr(0, 246) + ".");
	EXPECT_EQ(readFile(accented).compare(0, 2, "{\n"), 0);

	for (const size_t length : {size_t(247), size_t(248), size_t(250), size_t(255)})
	{
		SCOPED_TRACE(length);
		const std::string name(length, 'n');
		const CRun r = shell("$IGKIT dump '" + sample() + "' -o " + name);
		EXPECT_EQ(r.Status, 0) << r.Err;
		EXPECT_EQ(readFile(name), ref);
	}
	const std::string tooLong(256, 'n');
	const CRun r = shell("$IGKIT dump '" + sample() + "' -o " + tooLong);
	EXPECT_EQ(r.Status, IGKIT::StatusCannotWrite);
	EXPECT_EQ(r.Err, "igkit: " + tooLong + ": cannot write: File name too long\n");

	// A folder path that leaves room for "out.json" and not for its
	// temporary name beside it.
	std::string folder = ".";
	while (folder.size() + 200 + 1 + 8 < PATH_MAX - 1)
	{
		folder += "/" + std::string(199, 'd');
		ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder.size();
	}
	std::string last(PATH_MAX - 1 - folder.size() - 1 - 8 - 1, 'e');
	folder += "/" + last;
	ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
	const std::string deep = folder + "/out.json";
	ASSERT_EQ(deep.size(), size_t(PATH_MAX - 1));
	const CRun d = shell("$IGKIT dump '" + sample() + "' -o " + deep);
	EXPECT_EQ(d.Status, 0) << d.Err;
	EXPECT_EQ(readFile(deep), ref);
}
