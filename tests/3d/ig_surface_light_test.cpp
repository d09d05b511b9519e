#include "3d/ig_surface_light.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "3d/instance_group.h"
#include "byte_builder.h"
#include "misc/file.h"
#include "misc/mem_stream.h"
#include "test_displayer.h"
#include "windowless_stream.h"

using namespace KV3D;
using KVMISC::CMemStream;
using KVTEST::CBytes;
using KVTEST::CWindowlessStream;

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

namespace {

// One grid of count cells, cell i of version 0 every seventh and of
// version 1 otherwise, its values i, i + 1, i + 2 and i + 3.
KVTEST::CBytes gridOfCells(uint32_t count, uint32_t *versionZero = nullptr)
{
	CBytes b;
	b.version(0).f32(1).f32(2).u32(count).u32(1).i32(static_cast<int32_t>(count));
	uint32_t zeros = 0;
	for (uint32_t i = 0; i < count; ++i)
	{
		const uint8_t v = static_cast<uint8_t>(i);
		if (i % 7 == 3)
		{
			b.version(0).u8(v).u8(static_cast<uint8_t>(v + 1)).u8(static_cast<uint8_t>(v + 2));
			++zeros;
		}
		else
			b.version(1).u8(static_cast<uint8_t>(v + 3)).u8(v).u8(static_cast<uint8_t>(v + 1)).u8(static_cast<uint8_t>(v + 2));
	}
	if (versionZero != nullptr)
		*versionZero = zeros;
	return b;
}

void expectCells(const CSurfaceGrid &g, uint32_t count)
{
	ASSERT_EQ(g.Cells.size(), count);
	for (uint32_t i = 0; i < count; ++i)
	{
		const uint8_t v = static_cast<uint8_t>(i);
		const CSurfaceCell expected{v, static_cast<uint8_t>(v + 1), static_cast<uint8_t>(v + 2),
			static_cast<uint8_t>(i % 7 == 3 ? 255 : v + 3)};
		ASSERT_EQ(g.Cells[i], expected) << i;
	}
}

} // namespace

TEST(SurfaceLight, CellsFromTheWindowAndThroughEveryCall)
{
	uint32_t zeros = 0;
	const CBytes b = gridOfCells(3000, &zeros);
	CMemStream in(b.Data);
	CSurfaceGrid fromWindow;
	fromWindow.serialize(in);
	EXPECT_EQ(in.bytesLeft(), 0);
	expectCells(fromWindow, 3000);

	// Without a window each cell is its version and its values, one call
	// each.
	CWindowlessStream slow(b.Data);
	CSurfaceGrid fromCalls;
	fromCalls.serialize(slow);
	EXPECT_EQ(slow.Pos, b.Data.size());
	EXPECT_TRUE(fromCalls == fromWindow);
	EXPECT_EQ(slow.Transfers, 6u + 3000u * 5u - zeros);
}

TEST(SurfaceLight, CellErrorsInTheMiddleOfAGrid)
{
	// A newer cell among current ones is refused; so is a grid that ends in
	// the middle of a cell.
	CBytes g = gridOfCells(40);
	g.version(2).u8(0).u8(0).u8(0).u8(0);
	g.Data[17] = 41; // count now 41, the last cell of version 2
	CMemStream in(g.Data);
	CSurfaceGrid grid;
	EXPECT_THROW(grid.serialize(in), KVMISC::ENewerStream);

	CBytes cut = gridOfCells(40);
	cut.Data.resize(cut.Data.size() - 2);
	CMemStream cutIn(cut.Data);
	CSurfaceGrid cutGrid;
	EXPECT_THROW(cutGrid.serialize(cutIn), KVMISC::EReadError);
	ASSERT_EQ(cutGrid.Cells.size(), 40u);
	EXPECT_EQ(cutGrid.Cells[37], (CSurfaceCell{37, 38, 39, 40})) << "cells before the cut are read";
}

TEST(SurfaceLight, UncommonCellsAmongManyInTheWindow)
{
	// Cell 20 of 40, far from the window's end, in a form the fast path
	// leaves to the stream: an escaped version record, accepted or newer,
	// a newer one-byte version, an older one with older versions refused.
	struct
	{
		std::vector<uint8_t> Version;
		bool RaiseOlder;
		int Outcome; // 0 read, 1 ENewerStream, 2 EOlderStream
	} cases[] = {
		{{255, 1, 0, 0, 0}, false, 0},
		{{255, 0, 0, 0, 0}, false, 0},
		{{255, 7, 0, 0, 0}, false, 1},
		{{2}, false, 1},
		{{0}, true, 2},
		{{1}, true, 0},
	};
	for (const auto &c : cases)
	{
		CBytes b;
		b.version(0).f32(1).f32(2).u32(40).u32(1).i32(40);
		for (uint32_t i = 0; i < 40; ++i)
		{
			const uint8_t v = static_cast<uint8_t>(i);
			if (i == 20)
				b.raw(c.Version);
			else
				b.version(1);
			if (i != 20 || c.Version.size() == 1 || c.Version[1] != 0)
				b.u8(static_cast<uint8_t>(v + 3));
			b.u8(v).u8(static_cast<uint8_t>(v + 1)).u8(static_cast<uint8_t>(v + 2));
		}
		KVMISC::IStream::_RaiseOnOlderVersion = c.RaiseOlder;
		CMemStream in(b.Data);
		CSurfaceGrid grid;
		const std::string what = std::to_string(c.Version[0]) + "/" + std::to_string(c.Version.back());
		try
		{
			grid.serialize(in);
			EXPECT_EQ(c.Outcome, 0) << what;
			EXPECT_EQ(in.bytesLeft(), 0) << what;
			ASSERT_EQ(grid.Cells.size(), 40u);
			for (uint32_t i = 0; i < 40; ++i)
			{
				const uint8_t v = static_cast<uint8_t>(i);
				const uint8_t last = i == 20 && c.Version.size() > 1 && c.Version[1] == 0 ? 255 : v + 3;
				EXPECT_EQ(grid.Cells[i], (CSurfaceCell{v, static_cast<uint8_t>(v + 1), static_cast<uint8_t>(v + 2), last}))
					<< what << " cell " << i;
			}
		}
		catch (const KVMISC::ENewerStream &)
		{
			EXPECT_EQ(c.Outcome, 1) << what;
		}
		catch (const KVMISC::EOlderStream &)
		{
			EXPECT_EQ(c.Outcome, 2) << what;
		}
		KVMISC::IStream::_RaiseOnOlderVersion = false;
	}
}

namespace {

// What reading one grid gave: its cells, or the kind of error it raised.
std::string gridOutcome(KVMISC::IStream &in)
{
	CSurfaceGrid grid;
	try
	{
		grid.serialize(in);
	}
	catch (const KVMISC::ENewerStream &)
	{
		return "newer";
	}
	catch (const KVMISC::EOlderStream &)
	{
		return "older";
	}
	catch (const KVMISC::EReadError &)
	{
		return "read error";
	}
	catch (const KVMISC::EInvalidDataStream &)
	{
		return "invalid";
	}
	std::string cells;
	for (uint32_t i = 0; i < grid.Cells.size(); ++i)
	{
		const CSurfaceCell &c = grid.Cells[i];
		cells += std::to_string(c.LightValue0) + "," + std::to_string(c.LightValue1) + "," +
		         std::to_string(c.LightValue2) + "," + std::to_string(c.LightValue3) + ";";
	}
	return cells;
}

} // namespace

TEST(SurfaceLight, WindowAndEveryCallAgreeOnAnyCells)
{
	// Grids of random cells: mostly current, some older, escaped or newer
	// version records, some grids cut short. Straight from the window and
	// through every call, each gives the same cells or the same error.
	std::mt19937 rng(20261221);
	for (int round = 0; round < 300; ++round)
	{
		const uint32_t count = 1 + rng() % 400;
		CBytes b;
		b.version(0).f32(1).f32(2).u32(count).u32(1).i32(static_cast<int32_t>(count));
		for (uint32_t i = 0; i < count; ++i)
		{
			const uint32_t form = rng() % 100;
			uint32_t version = 1;
			if (form < 8)
				version = 0;
			else if (form < 10)
				version = 2;
			if (form >= 10 && form < 13)
				b.u8(255).u32(form == 12 ? 3 : form - 10); // escaped 0, 1, or a newer 3
			else
				b.version(static_cast<uint8_t>(version));
			for (int k = 0; k < 4; ++k)
				b.u8(static_cast<uint8_t>(rng()));
		}
		if (round % 5 == 0)
			b.Data.resize(b.Data.size() - 1 - rng() % std::min<size_t>(b.Data.size() - 1, 40));
		KVMISC::IStream::_RaiseOnOlderVersion = round % 7 == 0;
		CMemStream window(b.Data);
		CWindowlessStream calls(b.Data);
		const std::string fromWindow = gridOutcome(window);
		EXPECT_EQ(fromWindow, gridOutcome(calls)) << "round " << round;
		KVMISC::IStream::_RaiseOnOlderVersion = false;
	}
}

TEST(SurfaceLight, CellsAcrossTheFileStreamsReadAhead)
{
	// 30000 cells take about 146 KiB: the file stream's read-ahead window
	// ends inside cells more than once.
	const CBytes b = gridOfCells(30000);
	{
		FILE *f = std::fopen("cells.bin", "wb");
		ASSERT_NE(f, nullptr);
		ASSERT_EQ(std::fwrite(b.Data.data(), 1, b.Data.size(), f), b.Data.size());
		std::fclose(f);
	}
	KVMISC::CIFile file;
	ASSERT_TRUE(file.open("cells.bin"));
	CSurfaceGrid g;
	g.serialize(file);
	EXPECT_EQ(file.bytesLeft(), 0);
	expectCells(g, 30000);
}
