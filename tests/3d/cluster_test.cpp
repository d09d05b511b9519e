/*
 * Pins down the stored form of clusters and portals and the pointer links between clusters.
 * Reading fills both the stored geometry and its working copy, and a record with a newer version
 * is refused. Clusters form a tree through raw father and child pointers, so a dying cluster has
 * to remove itself from both sides, and copying must not bring the links along.
 */
#include "3d/cluster.h"
#include "3d/portal.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "byte_builder.h"
#include "misc/mem_stream.h"

using namespace KV3D;
using KVMISC::CMemStream;
using KVTEST::CBytes;

TEST(Cluster, ReadsBothVersionsAndFillsTheWorkingCopies)
{
	for (int version : {0, 1})
	{
		CBytes b;
		b.version(static_cast<uint8_t>(version));
		// Only version 1 stores a name; a version 0 record goes straight on to the plane count and
		// reads back with an empty name.
		if (version >= 1)
			b.str("hall");
		b.i32(2).f32(1).f32(0).f32(0).f32(-5).f32(0).f32(1).f32(0).f32(-6);
		b.version(0).vec(-1, -2, -3).vec(4, 5, 6).boolean(true).boolean(false);
		CMemStream in(b.Data);
		CCluster c;
		c.serialize(in);
		// Nothing left over shows that the reader consumed exactly the fields of this version.
		EXPECT_EQ(in.bytesLeft(), 0);
		EXPECT_EQ(c._Name, version >= 1 ? "hall" : "");
		ASSERT_EQ(c._Volume.size(), 2u);
		EXPECT_EQ(c._Volume[1].d, -6);
		EXPECT_EQ(c._BBox.Second, KVMISC::CVector(4, 5, 6));
		EXPECT_TRUE(c._ClusterFlag0);
		EXPECT_FALSE(c._ClusterFlag1);
		EXPECT_EQ(c._WorkingVolume, c._Volume);
		EXPECT_EQ(c._WorkingBBox, c._BBox);
	}
}

TEST(Cluster, WritesVersion1AndRefusesNewerRecords)
{
	CCluster c;
	CMemStream out;
	c.serialize(out);
	// Version 1, name length 4, plane count 4, box version 1, two corners of 12 each and two flags
	// make 36 bytes.
	EXPECT_EQ(out.size(), 36u);
	CBytes expected;
	expected.version(1).str("").i32(0).version(0).vec(0, 0, 0).vec(0, 0, 0).boolean(false).boolean(false);
	EXPECT_EQ(out.bytes(), expected.Data);

	// The first record is too new itself; in the second only the nested box is, so that version
	// has to be checked as well.
	for (const CBytes &bad : {CBytes().version(2).str("").i32(0),
	                          CBytes().version(1).str("").i32(0).version(1).vec(0, 0, 0).vec(0, 0, 0)})
	{
		CMemStream in(bad.Data);
		CCluster r;
		EXPECT_THROW(r.serialize(in), KVMISC::ENewerStream);
	}
}

TEST(Cluster, DestructionLeavesFatherAndChildren)
{
	CCluster father, child;
	{
		CCluster middle;
		middle._FatherCluster = &father;
		father._ChildClusters.push_back(&middle);
		child._FatherCluster = &middle;
		middle._ChildClusters.push_back(&child);
	}
	EXPECT_TRUE(father._ChildClusters.empty());
	EXPECT_EQ(child._FatherCluster, nullptr);
}

TEST(Cluster, ChildListedTwiceLeavesBothPlaces)
{
	CCluster father, other;
	{
		CCluster twice;
		twice._FatherCluster = &father;
		other._FatherCluster = &father;
		// Removing just the first match would leave a pointer to a dead cluster in the father's
		// list.
		father._ChildClusters = {&twice, &other, &twice};
	}
	EXPECT_EQ(father._ChildClusters, std::vector<CCluster *>{&other});

	// A father that lists a child twice lets go of it once it dies.
	CCluster child;
	{
		CCluster dying;
		dying._ChildClusters = {&child, &child};
		child._FatherCluster = &dying;
	}
	EXPECT_EQ(child._FatherCluster, nullptr);
}

TEST(Cluster, CopyTakesTheRecordButNotTheHierarchy)
{
	CCluster father, child;
	CPortal portal;
	auto source = std::make_unique<CCluster>();
	source->_Name = "crypt";
	source->_Volume.resize(2);
	source->_WorkingVolume.resize(2);
	source->_ClusterPortals.push_back(&portal);
	source->_FatherCluster = &father;
	father._ChildClusters.push_back(source.get());
	source->_ChildClusters.push_back(&child);
	child._FatherCluster = source.get();

	CCluster copy(*source);
	EXPECT_TRUE(copy.sameRecord(*source));
	EXPECT_EQ(copy._WorkingVolume.size(), 2u);
	// Portal pointers are copied as they are, so source and copy refer to the same portal.
	EXPECT_EQ(copy._ClusterPortals, std::vector<CPortal *>{&portal});
	EXPECT_EQ(copy._FatherCluster, nullptr);
	EXPECT_TRUE(copy._ChildClusters.empty());

	// The source still unlinks itself after being copied. The father's list ends up empty although
	// the copy is alive, which shows that copying did not enter it there.
	source.reset();
	EXPECT_TRUE(father._ChildClusters.empty());
	EXPECT_EQ(child._FatherCluster, nullptr);

	CCluster assigned;
	assigned._FatherCluster = &father;
	father._ChildClusters.push_back(&assigned);
	// Assignment replaces the record but leaves the links of the destination, whose father still
	// lists it.
	assigned = copy;
	EXPECT_EQ(assigned._Name, "crypt");
	EXPECT_EQ(assigned._FatherCluster, &father) << "the destination keeps its own place";
}

TEST(Portal, StoredFormAndWorkingPolygon)
{
	CPortal p;
	CMemStream out;
	p.serialize(out);
	// One byte of version, four for the point count and four for the name length.
	EXPECT_EQ(out.size(), 9u);

	CBytes b;
	// In a portal the name follows the polygon, while a cluster stores its name first.
	b.version(0).i32(2).vec(0, 0, 0).vec(1, 2, 3).str("door");
	CMemStream in(b.Data);
	CPortal r;
	r.serialize(in);
	EXPECT_EQ(r._Name, "door");
	ASSERT_EQ(r._Polygon.size(), 2u);
	EXPECT_EQ(r._WorkingPolygon, r._Polygon);
	EXPECT_EQ(r._PortalClusters[0], nullptr);

	CMemStream newer(CBytes().version(1).i32(0).str("").Data);
	EXPECT_THROW(r.serialize(newer), KVMISC::ENewerStream);
}

TEST(Portal, SetClusterFillsTwoPlacesInOrder)
{
	CCluster a, b, c;
	CPortal p;
	EXPECT_TRUE(p.setCluster(&a));
	EXPECT_EQ(p._PortalClusters[1], nullptr);
	EXPECT_TRUE(p.setCluster(&b));
	// Both places are taken, so the third cluster is refused and the first two stay.
	EXPECT_FALSE(p.setCluster(&c));
	EXPECT_EQ(p._PortalClusters[0], &a);
	EXPECT_EQ(p._PortalClusters[1], &b);

	CPortal twice;
	EXPECT_TRUE(twice.setCluster(&a));
	// The same cluster may fill both places, as duplicates are not filtered out.
	EXPECT_TRUE(twice.setCluster(&a));
	EXPECT_EQ(twice._PortalClusters[1], &a);
}
