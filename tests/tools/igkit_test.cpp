// igmake and the committed sample groups: the samples load and hold what
// their text says, they match their sources, older versions load with the
// defaults of what they lack, and the text form reports its faults by line.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "misc/mem_stream.h"
#include "tools/brindle/load_instance_group.h"
#include "tools/igmake/ig_text.h"
#include "tools/igmake/legacy_writer.h"

using KV3D::CInstance;
using KV3D::CInstanceGroup;
using KVMISC::CVector;

namespace {

std::string sourcePath(const std::string &relative)
{
	return std::string(KV_SOURCE_DIR) + "/" + relative;
}

std::string readFile(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in.good()) << path;
	return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> fileBytes(const std::string &path)
{
	const std::string s = readFile(path);
	return std::vector<uint8_t>(s.begin(), s.end());
}

std::unique_ptr<CInstanceGroup> loadSample(const std::string &relative)
{
	std::unique_ptr<CInstanceGroup> group(loadInstanceGroup(sourcePath(relative).c_str()));
	EXPECT_NE(group, nullptr) << relative;
	return group;
}

void parseSample(const std::string &relative, CInstanceGroup &group)
{
	IGMAKE::parseInstanceGroupText(readFile(sourcePath(relative)), group);
}

// The bytes the library writes for group (always the newest version).
std::vector<uint8_t> libraryBytes(CInstanceGroup &group)
{
	KVMISC::CMemStream out;
	group.serialize(out);
	return out.bytes();
}

// Gives a newest-version group the values a reader leaves in the fields that
// a file of groupVersion, as igmake writes it, does not hold.
void applyOlderDefaults(CInstanceGroup &g, uint32_t groupVersion)
{
	const IGMAKE::CLegacyVersions v = IGMAKE::legacyVersionsFor(groupVersion);
	if (groupVersion < 5)
		g._GroupFlag = true;
	if (groupVersion < 4)
		g._SurfaceLighting.clear();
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
	if (groupVersion < 1)
	{
		g._Clusters.clear();
		g._Portals.clear();
	}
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

TEST(IgmakeSamples, VillageHoldsWhatItsTextSays)
{
	// The shape of every "instance" line, found without the parser.
	std::vector<std::string> described;
	std::istringstream lines(readFile(sourcePath("samples/village.txt")));
	for (std::string line; std::getline(lines, line);)
	{
		if (line.compare(0, 9, "instance ") == 0)
			described.push_back(line.substr(9));
	}

	std::unique_ptr<CInstanceGroup> village = loadSample("samples/village.ig");
	ASSERT_NE(village, nullptr);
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
	EXPECT_EQ(square.Cells.size(), 24u);
	EXPECT_EQ(village->_SurfaceLighting._GridFactor0, 4.0f);
}

TEST(IgmakeSamples, CommittedFilesMatchTheirSources)
{
	CInstanceGroup village;
	parseSample("samples/village.txt", village);
	EXPECT_EQ(libraryBytes(village), fileBytes(sourcePath("samples/village.ig")))
	    << "samples/village.ig is stale: run scripts/make-samples.sh";

	CInstanceGroup small;
	parseSample("samples/old/small.txt", small);
	for (uint32_t v = 0; v <= 4; ++v)
	{
		const std::string file = "samples/old/v" + std::to_string(v) + ".ig";
		EXPECT_EQ(IGMAKE::writeLegacyGroup(small, v), fileBytes(sourcePath(file))) << file << " is stale";
	}
	EXPECT_EQ(libraryBytes(small), fileBytes(sourcePath("samples/old/v5.ig"))) << "samples/old/v5.ig is stale";
}

TEST(IgmakeSamples, NewestLoadsWrittenBackGiveTheFileBytes)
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
TEST(IgmakeSamples, OlderVersionsLoadWithTheDefaultsOfWhatTheyLack)
{
	std::unique_ptr<CInstanceGroup> newest = loadSample("samples/old/v5.ig");
	ASSERT_NE(newest, nullptr);
	// The sample gives every field a value other than its default.
	ASSERT_FALSE(newest->_GroupFlag);
	ASSERT_EQ(newest->_Instances[0].LightValue3, 40);

	for (uint32_t v = 0; v <= 4; ++v)
	{
		const std::string file = "samples/old/v" + std::to_string(v) + ".ig";
		SCOPED_TRACE(file);
		ASSERT_EQ(fileBytes(sourcePath(file)).at(4), v) << "stored group version";
		std::unique_ptr<CInstanceGroup> old = loadSample(file);
		ASSERT_NE(old, nullptr);

		ASSERT_EQ(old->getInstanceCount(), 3u);
		EXPECT_EQ(old->getInstance(2).ShapeName, "crate stack.shape");
		EXPECT_TRUE(old->_GroupFlag);
		EXPECT_EQ(old->_GroupPosition, v >= 2 ? CVector(100, 0, -250) : CVector(0, 0, 0));
		EXPECT_EQ(old->_Clusters.size(), v >= 1 ? 2u : 0u);
		EXPECT_EQ(old->_Portals.size(), v >= 1 ? 1u : 0u);
		if (v >= 1)
		{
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

		std::unique_ptr<CInstanceGroup> expected = loadSample("samples/old/v5.ig");
		applyOlderDefaults(*expected, v);
		EXPECT_TRUE(old->sameContent(*expected));
		EXPECT_EQ(libraryBytes(*old), libraryBytes(*expected));
	}
}

// ---------------------------------------------------------------------------
// The layout writer

TEST(IgmakeLegacyWriter, NewestVersionAgreesWithTheLibrary)
{
	for (const char *file : {"samples/village.txt", "samples/old/small.txt"})
	{
		CInstanceGroup group;
		parseSample(file, group);
		EXPECT_EQ(IGMAKE::writeLegacyGroup(group, 5), libraryBytes(group)) << file;
	}
	CInstanceGroup empty;
	EXPECT_EQ(IGMAKE::writeLegacyGroup(empty, 5), libraryBytes(empty));
	EXPECT_EQ(IGMAKE::writeLegacyGroup(empty, 5).size(), 52u);
}

TEST(IgmakeLegacyWriter, OldestVersionHoldsOnlyTheInstances)
{
	CInstanceGroup group;
	group._Instances.resize(1);
	group._Instances[0].ShapeName = "a";
	group._Instances[0].InstanceName = "dropped";
	const std::vector<uint8_t> bytes = IGMAKE::writeLegacyGroup(group, 0);
	// Check value, version 0, count 1, then a version 0 record: version,
	// the name (4 + 1 bytes), 40 bytes of placement and 4 of parent.
	ASSERT_EQ(bytes.size(), 4u + 1 + 4 + 1 + 5 + 40 + 4);
	EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "GRPT");
	EXPECT_EQ(bytes[4], 0);
	EXPECT_EQ(bytes[9], 0);
	EXPECT_EQ(bytes[14], 'a');
	EXPECT_THROW(IGMAKE::writeLegacyGroup(group, 6), std::invalid_argument);
}

TEST(IgmakeLegacyWriter, RefusesALinkToAPortalOutsideTheGroup)
{
	CInstanceGroup group;
	KV3D::CPortal stray;
	group._Clusters.resize(1);
	group._Clusters[0]._ClusterPortals.push_back(&stray);
	EXPECT_THROW(IGMAKE::writeLegacyGroup(group, 1), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The text form

TEST(IgmakeText, FieldsReachTheirMembers)
{
	CInstanceGroup g;
	IGMAKE::parseInstanceGroupText(R"(# every kind of line
group_flag 0
group_position 1 2 3   # trailing comment
grid_factors 0.5 0x1p2
light_name "a lamp" 7 0xFFFFFFFF
instance "odd \"name\" #1.shape"
  name ""
  flag true
  pos -1 -2.5 1e3
  rot 0.5 0.5 0.5 0.5
  scale 2 2 2
  parent -2147483648
  clusters 4 5
  clusters 6
  light_flags true false false
  light_values 1 2 3 4
instance bare.shape
cluster c0
  plane 1 0 0 -5
  box 0 0 0 1 1 1
  flags false true
  portals p
  portal_indices 0 1
cluster
portal p
  point 1 2 3
portal
light l
  type -3
  spot_angles 0.1 0.2
  initial_diffuse 1 2 3 4
light
gridset s
  grid
    size 3 1
    cell 1 2 3
    cells 2 4 5 6 7
  grid
)",
	                               g);
	EXPECT_FALSE(g._GroupFlag);
	EXPECT_EQ(g._GroupPosition, CVector(1, 2, 3));
	EXPECT_EQ(g._SurfaceLighting._GridFactor1, 4.0f);
	EXPECT_EQ(g._PointLights._NameTable.at("a lamp").Second, 0xFFFFFFFFu);

	ASSERT_EQ(g._Instances.size(), 2u);
	const CInstance &i0 = g._Instances[0];
	EXPECT_EQ(i0.ShapeName, "odd \"name\" #1.shape");
	EXPECT_TRUE(i0.InstanceFlag);
	EXPECT_EQ(i0.Position, CVector(-1, -2.5f, 1000));
	EXPECT_EQ(i0.Rotation, KVMISC::CQuat(0.5f, 0.5f, 0.5f, 0.5f));
	EXPECT_EQ(i0.ParentIndex, INT32_MIN);
	EXPECT_EQ(i0.ClusterIndices, (std::vector<uint32_t>{4, 5, 6}));
	EXPECT_TRUE(i0.LightFlag0);
	EXPECT_FALSE(i0.LightFlag1);
	EXPECT_EQ(i0.LightValue0, 1);
	EXPECT_EQ(i0.LightValue3, 4);
	// What is not given keeps the constructed value.
	CInstance bare;
	bare.ShapeName = "bare.shape";
	EXPECT_EQ(g._Instances[1], bare);

	ASSERT_EQ(g._Clusters.size(), 2u);
	ASSERT_EQ(g._Portals.size(), 2u);
	const KV3D::CCluster &c0 = g._Clusters[0];
	EXPECT_TRUE(c0._ClusterFlag1);
	EXPECT_EQ(c0._WorkingVolume, c0._Volume);
	ASSERT_EQ(c0._ClusterPortals.size(), 3u);
	EXPECT_EQ(c0._ClusterPortals[0], &g._Portals[0]);
	EXPECT_EQ(c0._ClusterPortals[2], &g._Portals[1]);
	// Named twice by one cluster, the portal records it in both places.
	EXPECT_EQ(g._Portals[0]._PortalClusters[1], &c0);
	EXPECT_EQ(g._Portals[0]._WorkingPolygon, g._Portals[0]._Polygon);
	EXPECT_TRUE(g._Clusters[1]._Name.empty());

	ASSERT_EQ(g._PointLights._Lights.size(), 2u);
	const KV3D::CNamedPointLight &l = g._PointLights._Lights[0];
	EXPECT_EQ(l._Type, -3);
	EXPECT_EQ(l._InitialDiffuse, KVMISC::CRGBA(1, 2, 3, 4));
	KV3D::CNamedPointLight spot;
	spot._SpotAngleBegin = 0.1f;
	spot._SpotAngleEnd = 0.2f;
	spot.computeSpot();
	EXPECT_EQ(l._SpotCosRangeInverse, spot._SpotCosRangeInverse) << "derived values follow the angles";
	EXPECT_TRUE(g._PointLights._Lights[1].sameRecord(KV3D::CNamedPointLight()));

	const KV3D::CSurfaceGridSet &set = g._SurfaceLighting._GridSets.at("s");
	ASSERT_EQ(set.Grids.size(), 2u);
	ASSERT_EQ(set.Grids[0].Cells.size(), 3u);
	EXPECT_EQ(set.Grids[0].Cells[0].LightValue3, 255);
	EXPECT_EQ(set.Grids[0].Cells[2].LightValue0, 4);
	EXPECT_EQ(set.Grids[0].Cells[2].LightValue3, 7);
	EXPECT_EQ(set.Grids[1].Width, 0u);
	EXPECT_EQ(set.Grids[1].Cells.size(), 0u);
}

TEST(IgmakeText, FaultsReportTheirLine)
{
	struct Case
	{
		const char *Text;
		size_t Line;
		const char *Message;
	};
	const Case cases[] = {
	    {"bogus 1", 1, "unknown keyword 'bogus'"},
	    {"# comment\n\npos 1 2 3", 3, "unknown keyword 'pos'"},
	    {"instance a\n  pos 1 2", 2, "'pos' takes 3 values, not 2"},
	    {"instance a b", 1, "'instance' takes 1 value"},
	    {"instance a\n  pos 1 x 3", 2, "'x' is not a number"},
	    {"instance a\n  pos 1 inf 3", 2, "not a finite float"},
	    {"instance a\n  pos 1 1e39 3", 2, "not a finite float"},
	    {"instance a\n  light_values 1 2 3 256", 2, "out of range"},
	    {"instance a\n  parent 2147483648", 2, "out of range"},
	    {"instance a\n  parent -2147483649", 2, "out of range"},
	    {"instance a\n  clusters -1", 2, "not an integer"},
	    {"instance a\n  clusters 1.5", 2, "not an integer"},
	    {"instance a\n  flag yes", 2, "not a boolean"},
	    {"instance a\n  pos 1 2 3\n  pos 1 2 3", 3, "'pos' given twice"},
	    {"instance a\n  type 1", 2, "unknown field 'type' for an instance"},
	    {"instance \"a", 1, "unterminated"},
	    {"instance \"a\"b", 1, "a blank must follow"},
	    {"instance a\"b", 1, "a quote inside"},
	    {"instance \"a\\n\"", 1, "backslash"},
	    {"cluster c\n  portals door\nportal gate", 2, "no portal is named 'door'"},
	    {"cluster c\n\n  portals p\nportal p\nportal p", 3, "several portals are named 'p'"},
	    {"portal p\ncluster c\n  portal_indices 0 1", 3, "portal index 1 is past the last portal"},
	    {"grid", 1, "'grid' must follow"},
	    {"gridset s\n  origin 0 0", 2, "unknown keyword 'origin'"},
	    {"gridset s\ngridset s", 2, "grid set 's' already given on line 1"},
	    {"light_name a 1 2\nlight_name a 3 4", 2, "light name 'a' already given on line 1"},
	    {"light l\n  flags 1 0", 2, "unknown field 'flags' for a light"},
	    {"gridset s\n grid\n  cells 16777217 1 2 3", 3, "more than 16777216 surface cells"},
	    {"\"instance\" a", 1, "must start with a keyword"},
	};
	for (const Case &c : cases)
	{
		SCOPED_TRACE(c.Text);
		CInstanceGroup g;
		try
		{
			IGMAKE::parseInstanceGroupText(c.Text, g);
			ADD_FAILURE() << "accepted";
		}
		catch (const IGMAKE::EParseError &e)
		{
			EXPECT_EQ(e.line(), c.Line);
			EXPECT_NE(e.message().find(c.Message), std::string::npos) << e.message();
			EXPECT_EQ(std::string(e.what()).rfind("line " + std::to_string(c.Line) + ": ", 0), 0u) << e.what();
		}
	}
}

// ---------------------------------------------------------------------------
// The program

namespace {

// Runs igmake with args from the test's working directory; the exit status.
int runIgmake(const std::string &args)
{
	const std::string command = std::string(IGMAKE_EXE) + " " + args + " >out.txt 2>err.txt";
	const int status = std::system(command.c_str());
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeText(const std::string &path, const std::string &text)
{
	std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string &path)
{
	struct stat st;
	return stat(path.c_str(), &st) == 0;
}

} // namespace

TEST(IgmakeProgram, WritesTheChosenVersion)
{
	const std::string small = sourcePath("samples/old/small.txt");
	ASSERT_EQ(runIgmake(small + " five.ig"), 0) << readFile("err.txt");
	EXPECT_EQ(fileBytes("five.ig"), fileBytes(sourcePath("samples/old/v5.ig")));
	ASSERT_EQ(runIgmake("--version 2 " + small + " two.ig"), 0) << readFile("err.txt");
	EXPECT_EQ(fileBytes("two.ig"), fileBytes(sourcePath("samples/old/v2.ig")));
	EXPECT_EQ(runIgmake("--help"), 0);
	EXPECT_NE(readFile("out.txt").find("usage: igmake"), std::string::npos);
}

TEST(IgmakeProgram, BadInputFailsWithItsLineAndWritesNothing)
{
	writeText("bad.txt", "instance a.shape\n  pos 1 2 3\n  scale 1 one 1\n");
	EXPECT_EQ(runIgmake("bad.txt out.ig"), 1);
	EXPECT_EQ(readFile("err.txt"), "igmake: bad.txt:3: 'one' is not a number\n");
	EXPECT_FALSE(exists("out.ig"));

	writeText("good.txt", "instance a.shape\n");
	const char *usageFaults[] = {"good.txt", "good.txt a.ig b.ig", "--version 6 good.txt a.ig", "--version",
	                             "-x good.txt a.ig"};
	for (const char *args : usageFaults)
	{
		EXPECT_EQ(runIgmake(args), 1) << args;
		EXPECT_NE(readFile("err.txt").find("usage: igmake"), std::string::npos) << args;
	}
	EXPECT_EQ(runIgmake("missing.txt a.ig"), 1);
	EXPECT_EQ(readFile("err.txt"), "igmake: cannot read 'missing.txt'\n");
	EXPECT_EQ(runIgmake("good.txt no_such_dir/a.ig"), 1);
	EXPECT_EQ(readFile("err.txt"), "igmake: cannot create 'no_such_dir/a.ig'\n");
	EXPECT_FALSE(exists("a.ig"));
}
