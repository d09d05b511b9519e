// libFuzzer target for build's quick road from the JSON text: any text it
// takes, the text's document must read as the same group, at the same
// version, with the same odd bool bytes; read in blocks of a few bytes on
// several threads, it must take or decline the same and give the same
// group. An input that loads as a group is written as JSON, in one piece
// and in blocks on three threads (the same text), and read through that
// text as well, so that the seeds of groups reach the road too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "misc/debug.h"
#include "misc/log.h"
#include "ig/group_load.h"
#include "ig/ig_json.h"
#include "ig/json_write.h"
#include "ig/json_text_stream.h"
#include "ig/parallel.h"
#include "ig/stored_form.h"

// Fault signals stay with AddressSanitizer, which reports them with the
// input (the library's fault translator would end the process first).
extern "C" const char *__asan_default_options()
{
	return "allow_user_segv_handler=0:handle_segv=1:handle_sigbus=1:handle_sigfpe=1:handle_sigill=1";
}

namespace {

void fail(const char *what)
{
	std::fprintf(stderr, "ig_json_fuzz: %s\n", what);
	std::abort();
}

// The bytes of a group, or "unwritable" when its serialize refuses it.
std::vector<uint8_t> bytesOf(KV3D::CInstanceGroup &g, bool &writable)
{
	writable = true;
	try
	{
		return KVIG::libraryBytes(g);
	}
	catch (const std::exception &)
	{
		writable = false;
		return {};
	}
}

// The bytes of a group in the stored form read with it, odd bool bytes
// included.
std::vector<uint8_t> formBytesOf(KV3D::CInstanceGroup &g, uint32_t version, const KVIG::CStoredForm &form,
                                 bool &writable)
{
	writable = true;
	try
	{
		return KVIG::storedFormBytes(g, version, form);
	}
	catch (const std::exception &)
	{
		writable = false;
		return {};
	}
}

void compareRoads(const char *data, size_t size)
{
	// A block of the text's own size: a read past it is caught.
	std::unique_ptr<char[]> text(new char[size + 1]);
	std::copy(data, data + size, text.get());
	std::unique_ptr<KV3D::CInstanceGroup> quick(new KV3D::CInstanceGroup());
	KVIG::CStoredForm quickForm;
	uint32_t quickVersion = 0;
	const bool taken = KVIG::groupFromJsonText(text.get(), size, *quick, quickVersion, &quickForm);
	std::unique_ptr<KV3D::CInstanceGroup> blocks(new KV3D::CInstanceGroup());
	KVIG::CStoredForm blocksForm;
	uint32_t blocksVersion = 0;
	KVIG::parallelSettings().BlockBytes = 64;
	KVIG::parallelSettings().Threads = 3;
	const bool blocksTaken = KVIG::groupFromJsonText(text.get(), size, *blocks, blocksVersion, &blocksForm);
	KVIG::parallelSettings() = KVIG::CParallelSettings();
	if (blocksTaken != taken)
		fail("read in blocks, the text is taken or declined otherwise");
	if (!taken)
		return;
	if (blocksVersion != quickVersion)
		fail("read in blocks, the text gives another version");
	bool quickOk = false, blocksOk = false;
	if (formBytesOf(*quick, quickVersion, quickForm, quickOk) != formBytesOf(*blocks, blocksVersion, blocksForm, blocksOk) ||
	    quickOk != blocksOk)
		fail("read in blocks, the text gives another group or other bool bytes");
	KVIG::json j;
	std::string error;
	if (!KVIG::parseJson(std::string(data, size), j, error))
		fail("a text taken by the quick road does not parse");
	std::unique_ptr<KV3D::CInstanceGroup> document(new KV3D::CInstanceGroup());
	KVIG::CStoredForm documentForm;
	uint32_t documentVersion = 0;
	try
	{
		KVIG::groupFromJson(j, *document, documentVersion, &documentForm);
	}
	catch (const std::exception &)
	{
		fail("a text taken by the quick road is refused by its document");
	}
	if (quickVersion != documentVersion || quickForm.Bools.size() != documentForm.Bools.size())
		fail("the two roads read another version or other bool bytes");
	bool quickWritable = false, documentWritable = false;
	const std::vector<uint8_t> a = bytesOf(*quick, quickWritable);
	const std::vector<uint8_t> b = bytesOf(*document, documentWritable);
	if (quickWritable != documentWritable || a != b)
		fail("the two roads read different groups");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	KVMISC::setupDebug(nullptr, false);
	KVMISC::WarningLog->addNegativeFilter("Exception will be launched: ");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	compareRoads(reinterpret_cast<const char *>(data), size);
	const std::vector<uint8_t> bytes(data, data + size);
	const KVIG::CLoadResult loaded = KVIG::loadGroupBytes(bytes, "input.ig", KVIG::ELoadMode::Fast);
	if (!loaded.ok())
		return 0;
	// The group's text, and the same written in blocks of a few bytes on
	// three threads: the same bytes, or the same refusal.
	std::string text, blocks;
	bool written = true, blocksWritten = true;
	for (std::string *out : {&text, &blocks})
	{
		if (out == &blocks)
		{
			KVIG::parallelSettings().BlockBytes = 64;
			KVIG::parallelSettings().Threads = 3;
		}
		try
		{
			KVIG::writeGroupJson(*loaded.Group, static_cast<uint32_t>(loaded.Version), nullptr,
			                      [out](const char *p, size_t n) {
				                      out->append(p, n);
				                      return true;
			                      });
		}
		catch (const std::exception &)
		{
			(out == &text ? written : blocksWritten) = false;
		}
		KVIG::parallelSettings() = KVIG::CParallelSettings();
	}
	if (written != blocksWritten || (written && text != blocks))
		fail("written in blocks, the group gives another text");
	if (!written)
		return 0;
	compareRoads(text.data(), text.size());
	return 0;
}
