// diff: what changed between two groups, record by record, over their JSON
// forms; as lines or JSON.
#include <iostream>
#include <memory>
#include <unordered_map>

#include "tools/igkit/commands.h"
#include "tools/igkit/ig_json.h"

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
	std::vector<int64_t> matchOfA(a.size(), -1), matchOfB(b.size(), -1);
	for (size_t i = 0; i < a.size(); ++i)
	{
		if (!named(namesA, a, i, nameField))
			continue;
		auto it = namesB.find(labelOf(a[i], nameField));
		if (it != namesB.end())
		{
			matchOfA[i] = it->second;
			matchOfB[static_cast<size_t>(it->second)] = static_cast<int64_t>(i);
		}
	}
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
		if (!c.Fields.empty())
			changes.push_back(c);
	}
	for (size_t i = 0; i < b.size(); ++i)
	{
		if (matchOfB[i] < 0)
			changes.push_back({'+', table, -1, static_cast<int64_t>(i), labelOf(b[i], labelField), {}});
	}
}

// Every change from the JSON form a to b: the group's own fields first, then
// table by table in file order.
std::vector<CChange> diffGroups(const json &a, const json &b)
{
	std::vector<CChange> changes;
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
	diffTable("instances", a["instances"], b["instances"], "name", "shape", changes);
	return changes;
}

void writeJson(const CDiffOptions &o, const std::vector<CChange> &changes)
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

int runDiff(const CDiffOptions &o)
{
	CLoadResult ra, rb;
	int status = StatusOk;
	if (!loadFileForCommand(o.A, ELoadMode::Fast, ra, status) || !loadFileForCommand(o.B, ELoadMode::Fast, rb, status))
		return status;
	const std::vector<CChange> changes = diffGroups(groupToJson(*ra.Group, static_cast<uint32_t>(ra.Version)),
	                                                groupToJson(*rb.Group, static_cast<uint32_t>(rb.Version)));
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
