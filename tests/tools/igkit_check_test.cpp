// igkit check on the tracked load that keeps no offsets: the offsets of
// findings come from a second load that keeps only the wanted ones, and must
// be those the load that keeps every offset gives; the tracked load, which
// lets the library read some elements and the cells of grids from a window,
// must read the same group and describe every failure as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "misc/debug.h"
#include "misc/log.h"
#include "ig/check.h"
#include "ig/group_load.h"
#include "ig/ig_json.h"
#include "ig/json_read.h"

namespace {

using KVIG::CFinding;
using KVIG::CLoadNote;
using KVIG::CLoadResult;
using KVIG::ELoadMode;

// The thousands of failing reads here would each log the exception raised.
class CQuietReads : public ::testing::Environment
{
public:
	void SetUp() override
	{
		if (KVMISC::WarningLog == nullptr)
			KVMISC::setupDebug(nullptr, false);
		KVMISC::WarningLog->addNegativeFilter("Exception will be launched: ");
	}
};
::testing::Environment *const QuietReads = ::testing::AddGlobalTestEnvironment(new CQuietReads);

std::vector<uint8_t> fileBytes(const std::string &relative)
{
	std::ifstream in(std::string(KV_SOURCE_DIR) + "/" + relative, std::ios::binary);
	EXPECT_TRUE(in.good()) << relative;
	const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	return std::vector<uint8_t>(s.begin(), s.end());
}

// A small deterministic generator for the variants.
struct CRandom
{
	uint64_t State;
	uint32_t next()
	{
		State = State * 6364136223846793005ull + 1442695040888963407ull;
		return static_cast<uint32_t>(State >> 33);
	}
	uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }
};

// The bytes of a seed, some of its truncations, and copies with a few bytes
// changed to values that make counts, versions and floats go wrong.
std::vector<std::vector<uint8_t>> variantsOf(const std::vector<uint8_t> &seed, uint64_t salt, int changed)
{
	std::vector<std::vector<uint8_t>> out = {seed};
	CRandom random{salt};
	for (int i = 0; i < 12 && !seed.empty(); ++i)
		out.emplace_back(seed.begin(), seed.begin() + random.below(static_cast<uint32_t>(seed.size())));
	const uint8_t values[] = {0, 1, 2, 4, 5, 0x7f, 0x80, 0xfe, 0xff};
	for (int i = 0; i < changed && seed.size() > 8; ++i)
	{
		std::vector<uint8_t> m = seed;
		const int n = 1 + static_cast<int>(random.below(3));
		for (int k = 0; k < n; ++k)
			m[random.below(static_cast<uint32_t>(m.size()))] =
			    random.below(4) == 0 ? static_cast<uint8_t>(random.next()) : values[random.below(9)];
		out.push_back(std::move(m));
	}
	return out;
}

const std::vector<std::string> &seeds()
{
	static const std::vector<std::string> files = {
	    "samples/village.ig",           "samples/old/v0.ig",           "samples/old/v1.ig",
	    "samples/old/v2.ig",            "samples/old/v3.ig",           "samples/old/v4.ig",
	    "samples/old/v5.ig",            "fuzz/corpus/clusters_v5.ig",  "fuzz/corpus/empty_v5.ig",
	    "fuzz/corpus/escaped_version.ig", "fuzz/corpus/full_v5.ig",    "fuzz/corpus/instances_v5.ig",
	    "fuzz/corpus/lights_v5.ig",     "fuzz/corpus/surface_v5.ig",   "fuzz/corpus/v0.ig",
	    "fuzz/corpus/v1.ig",            "fuzz/corpus/v3.ig",           "fuzz/corpus/v4.ig",
	};
	return files;
}

std::vector<std::vector<uint8_t>> allVariants(int changed)
{
	std::vector<std::vector<uint8_t>> out;
	uint64_t salt = 1;
	for (const std::string &seed : seeds())
	{
		for (std::vector<uint8_t> &v : variantsOf(fileBytes(seed), salt++, changed))
			out.push_back(std::move(v));
	}
	return out;
}

void expectSameNote(const CLoadNote &a, const CLoadNote &b, const std::string &what)
{
	EXPECT_EQ(a.Code, b.Code) << what;
	EXPECT_EQ(a.Offset, b.Offset) << what;
	EXPECT_EQ(a.Path, b.Path) << what;
	EXPECT_EQ(a.Message, b.Message) << what;
}

// Everything but the offsets.
void expectSameLoad(const CLoadResult &a, const CLoadResult &b, const std::string &what)
{
	ASSERT_EQ(a.ok(), b.ok()) << what;
	EXPECT_EQ(a.Version, b.Version) << what;
	EXPECT_EQ(a.FileBytes, b.FileBytes) << what;
	expectSameNote(a.Error, b.Error, what + " (error)");
	ASSERT_EQ(a.Notes.size(), b.Notes.size()) << what;
	for (size_t i = 0; i < a.Notes.size(); ++i)
		expectSameNote(a.Notes[i], b.Notes[i], what + " (note " + std::to_string(i) + ")");
	ASSERT_EQ(a.Sections.size(), b.Sections.size()) << what;
	for (size_t i = 0; i < a.Sections.size(); ++i)
	{
		EXPECT_EQ(a.Sections[i].Name, b.Sections[i].Name) << what;
		EXPECT_EQ(a.Sections[i].Offset, b.Sections[i].Offset) << what;
		EXPECT_EQ(a.Sections[i].Bytes, b.Sections[i].Bytes) << what;
	}
	if (a.ok())
	{
		EXPECT_EQ(KVIG::libraryBytes(*a.Group), KVIG::libraryBytes(*b.Group)) << what;
	}
}

// check as it was before the second load: every offset kept by the first,
// each finding's offset looked up in them.
std::vector<CFinding> checkWithEveryOffset(const std::vector<uint8_t> &bytes, const KVIG::CCheckSettings &settings)
{
	const std::string name = "input.ig";
	const CLoadResult r = KVIG::loadGroupBytes(bytes, name, ELoadMode::TrackedWithOffsets);
	std::vector<CFinding> all;
	// Keys out of order (IG155) are noted for a group that loads only.
	for (const CLoadNote &n : r.Notes)
		if (r.ok() || n.Code != "IG155")
			all.push_back({name, n.Offset, n.Path, n.Code, KVIG::severityOf(n.Code), n.Message, 1});
	if (!r.ok())
		all.push_back({name, r.Error.Offset, r.Error.Path, r.Error.Code, KVIG::ESeverity::Error, r.Error.Message, 1});
	else
	{
		for (CFinding f : KVIG::checkGroup(*r.Group))
		{
			f.File = name;
			f.Offset = r.offsetOf(f.Path);
			all.push_back(f);
		}
	}
	std::vector<CFinding> kept;
	for (CFinding &f : all)
	{
		if (KVIG::applySettings(settings, f))
			kept.push_back(f);
	}
	if (!settings.All)
	{
		std::vector<CFinding> collapsed;
		std::map<std::string, size_t> first;
		for (const CFinding &f : kept)
		{
			auto it = first.find(f.Code);
			if (it == first.end())
			{
				first.emplace(f.Code, collapsed.size());
				collapsed.push_back(f);
			}
			else
				++collapsed[it->second].Count;
		}
		kept = collapsed;
	}
	if (r.ok())
		std::stable_sort(kept.begin(), kept.end(),
		                 [](const CFinding &a, const CFinding &b) { return a.Offset < b.Offset; });
	return kept;
}

TEST(IgkitCheckOffsets, TheTrackedLoadsReadWhatTheLibraryReads)
{
	size_t loaded = 0, failed = 0;
	for (const std::vector<uint8_t> &bytes : allVariants(60))
	{
		const CLoadResult fast = KVIG::loadGroupBytes(bytes, "input.ig", ELoadMode::Fast);
		const CLoadResult tracked = KVIG::loadGroupBytes(bytes, "input.ig", ELoadMode::Tracked);
		const CLoadResult every = KVIG::loadGroupBytes(bytes, "input.ig", ELoadMode::TrackedWithOffsets);
		const std::string what = std::to_string(bytes.size()) + " bytes";
		ASSERT_EQ(fast.ok(), tracked.ok()) << what;
		if (fast.ok())
		{
			EXPECT_EQ(KVIG::libraryBytes(*fast.Group), KVIG::libraryBytes(*tracked.Group)) << what;
		}
		expectSameLoad(tracked, every, what);
		(tracked.ok() ? loaded : failed)++;
	}
	EXPECT_GT(loaded, 100u);
	EXPECT_GT(failed, 100u);
}

TEST(IgkitCheckOffsets, WantedOffsetsAreThoseOfTheLoadThatKeepsEvery)
{
	for (const std::vector<uint8_t> &bytes : allVariants(25))
	{
		const CLoadResult every = KVIG::loadGroupBytes(bytes, "input.ig", ELoadMode::TrackedWithOffsets);
		std::vector<std::string> paths;
		for (const auto &e : every.Offsets)
		{
			paths.push_back(e.first);
			// Paths no record has, under one that has.
			paths.push_back(e.first + ".missing");
			paths.push_back(e.first + "[7]");
		}
		paths.push_back("instances[100000].position");
		paths.push_back("nothing");
		paths.push_back("");
		std::sort(paths.begin(), paths.end());
		const std::string what = std::to_string(bytes.size()) + " bytes";
		const CLoadResult wanted = KVIG::loadGroupOffsets(bytes, "input.ig", paths);
		expectSameLoad(every, wanted, what);
		for (const std::string &p : paths)
			EXPECT_EQ(wanted.offsetOf(p), every.offsetOf(p)) << what << ": " << p;
		// One path at a time: nothing of the others' helps.
		for (size_t i = 0; i < paths.size(); i += 11)
		{
			const CLoadResult one = KVIG::loadGroupOffsets(bytes, "input.ig", {paths[i]});
			EXPECT_EQ(one.offsetOf(paths[i]), every.offsetOf(paths[i])) << what << ": " << paths[i];
			EXPECT_LE(one.Offsets.size(), 8u) << paths[i];
		}
	}
}

void expectSameFindings(const std::vector<CFinding> &a, const std::vector<CFinding> &b, const std::string &what)
{
	ASSERT_EQ(a.size(), b.size()) << what;
	for (size_t i = 0; i < a.size(); ++i)
		EXPECT_EQ(KVIG::findingText(a[i]), KVIG::findingText(b[i])) << what << " #" << i;
}

TEST(IgkitCheckOffsets, FindingsHaveTheOffsetsOfTheLoadThatKeepsEvery)
{
	KVIG::CCheckSettings all;
	all.All = true;
	KVIG::CCheckSettings some;
	some.Ignore = {"IG110"};
	some.Severity["IG105"] = KVIG::ESeverity::Note;
	size_t findings = 0;
	for (const std::vector<uint8_t> &bytes : allVariants(60))
	{
		const std::string what = std::to_string(bytes.size()) + " bytes";
		for (const KVIG::CCheckSettings *s : {&all, &some})
		{
			const std::vector<CFinding> now = KVIG::checkBytes(bytes, "input.ig", *s);
			expectSameFindings(now, checkWithEveryOffset(bytes, *s), what);
			findings += now.size();
		}
		expectSameFindings(KVIG::checkBytes(bytes, "input.ig"), checkWithEveryOffset(bytes, {}), what);
	}
	EXPECT_GT(findings, 500u);
}

// A group of grids whose cells the library may read from a window, and
// copies whose cells take each stored form: older and newer versions,
// escaped ones, a count past the end.
TEST(IgkitCheckOffsets, CellsOfEveryFormReadAsTheLibraryReadsThem)
{
	std::string cells;
	for (int i = 0; i < 12; ++i)
		cells += std::string(i == 0 ? "" : ", ") + "[" + std::to_string(i) + ", 2, 3, 4]";
	const std::string text =
	    R"({"version": 5, "surfaceLighting": {"gridFactors": [1, 1], "gridSets": [)"
	    R"({"key": "a", "grids": [{"origin": [0, 0], "width": 3, "height": 4, "cells": [)" +
	    cells + R"(]}, {"origin": [1, 0], "width": 3, "height": 4, "cells": [)" + cells +
	    R"(]}]}, {"key": "b", "grids": [{"origin": [2, 0], "width": 1, "height": 1, "cells": [[9, 9, 9, 9]]}, )"
	    R"({"origin": [3, 0], "width": 0, "height": 0, "cells": []}]}]},)"
	    R"("instances": [{"shape": "a.shape", "name": "n", "position": [1, 2, 3], "rotation": [0, 0, 0, 1],)"
	    R"("scale": [1, 1, 1], "parent": -1, "clusters": []}]})";
	KVIG::json j;
	std::string error;
	ASSERT_TRUE(KVIG::parseJson(text, j, error)) << error;
	KV3D::CInstanceGroup group;
	uint32_t version = 0;
	KVIG::groupFromJson(j, group, version);
	const std::vector<uint8_t> seed = KVIG::libraryBytes(group);
	// The first byte of every cell of the first set, its version: then the
	// fourth value, the first, second and third.
	const CLoadResult every = KVIG::loadGroupBytes(seed, "cells.ig", ELoadMode::TrackedWithOffsets);
	ASSERT_TRUE(every.ok());
	std::vector<uint64_t> versionBytes;
	for (uint64_t p = 0; p + 5 <= seed.size(); ++p)
	{
		if (seed[p] == 1 && seed[p + 1] == 4 && seed[p + 3] == 2 && seed[p + 4] == 3)
			versionBytes.push_back(p);
	}
	ASSERT_EQ(versionBytes.size(), 24u);
	std::vector<std::vector<uint8_t>> variants = {seed};
	for (uint64_t p : versionBytes)
	{
		for (uint8_t v : {0, 2, 7, 254, 255})
		{
			std::vector<uint8_t> m = seed;
			m[p] = v;
			variants.push_back(m);
			// The escaped form of version 1, then the rest of the cell.
			if (v == 255)
			{
				m.insert(m.begin() + static_cast<std::ptrdiff_t>(p) + 1, {1, 0, 0, 0});
				variants.push_back(m);
			}
		}
	}
	for (uint64_t cut = 0; cut < seed.size(); ++cut)
		variants.emplace_back(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut));
	KVIG::CCheckSettings all;
	all.All = true;
	for (const std::vector<uint8_t> &bytes : variants)
	{
		const std::string what = std::to_string(bytes.size()) + " bytes";
		const CLoadResult fast = KVIG::loadGroupBytes(bytes, "cells.ig", ELoadMode::Fast);
		const CLoadResult tracked = KVIG::loadGroupBytes(bytes, "cells.ig", ELoadMode::Tracked);
		ASSERT_EQ(fast.ok(), tracked.ok()) << what;
		if (fast.ok())
		{
			EXPECT_EQ(KVIG::libraryBytes(*fast.Group), KVIG::libraryBytes(*tracked.Group)) << what;
		}
		expectSameLoad(tracked, KVIG::loadGroupBytes(bytes, "cells.ig", ELoadMode::TrackedWithOffsets), what);
		expectSameFindings(KVIG::checkBytes(bytes, "input.ig", all), checkWithEveryOffset(bytes, all), what);
	}
}

} // namespace
