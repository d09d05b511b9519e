// info: the version of a group, its sections with their first byte, stored
// bytes and record counts, and the box around its positions; as text, JSON,
// CSV or Markdown.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "tools/igkit/commands.h"
#include "ig/ig_json.h"
#include "ig/json_write.h"

namespace IGKIT {

namespace {

// Loads one group file, gathers its counts, box and section rows into a CInfo, and prints that in
// one of four formats. addInfo registers the subcommand, and runInfo does the work once the
// command line is parsed. The order in runInfo matters: the section rows need the counts, and the
// bounds text needs the box. The writers only read the CInfo and fill a string stream, which goes
// to standard output after the chosen writer has finished.
struct CInfoOptions
{
	std::string File;
	std::string Format = "text";
};

// Smallest box around the finite points given.
struct CBounds
{
	// The box starts inside out, so the first point sets both ends without a special case: a lone
	// x of 5 gives Min 5 and Max 5.
	double Min[3] = {INFINITY, INFINITY, INFINITY};
	double Max[3] = {-INFINITY, -INFINITY, -INFINITY};

	void add(const KVMISC::CVector &v)
	{
		// One bad coordinate drops the whole point. The three axes therefore cover the same
		// points, and empty() can judge by the first axis alone.
		if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
			return;
		const double p[3] = {v.x, v.y, v.z};
		for (int i = 0; i < 3; ++i)
		{
			Min[i] = std::min(Min[i], p[i]);
			Max[i] = std::max(Max[i], p[i]);
		}
	}
	bool empty() const { return Min[0] > Max[0]; }
};

// The records of a group that the stored sections do not count themselves.
struct CCounts
{
	size_t Grids = 0, Cells = 0, Links = 0;
	// The shape names of the instances, each once (they stay in the group).
	std::unordered_set<std::string_view> Shapes;
};

struct CSectionRow
{
	std::string Name;
	uint64_t Offset, Bytes;
	std::string Records;
};

// Everything info reports on one loaded file.
struct CInfo
{
	// References, not copies: the options, the load result and the group must outlive this object.
	// runInfo keeps them alive until the output is written.
	const std::string &File;
	const CLoadResult &Load;
	const KV3D::CInstanceGroup &Group;
	CCounts Counts;
	CBounds Bounds;
	std::vector<CSectionRow> Rows;
	std::string BoundsText;
};

// Sums over nested lists, which have to be walked. Shapes come from a set, so instances named a,
// b, a count as two shapes.
CCounts countRecords(const KV3D::CInstanceGroup &g)
{
	CCounts counts;
	for (const auto &e : g._SurfaceLighting._GridSets)
	{
		counts.Grids += e.second.Grids.size();
		for (uint32_t i = 0; i < e.second.Grids.size(); ++i)
			counts.Cells += e.second.Grids[i].Cells.size();
	}
	for (const KV3D::CCluster &c : g._Clusters)
		counts.Links += c._ClusterPortals.size();
	// The loop variable must stay a reference: the set keeps views into each ShapeName, and views
	// into a loop copy would dangle.
	for (const KV3D::CInstance &i : g._Instances)
		counts.Shapes.insert(i.ShapeName);
	return counts;
}

// A light adds its position only, not its reach, so this box can be smaller than the frame of the
// render map.
CBounds boundsOf(const KV3D::CInstanceGroup &g)
{
	CBounds bounds;
	for (const KV3D::CInstance &i : g._Instances)
		bounds.add(i.Position);
	for (const KV3D::CCluster &c : g._Clusters)
	{
		bounds.add(c._BBox.First);
		bounds.add(c._BBox.Second);
	}
	for (const KV3D::CPortal &p : g._Portals)
		for (const KVMISC::CVector &v : p._Polygon)
			bounds.add(v);
	for (const KV3D::CNamedPointLight &l : g._PointLights._Lights)
		bounds.add(l._Position);
	return bounds;
}

std::string boundsText(const CBounds &b)
{
	// An empty box still holds its infinite start values, so it has to be caught before they are
	// formatted.
	if (b.empty())
		return "none";
	return "x " + number(b.Min[0]) + " to " + number(b.Max[0]) + ", y " + number(b.Min[1]) + " to " +
	       number(b.Max[1]) + ", z " + number(b.Min[2]) + " to " + number(b.Max[2]);
}

// The stored sections in file order, each with what its records hold.
std::vector<CSectionRow> sectionRows(const CLoadResult &r, const CCounts &counts)
{
	const KV3D::CInstanceGroup &g = *r.Group;
	// The keys must match the section names the loader records; a section with a name not listed
	// here still gets a row, with an empty text.
	const std::map<std::string, std::string> records = {
	    {"header", ""},
	    {"surfaceLighting", std::to_string(g._SurfaceLighting._GridSets.size()) + " grid sets, " +
	                            std::to_string(counts.Grids) + " grids, " + std::to_string(counts.Cells) + " cells"},
	    {"pointLights", std::to_string(g._PointLights._Lights.size()) + " lights, " +
	                        std::to_string(g._PointLights._NameTable.size()) + " name table entries"},
	    {"groupPosition", ""},
	    {"clusters", std::to_string(g._Clusters.size()) + " clusters"},
	    {"portals", std::to_string(g._Portals.size()) + " portals"},
	    {"links", std::to_string(counts.Links) + " links"},
	    {"instances", std::to_string(g._Instances.size()) + " instances of " + std::to_string(counts.Shapes.size()) +
	                      " shapes"},
	    {"trailing", "ignored by the reader"},
	};
	std::vector<CSectionRow> rows;
	// Walks the sections rather than the map, which is sorted by name, to keep the file order.
	for (const CSection &s : r.Sections)
	{
		auto it = records.find(s.Name);
		rows.push_back({s.Name, s.Offset, s.Bytes, it == records.end() ? "" : it->second});
	}
	return rows;
}

void writeJson(std::ostream &out, const CInfo &info)
{
	const KV3D::CInstanceGroup &g = info.Group;
	json j;
	j["file"] = jsonText(info.File);
	j["version"] = info.Load.Version;
	j["bytes"] = info.Load.FileBytes;
	json counts = {{"gridSets", g._SurfaceLighting._GridSets.size()},
	               {"grids", info.Counts.Grids},
	               {"cells", info.Counts.Cells},
	               {"lights", g._PointLights._Lights.size()},
	               {"nameTable", g._PointLights._NameTable.size()},
	               {"clusters", g._Clusters.size()},
	               {"portals", g._Portals.size()},
	               {"links", info.Counts.Links},
	               {"instances", g._Instances.size()},
	               {"shapes", info.Counts.Shapes.size()}};
	j["counts"] = counts;
	// An explicit array, so that no sections print as [] and not as null.
	json sections = json::array();
	for (const CSectionRow &row : info.Rows)
		sections.push_back({{"name", row.Name}, {"offset", row.Offset}, {"bytes", row.Bytes}});
	j["sections"] = sections;
	const CBounds &b = info.Bounds;
	// JSON has no infinity, so an empty box becomes null.
	if (b.empty())
		j["bounds"] = nullptr;
	else
		j["bounds"] = {{"min", {b.Min[0], b.Min[1], b.Min[2]}}, {"max", {b.Max[0], b.Max[1], b.Max[2]}}};
	out << prettyJson(j);
}

void writeCsv(std::ostream &out, const CInfo &info)
{
	out << "section,offset,bytes,records\n";
	// The records text can hold commas, as in "2 grid sets, 5 grids, 40 cells", hence csvField.
	for (const CSectionRow &row : info.Rows)
		out << row.Name << "," << row.Offset << "," << row.Bytes << "," << csvField(row.Records) << "\n";
}

void writeMarkdown(std::ostream &out, const CInfo &info)
{
	out << "**" << info.File << "**: version " << info.Load.Version << ", " << info.Load.FileBytes << " bytes; bounds "
	    << info.BoundsText << "\n\n";
	out << "| section | offset | bytes | records |\n| --- | ---: | ---: | --- |\n";
	for (const CSectionRow &row : info.Rows)
		out << "| " << row.Name << " | " << row.Offset << " | " << row.Bytes << " | " << row.Records << " |\n";
}

void writeText(std::ostream &out, const CInfo &info)
{
	out << "file     " << info.File << "\n";
	out << "version  " << info.Load.Version << "\n";
	out << "bytes    " << info.Load.FileBytes << "\n";
	out << "bounds   " << info.BoundsText << "\n\n";
	char line[160];
	// The widths must equal those of the rows below, or the columns no longer line up.
	std::snprintf(line, sizeof line, "%-16s %10s %10s  %s\n", "section", "offset", "bytes", "records");
	out << line;
	for (const CSectionRow &row : info.Rows)
	{
		// The records text is streamed after the buffer, so its length is not bound by the 160
		// characters. The casts match %llu, as uint64_t is a different type on some platforms.
		std::snprintf(line, sizeof line, "%-16s %10llu %10llu  ", row.Name.c_str(),
		              static_cast<unsigned long long>(row.Offset), static_cast<unsigned long long>(row.Bytes));
		out << line << row.Records << "\n";
	}
}

int runInfo(const CInfoOptions &o)
{
	CLoadResult r;
	int status = StatusOk;
	// On failure the status goes back as the loader left it, before r.Group is dereferenced.
	if (!loadFileForCommand(o.File, ELoadMode::Tracked, r, status))
		return status;
	// The values follow the member order of CInfo. Rows and BoundsText start empty because they
	// are made from members set here.
	CInfo info{o.File, r, *r.Group, countRecords(*r.Group), boundsOf(*r.Group), {}, ""};
	info.Rows = sectionRows(r, info.Counts);
	info.BoundsText = boundsText(info.Bounds);

	std::ostringstream out;
	if (o.Format == "json")
		writeJson(out, info);
	else if (o.Format == "csv")
		writeCsv(out, info);
	else if (o.Format == "md")
		writeMarkdown(out, info);
	else
		writeText(out, info);
	std::cout << out.str();
	std::cout.flush();
	return StatusOk;
}

} // namespace

void addInfo(CLI::App &app, int &status)
{
	// The parser writes into these options after addInfo has returned; the shared pointer held by
	// the callback keeps them alive until then.
	auto o = std::make_shared<CInfoOptions>();
	CLI::App *command = app.add_subcommand("info", "version, counts and stored bytes per section, bounds");
	command->add_option("file", o->File, "instance group file")->required();
	command->add_option("--format", o->Format, "text, json, csv or md")->check(oneOf({"text", "json", "csv", "md"}));
	runWhenParsed(*command, status, [o] { return runInfo(*o); });
}

} // namespace IGKIT
