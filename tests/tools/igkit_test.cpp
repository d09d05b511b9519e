// igkit and the committed sample groups: the samples load and hold what their
// JSON sources say and match them, older versions load with the defaults of
// what they lack; the JSON form round-trips exactly and names its faults;
// check finds each of its codes at the right offset and path; and every
// subcommand as a user runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "misc/mem_stream.h"
#include "tools/brindle/load_instance_group.h"
#include "bad_group.h"
#include "ig/check.h"
#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_input_stream.h"
#include "ig/json_stream.h"
#include "legacy_writer.h"
#include "marker_record.h"

using KV3D::CInstance;
using KV3D::CInstanceGroup;
using KVMISC::CVector;

namespace {

// KV_SOURCE_DIR comes from the build, so the committed samples, docs and fuzz corpus are found
// through it and not through the working directory, which the program tests below fill with their
// own scratch files. relative takes no leading slash, as one is put between the two parts.
std::string sourcePath(const std::string &relative)
{
	return std::string(KV_SOURCE_DIR) + "/" + relative;
}

// A file that cannot be opened records a test failure and gives an empty string, so the caller
// runs on and compares against nothing. EXPECT is used because ASSERT can only return from a void
// function. Binary mode and the raw buffer iterators keep each byte as stored, line ends and zero
// bytes included.
std::string readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in.good()) << path;
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Goes through readFile, so an unreadable file is an empty vector here. The callers that look at
// the stored version use at(4), which then throws and fails the test instead of reading past the
// end.
std::vector<uint8_t> fileBytes(const std::string &path)
{
	const std::string s = readFile(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

// Takes ownership of the raw pointer that loadInstanceGroup returns. A null result is recorded as
// a failure but still handed back, so a caller must assert that it is not null before it follows
// the pointer.
std::unique_ptr<CInstanceGroup> loadSample(const std::string &relative)
{
	std::unique_ptr<CInstanceGroup> group(loadInstanceGroup(sourcePath(relative).c_str()));
	EXPECT_NE(group, nullptr) << relative;
	return group;
}

// The group a JSON source describes, and the version it asks for.
uint32_t parseSample(const std::string &relative, CInstanceGroup &group)
{
	// parseJson reports a syntax error through its return value and text, while groupFromJson
	// throws on a document that does not describe a group. An exception is not caught here: the
	// test framework turns it into a failure of the running test.
	IGKIT::json j;
	std::string error;
	EXPECT_TRUE(IGKIT::parseJson(readFile(sourcePath(relative)), j, error)) << error;
	uint32_t version = 0;
	IGKIT::groupFromJson(j, group, version);
	return version;
}

using IGKIT::libraryBytes;

// Gives a newest-version group the values a reader leaves in the fields that
// a file of groupVersion, as igkit builds it, does not hold.
void applyOlderDefaults(CInstanceGroup &g, uint32_t groupVersion)
{
	// A group version also decides the versions of the records nested in the group, and a default
	// is tied to the version of the record that holds the field. At group version 1, for example,
	// the clusters are there but v.Cluster is 0, so the clusters stay and only their names are
	// cleared. The tests go by thresholds and not by equality, so an old version collects the
	// defaults of each newer step as well.
	const IGKIT::CLegacyVersions v = IGKIT::legacyVersionsFor(groupVersion);
	if (groupVersion < 5)
		g._GroupFlag = true;
	// clear has to bring back the grid factors as well as drop the sets: the loading test expects
	// _GridFactor1 to be 1 for files under version 4, and it compares the whole group written out
	// as bytes.
	if (groupVersion < 4)
		g._SurfaceLighting.clear();
	// Under group version 4 the grid sets have just been cleared, so this loop finds cells to
	// change only in a version 4 group. There the grids are stored but their cells lack
	// LightValue3, which a reader leaves at 255.
	if (v.Cell < 1)
	{
		for (auto &entry : g._SurfaceLighting._GridSets)
		{
			for (uint32_t i = 0; i < entry.second.Grids.size(); ++i)
			{
				KV3D::CSurfaceGrid &grid = entry.second.Grids[i];
				for (uint32_t c = 0; c < grid.Cells.size(); ++c)
					grid.Cells[c].LightValue3 = 255;
			}
		}
	}
	if (groupVersion < 3)
		g._PointLights.clear();
	// The lights are gone already under group version 3, so this matters only from version 3 on,
	// where a light is stored without its type, its spot direction and its spot angles. The name
	// table is left alone, as it holds none of these.
	if (v.Light < 1)
	{
		for (KV3D::CNamedPointLight &light : g._PointLights._Lights)
		{
			light._Type = 0;
			light._SpotDirection = CVector(0, 1, 0);
			light._SpotAngleBegin = KV3D::CPointLight::DefaultSpotAngleBegin;
			light._SpotAngleEnd = KV3D::CPointLight::DefaultSpotAngleEnd;
		}
	}
	if (groupVersion < 2)
		g._GroupPosition = CVector(0, 0, 0);
	if (v.Cluster < 1)
	{
		for (KV3D::CCluster &cluster : g._Clusters)
			cluster._Name.clear();
	}
	// Clusters and portals go together because they point at each other: a portal holds the
	// addresses of its two clusters and a cluster those of its portals. Clearing one table alone
	// would leave pointers to destroyed records in the other.
	if (groupVersion < 1)
	{
		g._Clusters.clear();
		g._Portals.clear();
	}
	// The record tests run from the newest field to the oldest and add up. An instance record of
	// version 1 passes the first three and loses LightValue3, the light flags and other light
	// values, and its name and flag, but keeps its cluster indices; one of version 0 loses those
	// too. Shape, placement and parent are not touched, as version 0 stores them already.
	for (CInstance &instance : g._Instances)
	{
		const CInstance fresh;
		if (v.Instance < 4)
			instance.LightValue3 = 255;
		if (v.Instance < 3)
		{
			instance.LightFlag0 = instance.LightFlag1 = instance.LightFlag2 = false;
			instance.LightValue0 = fresh.LightValue0;
			instance.LightValue1 = fresh.LightValue1;
			instance.LightValue2 = fresh.LightValue2;
		}
		if (v.Instance < 2)
		{
			instance.InstanceName = fresh.InstanceName;
			instance.InstanceFlag = fresh.InstanceFlag;
		}
		if (v.Instance < 1)
			instance.ClusterIndices.clear();
	}
}

} // namespace

// ---------------------------------------------------------------------------
// The committed samples

TEST(IgkitSamples, VillageHoldsWhatItsSourceSays)
{
	// The shape of every instance, read from the JSON without igkit.
	std::vector<std::string> described;
	const IGKIT::json source = IGKIT::json::parse(readFile(sourcePath("samples/village.json")));
	for (const auto &instance : source["instances"])
		described.push_back(instance["shape"].get<std::string>());

	std::unique_ptr<CInstanceGroup> village = loadSample("samples/village.ig");
	ASSERT_NE(village, nullptr);
	// Both counts are asserted before the loop because described[i] is not range checked. The set
	// then counts distinct names: 50 instances, 12 shapes.
	ASSERT_EQ(village->getInstanceCount(), 50u);
	ASSERT_EQ(described.size(), 50u);
	std::set<std::string> shapes;
	for (uint32_t i = 0; i < village->getInstanceCount(); ++i)
	{
		EXPECT_EQ(village->getInstance(i).ShapeName, described[i]) << "instance " << i;
		shapes.insert(village->getInstance(i).ShapeName);
	}
	EXPECT_EQ(shapes.size(), 12u);

	ASSERT_EQ(village->_Clusters.size(), 4u);
	ASSERT_EQ(village->_Portals.size(), 4u);
	EXPECT_EQ(village->_Clusters[0]._Name, "village");
	// The tavern door joins the open village and the tavern, in that order.
	const KV3D::CPortal &door = village->_Portals[0];
	EXPECT_EQ(door._Name, "tavern_door");
	// The links are compared as addresses. A loaded portal must point into the group's own
	// _Clusters vector and not at copies, so that vector may not grow or move once the links have
	// been made. The lines after it check the way back, from the tavern's cluster to the same
	// portal object.
	EXPECT_EQ(door._PortalClusters[0], &village->_Clusters[0]);
	EXPECT_EQ(door._PortalClusters[1], &village->_Clusters[1]);
	ASSERT_EQ(village->_Clusters[1]._ClusterPortals.size(), 2u);
	EXPECT_EQ(village->_Clusters[1]._ClusterPortals[0], &door);

	EXPECT_EQ(village->_PointLights._Lights.size(), 12u);
	EXPECT_EQ(village->_PointLights._NameTable.size(), 12u);
	EXPECT_EQ(village->_PointLights._NameTable.at("smithy_forge").First, 11u);
	ASSERT_EQ(village->_SurfaceLighting._GridSets.count("square"), 1u);
	const KV3D::CSurfaceGrid &square = village->_SurfaceLighting._GridSets.at("square").Grids[0];
	EXPECT_EQ(square.Width, 6u);
	EXPECT_EQ(square.Height, 4u);
	// The cells of a grid are one flat list whose length must be width times height, here 6 * 4 =
	// 24. A grid that breaks this rule is what the IG130 case of the check tests builds.
	EXPECT_EQ(square.Cells.size(), 24u);
	EXPECT_EQ(village->_SurfaceLighting._GridFactor0, 4.0f);
}

// Rebuilds each committed sample from its JSON source in memory and compares the bytes, so a
// change to a source, to a record's layout or to a writer shows up here until the samples are made
// again. The versions returned by parseSample are checked too, since build takes the version of
// its output from the document.
TEST(IgkitSamples, CommittedFilesMatchTheirSources)
{
	CInstanceGroup village;
	EXPECT_EQ(parseSample("samples/village.json", village), 5u);
	EXPECT_EQ(libraryBytes(village), fileBytes(sourcePath("samples/village.ig")))
	    << "samples/village.ig is stale: run scripts/make-samples.sh";

	CInstanceGroup small;
	EXPECT_EQ(parseSample("samples/old/small.json", small), 5u);
	// Versions 0 to 4 come from the layout writer, all from the one version 5 source, so
	// small.json must hold a value for each field of the newest version. The v5 file is compared
	// after the loop against what the library itself writes.
	for (uint32_t v = 0; v <= 4; ++v)
	{
		const std::string file = "samples/old/v" + std::to_string(v) + ".ig";
		EXPECT_EQ(IGKIT::writeLegacyGroup(small, v), fileBytes(sourcePath(file))) << file << " is stale";
	}
	EXPECT_EQ(libraryBytes(small), fileBytes(sourcePath("samples/old/v5.ig"))) << "samples/old/v5.ig is stale";
}

// Loading and writing must lose nothing: no order changed, no default put in place of a stored
// value. Only version 5 files qualify, because libraryBytes without a version writes the newest
// layout, and an older file would come out longer than it went in.
TEST(IgkitSamples, NewestLoadsWrittenBackGiveTheFileBytes)
{
	for (const char *file : {"samples/old/v5.ig", "samples/village.ig"})
	{
		std::unique_ptr<CInstanceGroup> group = loadSample(file);
		ASSERT_NE(group, nullptr);
		EXPECT_EQ(libraryBytes(*group), fileBytes(sourcePath(file))) << file;
	}
}

// Each older file loads with the defaults of what its version lacks, and
// written again at version 5 equals v5.ig loaded with those defaults.
TEST(IgkitSamples, OlderVersionsLoadWithTheDefaultsOfWhatTheyLack)
{
	std::unique_ptr<CInstanceGroup> newest = loadSample("samples/old/v5.ig");
	ASSERT_NE(newest, nullptr);
	// The sample gives every field a value other than its default.
	ASSERT_FALSE(newest->_GroupFlag);
	// If a sample value were the same as its default, a reader that kept a field and one that
	// dropped it would give the same result, and the comparisons below would prove nothing. Here
	// the flag is false against a default of true, and the light value 40 against 255.
	ASSERT_EQ(newest->_Instances[0].LightValue3, 40);

	for (uint32_t v = 0; v <= 4; ++v)
	{
		const std::string file = "samples/old/v" + std::to_string(v) + ".ig";
		SCOPED_TRACE(file);
		// The first four bytes are the check value and the fifth is the group version, a single
		// byte for the versions used here. It is looked at directly because a file stored at the
		// wrong version could still load, and would then be compared with the wrong defaults.
		ASSERT_EQ(fileBytes(sourcePath(file)).at(4), v) << "stored group version";
		std::unique_ptr<CInstanceGroup> old = loadSample(file);
		ASSERT_NE(old, nullptr);

		ASSERT_EQ(old->getInstanceCount(), 3u);
		EXPECT_EQ(old->getInstance(2).ShapeName, "crate stack.shape");
		EXPECT_TRUE(old->_GroupFlag);
		// The expected values follow the version in which each field first appears. For v = 2 that
		// gives the stored position (100, 0, -250), two clusters with names and one portal, but no
		// lights and no grid sets; the table keeps its instance name, has LightFlag0 false and
		// falls back to 255 in LightValue3.
		EXPECT_EQ(old->_GroupPosition, v >= 2 ? CVector(100, 0, -250) : CVector(0, 0, 0));
		EXPECT_EQ(old->_Clusters.size(), v >= 1 ? 2u : 0u);
		EXPECT_EQ(old->_Portals.size(), v >= 1 ? 1u : 0u);
		if (v >= 1)
		{
			// Clusters appear at version 1 and their names one version later, so v1.ig is the one
			// file here that has clusters without names.
			EXPECT_EQ(old->_Clusters[0]._Name, v >= 2 ? "hall" : "");
			EXPECT_EQ(old->_Portals[0]._PortalClusters[1], &old->_Clusters[1]);
		}
		EXPECT_EQ(old->_PointLights._Lights.size(), v >= 3 ? 2u : 0u);
		EXPECT_EQ(old->_PointLights._NameTable.size(), v >= 3 ? 2u : 0u);
		if (v == 3)
		{
			EXPECT_EQ(old->_PointLights._Lights[0]._Type, 0);
			EXPECT_EQ(old->_PointLights._Lights[0]._SpotDirection, CVector(0, 1, 0));
		}
		EXPECT_EQ(old->_SurfaceLighting._GridSets.size(), v >= 4 ? 1u : 0u);
		EXPECT_EQ(old->_SurfaceLighting._GridFactor1, v >= 4 ? 2.0f : 1.0f);
		if (v == 4)
		{
			EXPECT_EQ(old->_SurfaceLighting._GridSets.at("floor").Grids[0].Cells[0].LightValue3, 255);
		}
		const CInstance &table = old->getInstance(0);
		EXPECT_EQ(table.LightValue3, v >= 4 ? 40 : 255);
		EXPECT_EQ(table.LightFlag0, v >= 3);
		EXPECT_EQ(table.InstanceName, v >= 2 ? "hall_table" : "");
		EXPECT_EQ(table.ClusterIndices.size(), v >= 1 ? 1u : 0u);
		EXPECT_EQ(table.Position, CVector(4, 0, 4));

		// The reference is loaded anew in each round because applyOlderDefaults changes it for
		// good: after the round for version 0 it has no clusters left to compare with version 1.
		std::unique_ptr<CInstanceGroup> expected = loadSample("samples/old/v5.ig");
		applyOlderDefaults(*expected, v);
		EXPECT_TRUE(old->sameContent(*expected));
		// The bytes are compared besides sameContent, so the two have to agree: a stored field
		// that sameContent passed over would still show up here.
		EXPECT_EQ(libraryBytes(*old), libraryBytes(*expected));
	}
}

// ---------------------------------------------------------------------------
// The layout writer

TEST(IgkitLegacyWriter, NewestVersionAgreesWithTheLibrary)
{
	// Two writers that do not share their layout code must agree on the newest version, over a
	// large group, a small one with non-default values, and one with nothing in it. A change of
	// the stored layout therefore has to be made in both.
	for (const char *file : {"samples/village.json", "samples/old/small.json"})
	{
		CInstanceGroup group;
		parseSample(file, group);
		EXPECT_EQ(IGKIT::writeLegacyGroup(group, 5), libraryBytes(group)) << file;
	}
	CInstanceGroup empty;
	EXPECT_EQ(IGKIT::writeLegacyGroup(empty, 5), libraryBytes(empty));
	// Pins the size of a group without records, so that a change made the same way in both
	// writers, which the comparison above cannot see, is still noticed.
	EXPECT_EQ(IGKIT::writeLegacyGroup(empty, 5).size(), 52u);
}

TEST(IgkitLegacyWriter, EveryVersionAgreesWithTheRecordsWritingIt)
{
	// The layout writer is the second opinion on the layouts that the
	// records write when asked for an older group version.
	std::vector<CInstanceGroup> groups(3);
	// The vector is given its size up front, so no group moves after its clusters and portals have
	// been linked by address. Only the first two are filled; the third stays as constructed and
	// covers the empty group at each version.
	parseSample("samples/village.json", groups[0]);
	parseSample("samples/old/small.json", groups[1]);
	for (CInstanceGroup &group : groups)
	{
		for (uint32_t v = 0; v <= 5; ++v)
			EXPECT_EQ(IGKIT::libraryBytes(group, v), IGKIT::writeLegacyGroup(group, v)) << "version " << v;
	}
}

TEST(IgkitLegacyWriter, OldestVersionHoldsOnlyTheInstances)
{
	CInstanceGroup group;
	group._Instances.resize(1);
	group._Instances[0].ShapeName = "a";
	group._Instances[0].InstanceName = "dropped";
	const std::vector<uint8_t> bytes = IGKIT::writeLegacyGroup(group, 0);
	// Check value, version 0, count 1, then a version 0 record: version,
	// the name (4 + 1 bytes), 40 bytes of placement and 4 of parent.
	ASSERT_EQ(bytes.size(), 4u + 1 + 4 + 1 + 5 + 40 + 4);
	EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "GRPT");
	// The check value takes bytes 0 to 3, the group version byte 4 and the instance count bytes 5
	// to 8. Byte 9 is then the version of the first record, bytes 10 to 13 the length of its name,
	// and byte 14 the name's only character. The instance name "dropped" must leave no trace,
	// which the total of 59 bytes proves. Version 6 is past the newest and is refused.
	EXPECT_EQ(bytes[4], 0);
	EXPECT_EQ(bytes[9], 0);
	EXPECT_EQ(bytes[14], 'a');
	EXPECT_THROW(IGKIT::writeLegacyGroup(group, 6), std::invalid_argument);
}

TEST(IgkitLegacyWriter, RefusesALinkToAPortalOutsideTheGroup)
{
	// A cluster's link to a portal is stored as that portal's index in _Portals. stray lives on
	// the stack, outside that vector, so it has no index, and the writer has to throw instead of
	// making one up. Version 1 is the oldest layout that holds clusters at all.
	CInstanceGroup group;
	KV3D::CPortal stray;
	group._Clusters.resize(1);
	group._Clusters[0]._ClusterPortals.push_back(&stray);
	EXPECT_THROW(IGKIT::writeLegacyGroup(group, 1), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The JSON form

namespace {

// One file for each stored version, plus the large village. The JSON round trip and the dump and
// build test both walk this list, so a sample of a further version belongs here to be covered by
// them.
std::vector<std::string> sampleFiles()
{
	return {"samples/village.ig", "samples/old/v0.ig", "samples/old/v1.ig", "samples/old/v2.ig",
	        "samples/old/v3.ig",  "samples/old/v4.ig", "samples/old/v5.ig"};
}

uint32_t bitsOf(float f)
{
	uint32_t b;
	std::memcpy(&b, &f, 4);
	return b;
}

// The reverse of bitsOf. It gives tests a NaN with chosen bits, which no float literal can
// express.
float fromBits(uint32_t b)
{
	float f;
	std::memcpy(&f, &b, 4);
	return f;
}

// f written as JSON text and read back.
float throughText(float f)
{
	// The value goes out as text and is parsed again, and is not just passed on as a json object,
	// so the digits that dump prints are tested along with the two conversions.
	const std::string text = IGKIT::json::array({IGKIT::floatToJson(f)}).dump();
	return IGKIT::floatFromJson(IGKIT::json::parse(text)[0]);
}

} // namespace

// Every sample, of every version, through JSON text and back: the group read
// again is written byte for byte as the library writes the loaded one.
TEST(IgkitJson, EverySampleSurvivesTheJsonForm)
{
	for (const std::string &file : sampleFiles())
	{
		SCOPED_TRACE(file);
		std::unique_ptr<CInstanceGroup> loaded = loadSample(file);
		ASSERT_NE(loaded, nullptr);
		// groupToJson takes the version as an argument of its own, so the number stored in the
		// file is passed along with the loaded group. The version read back starts as 9, which no
		// file has, so that a reader that never set it would be caught by the comparison below.
		const uint32_t stored = fileBytes(sourcePath(file)).at(4);
		const std::string text = IGKIT::prettyJson(IGKIT::groupToJson(*loaded, stored));
		CInstanceGroup back;
		IGKIT::json j;
		std::string error;
		ASSERT_TRUE(IGKIT::parseJson(text, j, error)) << error;
		uint32_t version = 9;
		IGKIT::groupFromJson(j, back, version);
		EXPECT_EQ(version, stored);
		EXPECT_TRUE(back.sameContent(*loaded));
		EXPECT_EQ(libraryBytes(back), libraryBytes(*loaded));
		// The layout writer gives the stored bytes again at their version.
		EXPECT_EQ(IGKIT::writeLegacyGroup(back, version), fileBytes(sourcePath(file)));
	}
}

// Covers the edges first: both zeros, the smallest and largest subnormals, FLT_MIN, FLT_MAX, the
// infinities, and NaNs of either sign and with other bits set. The sweep then steps through the
// positive finite floats, about 28,700 of them, from bit pattern 1 up to just under infinity. It
// stops at the first mismatch with ASSERT, as one wrong rule would otherwise report thousands.
TEST(IgkitJson, FloatsSurviveBitForBit)
{
	const uint32_t patterns[] = {
	    0x00000000u, 0x80000000u, 0x3DCCCCCDu /* 0.1 */, 0x00000001u /* smallest subnormal */, 0x007FFFFFu,
	    0x00800000u /* FLT_MIN */, 0x7F7FFFFFu /* FLT_MAX */, 0xFF7FFFFFu, 0x3F800001u, 0x4B7FFFFFu, 0x3EAAAAABu,
	    0x7F800000u /* inf */, 0xFF800000u, 0x7FC00000u /* nan */, 0xFFC00000u, 0x7FC00001u, 0x7F800001u /* signalling */,
	    0xFFFFFFFFu};
	for (uint32_t bits : patterns)
	{
		SCOPED_TRACE(bits);
		EXPECT_EQ(bitsOf(throughText(fromBits(bits))), bits);
	}
	// Every float of a wide sweep of exponents and mantissas.
	for (uint32_t bits = 0x00000001u; bits < 0x7F800000u; bits += 0x00012345u)
		ASSERT_EQ(bitsOf(throughText(fromBits(bits))), bits) << bits;
	// Plain numbers take the short form.
	EXPECT_EQ(IGKIT::floatToJson(0.1f).dump(), "0.1");
	EXPECT_EQ(IGKIT::floatToJson(-2.5f).dump(), "-2.5");
	EXPECT_EQ(IGKIT::floatToJson(INFINITY).dump(), "\"inf\"");
	// The plain text "nan" stands for the bits 0x7FC00000, as the check cases further down rely
	// on. Any other payload would be lost under that name, so this one is written with its bits
	// spelled out.
	EXPECT_EQ(IGKIT::floatToJson(fromBits(0x7FC00001u)).dump(), "\"nan(0x7FC00001)\"");
	// Integers are floats too; what no float can hold is refused.
	EXPECT_EQ(IGKIT::floatFromJson(IGKIT::json(3)), 3.0f);
	// As a double, 3.4028235e38 lies slightly above FLT_MAX, yet it rounds to FLT_MAX as a float.
	// A reader that refused each number greater than FLT_MAX would therefore reject the usual
	// short spelling of the largest float.
	EXPECT_EQ(IGKIT::floatFromJson(IGKIT::json(3.4028235e38)), FLT_MAX);
	// One case for each way to be refused: a number beyond the range of a float, a spelling that
	// is not the one written, bits that are not those of a NaN (0x00000001 is a subnormal), and a
	// value that is no number.
	for (const char *bad : {"[1e39]", "[\"NaN\"]", "[\"nan(0x00000001)\"]", "[\"Infinity\"]", "[true]"})
		EXPECT_THROW(IGKIT::floatFromJson(IGKIT::json::parse(bad)[0]), IGKIT::json::exception) << bad;
}

TEST(IgkitJson, StringsKeepTheirBytes)
{
	// The string with a zero inside is built with its length, 10, because a plain literal would
	// end at the zero. The last four cases are not valid UTF-8, which a JSON string cannot carry,
	// so they have to travel in another form and still come back byte for byte.
	const std::string cases[] = {"", "plain.shape", "caf\xc3\xa9", std::string("nul\0inside", 10), "\xff\xfe", "a\xc3",
	                             "\xed\xa0\x80" /* a surrogate */, "\xc0\xaf" /* overlong */};
	for (const std::string &s : cases)
	{
		const IGKIT::json j = IGKIT::stringToJson(s);
		EXPECT_EQ(IGKIT::stringFromJson(IGKIT::json::parse(j.dump())), s);
	}
	EXPECT_TRUE(IGKIT::stringToJson("caf\xc3\xa9").is_string());
	// The literal is split because in "\xffA" the A would be read as one more hex digit of the
	// escape. The two bytes ff and 41 come out as hex text: a string that is not UTF-8 is written
	// whole in this form, its plain letters included.
	EXPECT_EQ(IGKIT::stringToJson("\xff" "A").dump(), "{\"bytes\":\"ff41\"}");
}

namespace {

// A JSON document as text with its members sorted, and every number in the
// form of its type ("2" and "2.0" differ): equal texts are equal documents,
// value for value, whatever the order of the members.
IGKIT::json sortedMembers(const IGKIT::json &j)
{
	// IGKIT::json keeps its members in the order they were added, so two equal documents can dump
	// to different texts. The copy is the answer for plain values; for an object it is replaced by
	// one filled in sorted key order, and for an array by one with each element treated the same
	// way. The order of array elements is kept, since it is part of the value.
	IGKIT::json out = j;
	if (j.is_object())
	{
		std::vector<std::string> keys;
		for (auto it = j.begin(); it != j.end(); ++it)
			keys.push_back(it.key());
		std::sort(keys.begin(), keys.end());
		out = IGKIT::json::object();
		for (const std::string &key : keys)
			out[key] = sortedMembers(j.at(key));
	}
	else if (j.is_array())
	{
		out = IGKIT::json::array();
		for (const IGKIT::json &e : j)
			out.push_back(sortedMembers(e));
	}
	return out;
}

std::string canonical(const IGKIT::json &j)
{
	return sortedMembers(j).dump();
}

// Callers wrap a literal in std::string before the call, because a const char * converts to json
// as readily as to std::string and would make the choice between the two overloads ambiguous.
std::string canonical(const std::string &text)
{
	return canonical(IGKIT::json::parse(text));
}

// A record made of whatever its body stores.
struct CScratchRecord
{
	// A plain function pointer, so a body can only be a lambda without captures; whatever it
	// stores has to be made inside it. This lets a test drive a stream without declaring a record
	// type for each case.
	void (*Body)(KVMISC::IStream &f);
	void serialize(KVMISC::IStream &f) { Body(f); }
};

// Runs one record through the output stream and returns the finished document. The tests for
// refusals wrap the whole call, so they accept the exception from the writing itself or from
// asking for the document.
IGKIT::json walk(void (*body)(KVMISC::IStream &))
{
	IGKIT::CJsonOutputStream stream;
	CScratchRecord record{body};
	stream.serialize(record);
	return stream.document();
}

} // namespace

// A small group with a value of each kind, and its JSON form written out by
// hand: the walk of the group's serialize gives exactly that document.
TEST(IgkitJson, BuiltGroupGivesItsHandWrittenForm)
{
	CInstanceGroup g;
	g._GroupFlag = false;
	g._GroupPosition = CVector(1.5f, -2.0f, 0.1f);

	KV3D::CIGSurfaceLight &s = g._SurfaceLighting;
	s._GridFactor0 = 0.5f;
	s._GridFactor1 = 2.0f;
	KV3D::CSurfaceGridSet &walls = s._GridSets["walls"];
	walls.Grids.resize(1);
	KV3D::CSurfaceGrid &grid = walls.Grids[0];
	grid.OriginX = -1.0f;
	grid.OriginY = 3.0f;
	grid.Width = 1;
	grid.Height = 2;
	grid.Cells.resize(2);
	grid.Cells[0] = KV3D::CSurfaceCell{1, 2, 3, 4};
	grid.Cells[1] = KV3D::CSurfaceCell{5, 6, 7, 255};
	// Indexing the map is enough to create the entry, with no grids in it. Its key is not valid
	// UTF-8, so it tests a map key in the bytes form, and it sorts after "walls" because strings
	// compare their characters as unsigned bytes, 0xff against 0x77.
	s._GridSets["\xff"];

	g._PointLights._Lights.resize(1);
	KV3D::CNamedPointLight &lamp = g._PointLights._Lights[0];
	lamp._Name = "lamp";
	lamp._Type = 1;
	lamp._Position = CVector(4.0f, 3.0f, -4.0f);
	lamp._AmbientColor = KVMISC::CRGBA(10, 20, 30, 40);
	lamp._DiffuseColor = KVMISC::CRGBA(250, 240, 230, 220);
	lamp._SpecularColor = KVMISC::CRGBA(1, 2, 3, 4);
	lamp._AttenuationBegin = 2.0f;
	lamp._AttenuationEnd = 8.0f;
	lamp._SpotDirection = CVector(0.0f, -1.0f, 0.0f);
	lamp._SpotAngleBegin = 0.25f;
	lamp._SpotAngleEnd = 0.75f;
	lamp._InitialAmbient = KVMISC::CRGBA(5, 6, 7, 8);
	lamp._InitialDiffuse = KVMISC::CRGBA(9, 10, 11, 12);
	lamp._InitialSpecular = KVMISC::CRGBA(13, 14, 15, 16);
	// Added before "a" but expected after it: the map hands its entries out in key order, whatever
	// the order in which they were made.
	g._PointLights._NameTable["lamp"] = KV3D::CLightNameEntry{0, 1};
	g._PointLights._NameTable["a"] = KV3D::CLightNameEntry{2, 3};

	// Both portals must exist before the hall takes their addresses below, as a later resize could
	// move them. The hall lists them in the order 1, 0, so the expected "portals": [1, 0] shows
	// that the order of the links is kept and not sorted.
	g._Portals.resize(2);
	g._Portals[0]._Name = "door";
	g._Portals[0]._Polygon = {CVector(10.0f, 0.0f, 3.0f), CVector(10.0f, 3.0f, 5.0f)};
	g._Portals[1]._Name = "gap";
	g._Clusters.resize(2);
	KV3D::CCluster &hall = g._Clusters[0];
	hall._Name = "hall";
	hall._ClusterFlag0 = true;
	hall._BBox.Second = CVector(10.0f, 4.0f, 8.0f);
	// Only a and d are set on the plane, and only the second corner on the box above it. The
	// expected document has zeros in the other places, so this also pins what a constructed plane
	// and box hold.
	KV3D::CPlane wall;
	wall.a = 1.0f;
	wall.d = -10.0f;
	hall._Volume.push_back(wall);
	hall._ClusterPortals = {&g._Portals[1], &g._Portals[0]};
	g._Clusters[1]._ClusterFlag1 = true;

	g._Instances.resize(1);
	CInstance &table = g._Instances[0];
	table.ShapeName = "caf\xc3\xa9.shape";
	table.InstanceName = std::string("t\0" "1", 3);
	table.InstanceFlag = true;
	// The sign of the zero, the smallest subnormal and the largest float all have to survive in
	// their shortest decimal form. The rotation below adds a NaN with its own bits and the scale
	// an infinity, which are written as strings because JSON has no numbers for them.
	table.Position = CVector(-0.0f, 1e-45f, 3.4028235e38f);
	table.Rotation = KVMISC::CQuat(0.0f, 0.0f, 0.5f, fromBits(0x7FC00001u));
	table.Scale = CVector(1.0f, 2.0f, -INFINITY);
	table.ParentIndex = -1;
	// The second index is the largest unsigned 32-bit value and names no cluster of this group.
	// The JSON form has to carry it unchanged as a positive number, so that a dump shows what is
	// in the file, faults included.
	table.ClusterIndices = {0, 4294967295u};
	table.LightFlag1 = true;
	table.LightValue0 = 10;
	table.LightValue1 = 20;
	table.LightValue2 = 30;
	table.LightValue3 = 40;

	// The version is the dumped file's, not the newest that the walk writes.
	const char *expected = R"json({
	  "version": 3,
	  "groupFlag": false,
	  "groupPosition": [1.5, -2.0, 0.1],
	  "surfaceLighting": {
	    "gridFactors": [0.5, 2.0],
	    "gridSets": [
	      {"key": "walls", "grids": [{"origin": [-1.0, 3.0], "width": 1, "height": 2,
	                                  "cells": [[1, 2, 3, 4], [5, 6, 7, 255]]}]},
	      {"key": {"bytes": "ff"}, "grids": []}
	    ]
	  },
	  "pointLights": {
	    "lights": [{"name": "lamp", "type": 1, "position": [4.0, 3.0, -4.0], "ambient": [10, 20, 30, 40],
	                "diffuse": [250, 240, 230, 220], "specular": [1, 2, 3, 4], "attenuation": [2.0, 8.0],
	                "spotDirection": [0.0, -1.0, 0.0], "spotAngles": [0.25, 0.75], "initialAmbient": [5, 6, 7, 8],
	                "initialDiffuse": [9, 10, 11, 12], "initialSpecular": [13, 14, 15, 16]}],
	    "nameTable": [{"key": "a", "first": 2, "second": 3}, {"key": "lamp", "first": 0, "second": 1}]
	  },
	  "clusters": [
	    {"name": "hall", "flags": [true, false], "box": [[0.0, 0.0, 0.0], [10.0, 4.0, 8.0]],
	     "volume": [[1.0, 0.0, 0.0, -10.0]], "portals": [1, 0]},
	    {"name": "", "flags": [false, true], "box": [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]], "volume": [], "portals": []}
	  ],
	  "portals": [{"name": "door", "polygon": [[10.0, 0.0, 3.0], [10.0, 3.0, 5.0]]}, {"name": "gap", "polygon": []}],
	  "instances": [
	    {"shape": "caf\u00e9.shape", "name": "t\u00001", "flag": true, "position": [-0.0, 1e-45, 3.4028235e38],
	     "rotation": [0.0, 0.0, 0.5, "nan(0x7FC00001)"], "scale": [1.0, 2.0, "-inf"], "parent": -1,
	     "clusters": [0, 4294967295], "lightFlags": [false, true, false], "lightValues": [10, 20, 30, 40]}
	  ]
	})json";
	// Both sides go through canonical, so the hand-written text may order its members freely; the
	// number form still matters, and 1.0 written as 1 would be a difference. That the version
	// leads the document is checked on the unsorted form afterwards.
	const IGKIT::json j = IGKIT::groupToJson(g, 3);
	EXPECT_EQ(canonical(j), canonical(std::string(expected)));
	// The version comes first; then the fields in their stored order.
	ASSERT_FALSE(j.empty());
	EXPECT_EQ(j.begin().key(), "version");
	// The group is left as it was.
	EXPECT_EQ(g._Instances[0].ShapeName, "caf\xc3\xa9.shape");
	EXPECT_EQ(g._Clusters[0]._ClusterPortals.size(), 2u);
}

// A link the library's writer refuses has no JSON form either.
TEST(IgkitJson, RefusesALinkToAPortalOutsideTheGroup)
{
	// The portal index is the JSON form of a link as well, so a portal outside the group cannot be
	// expressed here either. The exception type is the library's stream error, since groupToJson
	// walks the group's own serialize.
	CInstanceGroup group;
	KV3D::CPortal stray;
	group._Clusters.resize(1);
	group._Clusters[0]._ClusterPortals.push_back(&stray);
	EXPECT_THROW(IGKIT::groupToJson(group, 5), KVMISC::EInvalidDataStream);
}

// The committed sources were written by dump: the dump of the files built
// from them gives them again, value for value.
TEST(IgkitJson, DumpOfASampleIsItsSource)
{
	const std::pair<const char *, const char *> samples[] = {{"samples/village.ig", "samples/village.json"},
	                                                         {"samples/old/v5.ig", "samples/old/small.json"}};
	for (const auto &sample : samples)
	{
		SCOPED_TRACE(sample.first);
		std::unique_ptr<CInstanceGroup> loaded = loadSample(sample.first);
		ASSERT_NE(loaded, nullptr);
		EXPECT_EQ(canonical(IGKIT::groupToJson(*loaded, 5)), canonical(readFile(sourcePath(sample.second))));
	}
}

// The stream places each value by the name its record gives it.
TEST(IgkitJson, OutputStreamPlacesValuesByTheirNames)
{
	// Each case writes its values through one body and compares the document built from the names
	// alone. The first stores v[2], v[0] and v[1] in that order and still has to give an array
	// sorted by index, so the stream may not simply append.
	struct CCase
	{
		const char *What;
		void (*Body)(KVMISC::IStream &f);
		const char *Expected;
	};
	const CCase cases[] = {
	    {"indices in any order fill one array",
	     [](KVMISC::IStream &f) {
		     float a = 1.0f, b = 2.0f, c = 3.0f;
		     f.serializeValue(c, "v[2]");
		     f.serializeValue(a, "v[0]");
		     f.serializeValue(b, "v[1]");
	     },
	     R"({"v": [1.0, 2.0, 3.0]})"},
	    {"plain values keep their types",
	     [](KVMISC::IStream &f) {
		     bool yes = true;
		     uint8_t byte = 200;
		     int32_t negative = -7;
		     std::string text = "\xc3";
		     f.serializeValue(yes, "yes");
		     f.serializeValue(byte, "byte");
		     f.serializeValue(negative, "negative");
		     f.serializeValue(text, "text");
	     },
	     R"({"yes": true, "byte": 200, "negative": -7, "text": {"bytes": "c3"}})"},
	    {"version and check records leave nothing",
	     [](KVMISC::IStream &f) {
		     f.serializeCheck(uint32_t(0x54505247));
		     f.serializeVersion(300, "thing");
		     int32_t a = 1;
		     f.serializeValue(a, "a");
	     },
	     R"({"a": 1})"},
	    {"records and containers nest",
	     [](KVMISC::IStream &f) {
		     CVector p(1.0f, 2.0f, 3.0f);
		     std::vector<CVector> points = {p, CVector(4.0f, 5.0f, 6.0f)};
		     std::vector<uint32_t> none;
		     std::vector<std::vector<int32_t>> nested = {{1, 2}, {}};
		     f.serializeValue(p, "p");
		     f.serializeContainer(points, "points");
		     f.serializeContainer(none, "none");
		     f.serializeContainer(nested, "nested");
	     },
	     R"({"p": [1.0, 2.0, 3.0], "points": [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]], "none": [],
	         "nested": [[1, 2], []]})"},
	    {"maps are arrays of entries in key order",
	     [](KVMISC::IStream &f) {
		     // The value of a map entry decides its form. A record's members are laid next to
		     // "key", while a plain value has no names of its own and is put under "value". The
		     // entries are given out of order here to show that key order wins, also for the
		     // negative key -1.
		     std::map<std::string, KV3D::CLightNameEntry> records = {{"b", {1, 2}}, {"a", {3, 4}}};
		     std::map<int32_t, float> plain = {{2, 0.5f}, {-1, 1.5f}};
		     f.serializeMap(records, "records");
		     f.serializeMap(plain, "plain");
	     },
	     R"({"records": [{"key": "a", "first": 3, "second": 4}, {"key": "b", "first": 1, "second": 2}],
	         "plain": [{"key": -1, "value": 1.5}, {"key": 2, "value": 0.5}]})"},
	};
	for (const CCase &c : cases)
	{
		SCOPED_TRACE(c.What);
		EXPECT_EQ(canonical(walk(c.Body)), canonical(std::string(c.Expected)));
	}
}

// A record that does not name what it stores has no JSON form: the stream
// refuses it rather than drop or misplace a value.
TEST(IgkitJson, OutputStreamRefusesValuesWithoutAPlace)
{
	// Each body breaks one rule: a value with no name, a member stored twice, an index stored
	// twice, an indexed value and a named one in the same record, an index that is not a number,
	// and a nested record with no name. The last two mix a container into a record already begun
	// in the other form. Without a refusal, one value would silently replace another or vanish
	// from the document.
	void (*const bodies[])(KVMISC::IStream &) = {
	    [](KVMISC::IStream &f) {
		    int32_t v = 1;
		    f.serializeValue(v);
	    },
	    [](KVMISC::IStream &f) {
		    int32_t v = 1;
		    f.serializeValue(v, "a");
		    f.serializeValue(v, "a");
	    },
	    [](KVMISC::IStream &f) {
		    int32_t v = 1;
		    f.serializeValue(v, "a[0]");
		    f.serializeValue(v, "a[0]");
	    },
	    [](KVMISC::IStream &f) {
		    int32_t v = 1;
		    f.serializeValue(v, "[0]");
		    f.serializeValue(v, "a");
	    },
	    [](KVMISC::IStream &f) {
		    int32_t v = 1;
		    f.serializeValue(v, "a[x]");
	    },
	    [](KVMISC::IStream &f) {
		    CVector p(1.0f, 2.0f, 3.0f);
		    f.serializeValue(p);
	    },
	    // Indexed values held, then a container named as a member.
	    [](KVMISC::IStream &f) {
		    int32_t v = 1;
		    f.serializeValue(v, "[0]");
		    std::vector<int32_t> c(1, 2);
		    f.serializeContainer(c, "m");
	    },
	    // An element whose members are being written, then a nameless array.
	    [](KVMISC::IStream &f) {
		    std::vector<CScratchRecord> records(1, CScratchRecord{[](KVMISC::IStream &g) {
			    std::vector<int32_t> c(1, 2);
			    g.serializeContainer(c, "m");
			    std::vector<uint8_t> bytes(2, 1);
			    g.serializeContainer(bytes);
		    }});
		    f.serializeContainer(records, "records");
	    },
	};
	// A logic_error marks a mistake in a record's serialize. It differs from the exceptions that
	// report bad input, so jsonErrorText and the program's messages for bad documents do not come
	// into play.
	for (size_t i = 0; i < sizeof bodies / sizeof bodies[0]; ++i)
		EXPECT_THROW(walk(bodies[i]), std::logic_error) << "case " << i;
}

namespace {

// The group a JSON text gives, or the message of the error it raises.
std::string readJsonText(const std::string &text, CInstanceGroup &g)
{
	// An empty result means success, so the text of a syntax error and that of a fault in the
	// content can be compared in the same way. The group is filled in place, and the callers pass
	// a fresh one for each document instead of reusing one from a failed read.
	IGKIT::json j;
	std::string error;
	if (!IGKIT::parseJson(text, j, error))
		return error;
	uint32_t version = 0;
	try
	{
		IGKIT::groupFromJson(j, g, version);
	}
	catch (const IGKIT::json::exception &e)
	{
		return IGKIT::jsonErrorText(e);
	}
	return "";
}

} // namespace

// What the records read from a JSON form: members left out keep the values
// of a constructed record, the short cell takes its fourth value, and the
// members a record reads later (a cluster's portals, read with the links)
// are not taken for unknown ones.
TEST(IgkitJson, InputStreamReadsWhatTheRecordsName)
{
	CInstanceGroup expected;
	expected._Instances.resize(1);
	expected._PointLights._Lights.resize(1);
	expected._Portals.resize(1);
	expected._Clusters.resize(1);
	// The document links only from the cluster to the portal, as an index. The reader has to make
	// the way back as well, which setCluster does here by hand and the last check of this part
	// confirms on the group that was read.
	expected._Clusters[0]._ClusterPortals.push_back(&expected._Portals[0]);
	expected._Portals[0].setCluster(&expected._Clusters[0]);
	expected._SurfaceLighting._GridSets["g"].Grids.resize(1);
	KV3D::CSurfaceGrid &grid = expected._SurfaceLighting._GridSets["g"].Grids[0];
	grid.Cells.resize(2);
	// The first cell of the document has three values, so its fourth is filled with 255, the same
	// default that an older binary file gets. The second cell has all four.
	grid.Cells[0] = KV3D::CSurfaceCell{1, 2, 3, 255};
	grid.Cells[1] = KV3D::CSurfaceCell{4, 5, 6, 7};
	// The defaults that make a valid group: no parent, one row of cells.
	expected._Instances[0].ParentIndex = -1;
	// The document gives neither width nor height, so the two cells are taken as a single row:
	// width 2, height 1. Zeros left in place here would contradict the number of cells.
	grid.Width = 2;
	grid.Height = 1;

	CInstanceGroup g;
	ASSERT_EQ(readJsonText(R"({"instances": [{}], "pointLights": {"lights": [{}]}, "portals": [{}],
	                           "clusters": [{"portals": [0]}],
	                           "surfaceLighting": {"gridSets": [{"key": "g", "grids": [{"cells": [[1, 2, 3], [4, 5, 6, 7]]}]}]}})",
	                       g),
	          "");
	EXPECT_EQ(libraryBytes(g), libraryBytes(expected));
	EXPECT_EQ(g._Portals[0]._PortalClusters[0], &g._Clusters[0]);

	// The errors that only the reading of a whole record can find.
	struct Case
	{
		const char *Json;
		const char *Message;
	};
	// Each message begins with the JSON pointer of the value at fault, counted through the arrays
	// from 0. A missing "key" is reported at the entry that lacks it, a repeated one at the second
	// "key". The first case pairs an unknown member with the portals that are read late, so that
	// the one is found and the other is not taken for it.
	const Case cases[] = {
	    {R"({"portals": [{}], "clusters": [{"portals": [0], "colour": 1}]})", "/clusters/0/colour: unknown member \"colour\""},
	    {R"({"pointLights": {"nameTable": [{"key": "a", "third": 2}]}})", "/pointLights/nameTable/0/third: unknown member \"third\""},
	    {R"({"colour": 1})", "/colour: unknown member \"colour\""},
	    {R"({"surfaceLighting": {"gridSets": [{"key": "g", "grids": [{"cells": [[1, 2]]}]}]}})",
	     "/surfaceLighting/gridSets/0/grids/0/cells/0: a cell holds 3 or 4 values, not 2"},
	    {R"({"surfaceLighting": {"gridSets": [{"key": "g"}, {"key": "g"}]}})",
	     "/surfaceLighting/gridSets/1/key: grid set key \"g\" given twice"},
	    {R"({"pointLights": {"nameTable": [{"first": 1}]}})", "/pointLights/nameTable/0: a name table entry needs its \"key\""},
	    {R"({"portals": [{}], "clusters": [{"portals": [-1]}]})", "/clusters/0/portals/0: portal -1 is not a portal index (1 portals)"},
	    {R"({"clusters": [{"box": [[0, 0, 0]]}]})", "/clusters/0/box: must hold 2 values, not 1"},
	    {R"({"clusters": [{"flags": [true, false, true]}]})", "/clusters/0/flags: must hold 2 values, not 3"},
	    {R"({"portals": [{"polygon": [[1, 2, 3], [4, 5]]}]})", "/portals/0/polygon/1: must hold 3 values, not 2"},
	    {R"({"pointLights": 5})", "/pointLights: must be an object, but is number"},
	    {R"({"instances": {}})", "/instances: must be an array, but is object"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Json);
		CInstanceGroup bad;
		EXPECT_EQ(readJsonText(c.Json, bad), c.Message);
	}
}

using KVTEST::CMarker;

// The new field reaches the JSON form both ways with nothing written for it
// in the streams: dumped in stored order, read back, and left at its
// constructed value when the document lacks it.
TEST(IgkitJson, ANewFieldOfARecordFollowsIntoTheJsonForm)
{
	// The first marker is left as constructed and the second changes one half of its place and its
	// fade, so the dump shows the defaults 0.0 and 1 beside real values. The two floats PlaceX and
	// PlaceY come out as one array, "place".
	std::vector<CMarker> markers(2);
	markers[1].PlaceX = 3;
	markers[1].Fade = 0.5f;
	IGKIT::CJsonOutputStream out;
	out.serializeContainer(markers, "markers");
	EXPECT_EQ(out.document().dump(), R"({"markers":[{"fade":0.0,"place":[0.0,0.0],"size":1},)"
	                                 R"({"fade":0.5,"place":[3.0,0.0],"size":1}]})");

	// Each element lacks what the other gives: the first has no "fade", the second no "place" and
	// no "size". Both must keep the constructed values for those, 0 and 1. The whole numbers 1, 2
	// and 2 are read into floats without complaint.
	const IGKIT::json back = IGKIT::json::parse(R"({"markers": [{"place": [1, 2], "size": 7}, {"fade": 2}]})");
	IGKIT::CJsonInputStream in(back);
	std::vector<CMarker> read;
	in.serializeContainer(read, "markers");
	in.finish();
	ASSERT_EQ(read.size(), 2u);
	EXPECT_EQ(read[0].PlaceY, 2.0f);
	EXPECT_EQ(read[0].Size, 7);
	EXPECT_EQ(read[0].Fade, 0.0f);
	EXPECT_EQ(read[1].Fade, 2.0f);
	EXPECT_EQ(read[1].Size, 1);
}

// ---------------------------------------------------------------------------
// The program

namespace {

// Status starts as -1, a value no exit status can take, so a run that never ended normally fails
// any comparison with an expected status.
struct CRun
{
	int Status = -1;
	std::string Out, Err;
};

// Runs igkit with args (a shell command line) in the test's working
// directory.
CRun igkit(const std::string &args)
{
	// args is pasted into a shell command, so the shell splits and expands it, and a path with a
	// space would become two arguments. out.txt and err.txt are written anew by each run and read
	// back at once. Standard input is /dev/null, so a command that reads it sees the end of input
	// instead of waiting for a terminal.
	const std::string command = std::string(IGKIT_EXE) + " " + args + " >out.txt 2>err.txt </dev/null";
	const int status = std::system(command.c_str());
	CRun r;
	// The status belongs to the shell that std::system starts. An igkit killed by a signal can
	// therefore appear as a status above 128, as well as -1, and neither is one of the statuses
	// that the tests expect.
	r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.Out = readFile("out.txt");
	r.Err = readFile("err.txt");
	return r;
}

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// disk before the caller starts a program that reads it. Existing content is replaced. A literal
// passed as text ends at its first zero byte.
void writeText(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

void writeBytes(const std::string &path, const std::vector<uint8_t> &bytes)
{
	std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
	                                            static_cast<std::streamsize>(bytes.size()));
}

// stat follows symbolic links, so a link whose target is gone counts as not existing.
bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

// One line on standard error, starting with the tool's name.
bool oneErrorLine(const CRun &r)
{
	// The first line break must be the last character, which rules out a second line. Text without
	// a line break fails as well, because find then returns npos, and empty text already fails on
	// the prefix, before the size is reduced by one.
	return r.Err.rfind("igkit: ", 0) == 0 && r.Err.find('\n') == r.Err.size() - 1;
}

} // namespace

// build is given no version here and takes it from the document, which dump wrote with the version
// of the file. That is why v0.ig comes back as a version 0 file. The group passes through the
// program twice and through text once, and has to end in the same bytes.
TEST(IgkitProgram, DumpThenBuildGivesTheSameBytes)
{
	for (const std::string &file : sampleFiles())
	{
		SCOPED_TRACE(file);
		ASSERT_EQ(igkit("dump " + sourcePath(file) + " -o a.json").Status, 0);
		CRun r = igkit("build a.json -o a.ig");
		ASSERT_EQ(r.Status, 0) << r.Err;
		EXPECT_EQ(fileBytes("a.ig"), fileBytes(sourcePath(file)));
		// Standard output takes the same JSON.
		EXPECT_EQ(igkit("dump " + sourcePath(file)).Out, readFile("a.json"));
	}
	// Every older version is written from the one source, and upgraded back.
	const std::string small = sourcePath("samples/old/small.json");
	// The other way round: --version overrides the 5 that small.json asks for and writes each
	// older layout from the one source. upgrade then loads the old file and writes version 5,
	// where the dropped fields can only hold their defaults, so the result is compared with v5.ig
	// after applyOlderDefaults.
	for (int v = 0; v <= 5; ++v)
	{
		const std::string file = sourcePath("samples/old/v" + std::to_string(v) + ".ig");
		ASSERT_EQ(igkit("build --version " + std::to_string(v) + " " + small + " -o old.ig").Status, 0);
		EXPECT_EQ(fileBytes("old.ig"), fileBytes(file)) << v;
		ASSERT_EQ(igkit("upgrade " + file + " -o new.ig").Status, 0);
		std::unique_ptr<CInstanceGroup> expected = loadSample("samples/old/v5.ig");
		applyOlderDefaults(*expected, static_cast<uint32_t>(v));
		EXPECT_EQ(fileBytes("new.ig"), libraryBytes(*expected)) << v;
		EXPECT_EQ(fileBytes("new.ig").at(4), 5) << v;
	}
}

// A fault in the JSON names the byte of a syntax error, or the pointer of
// the value at fault; nothing is written.
TEST(IgkitProgram, BadJsonSaysWhere)
{
	struct Case
	{
		const char *Json;
		const char *Message;
	};
	// Syntax errors are placed by byte, counted from 1: in the first text the stray brace is the
	// 16th. Other faults carry the pointer of the value, and a fault in the document itself, as in
	// the last case, has an empty pointer and so none in the message. The numbers sit one past
	// their limits: 256 for a byte, 2147483648 for a signed 32-bit integer, portal 1 where only
	// portal 0 exists, version 6 after 5.
	const Case cases[] = {
	    {"{\"instances\": [}", "byte 16: "},
	    {"{\"instances\": [{\"position\": [1, \"x\", 3]}]}", "/instances/0/position/1: \"x\" is not a float"},
	    {"{\"instances\": [{\"position\": [1, null, 3]}]}", "/instances/0/position/1: must be a number, but is null"},
	    {"{\"instances\": [{\"lightValues\": [1, 2, 3, 256]}]}", "/instances/0/lightValues/3: integer 256 is out of range 0 to 255"},
	    {"{\"instances\": [{\"parent\": 2147483648}]}", "/instances/0/parent: integer 2147483648 is out of range"},
	    {"{\"instances\": [{\"clusters\": [1.5]}]}", "/instances/0/clusters/0: must be an integer, but is a fraction"},
	    {"{\"instances\": [{\"colour\": 1}]}", "/instances/0/colour: unknown member \"colour\""},
	    {"{\"instances\": [{\"scale\": [1, 1]}]}", "/instances/0/scale: must hold 3 values, not 2"},
	    {"{\"instances\": [{\"flag\": \"yes\"}]}", "/instances/0/flag: must be true or false, but is string"},
    {"{\"instances\": [{\"flag\": 256}]}", "/instances/0/flag: integer 256 is out of range 0 to 255"},
	    {"{\"instances\": [{\"rotation\": [0, 0, 0, \"NaN\"]}]}", "/instances/0/rotation/3: \"NaN\" is not a float"},
	    {"{\"instances\": [{\"shape\": {\"bytes\": \"4g\"}}]}", "/instances/0/shape/bytes: 'g' is not a hex digit"},
	    {"{\"portals\": [{}], \"clusters\": [{\"portals\": [0, 1]}]}", "/clusters/0/portals/1: portal 1 is past the last portal (1 portals)"},
	    {"{\"pointLights\": {\"nameTable\": [{\"key\": \"a\"}, {\"key\": \"a\"}]}}", "/pointLights/nameTable/1/key: name table key \"a\" given twice"},
	    {"{\"surfaceLighting\": {\"gridSets\": [{\"grids\": []}]}}", "/surfaceLighting/gridSets/0: a grid set needs its \"key\""},
	    {"{\"version\": 6}", "/version: integer 6 is out of range 0 to 5"},
	    {"[]", "must be an object, but is array"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Json);
		writeText("bad.json", c.Json);
		CRun r = igkit("build bad.json -o bad.ig");
		EXPECT_EQ(r.Status, IGKIT::StatusBadData);
		EXPECT_TRUE(oneErrorLine(r)) << r.Err;
		// The message is searched for and not compared whole, because the syntax error is pinned
		// only up to its byte position; the words after that come from the JSON library. The
		// output file must not exist afterwards, not even empty.
		EXPECT_NE(r.Err.find("igkit: bad.json: " + std::string(c.Message)), std::string::npos) << r.Err;
		EXPECT_FALSE(exists("bad.ig"));
	}
}

TEST(IgkitProgram, UsageErrorsHelpAndVersion)
{
	// The cases cover no subcommand, an unknown one, missing or surplus files, a missing -o, and
	// options or values that are not accepted. The test does not create the files they name, since
	// the fault lies in the arguments themselves and must be told as a usage error.
	for (const char *args : {"", "bogus", "build a.json", "build --version 6 a.json -o b.ig", "check",
	                         "info --format xml a.ig", "deps -j 0 .", "diff a.ig", "dump a.ig b.ig", "render a.ig",
	                         "check --frob a.ig"})
	{
		CRun r = igkit(args);
		EXPECT_EQ(r.Status, IGKIT::StatusUsage) << args;
		EXPECT_TRUE(oneErrorLine(r)) << args << ": " << r.Err;
	}
	for (const char *sub : {"", "info ", "dump ", "build ", "upgrade ", "check ", "diff ", "render ", "deps "})
	{
		CRun r = igkit(std::string(sub) + "--help");
		EXPECT_EQ(r.Status, 0) << sub;
		EXPECT_NE(r.Out.find("Usage: "), std::string::npos) << sub;
	}
	CRun v = igkit("--version");
	EXPECT_EQ(v.Status, 0);
	EXPECT_EQ(v.Out.rfind("igkit ", 0), 0u) << v.Out;
}

// The usage line names the subcommand it arose in, and the help to read;
// CLI11's own words between the two are not pinned.
TEST(IgkitProgram, UsageErrorsNameTheirSubcommand)
{
	struct Case
	{
		const char *Args;
		std::string Start, End;
	};
	// The first case has no subcommand, so its message goes straight from the program's name to
	// the text and points to the general help. The others name the subcommand in both places.
	for (const Case &c : {Case{"", "igkit: ", " (see igkit --help)\n"},
	                      Case{"check", "igkit: check: ", " (see igkit check --help)\n"},
	                      Case{"deps -j 0 .", "igkit: deps: ", " (see igkit deps --help)\n"},
	                      Case{"render a.ig --axes zy -o a.svg", "igkit: render: ", " (see igkit render --help)\n"}})
	{
		const CRun r = igkit(c.Args);
		EXPECT_EQ(r.Status, IGKIT::StatusUsage) << c.Args;
		EXPECT_EQ(r.Err.rfind(c.Start, 0), 0u) << r.Err;
		// The length is asserted first for two reasons: it shows that start and end do not
		// overlap, and it keeps the subtraction in the next line from wrapping below zero on a
		// short message.
		ASSERT_GE(r.Err.size(), c.Start.size() + c.End.size()) << r.Err;
		EXPECT_EQ(r.Err.substr(r.Err.size() - c.End.size()), c.End) << r.Err;
	}
}

TEST(IgkitProgram, UnreadableInputsAndOutputs)
{
	CRun r = igkit("dump missing.ig");
	EXPECT_EQ(r.Status, IGKIT::StatusNoInput);
	EXPECT_EQ(r.Err, "igkit: missing.ig: cannot read: No such file or directory\n");
	// Four bytes that differ from the check value in the last one only. The fault is still
	// reported at offset 0, where the value begins, and not at the byte that differs.
	writeText("bad.ig", "GRPU");
	r = igkit("info bad.ig");
	EXPECT_EQ(r.Status, IGKIT::StatusBadData);
	EXPECT_EQ(r.Err, "igkit: bad.ig:0: not a readable instance group: IG002: not an instance group: the file does not "
	                 "start with \"GRPT\"\n");
	r = igkit("upgrade " + sourcePath("samples/old/v1.ig") + " -o no_such_dir/x.ig");
	EXPECT_EQ(r.Status, IGKIT::StatusCannotWrite);
	EXPECT_TRUE(oneErrorLine(r)) << r.Err;
	r = igkit("build missing.json -o x.ig");
	EXPECT_EQ(r.Status, IGKIT::StatusNoInput);
	EXPECT_FALSE(exists("x.ig"));
	// Neither the output nor a temporary file beside it may be left when the input cannot be read.
	EXPECT_FALSE(exists("x.ig.igkit-tmp"));
}

namespace {

// Runs igkit with args and the shell redirections given, in place of the
// usual ones.
CRun igkitWith(const std::string &args, const std::string &redirections)
{
	// The redirections should still send standard error to err.txt, as that file is read back
	// afterwards. When standard output goes elsewhere, as with /dev/full, out.txt is left from an
	// earlier run and Out means nothing, so such callers look only at Err and Status.
	const int status = std::system((std::string(IGKIT_EXE) + " " + args + " " + redirections).c_str());
	CRun r;
	r.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	r.Out = readFile("out.txt");
	r.Err = readFile("err.txt");
	return r;
}

// Returns 0 when the path cannot be examined. No file type has that mode, so S_ISFIFO, S_ISDIR and
// the like are all false for it. With follow false the link itself is described and not the file
// it names.
mode_t modeOf(const std::string &path, bool follow = true)
{
	struct stat st;
	if ((follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
		return 0;
	return st.st_mode;
}

} // namespace

// Inputs are read only when they are regular files (or standard input),
// outputs replace only regular files and go in place to a character device or
// a FIFO with a reader; nothing waits, nothing else is replaced, and every
// refusal or write error is one line and its status.
TEST(IgkitProgram, PathsOfEveryKind)
{
	const std::string v1 = sourcePath("samples/old/v1.ig");
	for (const char *left : {"fifo", "link.ig", "kept.ig"})
		unlink(left);
	// mkfifo, mkdir and symlink fail when the name already exists, so what an earlier run in the
	// same directory left is removed first. The results of the removal do not matter: on a first
	// run there is nothing to remove.
	rmdir("folder");
	ASSERT_EQ(mkfifo("fifo", 0600), 0);
	ASSERT_EQ(mkdir("folder", 0700), 0);

	struct Case
	{
		const char *Args;
		int Status;
		const char *Err;
	};
	// V1 stands for the path of the sample, which is only known at run time and is put in by the
	// loop. An Err of nullptr leaves the wording open and asks only for the status and for a
	// single line. Opening a FIFO in the ordinary blocking way waits for the other end, so a
	// program that tried it here would hang the test instead of failing it.
	const Case refusals[] = {
	    {"info folder", IGKIT::StatusNoInput, "igkit: folder: cannot read: a directory, not a regular file\n"},
	    {"info fifo", IGKIT::StatusNoInput, "igkit: fifo: cannot read: a FIFO, not a regular file\n"},
	    {"deps fifo", IGKIT::StatusErrors, nullptr},
	    {"upgrade V1 -o fifo", IGKIT::StatusCannotWrite,
	     "igkit: fifo: cannot write: a FIFO with no reader: nothing is written\n"},
	    {"upgrade V1 -o folder", IGKIT::StatusCannotWrite,
	     "igkit: folder: cannot write: a directory: only a regular file, a character device or a FIFO is written\n"},
	};
	for (const Case &c : refusals)
	{
		std::string args = c.Args;
		const size_t at = args.find("V1");
		if (at != std::string::npos)
			args.replace(at, 2, v1);
		SCOPED_TRACE(args);
		const CRun r = igkit(args);
		EXPECT_EQ(r.Status, c.Status);
		if (c.Err != nullptr)
		{
			EXPECT_EQ(r.Err, c.Err);
		}
		EXPECT_TRUE(oneErrorLine(r)) << r.Err;
	}
	// Both must still be what they were: a writer that put a finished temporary file in place by
	// renaming could have turned the FIFO into a regular file.
	EXPECT_TRUE(S_ISFIFO(modeOf("fifo")));
	EXPECT_TRUE(S_ISDIR(modeOf("folder")));

	// "-" is standard input, "-o -" standard output.
	ASSERT_EQ(igkit("upgrade " + v1 + " -o expected.ig").Status, 0);
	// The same upgrade with both ends as streams must give the same bytes as the one between
	// files. Opened by name, "-" would be an ordinary file, so equal output shows that it is not.
	CRun r = igkitWith("upgrade - -o -", "<" + v1 + " >out.txt 2>err.txt");
	EXPECT_EQ(r.Status, 0) << r.Err;
	EXPECT_EQ(r.Out, readFile("expected.ig"));

	// A regular file keeps its mode; through a symbolic link, the file it
	// names is replaced and the link stays.
	writeText("kept.ig", "old");
	// chmod sets 0640 exactly, whereas the mode of a newly created file depends on the umask. A
	// replacement that did not copy the old mode would most likely end up with another one. The
	// check below masks with 07777 to leave out the bits for the file type.
	chmod("kept.ig", 0640);
	ASSERT_EQ(symlink("kept.ig", "link.ig"), 0);
	r = igkit("upgrade " + v1 + " -o link.ig");
	EXPECT_EQ(r.Status, 0) << r.Err;
	EXPECT_TRUE(S_ISLNK(modeOf("link.ig", false)));
	EXPECT_EQ(readFile("kept.ig"), readFile("expected.ig"));
	EXPECT_EQ(modeOf("kept.ig") & 07777, 0640u);

	// A character device is written in place, and its errors are the
	// command's; a full standard output is one too.
	if (S_ISCHR(modeOf("/dev/full")))
	{
		// /dev/full accepts being opened and fails each write with ENOSPC. Output that is buffered
		// reports this only when it is flushed, so the program has to check that step as well.
		// Where the device does not exist modeOf gives 0 and the whole block is skipped.
		r = igkit("upgrade " + v1 + " -o /dev/full");
		EXPECT_EQ(r.Status, IGKIT::StatusCannotWrite);
		EXPECT_EQ(r.Err, std::string("igkit: /dev/full: cannot write: ") + std::strerror(ENOSPC) + "\n");
		EXPECT_TRUE(S_ISCHR(modeOf("/dev/full")));
		// Even the help text has to report a failed write, so the check cannot be left to the
		// subcommands alone. "--help" has no V1 in it, which is why the replacement tests for
		// npos.
		for (const char *args : {"info V1", "dump V1", "--help"})
		{
			std::string a = args;
			const size_t at = a.find("V1");
			if (at != std::string::npos)
				a.replace(at, 2, v1);
			r = igkitWith(a, ">/dev/full 2>err.txt </dev/null");
			EXPECT_EQ(r.Status, IGKIT::StatusCannotWrite) << a;
			EXPECT_EQ(r.Err, std::string("igkit: standard output: cannot write: ") + std::strerror(ENOSPC) + "\n")
			    << a;
		}
	}
	r = igkit("upgrade " + v1 + " -o /dev/null");
	EXPECT_EQ(r.Status, 0) << r.Err;
}

// Numbers JSON writers give with an exponent or a fraction: an integral one
// is the integer where one is asked for, in range; one too large for a double
// is refused with the file's name.
TEST(IgkitProgram, JsonNumbersWhereIntegersAreAsked)
{
	// The three are refused at different stages. 1e400 does not fit a double, so the parser stops
	// and there is no pointer to give. 1e23 is a valid number but outside the 32-bit range, and
	// 2.5 is inside it but not whole; both of these name the member.
	const std::pair<const char *, const char *> refused[] = {
	    {R"({"instances": [{"parent": 1e400}]})", "igkit: n.json: number overflow parsing '1e400'\n"},
	    {R"({"instances": [{"parent": 1e23}]})",
	     "igkit: n.json: /instances/0/parent: number 1e+23 is out of range -2147483648 to 2147483647\n"},
	    {R"({"instances": [{"parent": 2.5}]})", "igkit: n.json: /instances/0/parent: must be an integer, but is a fraction\n"},
	};
	for (const auto &c : refused)
	{
		writeText("n.json", c.first);
		const CRun r = igkit("build n.json -o n.ig");
		EXPECT_EQ(r.Status, IGKIT::StatusBadData) << c.first;
		EXPECT_EQ(r.Err, c.second);
	}
	// Whole values written as -1.0 and 2e0 are accepted where an integer is asked for, one signed
	// and one unsigned. The result is checked by loading the file that was built, so the numbers
	// have gone through the binary form too.
	writeText("n.json", R"({"instances": [{"parent": -1.0, "clusters": [2e0]}]})");
	ASSERT_EQ(igkit("build n.json -o n.ig").Status, 0);
	std::unique_ptr<CInstanceGroup> g(loadInstanceGroup("n.ig"));
	ASSERT_NE(g, nullptr);
	EXPECT_EQ(g->_Instances.at(0).ParentIndex, -1);
	EXPECT_EQ(g->_Instances.at(0).ClusterIndices, std::vector<uint32_t>{2});
}

// Stored names reach a terminal with their control bytes escaped; the JSON
// form escapes them already.
TEST(IgkitProgram, TextOutputEscapesControlBytes)
{
	CInstanceGroup g;
	g._Instances.resize(1);
	g._Instances[0].ShapeName = "bad\x1b[2Jname.shape";
	g._Instances[0].Scale = CVector(1, 1, 1);
	g._Instances[0].ParentIndex = -1;
	writeBytes("esc.ig", libraryBytes(g));
	// The second file differs from the first in position and instance name, so that diff has
	// something to print about the record with the control bytes in its names. esc.ig was written
	// before these changes and keeps the old values.
	g._Instances[0].Position = CVector(1, 0, 0);
	g._Instances[0].InstanceName = "named\x07";
	writeBytes("esc2.ig", libraryBytes(g));
	for (const char *command : {"deps esc.ig", "check esc.ig", "diff esc.ig esc2.ig"})
	{
		const CRun r = igkit(command);
		EXPECT_EQ(r.Out.find('\x1b'), std::string::npos) << command;
		EXPECT_EQ(r.Out.find('\x07'), std::string::npos) << command;
		if (std::string(command) == "deps esc.ig")
		{
			// The escape byte must appear as the four visible characters \x1b, so the name can
			// still be recognised; the rest of it, "[2Jname.shape", is unchanged.
			EXPECT_NE(r.Out.find("bad\\x1b[2Jname.shape"), std::string::npos) << r.Out;
		}
	}
}

TEST(IgkitProgram, InfoInEveryFormat)
{
	const std::string village = sourcePath("samples/village.ig");
	CRun text = igkit("info " + village);
	ASSERT_EQ(text.Status, 0);
	EXPECT_NE(text.Out.find("version  5\n"), std::string::npos) << text.Out;
	EXPECT_NE(text.Out.find("50 instances of 12 shapes"), std::string::npos);
	EXPECT_NE(text.Out.find("bounds   x -60 to 60, y -2 to 30, z -60 to 60"), std::string::npos);

	CRun j = igkit("info --format json " + village);
	ASSERT_EQ(j.Status, 0);
	const IGKIT::json info = IGKIT::json::parse(j.Out);
	EXPECT_EQ(info["counts"]["lights"], 12);
	EXPECT_EQ(info["counts"]["clusters"], 4);
	// The sections cover the file, one after the other.
	uint64_t at = 0;
	for (const auto &s : info["sections"])
	{
		// Each section must start where the one before it ended. Together with the final
		// comparison with the size of the file this rules out gaps, overlaps and bytes that belong
		// to no section. In the v0 file below, the header covers bytes 0 to 4 and the instances
		// the 190 bytes from 5 on.
		EXPECT_EQ(s["offset"].get<uint64_t>(), at) << s;
		at += s["bytes"].get<uint64_t>();
	}
	EXPECT_EQ(at, fileBytes(village).size());
	EXPECT_EQ(info["sections"].size(), 8u);

	CRun csv = igkit("info --format csv " + sourcePath("samples/old/v0.ig"));
	EXPECT_EQ(csv.Out, "section,offset,bytes,records\nheader,0,5,\ninstances,5,190,3 instances of 3 shapes\n");
	CRun md = igkit("info --format md " + village);
	EXPECT_NE(md.Out.find("| instances | 2608 | 4658 | 50 instances of 12 shapes |"), std::string::npos) << md.Out;
}

// ---------------------------------------------------------------------------
// check

namespace {

using IGKIT::CFinding;
using namespace KVTEST::BadGroup;

// The record path of each spot of the bad-input table.
std::string pathOf(TSpot spot)
{
	const std::string grid = "surfaceLighting.gridSets[0].grids[0]";
	// The switch has no default, so a compiler can warn when a spot is added without a path. A
	// wrong version is reported at the record that carries it, which for the group itself is the
	// empty path. The two light versions share a path, since one named light is one record to the
	// user. Valid is no fault and falls through to "?", which matches no path.
	switch (spot)
	{
	case GridSetCount: return "surfaceLighting.gridSets";
	case GridCount: return "surfaceLighting.gridSets[0].grids";
	case CellCount: return grid + ".cells";
	case LightCount: return "pointLights.lights";
	case NameTableCount: return "pointLights.nameTable";
	case ClusterCount: return "clusters";
	case PlaneCount: return "clusters[0].volume";
	case PortalCount: return "portals";
	case PointCount: return "portals[0].polygon";
	case LinkCount: return "clusters[0].portals";
	case LinkIndex: return "clusters[0].portals[0]";
	case InstanceCount: return "instances";
	case ClusterIndexCount: return "instances[0].clusters";
	case NameLength: return "instances[0].shape";
	case GroupVersion: return "";
	case SurfaceVersion: return "surfaceLighting";
	case GridSetVersion: return "surfaceLighting.gridSets[0]";
	case GridVersion: return grid;
	case CellVersion: return grid + ".cells[0]";
	case LightSetVersion: return "pointLights";
	case NamedLightVersion:
	case LightVersion: return "pointLights.lights[0]";
	case ClusterVersion: return "clusters[0]";
	case BoxVersion: return "clusters[0].box";
	case PortalVersion: return "portals[0]";
	case InstanceVersion: return "instances[0]";
	case Valid: break;
	}
	return "?";
}

// Drops warnings and notes, so a test can count load errors alone while the group under test may
// still draw remarks about its content.
std::vector<CFinding> errorsOf(const std::vector<CFinding> &all)
{
	std::vector<CFinding> errors;
	for (const CFinding &f : all)
		if (f.Severity == IGKIT::ESeverity::Error)
			errors.push_back(f);
	return errors;
}

// A small valid group as JSON, for the semantic cases to spoil.
IGKIT::json baseGroup()
{
	// The group has to pass check without a single remark, or the cases built on it could not tell
	// their own finding from the rest; the semantic test asserts this first. Portal 0 joins both
	// clusters, portal 1 is listed only by the second, and instance 2 has instance 0 as its
	// parent. The cases depend on these links.
	return IGKIT::json::parse(R"({
	  "surfaceLighting": {"gridSets": [{"key": "g", "grids": [{"width": 2, "height": 1, "cells": [[1, 2, 3], [4, 5, 6]]}]}]},
	  "pointLights": {"lights": [{"name": "l0"}, {"name": "l1"}], "nameTable": [{"key": "l0"}]},
	  "clusters": [{"name": "a", "portals": [0]}, {"name": "b", "portals": [0, 1]}],
	  "portals": [{"name": "p0", "polygon": [[0, 0, 0], [1, 0, 0], [1, 1, 0]]},
	              {"name": "p1", "polygon": [[0, 0, 0], [1, 0, 0], [1, 1, 0]]}],
	  "instances": [{"shape": "a.shape", "scale": [1, 1, 1], "parent": -1, "clusters": [0]},
	                {"shape": "b.shape", "scale": [1, 1, 1], "parent": -1, "clusters": [1]},
	                {"shape": "c.shape", "scale": [1, 1, 1], "parent": 0}]
	})");
}

std::vector<uint8_t> bytesOf(const IGKIT::json &j)
{
	// The result is always in the newest layout, whatever version the document asks for, since
	// libraryBytes is called without one. Nothing is checked on the way, so a group with faulty
	// values is written as it stands.
	CInstanceGroup g;
	uint32_t version = 0;
	IGKIT::groupFromJson(j, g, version);
	return libraryBytes(g);
}

std::vector<uint8_t> le32(uint32_t v) { return KVTEST::CBytes().u32(v).Data; }
std::vector<uint8_t> lef(float f) { return KVTEST::CBytes().f32(f).Data; }

} // namespace

// Every case of the loader's bad-input table is one load error, at the
// first byte that differs from the valid file, with the path of its record.
TEST(IgkitCheck, LoadErrorsOfTheBadInputTable)
{
	const std::vector<uint8_t> good = badGroup(Valid, 0).Data;
	EXPECT_TRUE(errorsOf(IGKIT::checkBytes(good, "good.ig")).empty());
	for (const CBadCase &c : badCases())
	{
		SCOPED_TRACE("spot " + std::to_string(c.spot) + " value " + std::to_string(c.value));
		const std::vector<uint8_t> bad = badGroup(c.spot, c.value).Data;
		// Finds the offset to expect by comparison with the valid file instead of keeping a number
		// for each case: the two are the same up to the field that was spoiled.
		size_t differs = 0;
		while (differs < bad.size() && differs < good.size() && bad[differs] == good[differs])
			++differs;
		const std::vector<CFinding> errors = errorsOf(IGKIT::checkBytes(bad, "bad.ig"));
		ASSERT_EQ(errors.size(), 1u);
		const CFinding &e = errors[0];
		EXPECT_EQ(e.Code.compare(0, 4, "IG00"), 0) << e.Code;
		// A count of 2 claims one element more than the file holds. The reader takes the bytes
		// that follow for that element and fails at a place that depends on what they are, so only
		// a lower bound on the offset is certain.
		if (c.value == 2)
		{
			// One element more than stored: the reader fails somewhere
			// after the count.
			EXPECT_GE(e.Offset, static_cast<int64_t>(differs));
			continue;
		}
		EXPECT_EQ(e.Offset, static_cast<int64_t>(differs)) << IGKIT::findingText(e);
		EXPECT_EQ(e.Path, pathOf(c.spot)) << IGKIT::findingText(e);
		// This relies on the order of TSpot: the spots for versions must be declared from
		// GroupVersion on, after those for counts and indices. A count of 0x80000000 or more is
		// negative as a signed 32-bit number and has its own code, except for LinkCount, which
		// falls under the code for counts that are too large.
		const bool version = c.spot >= GroupVersion;
		const bool negative = c.value >= 0x80000000u && c.spot != LinkCount;
		const char *code = version ? "IG003" : c.spot == LinkIndex ? "IG007" : negative ? "IG005" : "IG006";
		EXPECT_EQ(e.Code, code) << IGKIT::findingText(e);
	}
}

TEST(IgkitCheck, EachSemanticCodeAtItsOffsetAndPath)
{
	ASSERT_TRUE(IGKIT::checkBytes(bytesOf(baseGroup()), "base.ig").empty());
	struct Case
	{
		const char *Code;
		const char *Patch; // merged into the base group at its pointer
		const char *Pointer;
		std::string Path;
		std::vector<uint8_t> AtOffset; // the bytes the offset points at
	};
	// The offset points at the start of the field and not at the component at fault: the rotation
	// [1, -inf, 0, 0] is found at the bytes of its 1. Parent -1 means none, so -2 is the first
	// negative value refused. IG103 gives instance 0 the parent 2, whose parent is 0, which closes
	// a circle. Width 3 with two cells is reported at the stored cell count, 2.
	const Case cases[] = {
	    {"IG101", "[5]", "/instances/1/clusters", "instances[1].clusters[0]", le32(5)},
	    {"IG102", "7", "/instances/2/parent", "instances[2].parent", le32(7)},
	    {"IG102", "-2", "/instances/2/parent", "instances[2].parent", le32(0xFFFFFFFEu)},
	    {"IG103", "2", "/instances/0/parent", "instances[0].parent", le32(2)},
	    {"IG106", "[0, 1, 1]", "/clusters/1/portals", "clusters[1].portals[2]", le32(1)},
	    {"IG107", "[0]", "/clusters/1/portals", "portals[1]", {0}},
	    {"IG110", "[\"nan\", 0, 0]", "/instances/0/position", "instances[0].position", le32(0x7FC00000u)},
	    {"IG110", "[1, \"-inf\", 0, 0]", "/instances/2/rotation", "instances[2].rotation", lef(1)},
	    {"IG110", "[0, \"inf\", 0]", "/pointLights/lights/1/position", "pointLights.lights[1].position", lef(0)},
	    {"IG111", "[0, 0, 0, 0]", "/instances/1/rotation", "instances[1].rotation", lef(0)},
	    {"IG112", "[0, 0, 0, 2]", "/instances/1/rotation", "instances[1].rotation", lef(0)},
	    {"IG113", "[1, 0, 1]", "/instances/2/scale", "instances[2].scale", lef(1)},
	    {"IG120", "\"\"", "/instances/2/shape", "instances[2].shape", le32(0)},
	    {"IG121", "\"l0\"", "/pointLights/lights/1/name", "pointLights.lights[1].name", {2, 0, 0, 0, 'l', '0'}},
	    {"IG122", "[30, 10]", "/pointLights/lights/0/attenuation", "pointLights.lights[0].attenuation", lef(30)},
	    {"IG123", "[1, 0.5]", "/pointLights/lights/1/spotAngles", "pointLights.lights[1].spotAngles", lef(1)},
	    {"IG124", "[{\"key\": \"zz\"}]", "/pointLights/nameTable", "pointLights.nameTable[0].key", {2, 0, 0, 0, 'z', 'z'}},
	    {"IG130", "3", "/surfaceLighting/gridSets/0/grids/0/width", "surfaceLighting.gridSets[0].grids[0].cells", le32(2)},
	    {"IG160", "[[0, 0, 0], [1, 0, 0]]", "/portals/1/polygon", "portals[1].polygon", le32(2)},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(std::string(c.Code) + " " + c.Pointer + " " + c.Patch);
		IGKIT::json j = baseGroup();
		// Assigning through a JSON pointer replaces a member or creates it, so a case can set a
		// position or an attenuation that the base group leaves out. The patch is parsed by itself
		// and takes the place of the whole value.
		j[IGKIT::json::json_pointer(c.Pointer)] = IGKIT::json::parse(c.Patch);
		const std::vector<uint8_t> bytes = bytesOf(j);
		const std::vector<CFinding> found = IGKIT::checkBytes(bytes, "case.ig");
		ASSERT_EQ(found.size(), 1u) << (found.empty() ? "" : IGKIT::findingText(found[0]));
		const CFinding &f = found[0];
		EXPECT_EQ(f.Code, c.Code) << IGKIT::findingText(f);
		EXPECT_EQ(f.Path, c.Path);
		EXPECT_EQ(f.Severity, IGKIT::severityOf(c.Code));
		ASSERT_GE(f.Offset, 0);
		// Keeps the range taken from bytes inside the vector: a wrong offset must end the test
		// here and not read beyond the end.
		ASSERT_LE(static_cast<size_t>(f.Offset) + c.AtOffset.size(), bytes.size());
		EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + f.Offset, bytes.begin() + f.Offset + c.AtOffset.size()),
		          c.AtOffset);
	}
}

TEST(IgkitCheck, FindingsOfTheReadingItself)
{
	// A third cluster that lists portal 0.
	IGKIT::json j = baseGroup();
	// The base group already lists portal 0 in both its clusters, and a portal has room for two.
	// The third link is therefore the one reported, and the first two are not.
	j["clusters"].push_back({{"name", "c"}, {"portals", {0}}});
	std::vector<CFinding> found = IGKIT::checkBytes(bytesOf(j), "three.ig");
	ASSERT_EQ(found.size(), 1u);
	EXPECT_EQ(found[0].Code, "IG105");
	EXPECT_EQ(found[0].Path, "clusters[2].portals[0]");

	// Bytes after the last instance.
	std::vector<uint8_t> bytes = bytesOf(baseGroup());
	const size_t end = bytes.size();
	// One byte is enough, and its offset is the old size of the file, the first position after the
	// last record.
	bytes.push_back(7);
	found = IGKIT::checkBytes(bytes, "tail.ig");
	ASSERT_EQ(found.size(), 1u);
	EXPECT_EQ(found[0].Code, "IG150");
	EXPECT_EQ(found[0].Offset, static_cast<int64_t>(end));

	// A repeated key of the light name table (which a writer cannot make).
	KVTEST::CBytes b;
	b.u8('G').u8('R').u8('P').u8('T').version(3).version(0).u32(0).u32(2);
	// The first entry takes 13 bytes: a length of 4, one character and two 32-bit numbers. The
	// second key starts right after them. The bytes are put together by hand because a std::map,
	// from which the table is written, cannot hold the same key twice. Only the first finding is
	// pinned, as the made-up names may draw others.
	const size_t second = b.size() + 13;
	b.str("k").u32(1).u32(2).str("k").u32(3).u32(4);
	b.u32(0).u32(0).u32(0).u32(0).u32(0);
	found = IGKIT::checkBytes(b.Data, "keys.ig");
	ASSERT_GE(found.size(), 1u);
	EXPECT_EQ(found[0].Code, "IG154");
	EXPECT_EQ(found[0].Path, "pointLights.nameTable[1].key");
	EXPECT_EQ(found[0].Offset, static_cast<int64_t>(second));

	// A string the engine's reader asserts on is reported, without an
	// assertion here.
	CInstanceGroup g;
	g._Instances.resize(1);
	g._Instances[0].ShapeName = std::string(1000000, 's');
	g._Instances[0].Scale = CVector(1, 1, 1);
	g._Instances[0].ParentIndex = -1;
	found = IGKIT::checkBytes(libraryBytes(g), "long.ig");
	ASSERT_EQ(found.size(), 1u);
	EXPECT_EQ(found[0].Code, "IG151");
	EXPECT_EQ(found[0].Path, "instances[0].shape");
	EXPECT_EQ(found[0].Severity, IGKIT::ESeverity::Error);
}

TEST(IgkitCheck, RepeatedFindingsCollapseWithACount)
{
	IGKIT::json j = baseGroup();
	for (auto &instance : j["instances"])
		instance["shape"] = "";
	const std::vector<CFinding> found = IGKIT::checkBytes(bytesOf(j), "empty.ig");
	ASSERT_EQ(found.size(), 1u);
	// Three instances with the same fault give one finding, which keeps the path and offset of the
	// first and counts the rest. The text adds the count in brackets at its end.
	EXPECT_EQ(found[0].Count, 3u);
	EXPECT_EQ(found[0].Path, "instances[0].shape");
	EXPECT_EQ(IGKIT::findingText(found[0]).rfind("empty.ig:" + std::to_string(found[0].Offset) + ": ", 0), 0u);
	EXPECT_NE(IGKIT::findingText(found[0]).find("warning IG120: empty shape name [instances[0].shape] (3 in all)"),
	          std::string::npos);
}

// Father and child references are not stored; a group built in memory can
// still hold them, and check sees when they disagree.
TEST(IgkitCheck, FatherAndChildListsMustAgree)
{
	CInstanceGroup g;
	g._Clusters.resize(3);
	// Cluster 1 names cluster 0 as its father, but cluster 0 lists cluster 2 as its child. Both
	// sides are reported: clusters[0] lists a child that does not name it, and clusters[1] names a
	// father that does not list it. Once the child is set to cluster 1 the two lists agree and no
	// IG108 may remain. The vector has its full size before addresses are taken.
	g._Clusters[1]._FatherCluster = &g._Clusters[0];
	g._Clusters[0]._ChildClusters.push_back(&g._Clusters[2]);
	std::vector<std::string> paths;
	for (const CFinding &f : IGKIT::checkGroup(g))
		if (f.Code == "IG108")
			paths.push_back(f.Path);
	EXPECT_EQ(paths, (std::vector<std::string>{"clusters[0]", "clusters[1]"}));
	g._Clusters[0]._ChildClusters[0] = &g._Clusters[1];
	for (const CFinding &f : IGKIT::checkGroup(g))
		EXPECT_NE(f.Code, "IG108");
}

TEST(IgkitCheck, ProgramStatusesAndFormats)
{
	const std::string village = sourcePath("samples/village.ig");
	CRun r = igkit("check " + village + " " + sourcePath("samples/old/v2.ig"));
	EXPECT_EQ(r.Status, 0);
	EXPECT_EQ(r.Out, "");

	IGKIT::json warn = baseGroup();
	// A zero in the scale draws only a warning, which is printed but leaves the status at 0. With
	// --werror the same file gives 1, still apart from the 2 that stands for errors.
	warn["instances"][1]["scale"] = {0, 1, 1};
	writeBytes("warn.ig", bytesOf(warn));
	EXPECT_EQ(igkit("check warn.ig").Status, 0);
	r = igkit("check --werror warn.ig");
	EXPECT_EQ(r.Status, 1);
	EXPECT_NE(r.Out.find("warn.ig:"), std::string::npos);

	std::vector<uint8_t> cut = fileBytes(village);
	// The village is 7266 bytes long and ends with the 4 bytes of the last instance's parent,
	// which start at 7262. Without the last two bytes that field is cut in half, and the error
	// must point to where it starts and not to the new end at 7264.
	cut.resize(cut.size() - 2);
	writeBytes("cut.ig", cut);
	r = igkit("check warn.ig cut.ig missing.ig");
	EXPECT_EQ(r.Status, 2);
	EXPECT_NE(r.Out.find("cut.ig:7262: error IG004: the file ends inside a record [instances[49].parent]\n"),
	          std::string::npos)
	    << r.Out;
	EXPECT_NE(r.Out.find("missing.ig: error IG001: cannot read the file: No such file or directory\n"),
	          std::string::npos);

	r = igkit("check --format json warn.ig cut.ig missing.ig");
	EXPECT_EQ(r.Status, 2);
	const IGKIT::json all = IGKIT::json::parse(r.Out).at("findings");
	// One finding for each file, in the order of the arguments. The file that could not be read
	// has no position, so its offset is null and not 0, which would mean the first byte.
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[1]["file"], "cut.ig");
	EXPECT_EQ(all[1]["offset"], 7262);
	EXPECT_EQ(all[1]["path"], "instances[49].parent");
	EXPECT_EQ(all[1]["code"], "IG004");
	EXPECT_EQ(all[1]["severity"], "error");
	EXPECT_EQ(all[0]["severity"], "warning");
	EXPECT_TRUE(all[2]["offset"].is_null());
	EXPECT_EQ(all[2]["count"], 1);
}

namespace {

// The test's own folder, made and entered for its life, so that tests
// running at once do not share their files.
class CScratchFolder
{
public:
	// The present directory is saved before the new one is entered. getcwd allocates the buffer
	// itself when given a null pointer, so it is released with free. A folder left by an earlier
	// run is entered as it is, since the result of mkdir is not looked at; the change of directory
	// is the step that must succeed.
	explicit CScratchFolder(const std::string &name)
	{
		char *here = getcwd(nullptr, 0);
		_Back = here != nullptr ? here : ".";
		std::free(here);
		mkdir(name.c_str(), 0755);
		EXPECT_EQ(chdir(name.c_str()), 0) << name;
	}
	// Only goes back; the folder and its files stay. The working directory belongs to the whole
	// process, so two of these alive at once must be destroyed in the reverse order of their
	// making.
	~CScratchFolder() { EXPECT_EQ(chdir(_Back.c_str()), 0); }
	CScratchFolder(const CScratchFolder &) = delete;
	CScratchFolder &operator=(const CScratchFolder &) = delete;

private:
	std::string _Back;
};

// Two groups of known findings for the options of check, in a folder of
// the test's name:
//   a.ig: IG124 (note) once, then IG113 (warning) twice;
//   b.ig: IG103 (error) and IG120 (warning) once each.
std::unique_ptr<CScratchFolder> writeOptionFixture()
{
	// The folder is entered before the files are written, as they go to the working directory. The
	// caller has to keep the returned object: once it is destroyed the process is back in the old
	// directory, where a.ig and b.ig are not found. The name comes from the running test, so this
	// can only be called from within one.
	auto folder = std::make_unique<CScratchFolder>(
	    std::string("check_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
	IGKIT::json a = baseGroup();
	a["instances"][1]["scale"] = {0, 1, 1};
	a["instances"][2]["scale"] = {1, 0, 1};
	a["pointLights"]["nameTable"].push_back({{"key", "zz"}});
	writeBytes("a.ig", bytesOf(a));
	IGKIT::json b = baseGroup();
	// Instance 0 becomes its own parent, the shortest possible circle, which gives the one error
	// of b.ig. In a.ig above, "zz" is a name table key that no light bears.
	b["instances"][0]["parent"] = 0;
	b["instances"][2]["shape"] = "";
	writeBytes("b.ig", bytesOf(b));
	return folder;
}

// The code at text[at] ("IG" and digits): its end, or npos when there is
// none.
size_t codeEnd(const std::string &text, size_t at)
{
	// at must not lie past the end of the text, as compare would throw; both callers have matched
	// the characters before it. At least one digit is required, so a bare "IG" is not a code.
	if (text.compare(at, 2, "IG") != 0)
		return std::string::npos;
	size_t end = at + 2;
	while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
		++end;
	return end > at + 2 ? end : std::string::npos;
}

// "FILE SEVERITY CODE" of a finding line of check's text output
// ("FILE:[OFFSET:] SEVERITY CODE: ..."), or the line as it is.
std::string findingOf(const std::string &l)
{
	// For "cut.ig:7262: error IG004: ..." the digits and their colon are skipped and the result is
	// "cut.ig error IG004". A finding without an offset goes straight on to the severity after the
	// first colon. A line that does not fit, like the closing line about findings not listed, is
	// returned whole, so that a test sees it instead of losing it. File names must have no colon
	// in them.
	const size_t colon = l.find(':');
	if (colon == std::string::npos || colon == 0)
		return l;
	size_t p = colon + 1, q = p;
	while (q < l.size() && std::isdigit(static_cast<unsigned char>(l[q])))
		++q;
	if (q > p && q < l.size() && l[q] == ':')
		p = q + 1;
	for (const std::string severity : {"error", "warning", "note"})
	{
		const std::string lead = " " + severity + " ";
		if (l.compare(p, lead.size(), lead) != 0)
			continue;
		const size_t end = codeEnd(l, p + lead.size());
		if (end == std::string::npos || end >= l.size() || l[end] != ':')
			return l;
		return l.substr(0, colon) + " " + severity + " " + l.substr(p + lead.size(), end - p - lead.size());
	}
	return l;
}

// findingOf each line of check's text output.
std::vector<std::string> findingsOf(const std::string &out)
{
	std::vector<std::string> found;
	std::istringstream in(out);
	for (std::string l; std::getline(in, l);)
		found.push_back(findingOf(l));
	return found;
}

using Lines = std::vector<std::string>;

} // namespace

// The codes the options accept are the codes documented, with the
// documented severities.
TEST(IgkitCheck, OptionCodesAreTheDocumentedOnes)
{
	// Rows "| IGnnn | severity | ...".
	std::vector<std::string> documented;
	std::istringstream in(readFile(sourcePath("docs/check-codes.md")));
	for (std::string line; std::getline(in, line);)
	{
		// In "| IG113 | warning | ..." the code fills columns 2 to 6, so end is 7, the separator
		// takes three characters and the severity starts at 10 and runs to the next bar. Headings,
		// rulings and plain text have no code at column 2 and are passed over.
		const size_t end = line.rfind("| ", 0) == 0 ? codeEnd(line, 2) : std::string::npos;
		if (end == std::string::npos || line.compare(end, 3, " | ") != 0)
			continue;
		const size_t bar = line.find(" |", end + 3);
		if (bar == std::string::npos)
			continue;
		const std::string code = line.substr(2, end - 2), severity = line.substr(end + 3, bar - end - 3);
		documented.push_back(code);
		EXPECT_STREQ(IGKIT::severityName(IGKIT::severityOf(code)), severity.c_str()) << code;
	}
	std::sort(documented.begin(), documented.end());
	// The comparison works in both directions: a code without a row in the document fails as well
	// as a row without a code. Only the documented list is sorted here, so checkCodes has to
	// return its codes in sorted order. IG104 is a gap in the numbering and must not be accepted.
	EXPECT_EQ(documented, IGKIT::checkCodes());
	EXPECT_FALSE(IGKIT::isCheckCode("IG104"));
}

TEST(IgkitCheck, OptionsChooseTheCodesAndTheirSeverities)
{
	const auto folder = writeOptionFixture();
	struct Case
	{
		const char *Args;
		int Status;
		Lines Found;
	};
	const Lines everything = {"a.ig note IG124", "a.ig warning IG113", "b.ig error IG103", "b.ig warning IG120"};
	// The status follows what is left after the options: 2 with an error, 1 with a warning under
	// --werror, otherwise 0. Ignoring a code wins over asking for it with --only, so both together
	// leave nothing. --severity may raise, lower or switch off a code, its last use counts, and
	// the status goes by the new severity and not the built-in one.
	const Case cases[] = {
	    {"", 2, everything},
	    {"--ignore IG103", 0, {"a.ig note IG124", "a.ig warning IG113", "b.ig warning IG120"}},
	    {"--ignore IG103 --werror", 1, {"a.ig note IG124", "a.ig warning IG113", "b.ig warning IG120"}},
	    {"--ignore IG103,IG113 --ignore IG120 --werror", 0, {"a.ig note IG124"}},
	    {"--only IG113,IG124 --werror", 1, {"a.ig note IG124", "a.ig warning IG113"}},
	    {"--only IG124 --werror", 0, {"a.ig note IG124"}},
	    {"--only IG103 --ignore IG103", 0, {}},
	    {"--severity IG103=warning", 0,
	     {"a.ig note IG124", "a.ig warning IG113", "b.ig warning IG103", "b.ig warning IG120"}},
	    {"--severity IG124=error", 2,
	     {"a.ig error IG124", "a.ig warning IG113", "b.ig error IG103", "b.ig warning IG120"}},
	    {"--severity IG103=off --severity IG120=off --severity IG113=note --werror", 0,
	     {"a.ig note IG124", "a.ig note IG113"}},
	    {"--severity IG103=note --severity IG103=error", 2, everything},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Args);
		const CRun r = igkit(std::string("check ") + c.Args + " a.ig b.ig");
		EXPECT_EQ(r.Status, c.Status) << r.Err;
		EXPECT_EQ(findingsOf(r.Out), c.Found) << r.Out;
		EXPECT_EQ(r.Err, "");
	}
	// The options leave the text of a finding as it was.
	const CRun plain = igkit("check a.ig b.ig");
	EXPECT_NE(plain.Out.find(" warning IG113: "), std::string::npos);
	EXPECT_NE(plain.Out.find(" (2 in all)\n"), std::string::npos) << plain.Out;
	EXPECT_EQ(igkit("check --only IG113,IG124,IG103,IG120 --severity IG113=warning a.ig b.ig").Out, plain.Out);

	for (const char *bad : {"--ignore IG999", "--only ig113", "--ignore IG113,IG", "--severity IG113",
	                        "--severity IG113=fatal", "--severity IG999=note", "--max-issues -1", "--max-issues x",
	                        "-j 0"})
	{
		SCOPED_TRACE(bad);
		const CRun r = igkit(std::string("check ") + bad + " a.ig b.ig");
		// 64 is EX_USAGE of sysexits.h, well apart from the 0, 1 and 2 that tell about findings,
		// so a script can tell a mistyped option from a bad file. The command must refuse before
		// it checks anything, hence the empty output. Codes are matched with their case.
		EXPECT_EQ(r.Status, 64);
		EXPECT_TRUE(oneErrorLine(r)) << r.Err;
		EXPECT_EQ(r.Out, "");
	}
}

TEST(IgkitCheck, ConfigurationFileThenTheCommandLine)
{
	const auto folder = writeOptionFixture();
	// The empty "only" list must mean no restriction and not that nothing is chosen, or the first
	// run would print nothing. IG103 is ignored and IG120 is off, so b.ig has no line left, and
	// the status of 2 comes from the note IG124 raised to an error.
	writeText("cfg.json", R"({"ignore": ["IG103"], "only": [], "severity": {"IG124": "error", "IG120": "off"}})");
	CRun r = igkit("check --config cfg.json a.ig b.ig");
	EXPECT_EQ(r.Status, 2);
	EXPECT_EQ(findingsOf(r.Out), (Lines{"a.ig error IG124", "a.ig warning IG113"}));
	// The command line applies after the file: its severity wins, its
	// --only replaces the file's, its --ignore adds to it.
	r = igkit("check --config cfg.json --severity IG124=note --severity IG120=warning a.ig b.ig");
	EXPECT_EQ(r.Status, 0);
	EXPECT_EQ(findingsOf(r.Out), (Lines{"a.ig note IG124", "a.ig warning IG113", "b.ig warning IG120"}));
	writeText("only.json", R"({"only": ["IG113", "IG103"], "ignore": ["IG113"]})");
	// IG113 is both chosen and ignored in the file, which leaves IG103. In the next run --only
	// replaces the file's choice with IG120 and IG113, but the file's "ignore" still holds and
	// takes IG113 away again.
	EXPECT_EQ(findingsOf(igkit("check --config only.json a.ig b.ig").Out), (Lines{"b.ig error IG103"}));
	EXPECT_EQ(findingsOf(igkit("check --config only.json --only IG120,IG113 a.ig b.ig").Out),
	          (Lines{"b.ig warning IG120"}));
	writeText("empty.json", "{}");
	EXPECT_EQ(igkit("check --config empty.json a.ig b.ig").Out, igkit("check a.ig b.ig").Out);

	struct Bad
	{
		const char *Text;
		const char *Says; // after "igkit: check: bad.json: "
	};
	// The pointers follow the JSON Pointer rules, in which ~ is written ~0 and / is written ~1.
	// The member "a/b~" therefore becomes a~1b~0, and "IG/1" becomes IG~11, which is the escape ~1
	// followed by the digit 1.
	const Bad bads[] = {
	    {R"({"ignore": [], "frob": 1})", "/frob: "},
	    {R"({"a/b~": 1})", "/a~1b~0: "},
	    {R"({"ignore": "IG113"})", "/ignore: "},
	    {R"({"ignore": ["IG113", "IG999"]})", "/ignore/1: "},
	    {R"({"only": [113]})", "/only/0: "},
	    {R"({"severity": {"IG113": "loud"}})", "/severity/IG113: "},
	    {R"({"severity": {"IG113": null}})", "/severity/IG113: "},
	    {R"({"severity": {"IG/1": "note"}})", "/severity/IG~11: "},
	    {R"({"severity": ["IG113"]})", "/severity: "},
	    {R"(["IG113"])", "the configuration is not a JSON object"},
	    {R"({"ignore": [)", "byte "},
	};
	for (const Bad &b : bads)
	{
		SCOPED_TRACE(b.Text);
		writeText("bad.json", b.Text);
		r = igkit("check --config bad.json a.ig b.ig");
		EXPECT_EQ(r.Status, 64);
		EXPECT_TRUE(oneErrorLine(r)) << r.Err;
		EXPECT_EQ(r.Err.rfind(std::string("igkit: check: bad.json: ") + b.Says, 0), 0u) << r.Err;
		EXPECT_EQ(r.Out, "");
	}
	r = igkit("check --config nothing.json a.ig");
	// A configuration file that cannot be read has a status of its own, 66, which is EX_NOINPUT in
	// sysexits.h, where one that can be read but is wrong counts as a usage error.
	EXPECT_EQ(r.Status, 66);
	EXPECT_TRUE(oneErrorLine(r)) << r.Err;
	EXPECT_NE(r.Err.find("nothing.json"), std::string::npos);
}

TEST(IgkitCheck, MaxIssuesStopsTheListing)
{
	const auto folder = writeOptionFixture();
	const Lines all = findingsOf(igkit("check a.ig b.ig").Out);
	ASSERT_EQ(all.size(), 4u);
	struct Case
	{
		const char *Limit;
		size_t Listed;
		const char *Last; // the closing line, "" for none
	};
	// The limit counts the lines that would be printed. The two IG113 of a.ig are one line, so
	// there are four in all, and a limit of 4 needs no closing line. The wording changes to the
	// singular when a single finding is left out.
	const Case cases[] = {
	    {"0", 0, "4 more findings not listed (--max-issues 0)"},
	    {"1", 1, "3 more findings not listed (--max-issues 1)"},
	    {"3", 3, "1 more finding not listed (--max-issues 3)"},
	    {"4", 4, ""},
	    {"100", 4, ""},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Limit);
		CRun r = igkit(std::string("check --max-issues ") + c.Limit + " a.ig b.ig");
		// What is not listed still counts: b.ig's error comes third.
		EXPECT_EQ(r.Status, 2);
		Lines expected(all.begin(), all.begin() + static_cast<long>(c.Listed));
		if (*c.Last != '\0')
			expected.push_back(c.Last);
		EXPECT_EQ(findingsOf(r.Out), expected) << r.Out;

		r = igkit(std::string("check --format json --max-issues ") + c.Limit + " a.ig b.ig");
		const IGKIT::json j = IGKIT::json::parse(r.Out);
		EXPECT_EQ(j["truncated"], *c.Last != '\0');
		EXPECT_EQ(j["findings"].size(), c.Listed);
		// The counts are of occurrences and do not depend on the limit: three warnings, since
		// IG113 occurs twice beside IG120, although the listing has only four entries for the five
		// findings.
		EXPECT_EQ(j["counts"], IGKIT::json::parse(R"({"error": 1, "warning": 3, "note": 1})"));
	}
	// --all lists occurrences, and the limit counts them.
	EXPECT_EQ(findingsOf(igkit("check --all --max-issues 2 a.ig b.ig").Out),
	          (Lines{"a.ig note IG124", "a.ig warning IG113", "3 more findings not listed (--max-issues 2)"}));
}

TEST(IgkitCheck, AllListsEveryOccurrence)
{
	const auto folder = writeOptionFixture();
	CRun r = igkit("check --all a.ig b.ig");
	EXPECT_EQ(r.Status, 2);
	EXPECT_EQ(findingsOf(r.Out),
	          (Lines{"a.ig note IG124", "a.ig warning IG113", "a.ig warning IG113", "b.ig error IG103",
	                 "b.ig warning IG120"}));
	EXPECT_EQ(r.Out.find(" in all)"), std::string::npos) << r.Out;
	EXPECT_NE(r.Out.find("[instances[1].scale]\n"), std::string::npos) << r.Out;
	EXPECT_NE(r.Out.find("[instances[2].scale]\n"), std::string::npos) << r.Out;

	const IGKIT::json collapsed = IGKIT::json::parse(igkit("check --format json a.ig b.ig").Out);
	const IGKIT::json every = IGKIT::json::parse(igkit("check --format json --all a.ig b.ig").Out);
	// Collapsing changes only the listing. The counts are the same in both forms: five entries
	// with a count of 1 stand for the same findings as four entries, of which the one for IG113
	// has a count of 2.
	EXPECT_EQ(collapsed["counts"], every["counts"]);
	ASSERT_EQ(every["findings"].size(), 5u);
	for (const IGKIT::json &f : every["findings"])
		EXPECT_EQ(f["count"], 1);
	EXPECT_EQ(collapsed["findings"][1]["count"], 2);
	// Repeated findings in the order of their offsets.
	EXPECT_LT(every["findings"][1]["offset"].get<int64_t>(), every["findings"][2]["offset"].get<int64_t>());
}

TEST(IgkitCheck, JsonObjectWithCountsAndPointers)
{
	const auto folder = writeOptionFixture();
	const CRun r = igkit("check --format json a.ig b.ig missing.ig");
	EXPECT_EQ(r.Status, 2);
	const IGKIT::json j = IGKIT::json::parse(r.Out);
	const std::string version = igkit("--version").Out;
	ASSERT_EQ(version.rfind("igkit ", 0), 0u);
	EXPECT_EQ(j["tool"], "igkit");
	// The version printed by the program is cut out after "igkit ", six characters. If the last
	// character that is not a line break is at index n, the text from 6 to n has n - 5 characters.
	EXPECT_EQ(j["version"], version.substr(6, version.find_last_not_of("\n") - 5));
	// The second error is the file that does not exist: it counts as a finding like the others and
	// comes last in the list, as it does among the arguments.
	EXPECT_EQ(j["counts"], IGKIT::json::parse(R"({"error": 2, "warning": 3, "note": 1})"));
	EXPECT_EQ(j["truncated"], false);
	ASSERT_EQ(j["findings"].size(), 5u);
	std::map<std::string, IGKIT::json> dumps;
	for (const char *file : {"a.ig", "b.ig"})
		dumps[file] = IGKIT::json::parse(igkit(std::string("dump ") + file).Out);
	for (const IGKIT::json &f : j["findings"])
	{
		// An empty path means that the finding belongs to no record, as for a file that was never
		// read, and then there is nothing to point at. For the others the pointer is tried on the
		// dump of the same file, which ties the names that check uses to the member names of the
		// JSON form.
		SCOPED_TRACE(f.dump());
		if (f["path"] == "")
		{
			EXPECT_TRUE(f["pointer"].is_null());
			continue;
		}
		// The pointer names a value of the file's dump form.
		const std::string pointer = f["pointer"].get<std::string>();
		EXPECT_EQ(pointer, IGKIT::recordPointer(f["path"].get<std::string>()));
		EXPECT_TRUE(dumps.at(f["file"].get<std::string>()).contains(IGKIT::json::json_pointer(pointer)));
	}
	EXPECT_EQ(j["findings"][0]["pointer"], "/pointLights/nameTable/1/key");
	EXPECT_EQ(j["findings"][1]["pointer"], "/instances/1/scale");
	EXPECT_EQ(j["findings"][4]["file"], "missing.ig");
	// A severity set by the options is the one counted.
	const IGKIT::json note = IGKIT::json::parse(igkit("check --format json --severity IG103=note b.ig").Out);
	EXPECT_EQ(note["counts"], IGKIT::json::parse(R"({"error": 0, "warning": 1, "note": 1})"));

	// Dots and brackets both become slashes, and an empty path stays empty and points to the whole
	// document. The last pair shows the order of the escapes: ~ has to be replaced before /,
	// because otherwise the ~ of a new ~1 would be escaped once more.
	const std::pair<const char *, const char *> paths[] = {
	    {"", ""},
	    {"clusters[3].volume[1]", "/clusters/3/volume/1"},
	    {"pointLights.lights[12].name", "/pointLights/lights/12/name"},
	    {"portals[2].polygon[1][0]", "/portals/2/polygon/1/0"},
	    {"surfaceLighting.gridSets[0].grids[1].cells", "/surfaceLighting/gridSets/0/grids/1/cells"},
	    {"a~b.c/d[0]", "/a~0b/c~1d/0"},
	    {"~1/", "/~01~1"},
	};
	for (const auto &p : paths)
		EXPECT_EQ(IGKIT::recordPointer(p.first), p.second) << p.first;
}

TEST(IgkitCheck, ThreadsKeepTheOrderOfTheFiles)
{
	const auto folder = writeOptionFixture();
	std::vector<uint8_t> cut = fileBytes(sourcePath("samples/village.ig"));
	cut.resize(cut.size() / 2);
	writeBytes("cut.ig", cut);
	// The order mixes quick failures, small files, a large one and repeats, so with several
	// threads the files are likely to finish out of order. The output must still follow the
	// arguments.
	const std::vector<std::string> files = {"b.ig", "cut.ig", "a.ig", "missing.ig", sourcePath("samples/village.ig"),
	                                        "a.ig", "cut.ig", "b.ig", "b.ig", "a.ig"};
	std::string args, oneByOne;
	for (const std::string &f : files)
	{
		args += " " + f;
		oneByOne += igkit("check " + f).Out;
	}
	const CRun one = igkit("check -j 1" + args);
	EXPECT_EQ(one.Status, 2);
	// One run over ten files must print exactly what ten separate runs print one after the other,
	// so findings of different files are not collapsed into each other and nothing is added
	// between them. That single-threaded output is then the reference for four threads.
	EXPECT_EQ(one.Out, oneByOne);
	const CRun four = igkit("check -j 4" + args);
	EXPECT_EQ(four.Status, one.Status);
	EXPECT_EQ(four.Out, one.Out);
	// These two need the results put together before printing: the JSON form is one document, and
	// the limit runs across files, so which findings fall under it may not depend on which thread
	// ends first.
	for (const char *options : {" --format json --all", " --max-issues 7"})
		EXPECT_EQ(igkit(std::string("check -j 4") + options + args).Out,
		          igkit(std::string("check -j 1") + options + args).Out)
		    << options;
}

// No file of the fuzz corpus, nor any cut of the samples, brings check down.
TEST(IgkitCheck, HostileFilesNeverCrashIt)
{
	std::string files;
	for (const char *name : {"clusters_v5.ig", "empty_v5.ig", "escaped_version.ig", "full_v5.ig", "instances_v5.ig",
	                         "lights_v5.ig", "surface_v5.ig", "v0.ig", "v1.ig", "v3.ig", "v4.ig"})
		files += " " + sourcePath(std::string("fuzz/corpus/") + name);
	CRun r = igkit("check" + files);
	// Any ordinary verdict will do. What fails the test is a status outside these three, such as
	// the one a shell gives when the program dies from a signal.
	EXPECT_TRUE(r.Status == 0 || r.Status == 1 || r.Status == 2) << r.Status;
	const std::vector<uint8_t> village = fileBytes(sourcePath("samples/village.ig"));
	// Cuts the 7266 bytes at every seventh length, 1038 cuts in all, the empty file among them. No
	// cut reaches the full length, so each one must give exactly one error, and its offset may not
	// lie beyond the bytes that are there.
	for (size_t n = 0; n < village.size(); n += 7)
	{
		const std::vector<uint8_t> part(village.begin(), village.begin() + static_cast<long>(n));
		const std::vector<CFinding> errors = errorsOf(IGKIT::checkBytes(part, "part.ig"));
		ASSERT_EQ(errors.size(), 1u) << n;
		EXPECT_LE(errors[0].Offset, static_cast<int64_t>(n));
	}
}

// ---------------------------------------------------------------------------
// diff, render, deps

TEST(IgkitDiff, ChangedAddedAndRemovedRecords)
{
	const std::string village = sourcePath("samples/village.ig");
	CRun same = igkit("diff " + village + " " + village);
	EXPECT_EQ(same.Status, 0);
	EXPECT_EQ(same.Out, "");

	IGKIT::json j = IGKIT::json::parse(readFile(sourcePath("samples/village.json")));
	j["instances"][3]["position"][0] = 99.5;
	// From here on each instance stands one place earlier than in the village, so a comparison by
	// index would report nearly all that follow. The light renamed below counts as one removed and
	// one added, because lights are matched by their names.
	j["instances"].erase(10);
	j["pointLights"]["lights"][0]["name"] = "renamed";
	j["groupFlag"] = false;
	writeText("b.json", j.dump());
	ASSERT_EQ(igkit("build b.json -o b.ig").Status, 0);
	CRun r = igkit("diff " + village + " b.ig");
	EXPECT_EQ(r.Status, 1);
	EXPECT_NE(r.Out.find("~ group:\n    groupFlag: true -> false\n"), std::string::npos) << r.Out;
	EXPECT_NE(r.Out.find("~ instances[3] house_small.shape:\n    position: [-40.0,0.0,30.0] -> [99.5,0.0,30.0]\n"),
	          std::string::npos)
	    << r.Out;
	// Named instances are matched by name across the removal.
	EXPECT_EQ(r.Out.find("instances[11->10]"), std::string::npos) << r.Out;
	EXPECT_NE(r.Out.find("- pointLights.lights[0]"), std::string::npos);
	EXPECT_NE(r.Out.find("+ pointLights.lights[0] renamed"), std::string::npos);

	CRun js = igkit("diff --format json " + village + " b.ig");
	EXPECT_EQ(js.Status, 1);
	const IGKIT::json d = IGKIT::json::parse(js.Out);
	EXPECT_FALSE(d["equal"].get<bool>());
	bool removed = false;
	for (const auto &c : d["changes"])
		removed = removed || (c["change"] == "removed" && c["table"] == "instances" && c["a"] == 10);
	EXPECT_TRUE(removed) << js.Out;
	EXPECT_EQ(igkit("diff " + village + " missing.ig").Status, IGKIT::StatusNoInput);
}

// Unnamed instances, one per shape, at x = index, as the aligned diff sees
// them when nothing but their content tells them apart.
std::vector<CInstance> diffInstances(size_t n, const std::string &prefix = "s")
{
	std::vector<CInstance> out(n);
	for (size_t i = 0; i < n; ++i)
	{
		out[i].ShapeName = prefix + std::to_string(i) + ".shape";
		out[i].Position = CVector(static_cast<float>(i), 0, 0);
		out[i].Scale = CVector(1, 1, 1);
		out[i].ParentIndex = -1;
	}
	return out;
}

// Writes both lists as groups that hold nothing but instances and compares them with the real
// program. da.ig and db.ig are overwritten by each call, so a result has to be used, or kept as
// CRun, before the files are needed again.
CRun diffOfInstances(const std::vector<CInstance> &a, const std::vector<CInstance> &b, const std::string &options = "")
{
	CInstanceGroup ga, gb;
	ga._Instances = a;
	gb._Instances = b;
	writeBytes("da.ig", libraryBytes(ga));
	writeBytes("db.ig", libraryBytes(gb));
	return igkit("diff " + options + " da.ig db.ig");
}

// Insertions, removals and changes among records alike but for their
// content are each one record, wherever they are.
TEST(IgkitDiff, UnnamedRecordsAreAligned)
{
	const std::vector<CInstance> base = diffInstances(6);
	struct CCase
	{
		const char *What;
		std::vector<CInstance> B;
		std::string Out;
	};
	std::vector<CCase> cases;
	std::vector<CInstance> b = diffInstances(1, "new");
	b.insert(b.end(), base.begin(), base.end());
	cases.push_back({"insertion at the front", b, "+ instances[0] new0.shape\n"});
	b = base;
	b.erase(b.begin() + 3);
	cases.push_back({"removal in the middle", b, "- instances[3] s3.shape\n"});
	b = base;
	b[3].Position = CVector(9.5f, 0, 0);
	b[3].LightValue0 = 7;
	cases.push_back({"change in the middle", b,
	                 "~ instances[3] s3.shape:\n    lightValues: [0,0,0,255] -> [7,0,0,255]\n"
	                 "    position: [3.0,0.0,0.0] -> [9.5,0.0,0.0]\n"});
	// Without s2 the rest is s0, s1, s3, s4, s5, and the new record goes in at 4, before s5. A
	// removed record is named by its index in the first file and an added one by its index in the
	// second, so s3 to s5 are matched although s3 and s4 have shifted.
	b = base;
	b.erase(b.begin() + 2);
	b.insert(b.begin() + 4, diffInstances(1, "new").front());
	cases.push_back({"a removal and an insertion apart", b, "- instances[2] s2.shape\n+ instances[4] new0.shape\n"});
	b = base;
	// Between s1 and s3 the first file has one record and the second has two. s2 and p0 share
	// index 2 but have different shapes, so they are reported as a removal and an addition and not
	// as a change.
	b[2] = diffInstances(1, "p").front();
	b.insert(b.begin() + 3, diffInstances(1, "q").front());
	cases.push_back({"more records between aligned ones than before", b,
	                 "- instances[2] s2.shape\n+ instances[2] p0.shape\n+ instances[3] q0.shape\n"});
	for (const CCase &c : cases)
	{
		const CRun r = diffOfInstances(base, c.B);
		EXPECT_EQ(r.Status, 1) << c.What;
		EXPECT_EQ(r.Out, c.Out) << c.What;
	}

	// Past the size where the middle part is aligned through a table of
	// every pair, trimming the common ends, then records of unique content,
	// still find each change.
	const std::vector<CInstance> big = diffInstances(3000);
	b = diffInstances(1, "new");
	b.insert(b.end(), big.begin(), big.end());
	CRun r = diffOfInstances(big, b);
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "+ instances[0] new0.shape\n");
	// The front insertion has moved each record up by one, so index 1501 is s1500. Its removal
	// brings the later ones back to their old places, which is why the last record is reported as
	// instances[2999] without an arrow. Removals and changes come in the order of the first file,
	// and the additions after them.
	b.erase(b.begin() + 1501);
	b.back().ParentIndex = 0;
	r = diffOfInstances(big, b);
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "- instances[1500] s1500.shape\n~ instances[2999] s2999.shape:\n    parent: -1 -> 0\n"
	                 "+ instances[0] new0.shape\n");
}

// Names match records across a reorder; a map's entries match by key.
TEST(IgkitDiff, NamesAndKeysMatchRecords)
{
	std::vector<CInstance> a = diffInstances(5);
	for (size_t i = 0; i < a.size(); ++i)
		a[i].InstanceName = std::string(1, static_cast<char>('a' + i));
	std::vector<CInstance> b(a.rbegin(), a.rend());
	b[3].Scale = CVector(2, 1, 1); // "b", first at 1
	CRun r = diffOfInstances(a, b);
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "~ instances[1->3] s1.shape:\n    scale: [1.0,1.0,1.0] -> [2.0,1.0,1.0]\n");
	EXPECT_EQ(diffOfInstances(a, std::vector<CInstance>(a.rbegin(), a.rend())).Out, "");

	CInstanceGroup ga, gb;
	// The index shown for an entry is its place in key order: k2 is second in the first table and
	// first in the other, hence [1->0]. k3 is the same in both and is not mentioned, though its
	// place has changed too.
	ga._PointLights._NameTable = {{"k1", {1, 2}}, {"k2", {1, 2}}, {"k3", {3, 4}}};
	gb._PointLights._NameTable = {{"k2", {7, 2}}, {"k3", {3, 4}}, {"k4", {5, 6}}};
	writeBytes("da.ig", libraryBytes(ga));
	writeBytes("db.ig", libraryBytes(gb));
	r = igkit("diff da.ig db.ig");
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "- pointLights.nameTable[0] k1\n~ pointLights.nameTable[1->0] k2:\n    first: 1 -> 7\n"
	                 "+ pointLights.nameTable[2] k4\n");
}

// A group with a record in every table equals itself; a cluster's portals
// are part of it.
TEST(IgkitDiff, IdenticalGroupsAndClusterLinks)
{
	// The group is filled through a reference and not returned, because its cluster points at a
	// portal inside the group itself. portal chooses which one, and that is the only difference
	// between the two groups.
	auto group = [](CInstanceGroup &g, size_t portal) {
		g._Instances = diffInstances(3);
		g._Portals.resize(2);
		g._Portals[0]._Name = "p0";
		g._Portals[1]._Name = "p1";
		g._Clusters.resize(1);
		g._Clusters[0]._Name = "c0";
		g._Clusters[0]._ClusterPortals = {&g._Portals[portal]};
		g._PointLights._Lights.resize(1);
		g._PointLights._Lights[0]._Name = "lamp";
		g._PointLights._NameTable = {{"lamp", {0, 1}}};
	};
	CInstanceGroup ga, gb;
	group(ga, 0);
	group(gb, 1);
	writeBytes("da.ig", libraryBytes(ga));
	writeBytes("db.ig", libraryBytes(gb));
	for (const char *options : {"", "--format json"})
	{
		const CRun same = igkit(std::string("diff ") + options + " da.ig da.ig");
		EXPECT_EQ(same.Status, 0) << options;
		if (*options == '\0')
			EXPECT_EQ(same.Out, "");
		else
			EXPECT_TRUE(IGKIT::json::parse(same.Out)["changes"].empty()) << same.Out;
	}
	const CRun r = igkit("diff da.ig db.ig");
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "~ clusters[0] c0:\n    portals: [0] -> [1]\n");

	// A zero of either sign is the same value, as in the JSON form, also
	// where it decides the alignment; a different NaN is not.
	std::vector<CInstance> zeros = diffInstances(3);
	std::vector<CInstance> negative = zeros;
	negative[0].Position = CVector(-0.0f, -0.0f, -0.0f);
	EXPECT_EQ(diffOfInstances(zeros, negative).Status, 0);
	// With a record added in front the tables no longer line up by index, so s0 with its negative
	// zeros must be recognised by content. If the comparison behind the alignment told the zeros
	// apart, s0 would show up as changed or replaced. The line after the check takes the added
	// record away again.
	negative.insert(negative.begin(), diffInstances(1, "new").front());
	EXPECT_EQ(diffOfInstances(zeros, negative).Out, "+ instances[0] new0.shape\n");
	negative.erase(negative.begin());
	zeros[1].Scale.y = fromBits(0x7FC00001u);
	negative[1].Scale.y = fromBits(0x7FC00002u);
	EXPECT_EQ(diffOfInstances(zeros, negative).Out,
	          "~ instances[1] s1.shape:\n    scale: [1.0,\"nan(0x7FC00001)\",1.0] -> [1.0,\"nan(0x7FC00002)\",1.0]\n");
}

TEST(IgkitDiff, JsonOfAnAlignedInsertion)
{
	const std::vector<CInstance> base = diffInstances(4);
	std::vector<CInstance> b = base;
	b.insert(b.begin() + 1, diffInstances(1, "new").front());
	// The same record has index 3 in the first file and 4 in the second, so "a" and "b" differ for
	// the change. An added record has null for "a", and its list of fields is empty because there
	// is nothing to compare with.
	b[4].ParentIndex = 0; // s3, now at 4
	const CRun r = diffOfInstances(base, b, "--format json");
	EXPECT_EQ(r.Status, 1);
	const IGKIT::json d = IGKIT::json::parse(r.Out);
	EXPECT_EQ(d["a"], "da.ig");
	EXPECT_FALSE(d["equal"].get<bool>());
	const IGKIT::json expected = IGKIT::json::parse(R"([
	  {"change": "changed", "table": "instances", "a": 3, "b": 4, "label": "s3.shape",
	   "fields": [{"field": "parent", "a": -1, "b": 0}]},
	  {"change": "added", "table": "instances", "a": null, "b": 1, "label": "new0.shape", "fields": []}])");
	EXPECT_EQ(d["changes"], expected) << r.Out;
}

// Tables large enough that diff shares the hashing and the key counts out
// between threads: every change is still found where it is, named records
// are matched by name across a move and a shifted run, and a name borne
// twice matches nothing by itself.
TEST(IgkitDiff, LargeTablesWithNamedAndUnnamedRecords)
{
	std::vector<CInstance> a = diffInstances(120000);
	for (size_t i = 1; i < a.size(); i += 2)
		a[i].InstanceName = "n" + std::to_string(i);
	// Both are odd and had names of their own until now. The change to 5003 below must therefore
	// be found without help from the name, by its place among the neighbours.
	a[5001].InstanceName = a[5003].InstanceName = "twice";
	std::vector<CInstance> b = a;
	b[5003].LightValue1 = 9;
	b[60000].Position.y = 2;
	b[90001].Scale.x = 3;
	// The copy is taken before the erase. Moving it to 100000 pulls the records from 30002 up to
	// 100000 down by one. Removing record 1000 and adding one in front cancel out for those behind
	// 1000, so 5003 keeps its index while 60000 becomes 59999 and 90001 becomes 90000. The moved
	// record itself has a name that no other bears, so it is matched and draws no line.
	const CInstance moved = b[30001];
	b.erase(b.begin() + 30001);
	b.insert(b.begin() + 100000, moved);
	b.erase(b.begin() + 1000);
	b.insert(b.begin(), diffInstances(1, "new").front());
	const CRun same = diffOfInstances(a, a);
	EXPECT_EQ(same.Status, 0);
	EXPECT_EQ(same.Out, "");
	const CRun r = diffOfInstances(a, b);
	EXPECT_EQ(r.Status, 1);
	EXPECT_EQ(r.Out, "- instances[1000] s1000.shape\n"
	                 "~ instances[5003] s5003.shape:\n    lightValues: [0,0,0,255] -> [0,9,0,255]\n"
	                 "~ instances[60000->59999] s60000.shape:\n    position: [60000.0,0.0,0.0] -> [60000.0,2.0,0.0]\n"
	                 "~ instances[90001->90000] s90001.shape:\n    scale: [1.0,1.0,1.0] -> [3.0,1.0,1.0]\n"
	                 "+ instances[0] new0.shape\n");
}

// Files of the same bytes: the first is still loaded, and its failure
// told; standard input named twice is read for the first file only.
TEST(IgkitDiff, SameBytesAndStandardInputTwice)
{
	const std::string village = sourcePath("samples/village.ig");
	// The first 3000 bytes end inside the instances. Equal bytes could be called equal without
	// reading them, but then a file that is no valid group would pass; the command has to load the
	// first one and report its failure, with nothing on standard output in either format.
	writeText("cut.ig", readFile(village).substr(0, 3000));
	for (const char *options : {"", "--format json "})
	{
		const CRun r = igkit(std::string("diff ") + options + "cut.ig cut.ig");
		EXPECT_EQ(r.Status, IGKIT::StatusBadData) << options;
		EXPECT_EQ(r.Out, "") << options;
		EXPECT_EQ(r.Err.rfind("igkit: cut.ig:", 0), 0u) << r.Err;
	}
	const CRun same = igkit("diff --format json " + village + " " + village);
	EXPECT_EQ(same.Status, 0);
	EXPECT_TRUE(IGKIT::json::parse(same.Out)["equal"].get<bool>()) << same.Out;

	const CRun twice = igkitWith("diff - -", "<" + village + " >out.txt 2>err.txt");
	EXPECT_EQ(twice.Status, IGKIT::StatusBadData);
	// The first "-" uses up the input, so the second gets no bytes and fails at offset 0. With a
	// single "-" compared against the file, the input is read in full and the two are equal.
	EXPECT_EQ(twice.Err.rfind("igkit: -:0: not a readable instance group", 0), 0u) << twice.Err;
	const CRun one = igkitWith("diff - " + village, "<" + village + " >out.txt 2>err.txt");
	EXPECT_EQ(one.Status, 0) << one.Err;
	EXPECT_EQ(one.Out, "");
}

TEST(IgkitRender, VillageMapIsValidSvgWithEverything)
{
	CRun r = igkit("render " + sourcePath("samples/village.ig") + " -o village.svg --axes xz");
	ASSERT_EQ(r.Status, 0) << r.Err;
	const std::string svg = readFile("village.svg");
	auto count = [&](const std::string &what) {
		size_t n = 0;
		for (size_t at = svg.find(what); at != std::string::npos; at = svg.find(what, at + 1))
			++n;
		return n;
	};
	EXPECT_EQ(count("class=\"instance\""), 50u);
	EXPECT_EQ(count("class=\"cluster\""), 4u);
	EXPECT_EQ(count("class=\"portal\""), 4u);
	EXPECT_EQ(count("class=\"light\""), 12u);
	// One title for the whole map and one for each drawn element, 71 in all. A viewer shows these
	// as tooltips, so an element without one could not be identified in the picture.
	EXPECT_EQ(count("<title>"), 1u + 50 + 4 + 4 + 12);
	EXPECT_EQ(count("id=\"legend\""), 1u);
	EXPECT_EQ(count("id=\"scale\""), 1u);
	EXPECT_NE(svg.find("<title>tavern.shape (tavern)</title>"), std::string::npos);

	// rsvg-convert parses it and draws it; the picture stays in the build
	// folder.
	const std::string artefacts = std::string(KV_BINARY_DIR) + "/artefacts";
	mkdir(artefacts.c_str(), 0755);
	const std::string png = artefacts + "/village.png";
	// A picture from an earlier run is removed first, so that the check of the eight signature
	// bytes cannot pass on an old file. The test needs rsvg-convert on the path; what it says on
	// failure is kept in rsvg.txt and shown.
	std::remove(png.c_str());
	ASSERT_EQ(std::system(("rsvg-convert -o " + png + " village.svg 2>rsvg.txt").c_str()), 0) << readFile("rsvg.txt");
	EXPECT_EQ(readFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");

	// Hostile names still make valid XML.
	CInstanceGroup g;
	g._Instances.resize(2);
	// The characters < & " > need escaping in XML, while the byte 1 is not allowed in XML 1.0 in
	// any form and is shown as a question mark. The second instance adds a name that is not UTF-8
	// and a position that is not a number, which must not get into the coordinates in a way that
	// stops the converter.
	g._Instances[0].ShapeName = "<a & \"b\">\x01";
	g._Instances[1].ShapeName = "\xff\xfe";
	g._Instances[1].Position = CVector(NAN, 0, 0);
	writeText("odd.svg", IGKIT::renderSvg(g, "odd & <title>", "xz"));
	EXPECT_EQ(std::system("rsvg-convert -o odd.png odd.svg 2>rsvg.txt"), 0) << readFile("rsvg.txt");
	EXPECT_NE(readFile("odd.svg").find("&lt;a &amp; &quot;b&quot;&gt;?"), std::string::npos);
}

TEST(IgkitDeps, ShapesUnreadableAndMissingFiles)
{
	mkdir("scan", 0755);
	mkdir("scan/sub", 0755);
	mkdir("shapes", 0755);
	// The extension in capitals shows that the scan finds groups without regard to letter case,
	// and the one in sub that it goes into folders. notes.txt must be left out, as the result
	// counts two files. The totals add up from the two samples: 50 + 3 instances, 12 + 3 shapes.
	writeBytes("scan/village.IG", fileBytes(sourcePath("samples/village.ig")));
	writeBytes("scan/sub/small.ig", fileBytes(sourcePath("samples/old/v3.ig")));
	writeText("scan/notes.txt", "not a group");
	// Every shape but the well, in other letter cases.
	std::unique_ptr<CInstanceGroup> village = loadSample("samples/village.ig");
	std::unique_ptr<CInstanceGroup> small = loadSample("samples/old/v3.ig");
	std::set<std::string> shapes;
	for (const CInstanceGroup *g : {village.get(), small.get()})
		for (const CInstance &i : g->_Instances)
			shapes.insert(i.ShapeName);
	for (const std::string &s : shapes)
	{
		std::string upper = s;
		for (char &c : upper)
			c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
		if (s != "well.shape")
			writeText("shapes/" + upper, "");
	}

	CRun r = igkit("deps scan --shapes shapes -j 3");
	EXPECT_EQ(r.Status, 1) << r.Err;
	EXPECT_EQ(r.Err, "");
	EXPECT_NE(r.Out.find("2 files, 53 instances, 15 shapes, 1 missing from shapes\n"), std::string::npos) << r.Out;
	EXPECT_NE(r.Out.find("well.shape"), std::string::npos);
	// First and last occurrence are the same, so the word appears at most once, and the next line
	// makes sure that it is there.
	EXPECT_EQ(r.Out.find("MISSING"), r.Out.rfind("MISSING"));
	EXPECT_NE(r.Out.find("  MISSING"), std::string::npos);
	// The same with one thread, and in the other formats.
	EXPECT_EQ(igkit("deps scan --shapes shapes -j 1").Out, r.Out);
	CRun csv = igkit("deps --format csv scan --shapes shapes");
	EXPECT_NE(csv.Out.find("\nwell.shape,1,1,yes\n"), std::string::npos) << csv.Out;
	EXPECT_NE(csv.Out.find("\ncrate stack.shape,1,1,no\n"), std::string::npos) << csv.Out;
	const IGKIT::json j = IGKIT::json::parse(igkit("deps --format json scan").Out);
	EXPECT_EQ(j["files"], 2);
	EXPECT_EQ(j["instances"], 53);
	EXPECT_EQ(j["shapes"].size(), 15u);

	writeText("shapes/well.shape", "");
	EXPECT_EQ(igkit("deps scan --shapes shapes").Status, 0);

	// A broken group and a missing path are reported; the scan goes on.
	writeText("scan/broken.ig", "GRPT\x05");
	// The broken file is complete up to its version, five bytes, so the fault is at offset 5,
	// where the group flag should be. It is still one of the three files, while the missing folder
	// adds none; both count as unreadable and raise the status to 2.
	r = igkit("deps scan no_such_folder --shapes shapes");
	EXPECT_EQ(r.Status, 2);
	EXPECT_NE(r.Err.find("igkit: scan/broken.ig: offset 5: IG004: the file ends inside a record [groupFlag]\n"),
	          std::string::npos)
	    << r.Err;
	EXPECT_NE(r.Err.find("igkit: no_such_folder: cannot read: no such file or folder\n"), std::string::npos);
	EXPECT_NE(r.Out.find("3 files, 53 instances, 15 shapes, 0 missing from shapes, 2 unreadable\n"),
	          std::string::npos)
	    << r.Out;
	// No progress line when standard error is not a terminal.
	EXPECT_EQ(r.Err.find("files/s"), std::string::npos);
}

// The instances' names are folded as the folder's are, and a shape written
// several ways shows its first spelling in byte order, whatever the order of
// the files and the threads.
TEST(IgkitDeps, FoldedNamesAndTheSpellingShown)
{
	auto group = [](std::initializer_list<const char *> names) {
		CInstanceGroup g;
		for (const char *n : names)
		{
			CInstance i;
			i.ShapeName = n;
			g._Instances.push_back(i);
		}
		return libraryBytes(g);
	};
	writeBytes("a.ig", group({"tree.shape", "Rock.shape"}));
	writeBytes("b.ig", group({"Tree.Shape", "TREE.SHAPE"}));
	mkdir("provided", 0755);
	writeText("provided/tree.SHAPE", "");
	// TREE.SHAPE has three instances in two files, as the three spellings fold to one name. It is
	// the spelling shown because capitals come before small letters in byte order. The provided
	// folder has it in yet another spelling, so it is not missing; Rock.shape is, which gives the
	// status of 1.
	const CRun first = igkit("deps --format csv a.ig b.ig --shapes provided -j 1");
	EXPECT_EQ(first.Status, 1) << first.Err;
	EXPECT_NE(first.Out.find("\nTREE.SHAPE,3,2,no\n"), std::string::npos) << first.Out;
	EXPECT_NE(first.Out.find("\nRock.shape,1,1,yes\n"), std::string::npos) << first.Out;
	// The files are given the other way round and to two threads, so another spelling is met
	// first. The output has to be the same to the last byte.
	EXPECT_EQ(igkit("deps --format csv b.ig a.ig --shapes provided -j 2").Out, first.Out);
}

// A note never changes the status, --werror included.
TEST(IgkitCheck, NotesLeaveTheStatusUnderWerror)
{
	CInstanceGroup g;
	// The group has a key in its name table but no lights at all, so the only remark is that the
	// key names no light.
	g._PointLights._NameTable["nobody"] = KV3D::CLightNameEntry{0, 0};
	writeBytes("note.ig", libraryBytes(g));
	const CRun r = igkit("check --werror note.ig");
	EXPECT_NE(r.Out.find(" note IG124: "), std::string::npos) << r.Out;
	EXPECT_EQ(r.Out.find(" warning "), std::string::npos) << r.Out;
	EXPECT_EQ(r.Status, 0);
}
