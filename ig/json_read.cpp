// Reading the JSON form: the text parsed, and the group filled from its
// document.
#include "ig/json_read.h"

#include <cfloat>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ig/json_input_stream.h"
#include "ig/json_parse.h"
#include "ig/json_text_stream.h"
#include "ig/stored_form.h"

namespace KVIG {

using KV3D::CInstanceGroup;

namespace {

// "recordVersions": [{"kind", "index", "version", "escaped"}].
void readRecordVersions(const json &list, CStoredForm &form)
{
	if (!list.is_array())
		typeError(list, std::string("must be an array, but is ") + list.type_name());
	for (const json &e : list)
	{
		members(e, {"kind", "index", "version", "escaped"});
		CStoredForm::CVersion v;
		const json *kind = member(e, "kind");
		const json *index = member(e, "index");
		const json *stored = member(e, "version");
		if (kind == nullptr || index == nullptr || stored == nullptr)
			rangeError(e, "a record version needs its \"kind\", \"index\" and \"version\"");
		if (!kind->is_string())
			typeError(*kind, std::string("must be a string, but is ") + kind->type_name());
		v.Kind = kind->get<std::string>();
		v.Index = static_cast<uint32_t>(integer(*index, 0, UINT32_MAX));
		v.Version = static_cast<uint32_t>(integer(*stored, 0, UINT32_MAX));
		if (const json *escaped = member(e, "escaped"))
			v.Escaped = boolean(*escaped);
		form.Versions.push_back(std::move(v));
	}
}

} // namespace

void applyFormDefaults(CInstanceGroup &g, const TAbsentFields &absent)
{
	if (absent.empty())
		return;
	for (KV3D::CInstance &in : g._Instances)
	{
		if (absent.count(&in.ParentIndex) != 0)
			in.ParentIndex = -1;
	}
	for (auto &set : g._SurfaceLighting._GridSets)
	{
		for (uint32_t k = 0; k < set.second.Grids.size(); ++k)
		{
			KV3D::CSurfaceGrid &grid = set.second.Grids[k];
			const bool width = absent.count(&grid.Width) == 0, height = absent.count(&grid.Height) == 0;
			const uint64_t cells = grid.Cells.size();
			if (!width && !height)
			{
				grid.Width = static_cast<uint32_t>(cells);
				grid.Height = cells != 0 ? 1 : 0;
			}
			else if (!height && grid.Width != 0 && cells % grid.Width == 0)
				grid.Height = static_cast<uint32_t>(cells / grid.Width);
			else if (!width && grid.Height != 0 && cells % grid.Height == 0)
				grid.Width = static_cast<uint32_t>(cells / grid.Height);
		}
	}
}

void groupFromJson(const json &j, CInstanceGroup &g, uint32_t &version, CStoredForm *form)
{
	const CJsonRoot root(j);
	if (!j.is_object())
		typeError(j, std::string("must be an object, but is ") + j.type_name());
	version = CInstanceGroup::CurrentVersion;
	auto v = j.find("version");
	if (v != j.end())
		version = static_cast<uint32_t>(integer(*v, 0, CInstanceGroup::CurrentVersion));
	CStoredForm ignored;
	CStoredForm &stored = form != nullptr ? *form : ignored;
	stored = CStoredForm();
	// The records read themselves from the document, in their newest form.
	CJsonInputStream stream(j);
	stream.skipMember("version");
	if (const json *versions = member(j, "recordVersions"))
	{
		stream.skipMember("recordVersions");
		readRecordVersions(*versions, stored);
	}
	stream.noteBoolBytes(&stored.Bools);
	TAbsentFields absent;
	stream.noteAbsentFields(&absent);
	try
	{
		g.serialize(stream);
	}
	catch (const KVMISC::EInvalidDataStream &)
	{
		// A value of the right type that a record refuses once read: in a
		// group, only a cluster's link to a portal outside the table.
		const json *last = stream.lastValue();
		if (last == nullptr || !stream.readingLinks() || !last->is_number_integer())
			throw;
		const int64_t k = last->get<int64_t>();
		const std::string portals = " (" + std::to_string(g._Portals.size()) + " portals)";
		rangeError(*last, "portal " + std::to_string(k) +
		                      (k < 0 ? " is not a portal index" : " is past the last portal") + portals);
	}
	stream.finish();
	applyFormDefaults(g, absent);
}

bool parseJson(const std::string &text, json &out, std::string &error)
{
	return parseJson(text.data(), text.size(), out, error);
}

bool parseJson(const char *text, size_t size, json &out, std::string &error)
{
	if (parseJsonQuickly(text, size, out))
		return true;
	try
	{
		out = json::parse(text, text + size);
		return true;
	}
	catch (const json::parse_error &e)
	{
		error = "byte " + std::to_string(e.byte) + ": " + jsonErrorText(e);
		return false;
	}
	catch (const json::exception &e)
	{
		// A number too large for a double ("1e400") is refused while parsing.
		error = jsonErrorText(e);
		return false;
	}
}

std::unique_ptr<CInstanceGroup> readGroupJson(const char *text, size_t size, uint32_t &version, CStoredForm *form,
                                              std::string &error)
{
	// The text read as the walk asks, when it can be; else its document,
	// whose errors name their place.
	std::unique_ptr<CInstanceGroup> group(new CInstanceGroup());
	if (groupFromJsonText(text, size, *group, version, form))
		return group;
	group.reset(new CInstanceGroup());
	if (form != nullptr)
		*form = CStoredForm();
	json j;
	if (!parseJson(text, size, j, error))
		return nullptr;
	try
	{
		groupFromJson(j, *group, version, form);
	}
	catch (const json::exception &e)
	{
		error = jsonErrorText(e);
		return nullptr;
	}
	return group;
}

} // namespace KVIG
