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
#include "ig/check.h"
#include "ig/files.h"
#include "ig/group_load.h"
#include "ig/stored_form.h"

namespace {

TEST(GroupLoadThreads, FourThreadsLoadCheckAndWriteAtOnce)
{
	// As the module sets the library up: no log file, quiet exceptions.
	KVMISC::setupDebug(nullptr, false);
	KVMISC::WarningLog->addNegativeFilter("Exception will be launched: ");
	std::vector<uint8_t> good;
	std::string reason;
	ASSERT_TRUE(KVIG::readWholeFile(std::string(KV_SOURCE_DIR) + "/samples/village.ig", good, reason)) << reason;
	const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
	const KVIG::CLoadResult expected = KVIG::loadGroupBytes(cut, "cut.ig", KVIG::ELoadMode::Fast);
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
				KVIG::CLoadResult r = KVIG::loadGroupBytes(good, "good.ig", KVIG::ELoadMode::Fast);
				failures[t] += !r.ok() || KVIG::libraryBytes(*r.Group, 5) != good;
				KVIG::CLoadResult bad = KVIG::loadGroupBytes(cut, "cut.ig", KVIG::ELoadMode::Fast);
				failures[t] += bad.ok() || bad.Error.Offset != expected.Error.Offset ||
				               bad.Error.Path != expected.Error.Path;
				const std::vector<KVIG::CFinding> findings = KVIG::checkBytes(cut, "cut.ig");
				failures[t] += findings.empty() || findings[0].Offset != expected.Error.Offset;
				KVIG::CLoadResult e = KVIG::loadGroupBytes(escaped, "escaped.ig", KVIG::ELoadMode::Fast);
				failures[t] += !e.ok() || KVIG::writesBack(*e.Group, 5, escaped);
				KV3D::CInstanceGroup noted;
				KVIG::CStoredForm form;
				failures[t] += !KVIG::readStoredForm(escaped, "escaped.ig", noted, form) || form.empty() ||
				               KVIG::storedFormBytes(noted, 5, form) != escaped;
			}
		});
	for (std::thread &t : threads)
		t.join();
	EXPECT_EQ(failures[0] + failures[1] + failures[2] + failures[3], 0);
}

} // namespace
