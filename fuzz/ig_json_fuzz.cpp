// libFuzzer target for the reader of the JSON text (readGroupJson): any text
// it takes gives a group whose dump reads back to the same bytes, and the
// text's parsed document (parseJson, then groupFromJson) takes the same texts
// and reads them as the same group. An input that loads as a group is read
// through the JSON text of that group as well, so that the seeds of groups
// reach the reader too.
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
#include "ig/json_read.h"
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

// The bytes build writes for a group read with its version and stored form.
std::vector<uint8_t> builtBytes(KV3D::CInstanceGroup &g, uint32_t version, const KVIG::CStoredForm &form, bool &writable)
{
	writable = true;
	try
	{
		return form.empty() ? KVIG::libraryBytes(g, version) : KVIG::storedFormBytes(g, version, form);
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
	KVIG::CStoredForm form;
	uint32_t version = 0;
	std::string error;
	std::unique_ptr<KV3D::CInstanceGroup> group = KVIG::readGroupJson(text.get(), size, version, &form, error);
	KVIG::json j;
	std::string documentError;
	std::unique_ptr<KV3D::CInstanceGroup> document(new KV3D::CInstanceGroup());
	KVIG::CStoredForm documentForm;
	uint32_t documentVersion = 0;
	bool documentOk = KVIG::parseJson(std::string(data, size), j, documentError);
	if (documentOk)
	{
		try
		{
			KVIG::groupFromJson(j, *document, documentVersion, &documentForm);
		}
		catch (const std::exception &)
		{
			documentOk = false;
		}
	}
	if ((group != nullptr) != documentOk)
		fail(group != nullptr ? "a text the reader takes is refused by its document" : "a text its document takes is refused by the reader");
	if (group == nullptr)
	{
		if (error.empty())
			fail("a refusal without its reason");
		return;
	}
	if (version != documentVersion || form.Bools.size() != documentForm.Bools.size() ||
	    form.Versions.size() != documentForm.Versions.size())
		fail("the reader and the document read another version or stored form");
	bool writable = false, documentWritable = false;
	const std::vector<uint8_t> a = builtBytes(*group, version, form, writable);
	const std::vector<uint8_t> b = builtBytes(*document, documentVersion, documentForm, documentWritable);
	if (writable != documentWritable || a != b)
		fail("the reader and the document read different groups");
	if (!writable)
		return;
	// The dump of what was read builds to the same bytes.
	std::string dump;
	if (!KVIG::writeGroupJson(*group, version, &form, [&dump](const char *p, size_t n) {
		    dump.append(p, n);
		    return true;
	    }))
		fail("the group read cannot be dumped");
	KVIG::CStoredForm backForm;
	uint32_t backVersion = 0;
	std::unique_ptr<KV3D::CInstanceGroup> back = KVIG::readGroupJson(dump.data(), dump.size(), backVersion, &backForm, error);
	if (back == nullptr)
		fail("the dump of a group read is refused");
	bool backWritable = false;
	if (backVersion != version || builtBytes(*back, backVersion, backForm, backWritable) != a)
		fail("the dump of a group read builds to other bytes");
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
	std::string text;
	try
	{
		KVIG::writeGroupJson(*loaded.Group, static_cast<uint32_t>(loaded.Version), nullptr,
		                      [&text](const char *p, size_t n) {
			                      text.append(p, n);
			                      return true;
		                      });
	}
	catch (const std::exception &)
	{
		return 0;
	}
	compareRoads(text.data(), text.size());
	return 0;
}
