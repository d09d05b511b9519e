// render: a top-down map of a group, with its instances (each as a mark, or
// as a density when there are too many), cluster boxes, portals and point
// lights, a legend and a scale bar; as SVG, or as a page (render_html.cpp).
#include "tools/igkit/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>

#include "tools/igkit/commands.h"
#include "tools/igkit/common.h"
#include "ig/ig_json.h"

namespace IGKIT {

namespace {

// Draws a group as a top-down SVG map. mapPlane chooses the two axes, frameOf fits a frame around
// what is drawn, and that frame turns group coordinates into SVG units for every later step.
// drawMap then writes the layers into one stream, where later layers cover earlier ones, and ends
// with the legend. Above DensityThreshold instances, densityOf counts them per cell and shaded
// squares replace the single marks. The plain SVG and the HTML page share drawMap; its forPage
// flag changes the opening tag and adds hooks for the page.
const double Width = 1000; // drawing area, in SVG units
// Kept free on all four sides, so the longer side of the map gets 1000 - 2 * 40 = 920 units.
// drawDensity casts it to int, so it should stay a whole number.
const double Margin = 40;
// The legend box is 20 less than this, which leaves 10 units above it and 10 below.
const double LegendHeight = 90;
const double DensityLegendHeight = 118; // one more line, for the shades
// Indexed by the axis numbers of CMapPlane: 0, 1 and 2.
const char *const AxisNames = "xyz";
// From light to dark, one a shade of the density.
const char *const Shades[] = {"#d9d9d9", "#bdbdbd", "#969696", "#737373", "#525252", "#252525"};
// densityOf makes no more shades than this, which keeps the index into Shades in range.
const size_t ShadeCount = sizeof Shades / sizeof Shades[0];

// Text for XML: escaped, control characters and bytes that are not UTF-8
// as '?'.
std::string xml(const std::string &s)
{
	// If stringToJson does not give a string, the whole text turns into one '?' per byte, not just
	// the bad bytes.
	std::string text = stringToJson(s).is_string() ? s : std::string(s.size(), '?');
	for (char &ch : text)
	{
		const unsigned char c = static_cast<unsigned char>(ch);
		// XML 1.0 does not allow most control characters, even escaped. A carriage return is
		// replaced here too.
		if (c < 0x20 && c != '\t' && c != '\n')
			ch = '?';
	}
	return xmlText(text);
}

std::string n(double v)
{
	char s[32];
	std::snprintf(s, sizeof s, "%.2f", v);
	return s;
}

bool finite(const KVMISC::CVector &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Coordinates beyond this are left off the map, as if not finite.
bool onMapScale(double u) { return std::isfinite(u) && std::fabs(u) <= 1e15; }

// The round length of the scale bar: 1, 2 or 5 times a power of ten, about
// a fifth of the span.
double roundLength(double span)
{
	// The span must be above zero for the logarithm; frameOf sees to that. A span of 1000 gives a
	// target of 200 and a power of 100; 500 is too long, so the result is 200.
	const double target = span / 5;
	const double p = std::pow(10.0, std::floor(std::log10(target)));
	// Largest first, so the first length that fits is the longest.
	for (double m : {5.0, 2.0, 1.0})
		if (m * p <= target)
			return m * p;
	// Reached only when rounding puts the power of ten just above the target.
	return p;
}

// The frame around every finite instance, cluster box, portal point and
// light reach; a square of 2 around the origin when there is none.
CMapFrame frameOf(const KV3D::CInstanceGroup &g, const CMapPlane &plane)
{
	// The ranges start inside out, as take() only widens them; MinU above MaxU later means that
	// nothing was taken.
	CMapFrame f{plane, INFINITY, -INFINITY, INFINITY, -INFINITY};
	for (const KV3D::CInstance &i : g._Instances)
		if (finite(i.Position))
			f.take(i.Position);
	for (const KV3D::CCluster &c : g._Clusters)
	{
		// A box with one bad corner is left out whole, and drawClusters skips it by the same test.
		if (finite(c._BBox.First) && finite(c._BBox.Second))
		{
			f.take(c._BBox.First);
			f.take(c._BBox.Second);
		}
	}
	for (const KV3D::CPortal &p : g._Portals)
		for (const KVMISC::CVector &v : p._Polygon)
			if (finite(v))
				f.take(v);
	for (const KV3D::CNamedPointLight &l : g._PointLights._Lights)
	{
		if (!finite(l._Position))
			continue;
		// A negative reach counts by its size and a non-finite one as 0, so the light's position
		// still counts. drawLights must use the same rule, or circles could leave the frame.
		const double r = std::isfinite(l._AttenuationEnd) ? std::fabs(l._AttenuationEnd) : 0;
		f.take(plane.u(l._Position) - r, plane.w(l._Position) - r);
		f.take(plane.u(l._Position) + r, plane.w(l._Position) + r);
	}
	// take() widens both axes or neither, so testing one is enough.
	if (f.MinU > f.MaxU)
	{
		f.MinU = f.MinW = -1;
		f.MaxU = f.MaxW = 1;
	}
	// The longer side sets one scale for both axes, which keeps the proportions.
	f.Span = std::max(f.MaxU - f.MinU, f.MaxW - f.MinW);
	// A single point has no extent, and dividing by zero would make the scale infinite.
	if (!(f.Span > 0))
		f.Span = 2;
	// A span of 460 gives a scale of 920 / 460 = 2; a height of 100 then makes the map 100 * 2 +
	// 80 = 280 units high.
	f.Scale = (Width - 2 * Margin) / f.Span;
	f.MapHeight = (f.MaxW - f.MinW) * f.Scale + 2 * Margin;
	return f;
}

// Counts the instances of each cell and sets the shades: up to ShadeCount,
// each one count while they suffice, else spaced evenly on a log scale.
CMapDensity densityOf(const KV3D::CInstanceGroup &g, const CMapFrame &f)
{
	CMapDensity d;
	// Rounded up so that a part cell at the edge counts, and at least 1 so that a map without
	// width still has a cell.
	d.Columns = std::max(1, static_cast<int>(std::ceil((f.MaxU - f.MinU) * f.Scale / CMapDensity::Cell)));
	d.Rows = std::max(1, static_cast<int>(std::ceil((f.MaxW - f.MinW) * f.Scale / CMapDensity::Cell)));
	d.Counts.assign(static_cast<size_t>(d.Columns) * static_cast<size_t>(d.Rows), 0);
	uint32_t most = 0;
	for (const KV3D::CInstance &i : g._Instances)
	{
		const long c = d.cellOf(f, i.Position);
		if (c >= 0)
			most = std::max(most, ++d.Counts[static_cast<size_t>(c)]);
	}
	// With a highest count of 100, the six tops are 2, 5, 10, 22, 46 and 100.
	for (size_t k = 1; k <= ShadeCount; ++k)
	{
		const double top = std::round(std::pow(static_cast<double>(most), static_cast<double>(k) / ShadeCount));
		// Each top is at least one above the last, so no shade is without a count of its own. A
		// highest count of 3 gives the tops 1, 2, 3, and the next floor of 4 ends the loop. With
		// no instance counted, the first floor of 1 already exceeds 0 and there are no shades.
		const uint32_t floor = d.ShadeTops.empty() ? 1 : d.ShadeTops.back() + 1;
		const uint32_t t = std::max(floor, static_cast<uint32_t>(std::min(top, static_cast<double>(most))));
		if (t > most)
			break;
		d.ShadeTops.push_back(t);
	}
	// The last top has to be the highest count, or shadeOf would return an index past the last
	// shade.
	if (!d.ShadeTops.empty())
		d.ShadeTops.back() = most;
	return d;
}

// Two circles a light: the faint outer one at the attenuation end, the stronger inner one at its
// begin. The number in the title is the index in the group, so skipped lights leave gaps.
void drawLights(std::ostream &s, const KV3D::CInstanceGroup &g, const CMapFrame &f)
{
	s << "<g id=\"lights\" fill=\"#ffd84a\" stroke=\"#c9a400\">\n";
	for (size_t i = 0; i < g._PointLights._Lights.size(); ++i)
	{
		const KV3D::CNamedPointLight &l = g._PointLights._Lights[i];
		if (!finite(l._Position))
			continue;
		const double cx = f.x(l._Position), cy = f.y(l._Position);
		const double end = std::isfinite(l._AttenuationEnd) ? std::fabs(l._AttenuationEnd) * f.Scale : 0;
		const double begin = std::isfinite(l._AttenuationBegin) ? std::fabs(l._AttenuationBegin) * f.Scale : 0;
		s << "<g class=\"light\"><title>light " << i << ": " << xml(l._Name) << " (attenuation "
		  << l._AttenuationBegin << " to " << l._AttenuationEnd << ")</title>";
		s << "<circle cx=\"" << n(cx) << "\" cy=\"" << n(cy) << "\" r=\"" << n(end)
		  << "\" fill-opacity=\"0.12\" stroke-opacity=\"0.5\"/>";
		s << "<circle cx=\"" << n(cx) << "\" cy=\"" << n(cy) << "\" r=\"" << n(begin) << "\" fill-opacity=\"0.3\"/>";
		s << "</g>\n";
	}
	s << "</g>\n";
}

void drawClusters(std::ostream &s, const KV3D::CInstanceGroup &g, const CMapFrame &f)
{
	const CMapPlane &plane = f.Plane;
	s << "<g id=\"clusters\" fill=\"none\" stroke=\"#2f6fd0\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\">\n";
	for (size_t c = 0; c < g._Clusters.size(); ++c)
	{
		const KV3D::CCluster &cl = g._Clusters[c];
		if (!finite(cl._BBox.First) || !finite(cl._BBox.Second))
			continue;
		// The two corners may come in either order on each axis, while an SVG rectangle needs a
		// width and height that are not negative. As y runs down the page, the larger w gives the
		// top edge.
		const double x0 = f.x(std::min(plane.u(cl._BBox.First), plane.u(cl._BBox.Second)));
		const double x1 = f.x(std::max(plane.u(cl._BBox.First), plane.u(cl._BBox.Second)));
		const double y0 = f.y(std::max(plane.w(cl._BBox.First), plane.w(cl._BBox.Second)));
		const double y1 = f.y(std::min(plane.w(cl._BBox.First), plane.w(cl._BBox.Second)));
		s << "<rect class=\"cluster\" x=\"" << n(x0) << "\" y=\"" << n(y0) << "\" width=\"" << n(x1 - x0)
		  << "\" height=\"" << n(y1 - y0) << "\"><title>cluster " << c << ": " << xml(cl._Name) << "</title></rect>\n";
	}
	s << "</g>\n";
}

void drawPortals(std::ostream &s, const KV3D::CInstanceGroup &g, const CMapFrame &f)
{
	s << "<g id=\"portals\" fill=\"#f08a24\" fill-opacity=\"0.4\" stroke=\"#d0650a\" stroke-width=\"3\">\n";
	for (size_t k = 0; k < g._Portals.size(); ++k)
	{
		const KV3D::CPortal &p = g._Portals[k];
		std::string points;
		// Points that are not finite are dropped and their neighbours joined; a portal with none
		// left is not drawn.
		for (const KVMISC::CVector &v : p._Polygon)
			if (finite(v))
				points += n(f.x(v)) + "," + n(f.y(v)) + " ";
		if (points.empty())
			continue;
		// Removes the space after the last point.
		points.pop_back();
		s << "<polygon class=\"portal\" points=\"" << points << "\"><title>portal " << k << ": " << xml(p._Name)
		  << "</title></polygon>\n";
	}
	s << "</g>\n";
}

void drawInstances(std::ostream &s, const KV3D::CInstanceGroup &g, const CMapFrame &f, bool forPage)
{
	s << "<g id=\"instances\" fill=\"#333333\" stroke=\"#ffffff\" stroke-width=\"1\">\n";
	for (size_t i = 0; i < g._Instances.size(); ++i)
	{
		const KV3D::CInstance &in = g._Instances[i];
		if (!finite(in.Position))
			continue;
		s << "<circle class=\"instance\" ";
		// The index in the group, not the count of circles drawn: a skipped instance leaves a gap.
		if (forPage)
			s << "data-i=\"" << i << "\" ";
		s << "cx=\"" << n(f.x(in.Position)) << "\" cy=\"" << n(f.y(in.Position)) << "\" r=\"4\"><title>"
		  << xml(in.ShapeName);
		if (!in.InstanceName.empty())
			s << " (" << xml(in.InstanceName) << ")";
		s << "</title></circle>\n";
	}
	s << "</g>\n";
}

// The shape names beside the marks.
void drawLabels(std::ostream &s, const KV3D::CInstanceGroup &g, const CMapFrame &f)
{
	s << "<g id=\"labels\" font-size=\"9\" fill=\"#1a1a1a\">\n";
	for (const KV3D::CInstance &in : g._Instances)
	{
		if (!finite(in.Position))
			continue;
		// The offset puts the text clear of the mark's radius of 4. shownName comes first, as
		// xmlText must escape the final text.
		s << "<text class=\"label\" x=\"" << n(f.x(in.Position) + 6) << "\" y=\"" << n(f.y(in.Position) + 3)
		  << "\">" << xmlText(shownName(in.ShapeName)) << "</text>\n";
	}
	s << "</g>\n";
}

// One path of squares a shade, drawn under everything else.
void drawDensity(std::ostream &s, const CMapDensity &d)
{
	// Cells of one shade share a path, so the map gets at most one element a shade instead of one
	// a cell.
	std::vector<std::string> paths(d.ShadeTops.size());
	for (int row = 0; row < d.Rows; ++row)
	{
		for (int column = 0; column < d.Columns; ++column)
		{
			// Row by row, the same layout that cellOf uses.
			const uint32_t count = d.Counts[static_cast<size_t>(row) * static_cast<size_t>(d.Columns) +
			                                static_cast<size_t>(column)];
			if (count == 0)
				continue;
			std::string &p = paths[d.shadeOf(count)];
			p += 'M';
			p += std::to_string(static_cast<int>(Margin) + column * CMapDensity::Cell);
			p += ' ';
			p += std::to_string(static_cast<int>(Margin) + row * CMapDensity::Cell);
			// The side of the square is written out as 4 while its corner moves in steps of
			// CMapDensity::Cell, so a change of Cell has to change this text too.
			p += "h4v4h-4z";
		}
	}
	// The same id as the group of single marks; drawMap writes one or the other, never both.
	s << "<g id=\"instances\" class=\"density\">\n";
	for (size_t k = 0; k < paths.size(); ++k)
		if (!paths[k].empty())
			s << "<path class=\"shade\" fill=\"" << Shades[k] << "\" d=\"" << paths[k] << "\"/>\n";
	s << "</g>\n";
}

// The scale bar, at the right of the legend's second line (ty its first).
void drawScale(std::ostream &s, const CMapFrame &f, double ty)
{
	// The bar is at most a fifth of the 920 units, 184, and its right end stays at 1000 - 40 - 20
	// = 940.
	const double length = roundLength(f.Span);
	const double bar = length * f.Scale;
	const double bx = Width - Margin - 20 - bar, by = ty + 24;
	s << "<g id=\"scale\" stroke=\"#000000\" stroke-width=\"2\"><line x1=\"" << n(bx) << "\" y1=\"" << n(by)
	  << "\" x2=\"" << n(bx + bar) << "\" y2=\"" << n(by) << "\"/><line x1=\"" << n(bx) << "\" y1=\""
	  << n(by - 5) << "\" x2=\"" << n(bx) << "\" y2=\"" << n(by + 5) << "\"/><line x1=\"" << n(bx + bar)
	  << "\" y1=\"" << n(by - 5) << "\" x2=\"" << n(bx + bar) << "\" y2=\"" << n(by + 5) << "\"/></g>"
	  << "<text x=\"" << n(bx + bar / 2) << "\" y=\"" << n(by - 8) << "\" text-anchor=\"middle\">"
	  << length << " units</text>\n";
}

// How the map is seen: which axes it draws and why the third is up.
std::string viewLine(const CMapPlane &p)
{
	std::string line = std::string("seen from above: ") + AxisNames[p.U] + " to the right, " + AxisNames[p.W] +
	                   " up the page; " + AxisNames[p.Up] + " is up";
	// Picked is set when mapPlane chose the axes itself; otherwise the line names the option that
	// asked for them.
	if (!p.Picked)
		return line + " (--axes " + AxisNames[p.U] + AxisNames[p.W] + ")";
	line += ", the axis the instances spread least along (extent";
	for (int a = 0; a < 3; ++a)
		line += std::string(a ? ", " : " ") + AxisNames[a] + " " + number(p.Extent[a]);
	return line + ")";
}

// The legend and the scale bar, below the map; for a density, a third line
// with the counts of the shades.
void drawLegend(std::ostream &s, const KV3D::CInstanceGroup &g, const CMap &m, bool labels)
{
	const CMapFrame &f = m.Frame;
	// Starts below the map's own height, which differs from group to group.
	const double ly = f.MapHeight + 10;
	s << "<g id=\"legend\">\n";
	s << "<rect x=\"" << n(Margin) << "\" y=\"" << n(ly) << "\" width=\"" << n(Width - 2 * Margin)
	  << "\" height=\"" << n((m.Density ? DensityLegendHeight : LegendHeight) - 20)
	  << "\" fill=\"#f6f6f6\" stroke=\"#999999\"/>\n";
	// The baseline of the first line; the other lines and the scale bar are placed from it.
	const double ty = ly + 24;
	// The sample follows what the map shows: a square in a middle shade for a density, else a
	// mark.
	if (m.Density)
		s << "<rect x=\"" << n(Margin + 16) << "\" y=\"" << n(ty - 8) << "\" width=\"8\" height=\"8\" fill=\""
		  << Shades[ShadeCount / 2] << "\"/>";
	else
		s << "<circle cx=\"" << n(Margin + 20) << "\" cy=\"" << n(ty - 4) << "\" r=\"4\" fill=\"#333333\"/>";
	// The counts in the legend are those of the group, including records left off the map for bad
	// coordinates.
	s << "<text x=\"" << n(Margin + 30) << "\" y=\"" << n(ty) << "\">instance (" << g._Instances.size() << ")</text>\n";
	s << "<rect x=\"" << n(Margin + 160) << "\" y=\"" << n(ty - 10) << "\" width=\"16\" height=\"12\" fill=\"none\" "
	  << "stroke=\"#2f6fd0\" stroke-dasharray=\"6 3\"/><text x=\"" << n(Margin + 182) << "\" y=\"" << n(ty)
	  << "\">cluster box (" << g._Clusters.size() << ")</text>\n";
	s << "<rect x=\"" << n(Margin + 330) << "\" y=\"" << n(ty - 10) << "\" width=\"16\" height=\"12\" fill=\"#f08a24\" "
	  << "stroke=\"#d0650a\"/><text x=\"" << n(Margin + 352) << "\" y=\"" << n(ty) << "\">portal ("
	  << g._Portals.size() << ")</text>\n";
	s << "<circle cx=\"" << n(Margin + 478) << "\" cy=\"" << n(ty - 4) << "\" r=\"7\" fill=\"#ffd84a\" "
	  << "stroke=\"#c9a400\"/><text x=\"" << n(Margin + 492) << "\" y=\"" << n(ty)
	  << "\">point light, attenuation begin and end (" << g._PointLights._Lights.size() << ")</text>\n";
	s << "<text id=\"view\" x=\"" << n(Margin + 20) << "\" y=\"" << n(ty + 28) << "\">" << viewLine(f.Plane)
	  << "</text>\n";
	drawScale(s, f, ty);
	if (m.Density)
	{
		const double sy = ty + 56;
		// The side of a cell in group units, turned back from SVG units by the scale.
		const double cell = CMapDensity::Cell / f.Scale;
		std::string head = "instances per cell of " + number(cell) + " by " + number(cell) + " units:";
		s << "<text id=\"shades\" x=\"" << n(Margin + 20) << "\" y=\"" << n(sy) << "\">" << head;
		// The width of the text is not known while writing, so it is estimated at 6.2 units a
		// character, and 6.5 for the ranges below.
		double x = Margin + 20 + 6.2 * static_cast<double>(head.size()) + 10;
		// Collected apart, because a rectangle cannot stand inside a text element; they follow its
		// closing tag.
		std::string swatches;
		for (size_t k = 0; k < m.Grid.ShadeTops.size(); ++k)
		{
			// Each range starts one above the top before it: tops 2 and 5 read "1-2" and "3-5".
			const uint32_t low = k ? m.Grid.ShadeTops[k - 1] + 1 : 1, high = m.Grid.ShadeTops[k];
			const std::string range = low == high ? std::to_string(low) : std::to_string(low) + "-" + std::to_string(high);
			swatches += "<rect class=\"shade\" x=\"" + n(x) + "\" y=\"" + n(sy - 10) + "\" width=\"12\" height=\"12\" fill=\"" +
			            Shades[k] + "\" stroke=\"#999999\"/>";
			s << "<tspan x=\"" << n(x + 16) << "\">" << range << "</tspan>";
			x += 16 + 6.5 * static_cast<double>(range.size()) + 14;
		}
		if (labels)
			s << "<tspan x=\"" << n(x + 6) << "\">(labels are not drawn on a density)</tspan>";
		s << "</text>\n" << swatches << "\n";
	}
	s << "</g>\n";
}

struct CRenderOptions
{
	std::string File;
	std::string Output;
	CMapOptions Map;
	bool Html = false;
};

int runRender(const CRenderOptions &o)
{
	return convertFile(o.File, o.Output, [&o](const CLoadResult &r) {
		// The same strict test as in drawMap, so the message appears just when labels are dropped.
		// It goes to standard error, apart from the map.
		if (o.Map.Labels && r.Group->_Instances.size() > DensityThreshold)
			std::cerr << "igkit: render: " << r.Group->_Instances.size()
			          << " instances are drawn as a density, without labels" << std::endl;
		return o.Html ? renderHtml(*r.Group, o.File, o.Map) : renderSvg(*r.Group, o.File, o.Map);
	});
}

} // namespace

// Valid stretches go through printable whole, and each byte that is not UTF-8 becomes a hex
// escape: a byte of value 255 shows as \xff.
std::string shownName(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	out.reserve(s.size());
	size_t run = 0; // start of the UTF-8 text not yet copied
	for (size_t i = 0; i < s.size();)
	{
		const size_t length = utf8Length(s, i);
		if (length > 0)
		{
			i += length;
			continue;
		}
		// Copies the valid text before the bad byte first, to keep the order.
		out += printable(s.substr(run, i - run));
		const unsigned char b = static_cast<unsigned char>(s[i]);
		out += "\\x";
		out += digits[b >> 4];
		out += digits[b & 15];
		// Skips one byte only, so the next byte is tested afresh as a possible start of a
		// character.
		run = ++i;
	}
	return out + printable(s.substr(run));
}

// A single pass, so the ampersand of an entity just written is not escaped again. Quotes are
// replaced as well, which lets the result stand in attribute values.
std::string xmlText(const std::string &s)
{
	std::string out;
	out.reserve(s.size());
	for (char c : s)
	{
		switch (c)
		{
		case '&':
			out += "&amp;";
			break;
		case '<':
			out += "&lt;";
			break;
		case '>':
			out += "&gt;";
			break;
		case '"':
			out += "&quot;";
			break;
		case '\'':
			out += "&apos;";
			break;
		default:
			out += c;
		}
	}
	return out;
}

CMapPlane mapPlane(const KV3D::CInstanceGroup &g, const std::string &axes)
{
	// The three numbers are the axis to the right, the axis up the page and the height axis, so
	// "xz" becomes 0, 2, 1.
	CMapPlane p;
	if (axes == "xz")
		p = CMapPlane{0, 2, 1};
	else if (axes == "yz")
		p = CMapPlane{1, 2, 0};
	else if (axes == "xy")
		p = CMapPlane{0, 1, 2};
	// Axes that were given end the choice here, before the instances are measured.
	if (!axes.empty())
		return p;
	double low[3] = {INFINITY, INFINITY, INFINITY}, high[3] = {-INFINITY, -INFINITY, -INFINITY};
	for (const KV3D::CInstance &i : g._Instances)
	{
		// A position with one coordinate off the scale is ignored on all axes, so a stray instance
		// cannot decide the plane.
		if (!finite(i.Position) || !onMapScale(i.Position.x) || !onMapScale(i.Position.y) ||
		    !onMapScale(i.Position.z))
			continue;
		for (int a = 0; a < 3; ++a)
		{
			low[a] = std::min(low[a], CMapPlane::at(i.Position, a));
			high[a] = std::max(high[a], CMapPlane::at(i.Position, a));
		}
	}
	p.Picked = true;
	// Without a usable instance each extent is 0, a tie that keeps the default plane. Extents of
	// 500, 20 and 300 make y the height and give the plane xz.
	for (int a = 0; a < 3; ++a)
		p.Extent[a] = low[a] <= high[a] ? high[a] - low[a] : 0;
	// z on a tie, then y: the engine's own up is z.
	if (p.Extent[1] < p.Extent[2] && p.Extent[1] <= p.Extent[0])
		p = CMapPlane{0, 2, 1, true, {p.Extent[0], p.Extent[1], p.Extent[2]}};
	else if (p.Extent[0] < p.Extent[2] && p.Extent[0] < p.Extent[1])
		p = CMapPlane{1, 2, 0, true, {p.Extent[0], p.Extent[1], p.Extent[2]}};
	return p;
}

// Takes both coordinates or neither, which keeps the two ranges in step for the empty test in
// frameOf.
void CMapFrame::take(double u, double w)
{
	if (!onMapScale(u) || !onMapScale(w))
		return;
	MinU = std::min(MinU, u);
	MaxU = std::max(MaxU, u);
	MinW = std::min(MinW, w);
	MaxW = std::max(MaxW, w);
}

// With MinU -100 and a scale of 2, a u of 50 lands at 40 + 150 * 2 = 340.
double CMapFrame::x(double u) const { return Margin + (u - MinU) * Scale; }
// Turned over because SVG counts y downward: the largest w lies at the top margin.
double CMapFrame::y(double w) const { return Margin + (MaxW - w) * Scale; }

long CMapDensity::cellOf(const CMapFrame &f, const KVMISC::CVector &position) const
{
	if (!finite(position))
		return -1;
	// Measured from the corner of the map without the margin, which drawDensity adds when it
	// places the squares.
	const double px = (f.Plane.u(position) - f.MinU) * f.Scale, py = (f.MaxW - f.Plane.w(position)) * f.Scale;
	// Written as negations so that a NaN is refused too, since every comparison with it is false.
	if (!(px >= 0) || !(py >= 0) || px > static_cast<double>(Columns) * Cell || py > static_cast<double>(Rows) * Cell)
		return -1;
	// A point exactly on the right or bottom edge would fall one cell too far; it is moved into
	// the last one.
	const long column = std::min(static_cast<long>(px / Cell), static_cast<long>(Columns) - 1);
	const long row = std::min(static_cast<long>(py / Cell), static_cast<long>(Rows) - 1);
	return row * Columns + column;
}

size_t CMapDensity::shadeOf(uint32_t count) const
{
	// The first top that is not below the count: with tops 2, 5 and 10, a count of 3 gives shade
	// 1. A count above the last top would give an index past the end.
	return static_cast<size_t>(std::lower_bound(ShadeTops.begin(), ShadeTops.end(), count) - ShadeTops.begin());
}

CMap drawMap(const KV3D::CInstanceGroup &g, const std::string &title, const CMapOptions &o, bool forPage)
{
	CMap m;
	// The frame comes first, as the density grid and every layer use its scale.
	m.Frame = frameOf(g, mapPlane(g, o.Axes));
	m.Density = g._Instances.size() > DensityThreshold;
	if (m.Density)
		m.Grid = densityOf(g, m.Frame);
	// The height must rest on the same choice as the legend box in drawLegend, or the third line
	// would be cut off.
	const double width = Width, height = m.Frame.MapHeight + (m.Density ? DensityLegendHeight : LegendHeight);
	std::ostringstream s;
	// A file of its own needs the XML declaration, the namespace and a size; within a page the
	// element gets an id instead.
	if (!forPage)
		s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\""
		  << n(width) << "\" height=\"" << n(height) << "\"";
	else
		s << "<svg id=\"map\"";
	s << " viewBox=\"0 0 " << n(width) << " " << n(height) << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
	s << "<title>" << xml(title) << "</title>\n";
	// An SVG has no background of its own, so the white sheet is drawn before the layers.
	s << "<rect x=\"0\" y=\"0\" width=\"" << n(width) << "\" height=\"" << n(height) << "\" fill=\"#ffffff\"/>\n";
	if (m.Density)
		drawDensity(s, m.Grid);
	drawLights(s, g, m.Frame);
	drawClusters(s, g, m.Frame);
	drawPortals(s, g, m.Frame);
	// An empty path that marks nothing yet, written only for a page with a density, where no
	// instance has a circle of its own.
	if (m.Density && forPage)
		s << "<path id=\"hits\" fill=\"#e0301e\" fill-opacity=\"0.85\" stroke=\"#8a1206\" stroke-width=\"0.5\" d=\"\"/>\n";
	if (!m.Density)
	{
		drawInstances(s, g, m.Frame, forPage);
		if (o.Labels)
			drawLabels(s, g, m.Frame);
	}
	drawLegend(s, g, m, o.Labels);
	s << "</svg>\n";
	m.Svg = s.str();
	return m;
}

std::string renderSvg(const KV3D::CInstanceGroup &g, const std::string &title, const CMapOptions &o)
{
	return drawMap(g, title, o, false).Svg;
}

std::string renderSvg(const KV3D::CInstanceGroup &g, const std::string &title, const std::string &axes)
{
	// A shorthand that sets the axes alone and leaves the other map options at their defaults.
	CMapOptions o;
	o.Axes = axes;
	return renderSvg(g, title, o);
}

void addRender(CLI::App &app, int &status)
{
	auto o = std::make_shared<CRenderOptions>();
	CLI::App *command = app.add_subcommand("render", "a top-down map as SVG, or as an HTML page");
	command->add_option("file", o->File, "instance group file")->required();
	command->add_option("-o,--output", o->Output, "SVG (or HTML) file to write")->required();
	// Left out, the text stays empty and mapPlane picks the plane from the instances.
	command->add_option("--axes", o->Map.Axes,
	                    "map plane: xy (z is the height), xz (y is the height) or yz (x is the height); default: "
	                    "the height is the axis the instances spread least along")
	    ->check(oneOf({"xy", "xz", "yz"}));
	command->add_flag("--labels", o->Map.Labels, "shape names beside the marks (not on a density)");
	command->add_flag("--html", o->Html, "a page that pans, zooms, shows records and searches shape names");
	runWhenParsed(*command, status, [o] { return runRender(*o); });
}

} // namespace IGKIT
