// A version 5 group with one of everything, and the places where a test can
// put a bad count, version or index into it: the bad-input table shared by the
// loader's and the checker's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "byte_builder.h"

namespace KVTEST {
namespace BadGroup {

// Where a bad value goes in the file built by badGroup.
enum TSpot
{
	Valid,
	GridSetCount, GridCount, CellCount, LightCount, NameTableCount, ClusterCount, PlaneCount, PortalCount,
	PointCount, LinkCount, LinkIndex, InstanceCount, ClusterIndexCount, NameLength,
	GroupVersion, SurfaceVersion, GridSetVersion, GridVersion, CellVersion, LightSetVersion, NamedLightVersion,
	LightVersion, ClusterVersion, BoxVersion, PortalVersion, InstanceVersion,
};

// A version 5 group with one of everything; at `spot`, the count or version
// is replaced by `bad`.
inline CBytes badGroup(TSpot spot, uint32_t bad)
{
	auto pick = [&](TSpot s, uint32_t good) { return spot == s ? bad : good; };
	auto ver = [&](TSpot s, uint8_t good) { return static_cast<uint8_t>(spot == s ? bad : good); };
	CBytes b;
	b.u8('G').u8('R').u8('P').u8('T').version(ver(GroupVersion, 5)).boolean(true);
	b.version(ver(SurfaceVersion, 0)).f32(1).f32(1).u32(pick(GridSetCount, 1)).str("set");
	b.version(ver(GridSetVersion, 0)).u32(pick(GridCount, 1));
	b.version(ver(GridVersion, 0)).f32(0).f32(0).u32(1).u32(1).u32(pick(CellCount, 1));
	b.version(ver(CellVersion, 1)).u8(1).u8(2).u8(3).u8(4);
	b.version(ver(LightSetVersion, 0)).u32(pick(LightCount, 1));
	b.version(ver(NamedLightVersion, 0)).version(ver(LightVersion, 1)).i32(0).vec(0, 1, 0).f32(0.5f).f32(1);
	b.vec(0, 0, 0).u8(0).u8(0).u8(0).u8(255).u8(255).u8(255).u8(255).u8(255).u8(255).u8(255).u8(255).u8(255);
	b.f32(10).f32(30).str("lamp").u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
	b.u32(pick(NameTableCount, 1)).str("lamp").u32(0).u32(0);
	b.vec(0, 0, 0);
	b.u32(pick(ClusterCount, 1)).version(ver(ClusterVersion, 1)).str("room").u32(pick(PlaneCount, 1));
	b.f32(0).f32(0).f32(1).f32(0).version(ver(BoxVersion, 0)).vec(0, 0, 0).vec(1, 1, 1).boolean(false).boolean(false);
	b.u32(pick(PortalCount, 1)).version(ver(PortalVersion, 0)).u32(pick(PointCount, 1)).vec(0, 0, 0).str("door");
	b.u32(pick(LinkCount, 1)).u32(pick(LinkIndex, 0));
	b.u32(pick(InstanceCount, 1)).version(ver(InstanceVersion, 4)).u8(255).u8(0).u8(0).u8(0).u8(0).u8(0).u8(0);
	b.str("inst").boolean(false).u32(pick(ClusterIndexCount, 1)).u32(0);
	if (spot == NameLength)
		b.u32(bad).raw(std::vector<uint8_t>(64, 'n'));
	else
		b.str("house.shape");
	b.vec(0, 0, 0).f32(0).f32(0).f32(0).f32(1).vec(1, 1, 1).i32(-1);
	return b;
}

// A bad count, version or index at one spot.
struct CBadCase
{
	TSpot spot;
	uint32_t value;
};

// Every count with values that cannot be (negative, too large for the
// bytes left), both ends of the link index, and every version too new.
inline std::vector<CBadCase> badCases()
{
	std::vector<CBadCase> cases;
	for (TSpot count : {GridSetCount, GridCount, CellCount, LightCount, NameTableCount, ClusterCount, PlaneCount,
	                    PortalCount, PointCount, LinkCount, InstanceCount, ClusterIndexCount, NameLength})
	{
		for (uint32_t bad : {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 1000000u, 2u})
		{
			// Two more characters than stored are still there in the padding.
			if (!(count == NameLength && bad == 2u))
				cases.push_back({count, bad});
		}
	}
	cases.push_back({LinkIndex, 1});
	cases.push_back({LinkIndex, 0xFFFFFFFFu});
	for (TSpot version : {GroupVersion, SurfaceVersion, GridSetVersion, GridVersion, CellVersion, LightSetVersion,
	                      NamedLightVersion, LightVersion, ClusterVersion, BoxVersion, PortalVersion, InstanceVersion})
		cases.push_back({version, 9});
	return cases;
}

} // namespace BadGroup
} // namespace KVTEST
