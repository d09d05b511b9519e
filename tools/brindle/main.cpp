// brindle: lists the shape name of every instance of an instance group file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "misc/console_output.h"
#include "tools/brindle/load_instance_group.h"

namespace {

// The exit status of every failure: main's -1.
const int FailureStatus = 255;

// Memory that runs out where main cannot catch it (a start-up object before
// main, a static destructor after it) ends in std::terminate: a
// std::bad_alloc there is the tool's line and status. Installed before any
// other start-up object of the program is built: the libraries' objects have
// the default priority, which comes later.
struct CTerminateOnOutOfMemory
{
	CTerminateOnOutOfMemory() { KVMISC::endOnOutOfMemory("brindle: out of memory\n", FailureStatus); }
};
__attribute__((init_priority(101))) CTerminateOnOutOfMemory TerminateOnOutOfMemory;

// The three help spellings, compared without regard to the case of a to z
// (the program never sets a locale); only an exact match counts.
bool isHelpOption(const char *arg)
{
	for (const char *help : {"-H", "--HELP", "/H"})
	{
		size_t i = 0;
		for (; arg[i] != 0 && help[i] != 0; ++i)
		{
			const char c = arg[i] >= 'a' && arg[i] <= 'z' ? static_cast<char>(arg[i] - 'a' + 'A') : arg[i];
			if (c != help[i])
				break;
		}
		if (arg[i] == 0 && help[i] == 0)
			return true;
	}
	return false;
}

// What the C stream holds goes to the system first, so the order of
// everything on standard output stays. A write that the C stream had refused
// (the console displayer writes through it) counts as refused here as well;
// the C stream keeps no reason for it, so it is EPIPE when the reader has
// gone and a general EIO otherwise. 0, or the errno of the refusal.
int flushStandardOutput()
{
	if (std::fflush(stdout) != 0)
		return errno;
	if (std::ferror(stdout))
		return KVMISC::standardOutputReaderGone() ? EPIPE : EIO;
	return 0;
}

// The two usage lines, each handed to the system before the next. 0, or the
// errno of the first refused write.
int printUsage()
{
	int error = flushStandardOutput();
	for (const char *line : {"USAGE : brindle myig.ig\n", "This gives the list of the shapes in the instance group\n"})
	{
		if (error != 0)
			break;
		error = KVMISC::writeStandardOutput(line, std::strlen(line));
	}
	return error;
}

// One line per instance, each handed to the system with one write before the
// next is printed; the line is put together in a buffer of our own. A name
// ends at its first zero byte, as a C string does. 0, or the errno of the
// first refused write, after which nothing more is written. Throws
// std::bad_alloc when the buffer cannot grow.
int printShapeNames(const KV3D::CInstanceGroup &group)
{
	if (const int error = flushStandardOutput())
		return error;
	std::vector<char> line;
	for (uint32_t i = 0; i < group.getInstanceCount(); ++i)
	{
		const std::string &name = group.getInstance(i).ShapeName;
		const void *zero = std::memchr(name.data(), 0, name.size());
		const size_t length = zero != nullptr ? static_cast<const char *>(zero) - name.data() : name.size();
		if (line.size() < length + 1)
			line.resize(length + 1);
		std::memcpy(line.data(), name.data(), length);
		line[length] = '\n';
		if (const int error = KVMISC::writeStandardOutput(line.data(), length + 1))
			return error;
	}
	return 0;
}

// The end of a run whose standard output refused a write. A reader that has
// gone away ends the run quietly by SIGPIPE, as it ends any console tool;
// any other refusal is a failure with its reason.
int failOnOutput(int error)
{
	if (error == EPIPE)
		KVMISC::endByBrokenPipe();
	KVMISC::writeStandardError({"brindle: cannot write to standard output: ", std::strerror(error), "\n"});
	return -1;
}

} // namespace

// The loaded group, kept until the process ends (and reachable, so that leak
// checkers do not report it).
KV3D::CInstanceGroup *TheLoadedGroup = nullptr;

namespace {

int run(int argc, char **argv)
{
	if (argc != 2)
	{
		std::cerr << "Bad number of argument" << std::endl;
		return -1;
	}

	// The help option is recognised in any letter case; file names are
	// case-sensitive here, so the file is opened under the path as typed.
	if (isHelpOption(argv[1]))
	{
		if (const int error = printUsage())
			return failOnOutput(error);
		return 1;
	}

	KV3D::CInstanceGroup *group = nullptr;
	try
	{
		group = loadInstanceGroup(argv[1]);
	}
	catch (const std::bad_alloc &)
	{
		KVMISC::writeStandardError({"brindle: out of memory while loading '", argv[1], "'\n"});
		return -1;
	}
	catch (const std::exception &e)
	{
		std::cerr << "brindle: cannot load '" << argv[1] << "': " << e.what() << std::endl;
		return -1;
	}
	if (group == nullptr)
	{
		std::cerr << "File not found" << std::endl;
		return -1;
	}

	TheLoadedGroup = group;
	int error = 0;
	try
	{
		error = printShapeNames(*group);
	}
	catch (const std::bad_alloc &)
	{
		KVMISC::writeStandardError({"brindle: out of memory while listing '", argv[1], "'\n"});
		return -1;
	}
	if (error != 0)
		return failOnOutput(error);
	return 1;
}

} // namespace

int main(int argc, char **argv)
{
	try
	{
		return run(argc, argv);
	}
	catch (const std::bad_alloc &)
	{
		KVMISC::writeStandardError({"brindle: out of memory\n"});
		return -1;
	}
}
