// check, info and diff: what a group holds, what is wrong with it, and what
// changed between two of them.
#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "tools/igkit/check.h"
#include "tools/igkit/commands.h"
#include "tools/igkit/ig_json.h"

namespace IGKIT {

// Checks the files in turn and carries on past one with errors, so a single run reports on them
// all. Text findings are printed as they come; JSON ones are gathered first, because the output
// has to be one array across all the files.
int runCheck(const CCheckOptions &o)
{
	bool errors = false, warnings = false;
	// Made an array from the start, so that a run with no findings prints an empty array and not
	// null.
	json all = json::array();
	for (const std::string &file : o.Files)
	{
		for (const CFinding &f : checkFile(file))
		{
			errors = errors || f.Severity == ESeverity::Error;
			warnings = warnings || f.Severity == ESeverity::Warning;
			if (o.Format == "json")
			{
				// A negative offset means the finding has no place in the file, and it becomes
				// null here.
				all.push_back({{"file", f.File},
				               {"offset", f.Offset >= 0 ? json(f.Offset) : json(nullptr)},
				               {"path", f.Path},
				               {"code", f.Code},
				               {"severity", severityName(f.Severity)},
				               {"message", stringToJson(f.Message)},
				               {"count", f.Count}});
			}
			else
				std::cout << findingText(f) << "\n";
		}
	}
	if (o.Format == "json")
		std::cout << prettyJson(all);
	std::cout.flush();
	// Errors outrank warnings whatever order they were met in. Warnings alone change the status
	// only under Werror, and then to a different value from that of errors.
	if (errors)
		return StatusErrors;
	return warnings && o.Werror ? StatusDifferent : StatusOk;
}

namespace {

// Smallest box around the finite points given.
struct CBounds
{
	// The box starts inside out, so the first point added sets both ends of each axis: x of 2,
	// then of -1, gives 2 to 2, then -1 to 2.
	double Min[3] = {INFINITY, INFINITY, INFINITY};
	double Max[3] = {-INFINITY, -INFINITY, -INFINITY};

	void add(const KVMISC::CVector &v)
	{
		// A point with one coordinate that is NaN or infinite is dropped whole. The three axes are
		// therefore filled together, which is what lets empty() look at the first one only.
		if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
			return;
		const double p[3] = {v.x, v.y, v.z};
		for (int i = 0; i < 3; ++i)
		{
			Min[i] = std::min(Min[i], p[i]);
			Max[i] = std::max(Max[i], p[i]);
		}
	}
	// Strictly greater, as a single point gives equal ends and is a box all the same.
	bool empty() const { return Min[0] > Max[0]; }
};

// Uses the stream's default of six significant digits, so 1234.5678 reads 1234.57. It serves the
// text forms only; the JSON bounds are written from the doubles themselves.
std::string number(double v)
{
	std::ostringstream s;
	s << v;
	return s.str();
}

// One line of the section table. Records is ready-made text for the csv, md and plain forms; the
// JSON form leaves it out and gives the bare numbers under "counts".
struct CSectionRow
{
	std::string Name;
	uint64_t Offset, Bytes;
	std::string Records;
};

} // namespace

// Loads in Tracked mode and builds its table from the sections recorded by that load. The whole
// report is put together in memory and printed in one go at the end; when loading fails, the
// status set by the loader is returned and no report is made.
int runInfo(const CInfoOptions &o)
{
	CLoadResult r;
	int status = StatusOk;
	if (!loadFileForCommand(o.File, ELoadMode::Tracked, r, status))
		return status;
	const KV3D::CInstanceGroup &g = *r.Group;

	size_t grids = 0, cells = 0, links = 0;
	for (const auto &e : g._SurfaceLighting._GridSets)
	{
		grids += e.second.Grids.size();
		for (uint32_t i = 0; i < e.second.Grids.size(); ++i)
			cells += e.second.Grids[i].Cells.size();
	}
	for (const KV3D::CCluster &c : g._Clusters)
		links += c._ClusterPortals.size();
	// Keyed by name, so the size of the map is the number of distinct shapes: instances of a, a
	// and b make 2.
	std::map<std::string, size_t> shapes;
	for (const KV3D::CInstance &i : g._Instances)
		++shapes[i.ShapeName];

	// Instances add only their position, not the extent of their shape, so the box can be smaller
	// than the space they fill.
	CBounds bounds;
	for (const KV3D::CInstance &i : g._Instances)
		bounds.add(i.Position);
	for (const KV3D::CCluster &c : g._Clusters)
	{
		// add() takes the least and greatest of each axis, so it doesn't matter which of the two
		// corners is the lower.
		bounds.add(c._BBox.First);
		bounds.add(c._BBox.Second);
	}
	for (const KV3D::CPortal &p : g._Portals)
		for (const KVMISC::CVector &v : p._Polygon)
			bounds.add(v);
	for (const KV3D::CNamedPointLight &l : g._PointLights._Lights)
		bounds.add(l._Position);

	// Keys must match the section names set by the loader. A section whose name isn't here is
	// still listed, with an empty records column.
	const std::map<std::string, std::string> records = {
	    {"header", ""},
	    {"surfaceLighting", std::to_string(g._SurfaceLighting._GridSets.size()) + " grid sets, " +
	                            std::to_string(grids) + " grids, " + std::to_string(cells) + " cells"},
	    {"pointLights", std::to_string(g._PointLights._Lights.size()) + " lights, " +
	                        std::to_string(g._PointLights._NameTable.size()) + " name table entries"},
	    {"groupPosition", ""},
	    {"clusters", std::to_string(g._Clusters.size()) + " clusters"},
	    {"portals", std::to_string(g._Portals.size()) + " portals"},
	    {"links", std::to_string(links) + " links"},
	    {"instances", std::to_string(g._Instances.size()) + " instances of " + std::to_string(shapes.size()) + " shapes"},
	    {"trailing", "ignored by the reader"},
	};
	std::vector<CSectionRow> rows;
	for (const CSection &s : r.Sections)
	{
		auto it = records.find(s.Name);
		rows.push_back({s.Name, s.Offset, s.Bytes, it == records.end() ? "" : it->second});
	}
	const std::string boundsText =
	    bounds.empty() ? "none"
	                   : "x " + number(bounds.Min[0]) + " to " + number(bounds.Max[0]) + ", y " + number(bounds.Min[1]) +
	                         " to " + number(bounds.Max[1]) + ", z " + number(bounds.Min[2]) + " to " +
	                         number(bounds.Max[2]);

	// An unrecognised format falls through to the plain text form.
	std::ostringstream out;
	if (o.Format == "json")
	{
		json j;
		j["file"] = o.File;
		j["version"] = r.Version;
		j["bytes"] = r.FileBytes;
		json counts = {{"gridSets", g._SurfaceLighting._GridSets.size()},
		               {"grids", grids},
		               {"cells", cells},
		               {"lights", g._PointLights._Lights.size()},
		               {"nameTable", g._PointLights._NameTable.size()},
		               {"clusters", g._Clusters.size()},
		               {"portals", g._Portals.size()},
		               {"links", links},
		               {"instances", g._Instances.size()},
		               {"shapes", shapes.size()}};
		j["counts"] = counts;
		json sections = json::array();
		for (const CSectionRow &row : rows)
			sections.push_back({{"name", row.Name}, {"offset", row.Offset}, {"bytes", row.Bytes}});
		j["sections"] = sections;
		// An empty box still holds its starting infinities, which JSON numbers can't express, so
		// it is written as null.
		if (bounds.empty())
			j["bounds"] = nullptr;
		else
			j["bounds"] = {{"min", {bounds.Min[0], bounds.Min[1], bounds.Min[2]}},
			               {"max", {bounds.Max[0], bounds.Max[1], bounds.Max[2]}}};
		out << prettyJson(j);
	}
	else if (o.Format == "csv")
	{
		out << "section,offset,bytes,records\n";
		// Only the records text is passed through csvField: it can hold commas, as in "2 grid
		// sets, 5 grids, 40 cells".
		for (const CSectionRow &row : rows)
			out << row.Name << "," << row.Offset << "," << row.Bytes << "," << csvField(row.Records) << "\n";
	}
	else if (o.Format == "md")
	{
		out << "**" << o.File << "**: version " << r.Version << ", " << r.FileBytes << " bytes; bounds "
		    << boundsText << "\n\n";
		out << "| section | offset | bytes | records |\n| --- | ---: | ---: | --- |\n";
		for (const CSectionRow &row : rows)
			out << "| " << row.Name << " | " << row.Offset << " | " << row.Bytes << " | " << row.Records << " |\n";
	}
	else
	{
		out << "file     " << o.File << "\n";
		out << "version  " << r.Version << "\n";
		out << "bytes    " << r.FileBytes << "\n";
		out << "bounds   " << boundsText << "\n\n";
		// Holds just the fixed-width columns. The records text is streamed after it, so its length
		// isn't bound by this buffer.
		char line[160];
		std::snprintf(line, sizeof line, "%-16s %10s %10s  %s\n", "section", "offset", "bytes", "records");
		out << line;
		for (const CSectionRow &row : rows)
		{
			std::snprintf(line, sizeof line, "%-16s %10llu %10llu  ", row.Name.c_str(),
			              static_cast<unsigned long long>(row.Offset), static_cast<unsigned long long>(row.Bytes));
			out << line << row.Records << "\n";
		}
	}
	std::cout << out.str();
	std::cout.flush();
	return StatusOk;
}

namespace {

// An added record has A at -1 and a removed one B at -1; the "group" entry has both. Fields is
// filled only for '~', each entry being the field's name, then its value in the first file and in
// the second.
struct CChange
{
	char Kind; // '+' added, '-' removed, '~' changed
	std::string Table;
	int64_t A = -1, B = -1; // positions in the two files
	std::string Label;
	std::vector<std::pair<std::string, std::pair<json, json>>> Fields;
};

// A string comes back without quotes and any other value as its JSON text, so a numeric key 12
// gives "12". A missing field gives an empty label.
std::string labelOf(const json &record, const char *field)
{
	auto it = record.find(field);
	if (it == record.end())
		return "";
	return it->is_string() ? it->get<std::string>() : it->dump();
}

// Matches the records of two tables: by name when both records have a name
// unique in its table, else by position; then lists what differs.
void diffTable(const std::string &table, const json &a, const json &b, const char *nameField,
               const char *labelField, std::vector<CChange> &changes)
{
	// Maps each name borne by exactly one record to that record's index: for names x, y, x only y
	// stays, at 1. Records without a name, or a table without a name field, add nothing.
	auto uniqueNames = [&](const json &t) {
		std::unordered_map<std::string, int64_t> names;
		std::unordered_map<std::string, int> seen;
		for (size_t i = 0; i < t.size(); ++i)
		{
			const std::string n = nameField ? labelOf(t[i], nameField) : "";
			if (!n.empty() && n != "\"\"" && ++seen[n] == 1)
				names[n] = static_cast<int64_t>(i);
		}
		for (const auto &s : seen)
			if (s.second > 1)
				names.erase(s.first);
		return names;
	};
	const auto namesA = uniqueNames(a), namesB = uniqueNames(b);
	auto named = [](const std::unordered_map<std::string, int64_t> &names, const json &t, size_t i, const char *f) {
		return f != nullptr && names.count(labelOf(t[i], f)) != 0;
	};
	// The two arrays mirror each other: each match is written to both, and -1 marks a record still
	// free.
	std::vector<int64_t> matchOfA(a.size(), -1), matchOfB(b.size(), -1);
	for (size_t i = 0; i < a.size(); ++i)
	{
		if (!named(namesA, a, i, nameField))
			continue;
		// Names are unique on both sides here, so no record of b can be claimed twice.
		auto it = namesB.find(labelOf(a[i], nameField));
		if (it != namesB.end())
		{
			matchOfA[i] = it->second;
			matchOfB[static_cast<size_t>(it->second)] = static_cast<int64_t>(i);
		}
	}
	// Needs the name matches to be complete, since it pairs only records still free at the same
	// index. With names x, y against y, z, y is already matched as 1 to 0, so neither index has
	// both sides free: x ends as removed and z as added.
	for (size_t i = 0; i < a.size() && i < b.size(); ++i)
	{
		if (matchOfA[i] >= 0 || matchOfB[i] >= 0)
			continue;
		// Two records that both bear a name are the same record only when
		// the names are.
		if (named(namesA, a, i, nameField) && named(namesB, b, i, nameField))
			continue;
		matchOfA[i] = static_cast<int64_t>(i);
		matchOfB[i] = static_cast<int64_t>(i);
	}
	for (size_t i = 0; i < a.size(); ++i)
	{
		const std::string label = labelOf(a[i], labelField);
		if (matchOfA[i] < 0)
		{
			changes.push_back({'-', table, static_cast<int64_t>(i), -1, label, {}});
			continue;
		}
		const json &other = b[static_cast<size_t>(matchOfA[i])];
		CChange c{'~', table, static_cast<int64_t>(i), matchOfA[i], label, {}};
		for (auto it = a[i].begin(); it != a[i].end(); ++it)
		{
			auto o = other.find(it.key());
			const json bv = o == other.end() ? json(nullptr) : *o;
			if (it.value() != bv)
				c.Fields.push_back({it.key(), {it.value(), bv}});
		}
		// A matched pair without a differing field leaves no entry, even when its index moved;
		// runDiff takes an empty list to mean equal.
		if (!c.Fields.empty())
			changes.push_back(c);
	}
	for (size_t i = 0; i < b.size(); ++i)
	{
		if (matchOfB[i] < 0)
			changes.push_back({'+', table, -1, static_cast<int64_t>(i), labelOf(b[i], labelField), {}});
	}
}

// Text of up to 120 bytes is kept whole; 121 or more is cut to 117 plus the dots, 120 again. The
// JSON output of diff carries full values.
std::string shortJson(const json &j)
{
	std::string s = j.dump();
	if (s.size() > 120)
		s = s.substr(0, 117) + "...";
	return s;
}

} // namespace

// Compares the JSON forms of the two groups, not their bytes. The second file isn't loaded when
// the first fails, so the status returned is that of the first failure.
int runDiff(const CDiffOptions &o)
{
	CLoadResult ra, rb;
	int status = StatusOk;
	if (!loadFileForCommand(o.A, ELoadMode::Fast, ra, status) || !loadFileForCommand(o.B, ELoadMode::Fast, rb, status))
		return status;
	const json a = groupToJson(*ra.Group, static_cast<uint32_t>(ra.Version));
	const json b = groupToJson(*rb.Group, static_cast<uint32_t>(rb.Version));

	std::vector<CChange> changes;
	// Collects the values that belong to no table into one entry, added only if something differs.
	CChange header{'~', "group", -1, -1, "", {}};
	for (const char *field : {"version", "groupFlag", "groupPosition"})
	{
		if (a[field] != b[field])
			header.Fields.push_back({field, {a[field], b[field]}});
	}
	if (a["surfaceLighting"]["gridFactors"] != b["surfaceLighting"]["gridFactors"])
		header.Fields.push_back({"surfaceLighting.gridFactors",
		                         {a["surfaceLighting"]["gridFactors"], b["surfaceLighting"]["gridFactors"]}});
	if (!header.Fields.empty())
		changes.push_back(header);
	diffTable("surfaceLighting.gridSets", a["surfaceLighting"]["gridSets"], b["surfaceLighting"]["gridSets"], "key",
	          "key", changes);
	diffTable("pointLights.lights", a["pointLights"]["lights"], b["pointLights"]["lights"], "name", "name", changes);
	diffTable("pointLights.nameTable", a["pointLights"]["nameTable"], b["pointLights"]["nameTable"], "key", "key",
	          changes);
	diffTable("clusters", a["clusters"], b["clusters"], "name", "name", changes);
	diffTable("portals", a["portals"], b["portals"], "name", "name", changes);
	// Matched by name like the tables above, but labelled by shape.
	diffTable("instances", a["instances"], b["instances"], "name", "shape", changes);

	if (o.Format == "json")
	{
		json out;
		out["a"] = o.A;
		out["b"] = o.B;
		out["equal"] = changes.empty();
		json list = json::array();
		for (const CChange &c : changes)
		{
			json e;
			e["change"] = c.Kind == '+' ? "added" : c.Kind == '-' ? "removed" : "changed";
			e["table"] = c.Table;
			e["a"] = c.A >= 0 ? json(c.A) : json(nullptr);
			e["b"] = c.B >= 0 ? json(c.B) : json(nullptr);
			e["label"] = c.Label;
			json fields = json::array();
			for (const auto &f : c.Fields)
				fields.push_back({{"field", f.first}, {"a", f.second.first}, {"b", f.second.second}});
			e["fields"] = fields;
			list.push_back(e);
		}
		out["changes"] = list;
		std::cout << prettyJson(out);
	}
	else
	{
		for (const CChange &c : changes)
		{
			std::string where = c.Table;
			if (c.Table != "group")
			{
				// A changed record that also moved shows both positions, as in [3->5]. Otherwise
				// one index is enough: the shared one, or that of the only file that has the
				// record.
				if (c.Kind == '~' && c.A != c.B)
					where += "[" + std::to_string(c.A) + "->" + std::to_string(c.B) + "]";
				else
					where += "[" + std::to_string(c.A >= 0 ? c.A : c.B) + "]";
			}
			std::cout << c.Kind << " " << where;
			if (!c.Label.empty())
				std::cout << " " << c.Label;
			if (c.Kind == '~')
			{
				std::cout << ":";
				for (const auto &f : c.Fields)
					std::cout << "\n    " << f.first << ": " << shortJson(f.second.first) << " -> "
					          << shortJson(f.second.second);
			}
			std::cout << "\n";
		}
	}
	std::cout.flush();
	// Differences are reported through the status too, so a caller can tell without reading the
	// output.
	return changes.empty() ? StatusOk : StatusDifferent;
}

} // namespace IGKIT
