#include "3d/ig_surface_light.h"

#include <cstring>

#include "misc/debug.h"

namespace KV3D {

void CSurfaceCell::serialize(KVMISC::IStream &f)
{
	const uint32_t version = f.serializeVersion(1);
	if (version >= 1)
		f.serializeValue(LightValue3);
	else if (f.isInput())
		LightValue3 = 255;
	f.serializeValue(LightValue0);
	f.serializeValue(LightValue1);
	f.serializeValue(LightValue2);
}

void CSurfaceGrid::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0);
	f.serialize(OriginX);
	f.serialize(OriginY);
	f.serialize(Width);
	f.serialize(Height);
	if (f.isInput() && !f.xmlMode())
		readCells(f);
	else
		Cells.serialize(f);
}

void CSurfaceGrid::readCells(KVMISC::IStream &f)
{
	int32_t n = 0;
	f.serialize(n);
	f.checkCount(n, KVMISC::CMinStoredSize<CSurfaceCell>::Bytes);
	Cells.clear();
	Cells.resize(static_cast<uint32_t>(n));
	const uint32_t count = Cells.size();
	CSurfaceCell *cells = Cells.data();
	uint32_t i = 0;
	while (i < count)
	{
		// A grid holds thousands of cells, nearly all of version 1: the
		// version byte 1 and the four values, five bytes in all.
		uint32_t available = 0;
		const uint8_t *p = f.windowBytes(available);
		uint32_t used = 0;
		while (i < count && available - used >= 5 && p[used] == 1)
		{
			// Stored LightValue3, 0, 1, 2: as one little-endian word,
			// turned by a byte into the order of the fields.
			uint32_t v;
			std::memcpy(&v, p + used + 1, 4);
			v = (v >> 8) | (v << 24);
			std::memcpy(&cells[i++], &v, 4);
			used += 5;
		}
		f.takeWindowBytes(used);
		// Any other version, a cell across the window's end, and every
		// error: one cell through the general path.
		if (i < count)
			cells[i++].serialize(f);
	}
}

bool CSurfaceGrid::operator==(const CSurfaceGrid &o) const
{
	if (OriginX != o.OriginX || OriginY != o.OriginY || Width != o.Width || Height != o.Height ||
	    Cells.size() != o.Cells.size())
		return false;
	for (uint32_t i = 0; i < Cells.size(); ++i)
	{
		if (!(Cells[i] == o.Cells[i]))
			return false;
	}
	return true;
}

void CSurfaceGridSet::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0);
	Grids.serialize(f);
}

bool CSurfaceGridSet::operator==(const CSurfaceGridSet &o) const
{
	if (Grids.size() != o.Grids.size())
		return false;
	for (uint32_t i = 0; i < Grids.size(); ++i)
	{
		if (!(Grids[i] == o.Grids[i]))
			return false;
	}
	return true;
}

CIGSurfaceLight::CIGSurfaceLight() : _Owner(nullptr), _GridFactor0(1.0f), _GridFactor1(1.0f) {}

void CIGSurfaceLight::clear()
{
	_GridSets.clear();
	_GridFactor0 = 1.0f;
	_GridFactor1 = 1.0f;
}

void CIGSurfaceLight::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0);
	f.serialize(_GridFactor0);
	f.serialize(_GridFactor1);
	f.serializeMap(_GridSets);
}

bool CIGSurfaceLight::sameRecord(const CIGSurfaceLight &o) const
{
	return _GridFactor0 == o._GridFactor0 && _GridFactor1 == o._GridFactor1 && _GridSets == o._GridSets;
}

void CIGSurfaceLight::setOwner(CInstanceGroup *owner)
{
	// The check keeps the line number its reports have always carried.
#line 45 "3d/ig_surface_light.cpp"
	assertCheck(owner!=NULL);
	_Owner = owner;
}

} // namespace KV3D
