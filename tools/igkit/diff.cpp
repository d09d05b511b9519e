// diff: what changed between two groups, record by record, walking the
// loaded groups and making the JSON form of a record only when it is shown;
// as lines or JSON.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "tools/igkit/commands.h"
#include "ig/diff_align.h"
#include "ig/ig_json.h"
#include "ig/json_stream.h"

namespace IGKIT {

namespace {

struct CDiffOptions
{
	std::string A, B;
	std::string Format = "text";
};

struct CChange
{
	char Kind; // '+' added, '-' removed, '~' changed
	std::string Table;
	int64_t A = -1, B = -1; // positions in the two files
	std::string Label;
	std::vector<std::pair<std::string, std::pair<json, json>>> Fields;
};

// The stored name a record is labelled with, its bytes as stored (the JSON
// form gives a name that is not UTF-8 as {"bytes": "<hex>"}).
std::string labelOf(const json &record, const char *field)
{
	auto it = record.find(field);
	if (it == record.end())
		return "";
	return stringFromJson(*it);
}

// One table of a group as diff sees it: each record's key and content hash,
// and the JSON form of a record, made only for the records shown.
struct CTableSide
{
	std::vector<CRecordKey> Keys;
	std::function<json(size_t)> Record;
};

template <class T>
json recordJson(const T &record)
{
	// Writing only reads the record: serialize is one operation for both
	// directions, hence not const.
	CJsonOutputStream s;
	s.serialize(const_cast<T &>(record));
	return std::move(s.document());
}

template <class T>
CTableSide vectorSide(const std::vector<T> &records, const std::string T::*name)
{
	CTableSide side;
	side.Keys.reserve(records.size());
	CHashStream s;
	for (const T &r : records)
		side.Keys.emplace_back(r.*name, s.hashOf(r));
	side.Record = [&records](size_t i) { return recordJson(records[i]); };
	return side;
}

// The sides of two tables of many records: their keys made in one round
// of threads, each thread hashing a part of a table, and both tables' keys
// allocated side by side (most of that time is the first touch of their
// memory).
template <class T>
void largeVectorSides(const std::vector<T> &a, const std::vector<T> &b, const std::string T::*name, CTableSide &sa,
                      CTableSide &sb)
{
	const size_t minPart = 50000;
	const size_t threads = std::min(std::max(1u, std::thread::hardware_concurrency()), 16u);
	if (a.size() + b.size() < 2 * minPart || threads == 1)
	{
		sa = vectorSide(a, name);
		sb = vectorSide(b, name);
		return;
	}
	runTogether({[&sa, &a] { sa.Keys.resize(a.size()); }, [&sb, &b] { sb.Keys.resize(b.size()); }});
	// Parts in proportion to the tables' sizes.
	const size_t partsA = std::max<size_t>(1, std::min(a.size() / minPart, threads * a.size() / (a.size() + b.size())));
	const size_t partsB = std::max<size_t>(1, std::min(b.size() / minPart, threads - std::min(threads - 1, partsA)));
	std::vector<std::function<void()>> jobs;
	auto addParts = [&jobs, name](const std::vector<T> &records, std::vector<CRecordKey> &keys, size_t parts) {
		const size_t n = records.size();
		for (size_t p = 0; p < parts; ++p)
			jobs.push_back([&records, &keys, name, from = n * p / parts, to = n * (p + 1) / parts] {
				CHashStream s;
				for (size_t i = from; i < to; ++i)
					keys[i] = CRecordKey(records[i].*name, s.hashOf(records[i]));
			});
	};
	addParts(a, sa.Keys, partsA);
	addParts(b, sb.Keys, partsB);
	runTogether(jobs);
	sa.Record = [&a](size_t i) { return recordJson(a[i]); };
	sb.Record = [&b](size_t i) { return recordJson(b[i]); };
}

// The index of each portal of a cluster in the group (-1 for one outside it,
// which a loaded group has not).
std::vector<int32_t> portalIndices(const KV3D::CInstanceGroup &g, const KV3D::CCluster &c)
{
	std::vector<int32_t> out;
	out.reserve(c._ClusterPortals.size());
	for (const KV3D::CPortal *p : c._ClusterPortals)
	{
		const bool inside = !g._Portals.empty() && p >= g._Portals.data() && p < g._Portals.data() + g._Portals.size();
		out.push_back(inside ? static_cast<int32_t>(p - g._Portals.data()) : -1);
	}
	return out;
}

// Clusters carry the indices of their portals, as the group's link table
// adds them to the JSON form.
CTableSide clusterSide(const KV3D::CInstanceGroup &g)
{
	CTableSide side;
	side.Keys.reserve(g._Clusters.size());
	CHashStream s;
	for (const KV3D::CCluster &c : g._Clusters)
	{
		s.serialize(const_cast<KV3D::CCluster &>(c));
		for (int32_t index : portalIndices(g, c))
			s.serialize(index);
		side.Keys.emplace_back(c._Name, s.take());
	}
	side.Record = [&g](size_t i) {
		json j = recordJson(g._Clusters[i]);
		json::array_t portals;
		for (int32_t index : portalIndices(g, g._Clusters[i]))
			portals.emplace_back(index);
		j["portals"] = json(std::move(portals));
		return j;
	};
	return side;
}

// A map's entries in key order, as {"key": ..., <the entry's members>}.
template <class V>
CTableSide mapSide(const std::map<std::string, V> &map)
{
	CTableSide side;
	auto entries = std::make_shared<std::vector<const std::pair<const std::string, V> *>>();
	entries->reserve(map.size());
	CHashStream s;
	for (const auto &e : map)
	{
		entries->push_back(&e);
		std::string key = e.first;
		s.serialize(key);
		s.serialize(const_cast<V &>(e.second));
		side.Keys.emplace_back(e.first, s.take());
	}
	side.Record = [entries](size_t i) {
		json entry = json::object();
		entry["key"] = stringToJson((*entries)[i]->first);
		json value = recordJson((*entries)[i]->second);
		for (auto m = value.begin(); m != value.end(); ++m)
			entry[m.key()] = std::move(m.value());
		return entry;
	};
	return side;
}

// The fields of a that differ in b (a field b lacks is null there).
void changedFields(const json &a, const json &b, CChange &c)
{
	for (auto it = a.begin(); it != a.end(); ++it)
	{
		auto o = b.find(it.key());
		const json bv = o == b.end() ? json(nullptr) : *o;
		if (it.value() != bv)
			c.Fields.push_back({it.key(), {it.value(), bv}});
	}
}

// Matches the records of two tables (see alignTables), then lists what
// differs; only the records shown take their JSON form.
void diffTable(const std::string &table, const CTableSide &a, const CTableSide &b, const char *labelField,
               std::vector<CChange> &changes)
{
	const std::vector<int64_t> matchOfA = alignTables(a.Keys, b.Keys);
	std::vector<bool> matchedB(b.Keys.size(), false);
	for (size_t i = 0; i < a.Keys.size(); ++i)
	{
		const int64_t j = matchOfA[i];
		if (j < 0)
		{
			changes.push_back({'-', table, static_cast<int64_t>(i), -1, labelOf(a.Record(i), labelField), {}});
			continue;
		}
		matchedB[static_cast<size_t>(j)] = true;
		if (a.Keys[i].Hash == b.Keys[static_cast<size_t>(j)].Hash)
			continue;
		const json ra = a.Record(i);
		CChange c{'~', table, static_cast<int64_t>(i), j, labelOf(ra, labelField), {}};
		changedFields(ra, b.Record(static_cast<size_t>(j)), c);
		if (!c.Fields.empty())
			changes.push_back(c);
	}
	for (size_t j = 0; j < b.Keys.size(); ++j)
	{
		if (!matchedB[j])
			changes.push_back({'+', table, -1, static_cast<int64_t>(j), labelOf(b.Record(j), labelField), {}});
	}
}

json positionJson(const KVMISC::CVector &position)
{
	CJsonOutputStream s;
	s.serializeValue(const_cast<KVMISC::CVector &>(position), "p");
	return std::move(s.document()["p"]);
}

// The group's own fields: those that differ.
void diffHeader(const CLoadResult &ra, const CLoadResult &rb, std::vector<CChange> &changes)
{
	const KV3D::CInstanceGroup &a = *ra.Group, &b = *rb.Group;
	CChange header{'~', "group", -1, -1, "", {}};
	auto compare = [&header](const char *field, const json &va, const json &vb) {
		if (va != vb)
			header.Fields.push_back({field, {va, vb}});
	};
	compare("version", json(static_cast<uint32_t>(ra.Version)), json(static_cast<uint32_t>(rb.Version)));
	compare("groupFlag", json(a._GroupFlag), json(b._GroupFlag));
	compare("groupPosition", positionJson(a._GroupPosition), positionJson(b._GroupPosition));
	auto factors = [](const KV3D::CIGSurfaceLight &l) {
		return json::array({floatToJson(l._GridFactor0), floatToJson(l._GridFactor1)});
	};
	compare("surfaceLighting.gridFactors", factors(a._SurfaceLighting), factors(b._SurfaceLighting));
	if (!header.Fields.empty())
		changes.push_back(header);
}

// A file's bytes, or why they could not be read.
struct CFileBytes
{
	std::vector<uint8_t> Bytes;
	bool Read = false;
	std::string Reason;
	std::exception_ptr Raised;
};

void readBytes(const std::string &path, CFileBytes &file)
{
	try
	{
		file.Read = readWholeFile(path, file.Bytes, file.Reason);
	}
	catch (...)
	{
		file.Raised = std::current_exception();
	}
}

// Loads the group from the bytes read, as loadFileForCommand does: on
// failure, writes the one line, sets status and answers false.
bool loadRead(const std::string &path, CFileBytes &file, CLoadResult &result, int &status)
{
	if (file.Raised)
		std::rethrow_exception(file.Raised);
	if (!file.Read)
	{
		status = fail(StatusNoInput, path + ": cannot read: " + file.Reason);
		return false;
	}
	result = loadGroupBytes(std::move(file.Bytes), path, ELoadMode::Fast);
	if (!result.ok())
	{
		status = failedLoad(path, result.Error);
		return false;
	}
	return true;
}

// One group as diff sees it: the keys of each table (see CTableSide), in
// file order.
struct CSide
{
	const CLoadResult &Load;
	CTableSide GridSets, Lights, NameTable, Clusters, Portals, Instances;
};

// The sides of two groups; their instances, by far the most records, go
// through largeVectorSides.
void makeSides(CSide &a, CSide &b)
{
	for (CSide *side : {&a, &b})
	{
		const KV3D::CInstanceGroup &g = *side->Load.Group;
		side->GridSets = mapSide(g._SurfaceLighting._GridSets);
		side->Lights = vectorSide(g._PointLights._Lights, &KV3D::CNamedPointLight::_Name);
		side->NameTable = mapSide(g._PointLights._NameTable);
		side->Clusters = clusterSide(g);
		side->Portals = vectorSide(g._Portals, &KV3D::CPortal::_Name);
	}
	largeVectorSides(a.Load.Group->_Instances, b.Load.Group->_Instances, &KV3D::CInstance::InstanceName, a.Instances,
	                 b.Instances);
}

// Every change from group a to b: the group's own fields first, then table
// by table in file order.
std::vector<CChange> diffGroups(const CSide &a, const CSide &b)
{
	std::vector<CChange> changes;
	diffHeader(a.Load, b.Load, changes);
	diffTable("surfaceLighting.gridSets", a.GridSets, b.GridSets, "key", changes);
	diffTable("pointLights.lights", a.Lights, b.Lights, "name", changes);
	diffTable("pointLights.nameTable", a.NameTable, b.NameTable, "key", changes);
	diffTable("clusters", a.Clusters, b.Clusters, "name", changes);
	diffTable("portals", a.Portals, b.Portals, "name", changes);
	diffTable("instances", a.Instances, b.Instances, "shape", changes);
	return changes;
}

void writeJson(const CDiffOptions &o, const std::vector<CChange> &changes)
{
	json out;
	// File names and labels are any bytes; the members are strings.
	out["a"] = jsonText(o.A);
	out["b"] = jsonText(o.B);
	out["equal"] = changes.empty();
	json list = json::array();
	for (const CChange &c : changes)
	{
		json e;
		e["change"] = c.Kind == '+' ? "added" : c.Kind == '-' ? "removed" : "changed";
		e["table"] = c.Table;
		e["a"] = c.A >= 0 ? json(c.A) : json(nullptr);
		e["b"] = c.B >= 0 ? json(c.B) : json(nullptr);
		e["label"] = jsonText(c.Label);
		json fields = json::array();
		for (const auto &f : c.Fields)
			fields.push_back({{"field", f.first}, {"a", f.second.first}, {"b", f.second.second}});
		e["fields"] = fields;
		list.push_back(e);
	}
	out["changes"] = list;
	std::cout << prettyJson(out);
}

std::string shortJson(const json &j)
{
	std::string s = j.dump();
	if (s.size() > 120)
		s = s.substr(0, 117) + "...";
	return s;
}

void writeText(const std::vector<CChange> &changes)
{
	for (const CChange &c : changes)
	{
		std::string where = c.Table;
		if (c.Table != "group")
		{
			if (c.Kind == '~' && c.A != c.B)
				where += "[" + std::to_string(c.A) + "->" + std::to_string(c.B) + "]";
			else
				where += "[" + std::to_string(c.A >= 0 ? c.A : c.B) + "]";
		}
		std::cout << c.Kind << " " << printable(where);
		if (!c.Label.empty())
			std::cout << " " << printable(c.Label);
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

// The size of a regular file; -1 for standard input, anything else, or a
// file that cannot be looked at.
int64_t regularFileSize(const std::string &path)
{
	if (path == "-")
		return -1;
	std::error_code error;
	if (!std::filesystem::is_regular_file(path, error))
		return -1;
	const std::uintmax_t size = std::filesystem::file_size(path, error);
	return error ? -1 : static_cast<int64_t>(size);
}

int runDiff(const CDiffOptions &o)
{
	// The groups load one after the other, so that no more than the two
	// files' bytes are held beside a group being loaded. What fails is
	// told in the order the files are named.
	CFileBytes fileA, fileB;
	CLoadResult ra, rb;
	int status = StatusOk;
	bool sameBytes = false;
	const int64_t sizeA = regularFileSize(o.A);
	if (sizeA >= 0 && sizeA == regularFileSize(o.B))
	{
		// Files of one size may hold the same bytes, hence the same group:
		// they are read side by side and compared, and when they are alike
		// nothing differs once a loads, and b is not loaded.
		runTogether({[&o, &fileA] { readBytes(o.A, fileA); }, [&o, &fileB] { readBytes(o.B, fileB); }});
		sameBytes = fileA.Read && fileB.Read && fileA.Bytes == fileB.Bytes;
		if (sameBytes)
			std::vector<uint8_t>().swap(fileB.Bytes);
		if (!loadRead(o.A, fileA, ra, status))
			return status;
	}
	else
	{
		// b is read while a loads from its own bytes (standard input named
		// twice is thus read for a, then for b).
		readBytes(o.A, fileA);
		bool loadedA = false;
		runTogether({[&] { loadedA = loadRead(o.A, fileA, ra, status); }, [&o, &fileB] { readBytes(o.B, fileB); }});
		if (!loadedA)
			return status;
	}
	std::vector<CChange> changes;
	if (!sameBytes)
	{
		if (!loadRead(o.B, fileB, rb, status))
			return status;
		CSide a{ra, {}, {}, {}, {}, {}, {}}, b{rb, {}, {}, {}, {}, {}, {}};
		makeSides(a, b);
		changes = diffGroups(a, b);
	}
	if (o.Format == "json")
		writeJson(o, changes);
	else
		writeText(changes);
	std::cout.flush();
	return changes.empty() ? StatusOk : StatusDifferent;
}

} // namespace

void addDiff(CLI::App &app, int &status)
{
	auto o = std::make_shared<CDiffOptions>();
	CLI::App *command = app.add_subcommand("diff", "what changed, record by record");
	command->add_option("a", o->A, "first instance group file")->required();
	command->add_option("b", o->B, "second instance group file")->required();
	command->add_option("--format", o->Format, "text or json")->check(oneOf({"text", "json"}));
	runWhenParsed(*command, status, [o] { return runDiff(*o); });
}

} // namespace IGKIT
