// Precomputed surface lighting of an instance group: named sets of grids of
// cells, each cell four 8-bit lighting values.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "misc/object_vector.h"
#include "misc/stream.h"

namespace KV3D {

class CInstanceGroup;

struct CSurfaceCell
{
	uint8_t LightValue0;
	uint8_t LightValue1;
	uint8_t LightValue2;
	uint8_t LightValue3;

	// For streams and, since a grid holds thousands of cells, for the
	// window reader of the streams.
	template <class Stream>
	void serialize(Stream &f)
	{
		const uint32_t version = f.serializeVersion(1, "surface cell");
		if (version >= 1)
			f.serializeValue(LightValue3, "[3]");
		else if (f.isInput())
			LightValue3 = 255;
		f.serializeValue(LightValue0, "[0]");
		f.serializeValue(LightValue1, "[1]");
		f.serializeValue(LightValue2, "[2]");
	}
	bool operator==(const CSurfaceCell &o) const
	{
		return LightValue0 == o.LightValue0 && LightValue1 == o.LightValue1 && LightValue2 == o.LightValue2 &&
		       LightValue3 == o.LightValue3;
	}
};

struct CSurfaceGrid
{
	float OriginX = 0;
	float OriginY = 0;
	uint32_t Width = 0;
	uint32_t Height = 0;
	KVMISC::CObjectArray<CSurfaceCell, false> Cells;

	void serialize(KVMISC::IStream &f);
	bool operator==(const CSurfaceGrid &o) const;
};

struct CSurfaceGridSet
{
	KVMISC::CObjectArray<CSurfaceGrid, true> Grids;

	void serialize(KVMISC::IStream &f);
	bool operator==(const CSurfaceGridSet &o) const;
};

class CIGSurfaceLight
{
public:
	typedef std::map<std::string, CSurfaceGridSet> TGridSetMap;

	CIGSurfaceLight();

	// The group this lighting belongs to; never null.
	void setOwner(CInstanceGroup *owner);
	CInstanceGroup *owner() const { return _Owner; }
	// Empties the grid sets and resets both factors to 1.
	void clear();
	void serialize(KVMISC::IStream &f);
	bool sameRecord(const CIGSurfaceLight &other) const;

	CInstanceGroup *_Owner;
	float _GridFactor0;
	float _GridFactor1;
	TGridSetMap _GridSets;
};

} // namespace KV3D

namespace KVMISC {
// The fewest bytes stored cells, grids and grid sets take: bound stored
// counts.
template <>
struct CMinStoredSize<KV3D::CSurfaceCell>
{
	static const uint32_t Bytes = 4;
};
// The version byte and the four values.
template <>
struct CMaxStoredSize<KV3D::CSurfaceCell>
{
	static const uint32_t Bytes = 5;
};
template <>
struct CMinStoredSize<KV3D::CSurfaceGrid>
{
	static const uint32_t Bytes = 21;
};
// A grid's serialize moves its own fields only.
template <>
struct CIndependentRecords<KV3D::CSurfaceGrid> : std::true_type
{
};
template <>
struct CMinStoredSize<KV3D::CSurfaceGridSet>
{
	static const uint32_t Bytes = 5;
};
} // namespace KVMISC
