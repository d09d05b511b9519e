// render: a top-down SVG map of a group, with its instances, cluster boxes,
// portals and point lights, a legend and a scale bar.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "tools/igkit/commands.h"
#include "tools/igkit/ig_json.h"

namespace IGKIT {

namespace {

const double Width = 1000;  // drawing area, in SVG units
const double Margin = 40;
const double LegendHeight = 90;

// Text for XML: escaped, control characters and bytes that are not UTF-8
// as '?'.
std::string xml(const std::string &s)
{
	const json j = stringToJson(s);
	const std::string text = j.is_string() ? s : std::string(s.size(), '?');
	std::string out;
	for (char ch : text)
	{
		const unsigned char c = static_cast<unsigned char>(ch);
		switch (ch)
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
			out += c < 0x20 && c != '\t' && c != '\n' ? '?' : ch;
		}
	}
	return out;
}

std::string n(double v)
{
	char s[32];
	std::snprintf(s, sizeof s, "%.2f", v);
	return s;
}

bool finite(const KVMISC::CVector &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The two coordinates of the map: x and y (z being the height), or x and z.
struct CPlaneOf
{
	bool XY;
	double u(const KVMISC::CVector &v) const { return v.x; }
	double w(const KVMISC::CVector &v) const { return XY ? v.y : v.z; }
};

// The round length of the scale bar: 1, 2 or 5 times a power of ten, about
// a fifth of the span.
double roundLength(double span)
{
	const double target = span / 5;
	const double p = std::pow(10.0, std::floor(std::log10(target)));
	for (double m : {5.0, 2.0, 1.0})
		if (m * p <= target)
			return m * p;
	return p;
}

// Where the map puts a point: the box around everything drawn, scaled to
// the drawing area, the second coordinate running up the page.
struct CFrame
{
	CPlaneOf Plane;
	double MinU = INFINITY, MaxU = -INFINITY, MinW = INFINITY, MaxW = -INFINITY;
	double Span = 0, Scale = 0, MapHeight = 0, Height = 0;

	void take(double u, double w)
	{
		if (!std::isfinite(u) || !std::isfinite(w) || std::fabs(u) > 1e15 || std::fabs(w) > 1e15)
			return;
		MinU = std::min(MinU, u);
		MaxU = std::max(MaxU, u);
		MinW = std::min(MinW, w);
		MaxW = std::max(MaxW, w);
	}
	void take(const KVMISC::CVector &v) { take(Plane.u(v), Plane.w(v)); }
	double x(double u) const { return Margin + (u - MinU) * Scale; }
	double y(double w) const { return Margin + (MaxW - w) * Scale; }
	double x(const KVMISC::CVector &v) const { return x(Plane.u(v)); }
	double y(const KVMISC::CVector &v) const { return y(Plane.w(v)); }
};

// The frame around every finite instance, cluster box, portal point and
// light reach; a square of 2 around the origin when there is none.
CFrame frameOf(const KV3D::CInstanceGroup &g, const CPlaneOf &plane)
{
	CFrame f{plane};
	for (const KV3D::CInstance &i : g._Instances)
		if (finite(i.Position))
			f.take(i.Position);
	for (const KV3D::CCluster &c : g._Clusters)
	{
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
		const double r = std::isfinite(l._AttenuationEnd) ? std::fabs(l._AttenuationEnd) : 0;
		f.take(plane.u(l._Position) - r, plane.w(l._Position) - r);
		f.take(plane.u(l._Position) + r, plane.w(l._Position) + r);
	}
	if (f.MinU > f.MaxU)
	{
		f.MinU = f.MinW = -1;
		f.MaxU = f.MaxW = 1;
	}
	f.Span = std::max(f.MaxU - f.MinU, f.MaxW - f.MinW);
	if (!(f.Span > 0))
		f.Span = 2;
	f.Scale = (Width - 2 * Margin) / f.Span;
	f.MapHeight = (f.MaxW - f.MinW) * f.Scale + 2 * Margin;
	f.Height = f.MapHeight + LegendHeight;
	return f;
}

void drawLights(std::ostream &s, const KV3D::CInstanceGroup &g, const CFrame &f)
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

void drawClusters(std::ostream &s, const KV3D::CInstanceGroup &g, const CFrame &f)
{
	const CPlaneOf &plane = f.Plane;
	s << "<g id=\"clusters\" fill=\"none\" stroke=\"#2f6fd0\" stroke-width=\"1.5\" stroke-dasharray=\"6 3\">\n";
	for (size_t c = 0; c < g._Clusters.size(); ++c)
	{
		const KV3D::CCluster &cl = g._Clusters[c];
		if (!finite(cl._BBox.First) || !finite(cl._BBox.Second))
			continue;
		const double x0 = f.x(std::min(plane.u(cl._BBox.First), plane.u(cl._BBox.Second)));
		const double x1 = f.x(std::max(plane.u(cl._BBox.First), plane.u(cl._BBox.Second)));
		const double y0 = f.y(std::max(plane.w(cl._BBox.First), plane.w(cl._BBox.Second)));
		const double y1 = f.y(std::min(plane.w(cl._BBox.First), plane.w(cl._BBox.Second)));
		s << "<rect class=\"cluster\" x=\"" << n(x0) << "\" y=\"" << n(y0) << "\" width=\"" << n(x1 - x0)
		  << "\" height=\"" << n(y1 - y0) << "\"><title>cluster " << c << ": " << xml(cl._Name) << "</title></rect>\n";
	}
	s << "</g>\n";
}

void drawPortals(std::ostream &s, const KV3D::CInstanceGroup &g, const CFrame &f)
{
	s << "<g id=\"portals\" fill=\"#f08a24\" fill-opacity=\"0.4\" stroke=\"#d0650a\" stroke-width=\"3\">\n";
	for (size_t k = 0; k < g._Portals.size(); ++k)
	{
		const KV3D::CPortal &p = g._Portals[k];
		std::string points;
		for (const KVMISC::CVector &v : p._Polygon)
			if (finite(v))
				points += n(f.x(v)) + "," + n(f.y(v)) + " ";
		if (points.empty())
			continue;
		points.pop_back();
		s << "<polygon class=\"portal\" points=\"" << points << "\"><title>portal " << k << ": " << xml(p._Name)
		  << "</title></polygon>\n";
	}
	s << "</g>\n";
}

void drawInstances(std::ostream &s, const KV3D::CInstanceGroup &g, const CFrame &f)
{
	s << "<g id=\"instances\" fill=\"#333333\" stroke=\"#ffffff\" stroke-width=\"1\">\n";
	for (size_t i = 0; i < g._Instances.size(); ++i)
	{
		const KV3D::CInstance &in = g._Instances[i];
		if (!finite(in.Position))
			continue;
		s << "<circle class=\"instance\" cx=\"" << n(f.x(in.Position)) << "\" cy=\"" << n(f.y(in.Position))
		  << "\" r=\"4\"><title>" << xml(in.ShapeName);
		if (!in.InstanceName.empty())
			s << " (" << xml(in.InstanceName) << ")";
		s << "</title></circle>\n";
	}
	s << "</g>\n";
}

// The scale bar, at the right of the legend's lower line (ty its first).
void drawScale(std::ostream &s, const CFrame &f, double ty)
{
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

// The legend and the scale bar, below the map.
void drawLegend(std::ostream &s, const KV3D::CInstanceGroup &g, const CFrame &f)
{
	const double ly = f.MapHeight + 10;
	s << "<g id=\"legend\">\n";
	s << "<rect x=\"" << n(Margin) << "\" y=\"" << n(ly) << "\" width=\"" << n(Width - 2 * Margin)
	  << "\" height=\"" << n(LegendHeight - 20) << "\" fill=\"#f6f6f6\" stroke=\"#999999\"/>\n";
	const double ty = ly + 24;
	s << "<circle cx=\"" << n(Margin + 20) << "\" cy=\"" << n(ty - 4) << "\" r=\"4\" fill=\"#333333\"/>"
	  << "<text x=\"" << n(Margin + 30) << "\" y=\"" << n(ty) << "\">instance (" << g._Instances.size() << ")</text>\n";
	s << "<rect x=\"" << n(Margin + 160) << "\" y=\"" << n(ty - 10) << "\" width=\"16\" height=\"12\" fill=\"none\" "
	  << "stroke=\"#2f6fd0\" stroke-dasharray=\"6 3\"/><text x=\"" << n(Margin + 182) << "\" y=\"" << n(ty)
	  << "\">cluster box (" << g._Clusters.size() << ")</text>\n";
	s << "<rect x=\"" << n(Margin + 330) << "\" y=\"" << n(ty - 10) << "\" width=\"16\" height=\"12\" fill=\"#f08a24\" "
	  << "stroke=\"#d0650a\"/><text x=\"" << n(Margin + 352) << "\" y=\"" << n(ty) << "\">portal ("
	  << g._Portals.size() << ")</text>\n";
	s << "<circle cx=\"" << n(Margin + 478) << "\" cy=\"" << n(ty - 4) << "\" r=\"7\" fill=\"#ffd84a\" "
	  << "stroke=\"#c9a400\"/><text x=\"" << n(Margin + 492) << "\" y=\"" << n(ty)
	  << "\">point light, attenuation begin and end (" << g._PointLights._Lights.size() << ")</text>\n";
	s << "<text x=\"" << n(Margin + 20) << "\" y=\"" << n(ty + 28) << "\">seen from above: x to the right, "
	  << (f.Plane.XY ? "y" : "z") << " up</text>\n";
	drawScale(s, f, ty);
	s << "</g>\n";
}

struct CRenderOptions
{
	std::string File;
	std::string Output;
	std::string Axes = "xy";
};

int runRender(const CRenderOptions &o)
{
	return convertFile(o.File, o.Output, [&o](const CLoadResult &r) { return renderSvg(*r.Group, o.File, o.Axes); });
}

} // namespace

std::string renderSvg(const KV3D::CInstanceGroup &g, const std::string &title, const std::string &axes)
{
	const CFrame f = frameOf(g, CPlaneOf{axes == "xy"});
	std::ostringstream s;
	s << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
	s << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << n(Width) << "\" height=\"" << n(f.Height)
	  << "\" viewBox=\"0 0 " << n(Width) << " " << n(f.Height) << "\" font-family=\"sans-serif\" font-size=\"12\">\n";
	s << "<title>" << xml(title) << "</title>\n";
	s << "<rect x=\"0\" y=\"0\" width=\"" << n(Width) << "\" height=\"" << n(f.Height) << "\" fill=\"#ffffff\"/>\n";
	drawLights(s, g, f);
	drawClusters(s, g, f);
	drawPortals(s, g, f);
	drawInstances(s, g, f);
	drawLegend(s, g, f);
	s << "</svg>\n";
	return s.str();
}

void addRender(CLI::App &app, int &status)
{
	auto o = std::make_shared<CRenderOptions>();
	CLI::App *command = app.add_subcommand("render", "a top-down map as SVG");
	command->add_option("file", o->File, "instance group file")->required();
	command->add_option("-o,--output", o->Output, "SVG file to write")->required();
	command->add_option("--axes", o->Axes, "map plane: xy (z is the height; default) or xz (y is the height)")
	    ->check(oneOf({"xz", "xy"}));
	runWhenParsed(*command, status, [o] { return runRender(*o); });
}

} // namespace IGKIT
