// Loads, checks and writes of groups in four threads at once, as the Python
// module's thread pools run them without the interpreter lock: the library's
// process-wide state that they touch (the logs an exception reaches, the
// stream checks) under ThreadSanitizer in the sanitizer build.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "misc/debug.h"
#include "misc/log.h"
#include "tools/igkit/check.h"
#include "tools/igkit/group_load.h"
#include "tools/igkit/stored_form.h"

namespace {

TEST(GroupLoadThreads, FourThreadsLoadCheckAndWriteAtOnce)
{
	// As the module sets the library up: no log file, quiet exceptions.
	KVMISC::setupDebug(nullptr, false);
	KVMISC::WarningLog->addNegativeFilter("Exception will be launched: ");
	std::vector<uint8_t> good;
	std::string reason;
	ASSERT_TRUE(IGKIT::readWholeFile(std::string(KV_SOURCE_DIR) + "/samples/village.ig", good, reason)) << reason;
	const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
	const IGKIT::CLoadResult expected = IGKIT::loadGroupBytes(cut, "cut.ig", IGKIT::ELoadMode::Fast);
	ASSERT_FALSE(expected.ok());
	// The group's version record in the escaped form: a stored form the
	// module notes on load and writes back.
	std::vector<uint8_t> escaped = good;
	const uint8_t version[4] = {good[4], 0, 0, 0};
	escaped[4] = 255;
	escaped.insert(escaped.begin() + 5, version, version + 4);

	int failures[4] = {};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&, t] {
			for (int k = 0; k < 10; ++k)
			{
				IGKIT::CLoadResult r = IGKIT::loadGroupBytes(good, "good.ig", IGKIT::ELoadMode::Fast);
				failures[t] += !r.ok() || IGKIT::libraryBytes(*r.Group, 5) != good;
				IGKIT::CLoadResult bad = IGKIT::loadGroupBytes(cut, "cut.ig", IGKIT::ELoadMode::Fast);
				failures[t] += bad.ok() || bad.Error.Offset != expected.Error.Offset ||
				               bad.Error.Path != expected.Error.Path;
				const std::vector<IGKIT::CFinding> findings = IGKIT::checkBytes(cut, "cut.ig");
				failures[t] += findings.empty() || findings[0].Offset != expected.Error.Offset;
				IGKIT::CLoadResult e = IGKIT::loadGroupBytes(escaped, "escaped.ig", IGKIT::ELoadMode::Fast);
				failures[t] += !e.ok() || IGKIT::writesBack(*e.Group, 5, escaped);
				KV3D::CInstanceGroup noted;
				IGKIT::CStoredForm form;
				failures[t] += !IGKIT::readStoredForm(escaped, "escaped.ig", noted, form) || form.empty() ||
				               IGKIT::storedFormBytes(noted, 5, form) != escaped;
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(failures[0] + failures[1] + failures[2] + failures[3], 0);
}

} // namespace
