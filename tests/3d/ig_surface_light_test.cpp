#include "3d/ig_surface_light.h"

#include <gtest/gtest.h>

#include "3d/instance_group.h"
#include "byte_builder.h"
#include "misc/mem_stream.h"
#include "test_displayer.h"

using namespace KV3D;
using KVMISC::CMemStream;
using KVTEST::CBytes;

TEST(SurfaceLight, ReadsGridsAndCellsOfBothVersions)
{
	CBytes b;
	b.version(0).f32(2).f32(3).i32(2);
	b.str("b").version(0).i32(1);
	// Three cells for a 1 x 1 grid: the count is not compared with the size.
	b.version(0).f32(10).f32(20).u32(1).u32(1).i32(3);
	b.version(1).u8(9).u8(1).u8(2).u8(3); // value 3 comes first
	b.version(0).u8(4).u8(5).u8(6);
	b.version(1).u8(0).u8(0).u8(0).u8(0);
	b.str("a").version(0).i32(0);
	CMemStream in(b.Data);
	CIGSurfaceLight s;
	s.serialize(in);
	EXPECT_EQ(in.bytesLeft(), 0);
	EXPECT_EQ(s._GridFactor0, 2);
	EXPECT_EQ(s._GridFactor1, 3);
	ASSERT_EQ(s._GridSets.size(), 2u);
	const CSurfaceGrid &g = s._GridSets["b"].Grids[0];
	EXPECT_EQ(g.OriginY, 20);
	ASSERT_EQ(g.Cells.size(), 3u);
	EXPECT_EQ(g.Cells[0], (CSurfaceCell{1, 2, 3, 9}));
	EXPECT_EQ(g.Cells[1], (CSurfaceCell{4, 5, 6, 255})) << "a version 0 cell reads 255";
	EXPECT_EQ(s._GridSets["a"].Grids.size(), 0u);

	// Written back: keys in order, every cell at version 1.
	CMemStream out;
	s.serialize(out);
	CBytes expected;
	expected.version(0).f32(2).f32(3).i32(2).str("a").version(0).i32(0).str("b").version(0).i32(1);
	expected.version(0).f32(10).f32(20).u32(1).u32(1).i32(3);
	expected.version(1).u8(9).u8(1).u8(2).u8(3).version(1).u8(255).u8(4).u8(5).u8(6).version(1).u8(0).u8(0).u8(0).u8(0);
	EXPECT_EQ(out.bytes(), expected.Data);
}

TEST(SurfaceLight, EmptyBlockClearAndOwner)
{
	CInstanceGroup group;
	CIGSurfaceLight &s = group._SurfaceLighting;
	EXPECT_EQ(s.owner(), &group);
	CMemStream out;
	s.serialize(out);
	EXPECT_EQ(out.size(), 13u);

	s._GridSets["x"].Grids.resize(2);
	s._GridFactor0 = 5;
	s.clear();
	EXPECT_TRUE(s._GridSets.empty());
	EXPECT_EQ(s._GridFactor0, 1);
	EXPECT_EQ(s._GridFactor1, 1);
	EXPECT_EQ(s.owner(), &group);
}

TEST(SurfaceLight, NullOwnerFailsTheCheck)
{
	KVTEST::CRecordingDisplayer &rec = KVTEST::recordLog(KVMISC::AssertLog);
	CIGSurfaceLight s;
	s.setOwner(nullptr);
	ASSERT_EQ(rec.Lines.size(), 1u);
	EXPECT_EQ(rec.Lines[0].Message, "\"owner!=NULL\" \n");
	EXPECT_EQ(rec.Lines[0].File, "3d/ig_surface_light.cpp");
	EXPECT_EQ(rec.Lines[0].Info.Line, 45);
	EXPECT_EQ(s.owner(), nullptr);
}

TEST(SurfaceLight, NewerRecordsAreRefused)
{
	const CBytes cases[] = {
		CBytes().version(1),
		CBytes().version(0).f32(1).f32(1).i32(1).str("k").version(1),
		CBytes().version(0).f32(1).f32(1).i32(1).str("k").version(0).i32(1).version(1),
		CBytes().version(0).f32(1).f32(1).i32(1).str("k").version(0).i32(1).version(0).f32(0).f32(0).u32(0).u32(0)
			.i32(1).version(2).u8(0).u8(0).u8(0).u8(0),
	};
	for (CBytes b : cases)
	{
		// Room for the counted records, so that the version is what fails.
		b.raw(std::vector<uint8_t>(64, 0));
		CMemStream in(b.Data);
		CIGSurfaceLight s;
		EXPECT_THROW(s.serialize(in), KVMISC::ENewerStream);
	}
}
