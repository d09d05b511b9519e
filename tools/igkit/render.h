// The maps of igkit render: a group drawn from above as an SVG picture, or as
// a page that pans, zooms, shows records and finds them by shape name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "3d/instance_group.h"

namespace IGKIT {

// A group with more instances than this is drawn as a density.
const size_t DensityThreshold = 20000;

struct CMapOptions
{
	// "xy", "xz" or "yz"; empty: the up axis is the one along which the
	// instances spread least.
	std::string Axes;
	bool Labels = false;
};

// The axes a map draws, to the right (U) and up the page (W), and the third,
// which is up; Picked when it came from the instances' extent.
struct CMapPlane
{
	int U = 0, W = 1, Up = 2;
	bool Picked = false;
	double Extent[3] = {0, 0, 0};

	static double at(const KVMISC::CVector &v, int axis) { return axis == 0 ? v.x : axis == 1 ? v.y : v.z; }
	double u(const KVMISC::CVector &v) const { return at(v, U); }
	double w(const KVMISC::CVector &v) const { return at(v, W); }
};

CMapPlane mapPlane(const KV3D::CInstanceGroup &g, const std::string &axes);

// Where the map puts a point: the box around everything drawn, scaled to the
// drawing area, the second coordinate running up the page.
struct CMapFrame
{
	CMapPlane Plane;
	double MinU, MaxU, MinW, MaxW;
	double Span = 0, Scale = 0, MapHeight = 0;

	void take(double u, double w);
	void take(const KVMISC::CVector &v) { take(Plane.u(v), Plane.w(v)); }
	double x(double u) const;
	double y(double w) const;
	double x(const KVMISC::CVector &v) const { return x(Plane.u(v)); }
	double y(const KVMISC::CVector &v) const { return y(Plane.w(v)); }
};

// Instances counted per square cell of the map, and the shades the counts
// fall in.
struct CMapDensity
{
	static constexpr int Cell = 4; // SVG units
	int Columns = 0, Rows = 0;
	std::vector<uint32_t> Counts;
	// The largest count of each shade, rising; the last is the largest count.
	std::vector<uint32_t> ShadeTops;

	// The cell of position, -1 when it is not on the map.
	long cellOf(const CMapFrame &f, const KVMISC::CVector &position) const;
	size_t shadeOf(uint32_t count) const;
};

// The SVG element of a map and what the page needs to know of it.
struct CMap
{
	CMapFrame Frame;
	bool Density = false;
	CMapDensity Grid;
	std::string Svg;
};

// forPage: the element for a page (no XML declaration or namespace, the
// instances' indices on their marks, a layer for search hits).
CMap drawMap(const KV3D::CInstanceGroup &g, const std::string &title, const CMapOptions &o, bool forPage);

std::string renderSvg(const KV3D::CInstanceGroup &g, const std::string &title, const CMapOptions &o);
std::string renderHtml(const KV3D::CInstanceGroup &g, const std::string &title, const CMapOptions &o);

// A stored name as the map shows it: control bytes as printable writes
// them, bytes that are not UTF-8 as \xNN; the rest unchanged.
std::string shownName(const std::string &s);
// Text for XML and HTML: & < > " ' as entities.
std::string xmlText(const std::string &s);

} // namespace IGKIT
