// libFuzzer target for instance group loading: every input must end as a
// loaded group or a refused file, the file and memory streams must agree on
// it, and a loaded group must come back unchanged from a write and a read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "3d/instance_group.h"
#include "misc/common.h"
#include "misc/debug.h"
#include "misc/mem_stream.h"
#include "tools/brindle/load_instance_group.h"

// Every fault signal stays with AddressSanitizer, which reports it with the
// input that caused it: the library's own fault translator would end the
// process before the fuzzer could save that input.
extern "C" const char *__asan_default_options()
{
	return "allow_user_segv_handler=0:handle_segv=1:handle_sigbus=1:handle_sigfpe=1:handle_sigill=1";
}

namespace {

// Where the current input is stored for the loader. An unnamed temporary
// file reopened through /proc keeps parallel fuzzing jobs apart; a fixed
// name in the working directory serves where /proc is missing.
const char *const FallbackInputName = "load_instance_group_fuzz.ig";
bool UseProcPath = true;

void fail(const char *what)
{
	std::fprintf(stderr, "load_instance_group_fuzz: %s\n", what);
	std::abort();
}

// Reads a group from bytes; null when the stream refuses them.
std::unique_ptr<KV3D::CInstanceGroup> readGroup(const std::vector<uint8_t> &bytes)
{
	std::unique_ptr<KV3D::CInstanceGroup> group(new KV3D::CInstanceGroup());
	KVMISC::CMemStream stream(bytes, "fuzz input");
	try
	{
		group->serialize(stream);
	}
	catch (const KVMISC::Exception &)
	{
		return nullptr;
	}
	return group;
}

// Writes a loaded group; a group that was read must always be writable.
std::vector<uint8_t> writeGroup(KV3D::CInstanceGroup &group)
{
	KVMISC::CMemStream stream;
	try
	{
		group.serialize(stream);
	}
	catch (const KVMISC::Exception &e)
	{
		std::fprintf(stderr, "load_instance_group_fuzz: writing raised: %s\n", e.what());
		fail("a loaded group cannot be written");
	}
	return stream.bytes();
}

// sameContent compares floats by value, so a group holding a NaN is not the
// same as itself; the written bytes still tell whether two groups agree.
bool sameGroup(const KV3D::CInstanceGroup &a, const KV3D::CInstanceGroup &b)
{
	if (!a.sameContent(a) || !b.sameContent(b))
		return true;
	return a.sameContent(b);
}

// Stores data where loadInstanceGroup can open it: the returned handle keeps
// the temporary file alive and path names it.
std::FILE *storeInput(const uint8_t *data, size_t size, std::string &path)
{
	std::FILE *file = UseProcPath ? std::tmpfile() : std::fopen(FallbackInputName, "wb");
	if (file == nullptr)
		fail("cannot create the input file");
	if (size != 0 && std::fwrite(data, 1, size, file) != size)
		fail("cannot write the input file");
	if (UseProcPath)
	{
		std::fflush(file);
		path = "/proc/self/fd/" + std::to_string(fileno(file));
	}
	else
	{
		std::fclose(file);
		file = nullptr;
		path = FallbackInputName;
	}
	return file;
}

bool procPathWorks()
{
	std::FILE *file = std::tmpfile();
	if (file == nullptr)
		return false;
	const char probe = 'k';
	bool works = false;
	if (std::fwrite(&probe, 1, 1, file) == 1 && std::fflush(file) == 0)
	{
		const std::string path = "/proc/self/fd/" + std::to_string(fileno(file));
		if (std::FILE *again = std::fopen(path.c_str(), "rb"))
		{
			works = std::fgetc(again) == probe;
			std::fclose(again);
		}
	}
	std::fclose(file);
	return works;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	// A failed check must only be logged: the interactive report would wait
	// for an answer on the terminal.
	setenv("KIVO_IGNORE_ASSERT", "1", 0);
	// No log file, and no console line for every refused input: building
	// each stream exception writes this warning, millions of times a run.
	KVMISC::setupDebug(nullptr, false);
	KVMISC::WarningLog->addNegativeFilter("Exception will be launched");
	UseProcPath = procPathWorks();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The path the tool takes.
	std::string path;
	std::FILE *held = storeInput(data, size, path);
	std::unique_ptr<KV3D::CInstanceGroup> fromFile(loadInstanceGroup(path.c_str()));
	if (held != nullptr)
		std::fclose(held);

	// The same bytes through the memory stream.
	const std::vector<uint8_t> input(data, data + size);
	std::unique_ptr<KV3D::CInstanceGroup> group = readGroup(input);

	if ((fromFile != nullptr) != (group != nullptr))
		fail(group != nullptr ? "the file stream refuses what the memory stream reads"
		                      : "the file stream reads what the memory stream refuses");
	if (group == nullptr)
		return 0;
	if (!sameGroup(*fromFile, *group))
		fail("the file and memory streams read different groups");

	// A loaded group written back must read as the same group, and writing
	// that one must give the same bytes again.
	const std::vector<uint8_t> written = writeGroup(*group);
	std::unique_ptr<KV3D::CInstanceGroup> reread = readGroup(written);
	if (reread == nullptr)
		fail("the bytes written for a loaded group do not load");
	if (!sameGroup(*group, *reread))
		fail("a loaded group written and read back is not the same group");
	if (writeGroup(*reread) != written)
		fail("writing the group read back gives other bytes");
	if (writeGroup(*fromFile) != written)
		fail("the groups read by the file and memory streams write different bytes");
	return 0;
}
