// igmake: writes an instance group file from its text form (see
// tools/igmake/ig_text.h), at the newest group version or an older one.
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "misc/common.h"
#include "misc/file.h"
#include "tools/igmake/ig_text.h"
#include "tools/igmake/legacy_writer.h"

namespace {

const char *const Usage = "usage: igmake [--version N] input.txt output.ig\n"
                          "Writes the instance group described in input.txt; N is the group version, 0 to 5 (default 5).\n";

// Returns the exit code so that main can report and leave in one statement; bad usage and failed
// work both end with 1.
int usageError(const std::string &message)
{
	std::cerr << "igmake: " << message << "\n" << Usage;
	return 1;
}

bool readText(const std::string &path, std::string &text)
{
	// Binary mode hands the parser the bytes as stored, with no line-end translation.
	std::ifstream in(path, std::ios::binary);
	if (!in)
		return false;
	std::ostringstream content;
	content << in.rdbuf();
	// Only the input stream is tested: inserting an empty buffer sets failbit on content, so an
	// empty file still succeeds and gives an empty text.
	if (in.bad())
		return false;
	text = content.str();
	return true;
}

// Version 5 goes through the library's own writer, the older ones through
// the layout writer of this tool.
void writeGroup(KV3D::CInstanceGroup &group, uint32_t version, KVMISC::COFile &file)
{
	if (version == KV3D::CInstanceGroup::CurrentVersion)
	{
		group.serialize(file);
		return;
	}
	std::vector<uint8_t> bytes = IGMAKE::writeLegacyGroup(group, version);
	file.serializeBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

} // namespace

using IGMAKE::EParseError;
using IGMAKE::parseInstanceGroupText;

int main(int argc, char **argv)
{
	uint32_t version = KV3D::CInstanceGroup::CurrentVersion;
	std::string paths[2];
	int pathCount = 0;
	for (int i = 1; i < argc; ++i)
	{
		const std::string arg = argv[i];
		if (arg == "-h" || arg == "--help")
		{
			std::cout << Usage;
			return 0;
		}
		if (arg == "--version")
		{
			if (i + 1 >= argc)
				return usageError("--version needs a value");
			// Advancing i here keeps the loop from taking the version value as a path.
			const std::string value = argv[++i];
			// The length test comes first, so value[0] exists; "3" gives '3' - '0' = 3, while ""
			// and "05" are refused.
			if (value.size() != 1 || value[0] < '0' || value[0] > '5')
				return usageError("unknown group version '" + value + "' (0 to 5)");
			version = static_cast<uint32_t>(value[0] - '0');
			continue;
		}
		// A lone "-" passes as an ordinary file name.
		if (arg.size() > 1 && arg[0] == '-')
			return usageError("unknown option '" + arg + "'");
		// Checked before the store, so pathCount never indexes past paths[1].
		if (pathCount == 2)
			return usageError("too many arguments");
		paths[pathCount++] = arg;
	}
	if (pathCount != 2)
		return usageError("an input and an output file are needed");

	std::string text;
	if (!readText(paths[0], text))
	{
		std::cerr << "igmake: cannot read '" << paths[0] << "'" << std::endl;
		return 1;
	}

	KV3D::CInstanceGroup group;
	try
	{
		parseInstanceGroupText(text, group);
	}
	catch (const EParseError &e)
	{
		std::cerr << "igmake: " << paths[0] << ":" << e.line() << ": " << e.message() << std::endl;
		return 1;
	}

	// The output is opened only after parsing has succeeded, so a faulty input leaves an existing
	// output file untouched.
	KVMISC::COFile file;
	if (!file.open(paths[1]))
	{
		std::cerr << "igmake: cannot create '" << paths[1] << "'" << std::endl;
		return 1;
	}
	try
	{
		writeGroup(group, version, file);
		// Closed inside the try so that an exception from closing also counts as a failed write.
		file.close();
	}
	catch (const std::exception &e)
	{
		// No half-written file is left behind.
		if (file.isOpen())
		{
			// A second exception here must not skip the removal and the message about the first
			// one.
			try
			{
				file.close();
			}
			catch (const std::exception &)
			{
			}
		}
		// Comes after the close because Windows can refuse to delete an open file.
		std::remove(paths[1].c_str());
		std::cerr << "igmake: cannot write '" << paths[1] << "': " << e.what() << std::endl;
		return 1;
	}
	return 0;
}
