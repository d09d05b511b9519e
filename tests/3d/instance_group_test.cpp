/*
 * Builds group files byte by byte with CBytes, or fills a CInstanceGroup in memory, and passes
 * them through serialize, which both reads and writes. Results are compared as single fields, as
 * raw bytes or with sameContent. groupOfVersion gives a small file for each format version from 0
 * to 5, and fill gives a group whose clusters point to its portals. Clusters and portals refer to
 * each other by address, so the link checks compare with elements of the same group's own vectors.
 * The later tests feed in damaged, oversized and cut input, which has to end in a stream error.
 */
#include "3d/instance_group.h"

#include <cstdio>
#include <random>

#include <gtest/gtest.h>

#include "byte_builder.h"
#include "misc/field_list.h"
#include "misc/file.h"
#include "misc/mem_stream.h"
#include "windowless_stream.h"

using namespace KV3D;
using KVMISC::CMemStream;
using KVTEST::CBytes;

namespace {

CBytes header(uint8_t version)
{
	// Four check letters come first, which puts the version byte at index 4.
	return CBytes().u8('G').u8('R').u8('P').u8('T').version(version);
}

CBytes &instance(CBytes &b, const std::string &shape)
{
	// A version 0 instance has no light, name or cluster fields, so the shape name follows the
	// version directly. The bytes are appended to b itself, and the returned reference is the same
	// object.
	return b.version(0).str(shape).vec(1, 2, 3).f32(0).f32(0).f32(0).f32(1).vec(1, 1, 1).i32(-1);
}

// A group file of the given version: one grid set, one light, position
// (4, 5, 6), two clusters sharing one portal, two instances, as far as the
// version stores them.
CBytes groupOfVersion(uint8_t v)
{
	// Each newer version puts its section in front of the older ones, so the tests run from 5 down
	// to 1 and the instances come last. For version 2 this gives header, position, clusters with
	// portals and links, then instances.
	CBytes b = header(v);
	if (v >= 5)
		b.boolean(false);
	if (v >= 4)
		b.version(0).f32(2).f32(3).i32(1).str("grid").version(0).i32(0);
	if (v >= 3)
	{
		b.version(0).i32(1).version(0).version(0).vec(0, 0, 0).u8(1).u8(2).u8(3).u8(4).u8(5).u8(6).u8(7).u8(8)
			.u8(9).u8(10).u8(11).u8(12).f32(1).f32(2).str("lamp").u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0)
			.u8(0).u8(0).u8(0).u8(0);
		// One name table entry: the key, then its two numbers.
		b.i32(1).str("lamp").u32(1).u32(2);
	}
	if (v >= 2)
		b.vec(4, 5, 6);
	if (v >= 1)
	{
		b.i32(2);
		for (const char *name : {"inside", "outside"})
			b.version(1).str(name).i32(0).version(0).vec(0, 0, 0).vec(1, 1, 1).boolean(false).boolean(false);
		b.i32(1).version(0).i32(0).str("door");
		// The link table has no count of its own. It holds one entry per cluster, in cluster
		// order: a u32 count, then that many i32 portal indices.
		b.u32(1).i32(0).u32(1).i32(0); // both clusters list portal 0
	}
	b.i32(2);
	instance(b, "house.shape");
	instance(b, "well.shape");
	return b;
}

// Leftover bytes go unnoticed here; tests that care about them keep their own stream and ask
// bytesLeft.
void read(CInstanceGroup &g, const std::vector<uint8_t> &bytes)
{
	CMemStream in(bytes);
	g.serialize(in);
}

// A group with something in every part, links included.
void fill(CInstanceGroup &g)
{
	// A new group has this flag true, so false shows that the value really travels through the
	// stream.
	g._GroupFlag = false;
	g._GroupPosition = KVMISC::CVector(1, 2, 3);
	g._Instances.resize(3);
	const char *shapes[] = {"a.shape", "b.shape", ""};
	for (int i = 0; i < 3; ++i)
	{
		g._Instances[i].ShapeName = shapes[i];
		g._Instances[i].ClusterIndices = {static_cast<uint32_t>(i)};
		g._Instances[i].Scale = KVMISC::CVector(1, 1, 1);
	}
	// The portals get their final size before any cluster takes an address; a later resize could
	// move them and leave the cluster pointers dangling.
	g._Portals.resize(2);
	g._Portals[0]._Name = "p0";
	g._Portals[1]._Polygon = {KVMISC::CVector(0, 0, 0), KVMISC::CVector(1, 0, 0), KVMISC::CVector(0, 1, 0)};
	g._Clusters.resize(3);
	g._Clusters[0]._Name = "c0";
	g._Clusters[0]._Volume.resize(2);
	// Portal 0 is listed by one cluster and portal 1 by two. Only this direction is set here; the
	// _PortalClusters pointers are checked in the group that is read back.
	g._Clusters[0]._ClusterPortals = {&g._Portals[0], &g._Portals[1]};
	g._Clusters[1]._ClusterPortals = {&g._Portals[1]};
	g._PointLights._Lights.resize(2);
	g._PointLights._Lights[1]._Name = "torch";
	g._PointLights._NameTable["torch"] = {1, 0};
	// The comma operator runs the resize first and then yields the grid, so the reference binds to
	// an element that exists. Indexing the map creates the "ground" entry.
	CSurfaceGrid &grid = (g._SurfaceLighting._GridSets["ground"].Grids.resize(1),
	                      g._SurfaceLighting._GridSets["ground"].Grids[0]);
	grid.Width = 2;
	grid.Height = 1;
	grid.Cells.resize(2);
	grid.Cells[0] = {1, 2, 3, 4};
	grid.Cells[1] = {5, 6, 7, 8};
}

} // namespace

TEST(InstanceGroup, EmptyGroupTakes52Bytes)
{
	CInstanceGroup g;
	EXPECT_TRUE(g._GroupFlag);
	EXPECT_EQ(g.getInstanceCount(), 0u);
	CMemStream out;
	g.serialize(out);
	CBytes expected = header(5);
	// The sum is 5 bytes of header, 1 of flag, 13 of surface lighting, 9 of point lights, 12 of
	// position and 4 each for the cluster, portal and instance counts: 52. Without clusters the
	// link table takes no bytes.
	expected.boolean(true).version(0).f32(1).f32(1).i32(0).version(0).i32(0).i32(0).vec(0, 0, 0).i32(0).i32(0).i32(0);
	EXPECT_EQ(out.bytes(), expected.Data);
	EXPECT_EQ(out.size(), 52u);
}

TEST(InstanceGroup, ReadsEveryVersionWithTheDefaultsOfMissingSections)
{
	for (uint8_t v = 0; v <= 5; ++v)
	{
		// The cast makes a failure message show the version as a number; a uint8_t would print as
		// a character.
		SCOPED_TRACE(static_cast<int>(v));
		CInstanceGroup g;
		const CBytes bytes = groupOfVersion(v);
		CMemStream in(bytes.Data);
		g.serialize(in);
		EXPECT_EQ(in.bytesLeft(), 0);
		ASSERT_EQ(g.getInstanceCount(), 2u);
		EXPECT_EQ(g.getInstance(0).ShapeName, "house.shape");
		EXPECT_EQ(g.getInstance(1).ShapeName, "well.shape");
		// The version 5 file stores false, while files without the flag leave the group with true.
		EXPECT_EQ(g._GroupFlag, v < 5);
		EXPECT_EQ(g._SurfaceLighting._GridSets.size(), v >= 4 ? 1u : 0u);
		EXPECT_EQ(g._SurfaceLighting._GridFactor0, v >= 4 ? 2 : 1);
		EXPECT_EQ(g._SurfaceLighting._GridFactor1, v >= 4 ? 3 : 1);
		EXPECT_EQ(g._PointLights._Lights.size(), v >= 3 ? 1u : 0u);
		EXPECT_EQ(g._PointLights._NameTable.size(), v >= 3 ? 1u : 0u);
		EXPECT_EQ(g._GroupPosition, v >= 2 ? KVMISC::CVector(4, 5, 6) : KVMISC::CVector(0, 0, 0));
		EXPECT_EQ(g._Clusters.size(), v >= 1 ? 2u : 0u);
		EXPECT_EQ(g._Portals.size(), v >= 1 ? 1u : 0u);
		if (v >= 1)
		{
			EXPECT_EQ(g._Clusters[1]._Name, "outside");
			EXPECT_EQ(g._Clusters[0]._ClusterPortals, std::vector<CPortal *>{&g._Portals[0]});
			// A portal's two slots are filled in the order in which the clusters list it: "inside"
			// comes first, then "outside".
			EXPECT_EQ(g._Portals[0]._PortalClusters[0], &g._Clusters[0]);
			EXPECT_EQ(g._Portals[0]._PortalClusters[1], &g._Clusters[1]);
		}

		// Written back at version 5, it reads again as the same group.
		CMemStream out;
		g.serialize(out);
		EXPECT_EQ(out.bytes()[4], 5);
		CInstanceGroup again;
		read(again, out.bytes());
		EXPECT_TRUE(again.sameContent(g));
	}
}

TEST(InstanceGroup, OlderVersionKeepsWhatItDoesNotStore)
{
	CInstanceGroup g;
	// None of these values is what a new group holds, so kept and reset parts can be told apart.
	g._GroupPosition = KVMISC::CVector(9, 9, 9);
	g._Clusters.resize(1);
	g._PointLights._Lights.resize(1);
	// Reading an old file into a used group does not give the same result as reading it into a new
	// one: position and clusters stay, while the lights are emptied.
	read(g, groupOfVersion(0).Data);
	EXPECT_EQ(g._GroupPosition, KVMISC::CVector(9, 9, 9));
	EXPECT_EQ(g._Clusters.size(), 1u);
	EXPECT_TRUE(g._PointLights._Lights.empty()) << "lights are cleared for files that predate them";
}

TEST(InstanceGroup, FullGroupRoundTrip)
{
	CInstanceGroup g;
	fill(g);
	CMemStream out;
	g.serialize(out);
	CInstanceGroup r;
	read(r, out.bytes());
	// Pointers can't be compared across the two groups, since each has its own portals and
	// clusters; the lines below check the links inside r.
	EXPECT_TRUE(r.sameContent(g));
	EXPECT_EQ(r._Clusters[0]._ClusterPortals[1], &r._Portals[1]);
	EXPECT_EQ(r._Portals[1]._PortalClusters[0], &r._Clusters[0]);
	EXPECT_EQ(r._Portals[1]._PortalClusters[1], &r._Clusters[1]);
	EXPECT_EQ(r._Portals[0]._PortalClusters[1], nullptr) << "listed by one cluster only";
	EXPECT_EQ(r.getInstance(2).ShapeName, "");

	CMemStream again;
	r.serialize(again);
	// Equal bytes from a second write confirm the round trip without relying on sameContent.
	EXPECT_EQ(again.bytes(), out.bytes());
}

TEST(InstanceGroup, LargeGroupReadsAlikeFromFileMemoryAndEveryCall)
{
	// Records of every kind with random values and names of random lengths,
	// about 1.5 MB: the file stream's read-ahead windows end inside strings,
	// vectors, rotations, planes and counts along the way.
	std::mt19937 rng(1221);
	// Gives -625 to 625 in steps of 1/16, which a float holds exactly, so equality tests need no
	// tolerance. The cast to a signed type comes before the subtraction, because an unsigned draw
	// below 10000 would wrap around.
	auto number = [&rng] { return static_cast<float>(static_cast<int32_t>(rng() % 20001) - 10000) / 16.f; };
	// The stem is followed by 0 to 39 copies of one letter. Draws inside one argument list may
	// happen in any order, so results are compared with g and not with fixed values.
	auto name = [&rng](const char *stem) { return std::string(stem) + std::string(rng() % 40, char('a' + rng() % 26)); };
	CInstanceGroup g;
	const uint32_t clusters = 800;
	// One portal fewer than clusters, as portal i joins clusters i and i + 1. The size is final
	// before the clusters below store addresses.
	g._Portals.resize(clusters - 1);
	for (CPortal &p : g._Portals)
	{
		p._Name = name("p");
		p._Polygon.resize(3 + rng() % 4);
		for (KVMISC::CVector &v : p._Polygon)
			v = KVMISC::CVector(number(), number(), number());
	}
	g._Clusters.resize(clusters);
	for (uint32_t c = 0; c < clusters; ++c)
	{
		CCluster &cl = g._Clusters[c];
		cl._Name = name("c");
		cl._Volume.resize(rng() % 8);
		for (CPlane &plane : cl._Volume)
			plane = CPlane{number(), number(), number(), number()};
		cl._BBox.First = KVMISC::CVector(number(), number(), number());
		cl._BBox.Second = KVMISC::CVector(number(), number(), number());
		cl._ClusterFlag1 = (rng() & 1) != 0;
		// Cluster 0 lists just portal 0, cluster 799 just portal 798, and those between list two,
		// so each of the 799 portals is listed exactly twice.
		if (c > 0)
			cl._ClusterPortals.push_back(&g._Portals[c - 1]);
		if (c + 1 < clusters)
			cl._ClusterPortals.push_back(&g._Portals[c]);
	}
	g._Instances.resize(12000);
	for (CInstance &inst : g._Instances)
	{
		inst.ShapeName = name("s");
		inst.InstanceName = name("i");
		inst.ClusterIndices.resize(rng() % 4);
		for (uint32_t &index : inst.ClusterIndices)
			index = rng() % clusters;
		inst.Position = KVMISC::CVector(number(), number(), number());
		inst.Rotation = KVMISC::CQuat(number(), number(), number(), number());
		inst.Scale = KVMISC::CVector(number(), number(), number());
		// The range is -1 to 98, so negative values are covered too.
		inst.ParentIndex = static_cast<int32_t>(rng() % 100) - 1;
		inst.LightValue0 = static_cast<uint8_t>(rng());
		inst.LightValue3 = static_cast<uint8_t>(rng());
		inst.LightFlag2 = (rng() & 1) != 0;
		inst.InstanceFlag = (rng() & 1) != 0;
	}

	KVMISC::CMemStream out;
	g.serialize(out);
	{
		KVMISC::COFile file;
		ASSERT_TRUE(file.open("large.ig"));
		g.serialize(file);
		// The writer is closed before the same file is opened for reading, as buffered bytes may
		// not have reached it earlier.
		file.close();
	}

	CInstanceGroup fromMemory;
	read(fromMemory, out.bytes());
	EXPECT_TRUE(fromMemory.sameContent(g));

	KVMISC::CIFile file;
	ASSERT_TRUE(file.open("large.ig"));
	CInstanceGroup fromFile;
	fromFile.serialize(file);
	EXPECT_EQ(file.bytesLeft(), 0);
	EXPECT_TRUE(fromFile.sameContent(g));

	// This stream offers no read-ahead window, so values arrive through separate calls; the result
	// has to match the two reads above.
	KVTEST::CWindowlessStream calls(out.bytes());
	CInstanceGroup fromCalls;
	fromCalls.serialize(calls);
	EXPECT_EQ(calls.Pos, out.bytes().size());
	EXPECT_TRUE(fromCalls.sameContent(g));
	std::remove("large.ig");
}

TEST(InstanceGroup, LinkTable)
{
	// Three clusters list portal 0; the third one lists it twice, the first
	// lists nothing else and the second nothing at all.
	CBytes b = header(1);
	b.i32(4);
	for (int i = 0; i < 4; ++i)
		b.version(1).str("").i32(0).version(0).vec(0, 0, 0).vec(0, 0, 0).boolean(false).boolean(false);
	b.i32(2).version(0).i32(0).str("").version(0).i32(0).str("");
	// Cluster 0 lists portal 0, cluster 1 nothing, cluster 2 portal 0 and cluster 3 portal 1
	// twice.
	b.u32(1).i32(0).u32(0).u32(1).i32(0).u32(2).i32(1).i32(1);
	b.i32(0);
	CInstanceGroup g;
	read(g, b.Data);
	EXPECT_EQ(g._Clusters[1]._ClusterPortals.size(), 0u);
	EXPECT_EQ(g._Portals[0]._PortalClusters[0], &g._Clusters[0]);
	// Slots go to the clusters that list the portal, not to neighbouring cluster numbers: cluster
	// 1 is skipped and cluster 2 takes the second slot.
	EXPECT_EQ(g._Portals[0]._PortalClusters[1], &g._Clusters[2]);
	EXPECT_EQ(g._Clusters[2]._ClusterPortals, std::vector<CPortal *>{&g._Portals[0]}) << "still lists it";
	EXPECT_EQ(g._Portals[1]._PortalClusters[0], &g._Clusters[3]);
	// A cluster that lists the same portal twice takes both of its slots.
	EXPECT_EQ(g._Portals[1]._PortalClusters[1], &g._Clusters[3]);
}

TEST(InstanceGroup, BadInputIsRefusedWithAStreamError)
{
	// With one cluster and one portal, 0 is the sole valid index. The final zero is the instance
	// count, which leaves the index as the one bad value.
	auto linkTable = [](int32_t index) {
		CBytes b = header(1);
		b.i32(1).version(1).str("").i32(0).version(0).vec(0, 0, 0).vec(0, 0, 0).boolean(false).boolean(false);
		b.i32(1).version(0).i32(0).str("");
		b.u32(1).i32(index).i32(0);
		return b;
	};
	// The checks after the loop use cases 0 and 1 by position, so new cases belong behind them.
	struct Case
	{
		const char *name;
		CBytes bytes;
	} cases[] = {
		{"check", CBytes().u8('G').u8('R').u8('P').u8('X').version(0).i32(0)},
		{"version 6", header(6).i32(0)},
		{"portal index past the end", linkTable(1)},
		{"negative portal index", linkTable(-1)},
		{"negative instance count", header(0).i32(-1)},
		{"huge instance count", header(0).i32(0x7FFFFFFF)},
		{"huge link count", [] {
			 CBytes b = header(1);
			 b.i32(1).version(1).str("").i32(0).version(0).vec(0, 0, 0).vec(0, 0, 0).boolean(false).boolean(false);
			 // No portals follow, and the single cluster claims 4294967295 links.
			 return b.i32(0).u32(0xFFFFFFFFu).i32(0);
		 }()},
	};
	for (const Case &c : cases)
	{
		CInstanceGroup g;
		CMemStream in(c.bytes.Data);
		// EStream also matches the error types derived from it. A memory allocation failure caused
		// by a huge count would not match and would fail the test.
		EXPECT_THROW(g.serialize(in), KVMISC::EStream) << c.name;
	}
	CInstanceGroup g;
	CMemStream check(cases[0].bytes.Data);
	EXPECT_THROW(g.serialize(check), KVMISC::EInvalidDataStream);
	CMemStream newer(cases[1].bytes.Data);
	EXPECT_THROW(g.serialize(newer), KVMISC::ENewerStream);
	// The byte 255 announces a version stored as a u32, so version 6 must be refused in this long
	// form as well.
	CMemStream escaped(CBytes().u8('G').u8('R').u8('P').u8('T').u8(255).u32(6).i32(0).Data);
	EXPECT_THROW(g.serialize(escaped), KVMISC::ENewerStream);
}

TEST(InstanceGroup, EveryTruncationFailsAndLeavesADestructibleGroup)
{
	CInstanceGroup full;
	fill(full);
	CMemStream out;
	full.serialize(out);
	const std::vector<uint8_t> bytes = out.bytes();
	// Every proper prefix is tried, from the empty one to the one that lacks just the last byte.
	for (size_t n = 0; n < bytes.size(); ++n)
	{
		CInstanceGroup *g = new CInstanceGroup();
		CMemStream in(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
		EXPECT_THROW(g->serialize(in), KVMISC::EStream) << n;
		// Deleting the half-read group runs its destructor on whatever state the exception left
		// behind.
		delete g;
	}
}

TEST(InstanceGroup, FieldListNamesEverySectionOnce)
{
	std::string listed;
	for (const KVMISC::CFieldInfo &f : KVMISC::fieldsOf<CInstanceGroup>())
		listed += f.Path + ":" + KVMISC::fieldTypeName(f.Type) + " ";
	// Paths follow the order in the stream. Arrays and vectors are listed element by element,
	// while maps and sequences get one entry each without their contents. The link table has no
	// entry.
	EXPECT_EQ(listed, "groupFlag:bool surfaceLighting.gridFactors[0]:float surfaceLighting.gridFactors[1]:float "
	                  "surfaceLighting.gridSets:map pointLights.lights:sequence pointLights.nameTable:map "
	                  "groupPosition[0]:float groupPosition[1]:float groupPosition[2]:float clusters:sequence "
	                  "portals:sequence instances:sequence ");
}
