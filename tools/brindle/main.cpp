// brindle: lists the shape name of every instance of an instance group file.
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "misc/console_output.h"
#include "tools/brindle/load_instance_group.h"

namespace {

// Upper-cases a to z only, as the program never sets a locale.
std::string upperAscii(const char *text)
{
	std::string s(text);
	for (char &c : s)
	{
		if (c >= 'a' && c <= 'z')
			c = static_cast<char>(c - 'a' + 'A');
	}
	return s;
}

// One line per instance, each handed to the system with one write before the
// next is printed; the line is put together in a buffer of our own. What
// std::cout and the console displayer left in stdout goes first, so the order
// of everything on standard output stays. A name ends at its first zero byte,
// as a C string does. After a refused write nothing more is written, as
// std::cout stops once it has failed.
void printShapeNames(const KV3D::CInstanceGroup &group)
{
	std::fflush(stdout);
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
		if (!KVMISC::writeStandardOutput(line.data(), length + 1))
			return;
	}
}

} // namespace

// The loaded group, kept until the process ends (and reachable, so that leak
// checkers do not report it).
KV3D::CInstanceGroup *TheLoadedGroup = nullptr;

int main(int argc, char **argv)
{
	if (argc != 2)
	{
		std::cerr << "Bad number of argument" << std::endl;
		return -1;
	}

	// The upper-cased argument decides the help option only: file names are
	// case-sensitive here, so the file is opened under the path as typed.
	const std::string option = upperAscii(argv[1]);
	if (option == "-H" || option == "--HELP" || option == "/H")
	{
		std::cout << "USAGE : brindle myig.ig" << std::endl;
		std::cout << "This gives the list of the shapes in the instance group" << std::endl;
		return 1;
	}

	KV3D::CInstanceGroup *group = nullptr;
	try
	{
		group = loadInstanceGroup(argv[1]);
	}
	catch (const std::bad_alloc &)
	{
		std::cerr << "brindle: out of memory while loading '" << argv[1] << "'" << std::endl;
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
	printShapeNames(*group);
	return 1;
}
