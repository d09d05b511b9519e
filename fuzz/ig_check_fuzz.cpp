// libFuzzer target for igkit's check and JSON form: every input must end in
// findings without a fault, a group that loads must come back unchanged
// through its JSON text, and check must agree with the library on whether
// the bytes load.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "misc/debug.h"
#include "misc/log.h"
#include "ig/check.h"
#include "ig/group_load.h"
#include "ig/ig_json.h"
#include "ig/json_write.h"
#include "ig/json_read.h"

// Fault signals stay with AddressSanitizer, which reports them with the
// input (the library's fault translator would end the process first).
extern "C" const char *__asan_default_options()
{
	return "allow_user_segv_handler=0:handle_segv=1:handle_sigbus=1:handle_sigfpe=1:handle_sigill=1";
}

namespace {

void fail(const char *what)
{
	std::fprintf(stderr, "ig_check_fuzz: %s\n", what);
	std::abort();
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
	const std::vector<uint8_t> bytes(data, data + size);
	const std::vector<KVIG::CFinding> findings = KVIG::checkBytes(bytes, "input.ig");
	bool loadError = false;
	for (const KVIG::CFinding &f : findings)
	{
		if (f.Offset > static_cast<int64_t>(size))
			fail("a finding lies past the end of the input");
		loadError = loadError || f.Code.compare(0, 4, "IG00") == 0;
	}
	const KVIG::CLoadResult fast = KVIG::loadGroupBytes(bytes, "input.ig", KVIG::ELoadMode::Fast);
	if (fast.ok() == loadError)
		fail("check and the library disagree on whether the input loads");
	if (!fast.ok())
		return 0;

	const std::string text =
	    KVIG::prettyJson(KVIG::groupToJson(*fast.Group, static_cast<uint32_t>(fast.Version)));
	KVIG::json j;
	std::string error;
	if (!KVIG::parseJson(text, j, error))
		fail("the JSON form of a loaded group does not parse");
	KV3D::CInstanceGroup back;
	uint32_t version = 0;
	try
	{
		KVIG::groupFromJson(j, back, version);
	}
	catch (const KVIG::json::exception &)
	{
		fail("the JSON form of a loaded group is refused");
	}
	if (KVIG::libraryBytes(back) != KVIG::libraryBytes(*fast.Group))
		fail("a group changed on its way through JSON");
	return 0;
}
