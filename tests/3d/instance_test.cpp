/*
 * Checks how a single CInstance record is read and written. The bytes are composed of a head that
 * depends on the version and a tail common to all versions, then read into a fresh instance and
 * compared field by field. Writing is tested against exact bytes and by reading the result back.
 */
#include "3d/instance.h"

#include <gtest/gtest.h>

#include "byte_builder.h"
#include "misc/field_list.h"
#include "misc/mem_stream.h"

using namespace KV3D;
using KVMISC::CMemStream;
using KVTEST::CBytes;

namespace {

// The fields every version stores, after the version-specific head.
CBytes &tail(CBytes &b)
{
	// The rotation's squares add up to 0.25 + 0.5625 = 0.8125, not 1, so normalising it on the way
	// in would change the values.
	return b.str("tree.shape").vec(1, 2, 3).f32(0).f32(0).f32(0.5f).f32(0.75f).vec(2, 2, 2).i32(-1);
}

CInstance read(const CBytes &b)
{
	CMemStream in(b.Data);
	CInstance inst;
	inst.serialize(in);
	EXPECT_EQ(in.bytesLeft(), 0) << "the whole record is read";
	return inst;
}

} // namespace

TEST(Instance, ReadsEveryVersionWithTheDefaultsOfMissingFields)
{
	// Each row tells which head parts a version stores. Version 1 brings the clusters, 2 the
	// names, 3 the lights and 4 the fourth light value, each placed in front of the older parts.
	struct Case
	{
		int version;
		bool light3, lights, names, clusters;
	} cases[] = {
		{0, false, false, false, false}, {1, false, false, false, true}, {2, false, false, true, true},
		{3, false, true, true, true},    {4, true, true, true, true},
	};
	for (const Case &c : cases)
	{
		CBytes b;
		b.version(static_cast<uint8_t>(c.version));
		if (c.light3)
			b.u8(7);
		if (c.lights)
			b.boolean(true).boolean(false).boolean(true).u8(10).u8(11).u8(12); // flags 1, 0, 2
		if (c.names)
			b.str("oak").boolean(true);
		if (c.clusters)
			b.i32(2).u32(4).u32(9);
		tail(b);

		const CInstance i = read(b);
		SCOPED_TRACE(c.version);
		EXPECT_EQ(i.ShapeName, "tree.shape");
		EXPECT_EQ(i.Position, KVMISC::CVector(1, 2, 3));
		EXPECT_EQ(i.Rotation.z, 0.5f);
		EXPECT_EQ(i.Rotation.w, 0.75f) << "stored as is, not normalised";
		EXPECT_EQ(i.Scale, KVMISC::CVector(2, 2, 2));
		EXPECT_EQ(i.ParentIndex, -1);
		// A missing fourth light value reads as 255, whereas the other three read as 0.
		EXPECT_EQ(i.LightValue3, c.light3 ? 7 : 255);
		EXPECT_EQ(i.LightFlag1, c.lights);
		EXPECT_FALSE(i.LightFlag0);
		EXPECT_EQ(i.LightFlag2, c.lights);
		EXPECT_EQ(i.LightValue0, c.lights ? 10 : 0);
		EXPECT_EQ(i.LightValue2, c.lights ? 12 : 0);
		EXPECT_EQ(i.InstanceName, c.names ? "oak" : "");
		EXPECT_EQ(i.InstanceFlag, c.names);
		EXPECT_EQ(i.ClusterIndices, c.clusters ? std::vector<uint32_t>({4, 9}) : std::vector<uint32_t>());
	}
}

TEST(Instance, WritesVersion4AndReadsItBack)
{
	CInstance empty;
	CMemStream out;
	empty.serialize(out);
	// Eight bytes of version and lights, 4 for the empty name, 1 for its flag, 4 for the cluster
	// count, 4 for the empty shape, 40 for position, rotation and scale, and 4 for the parent make
	// 65.
	EXPECT_EQ(out.size(), 65u);
	CBytes expected;
	expected.version(4).u8(255).boolean(false).boolean(false).boolean(false).u8(0).u8(0).u8(0).str("").boolean(false)
		.i32(0).str("").vec(0, 0, 0).f32(0).f32(0).f32(0).f32(1).vec(0, 0, 0).i32(0);
	EXPECT_EQ(out.bytes(), expected.Data);

	CInstance full;
	full.ShapeName = "barn.shape";
	full.InstanceName = "barn";
	full.InstanceFlag = true;
	full.LightFlag0 = true;
	full.LightValue0 = 1;
	full.LightValue1 = 2;
	full.LightValue2 = 3;
	full.LightValue3 = 4;
	full.ClusterIndices = {0, 3};
	full.Position = KVMISC::CVector(5, 6, 7);
	full.Scale = KVMISC::CVector(1, 1, 1);
	full.ParentIndex = 12;
	CMemStream out2;
	full.serialize(out2);
	// The stored order of the flags is 1, 0, 2.
	EXPECT_EQ(out2.bytes()[2], 0);
	// Byte 0 is the version and byte 1 is LightValue3, so the flags start at byte 2 with flag 1,
	// and the true flag 0 lands here.
	EXPECT_EQ(out2.bytes()[3], 1);
	CMemStream in(out2.bytes());
	CInstance back;
	back.serialize(in);
	EXPECT_EQ(back, full);
}

TEST(Instance, NewerRecordIsRefused)
{
	CBytes b;
	b.version(5);
	// The tail supplies data after the version, so that running out of bytes isn't the reason for
	// the failure.
	tail(b);
	CMemStream in(b.Data);
	CInstance i;
	EXPECT_THROW(i.serialize(in), KVMISC::ENewerStream);
}

TEST(Instance, FieldListFollowsTheStoredOrderWithItsNames)
{
	std::string listed;
	for (const KVMISC::CFieldInfo &f : KVMISC::fieldsOf<CInstance>())
		listed += f.Path + ":" + KVMISC::fieldTypeName(f.Type) + (f.RecordKind == "instance" ? "" : "?") + " ";
	EXPECT_EQ(listed,
	          "lightValues[3]:uint8 lightFlags[1]:bool lightFlags[0]:bool lightFlags[2]:bool lightValues[0]:uint8 "
	          "lightValues[1]:uint8 lightValues[2]:uint8 name:string flag:bool clusters:sequence shape:string "
	          "position[0]:float position[1]:float position[2]:float rotation[0]:float rotation[1]:float "
	          "rotation[2]:float rotation[3]:float scale[0]:float scale[1]:float scale[2]:float parent:int32 ");
}
