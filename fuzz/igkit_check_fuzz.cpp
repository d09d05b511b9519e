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
#include "tools/igkit/check.h"
#include "tools/igkit/group_load.h"
#include "tools/igkit/ig_json.h"

// Fault signals stay with AddressSanitizer, which reports them with the
// input (the library's fault translator would end the process first).
extern "C" const char *__asan_default_options()
{
	return "allow_user_segv_handler=0:handle_segv=1:handle_sigbus=1:handle_sigfpe=1:handle_sigill=1";
}

namespace {

void fail(const char *what)
{
	std::fprintf(stderr, "igkit_check_fuzz: %s\n", what);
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
	const std::vector<IGKIT::CFinding> findings = IGKIT::checkBytes(bytes, "input.ig");
	bool loadError = false;
	for (const IGKIT::CFinding &f : findings)
	{
		if (f.Offset > static_cast<int64_t>(size))
			fail("a finding lies past the end of the input");
		loadError = loadError || f.Code.compare(0, 4, "IG00") == 0;
	}
	const IGKIT::CLoadResult fast = IGKIT::loadGroupBytes(bytes, "input.ig", IGKIT::ELoadMode::Fast);
	if (fast.ok() == loadError)
		fail("check and the library disagree on whether the input loads");
	if (!fast.ok())
		return 0;

	const std::string text =
	    IGKIT::prettyJson(IGKIT::groupToJson(*fast.Group, static_cast<uint32_t>(fast.Version)));
	IGKIT::json j;
	std::string error;
	if (!IGKIT::parseJson(text, j, error))
		fail("the JSON form of a loaded group does not parse");
	KV3D::CInstanceGroup back;
	uint32_t version = 0;
	try
	{
		IGKIT::groupFromJson(j, back, version);
	}
	catch (const IGKIT::json::exception &)
	{
		fail("the JSON form of a loaded group is refused");
	}
	if (IGKIT::libraryBytes(back) != IGKIT::libraryBytes(*fast.Group))
		fail("a group changed on its way through JSON");
	return 0;
}
