/*
 * Reads, writes and compares lighting grids: a map from names to grid sets, each set an array of
 * grids, each grid an array of cells. One serialize method per type serves both directions, so the
 * order of its calls is the stored format. The comparisons go down the same levels and stop at the
 * first difference.
 */
#include "3d/ig_surface_light.h"

#include <cstring>

#include "misc/report_forms.h"

namespace KV3D {

void CSurfaceGrid::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0, "grid");
	f.serializeValue(OriginX, "origin[0]");
	f.serializeValue(OriginY, "origin[1]");
	f.serializeValue(Width, "width");
	f.serializeValue(Height, "height");
	Cells.serialize(f, "cells");
}

bool CSurfaceGrid::operator==(const CSurfaceGrid &o) const
{
	// The cell counts must match before the loop, which indexes both arrays with the same i.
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
	f.serializeVersion(0, "grid set");
	Grids.serialize(f, "grids");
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

// _Owner stays set, so a group that reads a record without lighting keeps its link.
void CIGSurfaceLight::clear()
{
	_GridSets.clear();
	_GridFactor0 = 1.0f;
	_GridFactor1 = 1.0f;
}

void CIGSurfaceLight::serialize(KVMISC::IStream &f)
{
	f.serializeVersion(0, "surface lighting");
	f.serializeValue(_GridFactor0, "gridFactors[0]");
	f.serializeValue(_GridFactor1, "gridFactors[1]");
	f.serializeMap(_GridSets, "gridSets");
}

bool CIGSurfaceLight::sameRecord(const CIGSurfaceLight &o) const
{
	// _Owner is left out, so the lighting of two different groups can compare equal.
	return _GridFactor0 == o._GridFactor0 && _GridFactor1 == o._GridFactor1 && _GridSets == o._GridSets;
}

void CIGSurfaceLight::setOwner(CInstanceGroup *owner)
{
	// The check keeps the line number its reports have always carried.
	assertCheckAt(__FILE__, 45, owner != nullptr, "owner!=NULL");
	_Owner = owner;
}

} // namespace KV3D
