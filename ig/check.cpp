// The semantic checks of a group and the findings of one file.
#include "ig/check.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "ig/files.h"
#include "ig/ig_json.h"
#include "ig/text.h"

namespace KVIG {

using KV3D::CCluster;
using KV3D::CInstance;
using KV3D::CInstanceGroup;
using KV3D::CPortal;

// Error is left to the return after the switch, which also serves a value outside the enum, so the
// result is never null.
const char *severityName(ESeverity s)
{
	switch (s)
	{
	case ESeverity::Note:
		return "note";
	case ESeverity::Warning:
		return "warning";
	case ESeverity::Error:
		break;
	}
	return "error";
}

// Only codes milder than an error are in the table, so a new code left out of it counts as an
// error. This is the severity before settings: applySettings may replace it.
ESeverity severityOf(const std::string &code)
{
	static const std::map<std::string, ESeverity> table = {
	    {"IG105", ESeverity::Warning}, {"IG106", ESeverity::Warning}, {"IG107", ESeverity::Warning},
	    {"IG112", ESeverity::Warning}, {"IG113", ESeverity::Warning}, {"IG120", ESeverity::Warning},
	    {"IG121", ESeverity::Warning}, {"IG122", ESeverity::Warning}, {"IG123", ESeverity::Warning},
	    {"IG124", ESeverity::Note},    {"IG150", ESeverity::Warning}, {"IG154", ESeverity::Warning},
	    {"IG155", ESeverity::Note},    {"IG160", ESeverity::Warning},
	};
	auto it = table.find(code);
	return it == table.end() ? ESeverity::Error : it->second;
}

// The list must stay in ascending order, since isCheckCode searches it by halves; a code put out
// of place could be reported as unknown.
const std::vector<std::string> &checkCodes()
{
	static const std::vector<std::string> codes = {
	    "IG001", "IG002", "IG003", "IG004", "IG005", "IG006", "IG007", "IG008", "IG009", "IG010",
	    "IG101", "IG102", "IG103", "IG105", "IG106", "IG107", "IG108", "IG110", "IG111", "IG112",
	    "IG113", "IG120", "IG121", "IG122", "IG123", "IG124", "IG130", "IG150", "IG151", "IG154",
	    "IG155", "IG160",
	};
	return codes;
}

bool isCheckCode(const std::string &code)
{
	const std::vector<std::string> &codes = checkCodes();
	return std::binary_search(codes.begin(), codes.end(), code);
}

// The codes are compared as text. The length test is needed because a longer string such as
// "IG0015" also sorts between "IG001" and "IG010".
bool isLoadErrorCode(const std::string &code)
{
	return code.size() == 5 && code >= "IG001" && code <= "IG010";
}

// Returns false when the finding is to be dropped; when it is kept, its severity may be changed in
// place. The decision rests on the code alone, which lets CCollapsed ask with a finding that has
// no path or message yet.
bool applySettings(const CCheckSettings &settings, CFinding &f)
{
	// A file that could not be read as a group was not checked at all:
	// no setting hides that, nor makes it less than an error.
	if (isLoadErrorCode(f.Code))
		return true;
	// Ignore wins over Only, and an empty Only lets every code through. Both come before Severity,
	// so a severity set for an ignored code does not bring it back.
	if (settings.Ignore.count(f.Code) != 0 || (!settings.Only.empty() && settings.Only.count(f.Code) == 0))
		return false;
	auto it = settings.Severity.find(f.Code);
	if (it == settings.Severity.end())
		return true;
	// An entry that holds no severity turns the code off, just as Ignore does.
	if (!it->second)
		return false;
	f.Severity = *it->second;
	return true;
}

// Turns a finding's path into a JSON Pointer: "clusters[2].box[0]" becomes "/clusters/2/box/0",
// and an empty path stays empty.
std::string recordPointer(const std::string &path)
{
	std::string pointer;
	bool inName = false;
	for (char c : path)
	{
		// A separator only ends the current name; the slash is written when the next name begins.
		// So the two separators in "]." give one slash, and a closing bracket at the end gives
		// none.
		if (c == '.' || c == '[' || c == ']')
		{
			inName = false;
			continue;
		}
		if (!inName)
			pointer += '/';
		inName = true;
		// The tilde and the slash have a meaning of their own in a JSON Pointer, so inside a name
		// they are written as ~0 and ~1.
		if (c == '~')
			pointer += "~0";
		else if (c == '/')
			pointer += "~1";
		else
			pointer += c;
	}
	return pointer;
}

namespace {

std::string index(const std::string &table, size_t i) { return table + "[" + std::to_string(i) + "]"; }

bool finiteVector(const KVMISC::CVector &v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// The checks build a record path only for a finding: a group of a million
// records that are all fine makes no string at all.
// The findings check reports of a file unless every occurrence is asked
// for: settings applied, the first finding of each code standing for all of
// them (the codes settings leave out are not counted), in the order of first
// appearance. The later findings of a code are counted, not made.
class CCollapsed
{
public:
	// Settings and output are held by reference and must outlive this object. _First keeps places
	// in the output, so nothing may be removed from it or reordered while findings are still being
	// added; checkBytes sorts only afterwards.
	CCollapsed(const CCheckSettings &settings, std::vector<CFinding> &out) : _Settings(settings), _Out(out) {}

	// A finding of code that is to be made: the first kept of its code.
	bool isNew(const std::string &code)
	{
		// True records nothing yet: the caller must follow with addFirst, or the next finding of
		// the code is taken for the first again. False means the finding is already dealt with,
		// either counted or left out.
		auto it = _First.find(code);
		if (it == _First.end())
		{
			// The probe carries only what applySettings reads, so a code the settings leave out is
			// refused before its path and message are built. A severity set on the probe is lost,
			// which is why addFirst applies the settings again.
			CFinding probe;
			probe.Code = code;
			probe.Severity = severityOf(code);
			if (applySettings(_Settings, probe))
				return true;
			// The mark lets later findings of this code be refused by the lookup alone, without
			// going through the settings again.
			_First.emplace(code, SIZE_MAX);
			return false;
		}
		if (it->second != SIZE_MAX)
			++_Out[it->second].Count;
		return false;
	}
	void addFirst(CFinding f)
	{
		if (!applySettings(_Settings, f))
		{
			_First.emplace(f.Code, SIZE_MAX);
			return;
		}
		// The place is taken before the push, so it is the index the finding is about to get.
		_First.emplace(f.Code, _Out.size());
		_Out.push_back(std::move(f));
	}

private:
	const CCheckSettings &_Settings;
	std::vector<CFinding> &_Out;
	// The place in _Out of each code's first finding; SIZE_MAX for a code
	// the settings leave out.
	std::map<std::string, size_t> _First;
};

// Walks a group and reports through add, which either gathers every finding or hands the first of
// each code to a CCollapsed. The group is held by reference. With collapsed given, file must not
// be null, since add reads it.
class CChecker
{
public:
	// With collapsed, the findings go there, of file and with the offset -2
	// (to be found); else run returns all of them.
	explicit CChecker(const CInstanceGroup &g, CCollapsed *collapsed = nullptr, const std::string *file = nullptr)
		: _G(g), _Collapse(collapsed), _File(file)
	{
	}

	// The order of the steps shows in the result: when findings are collapsed, the first of a code
	// is the one reported. A NaN in groupPosition thus stands for the NaNs of all the instances
	// after it. The gathered findings are moved out, so run is meant for one call; with collapsed
	// the returned list is empty.
	std::vector<CFinding> run()
	{
		if (!finiteVector(_G._GroupPosition))
			add(
			    "IG110", [&] { return std::string("groupPosition"); },
			    [&] { return std::string("NaN or infinite coordinate"); });
		finite(_G._SurfaceLighting._GridFactor0, [] { return std::string("surfaceLighting.gridFactors[0]"); });
		finite(_G._SurfaceLighting._GridFactor1, [] { return std::string("surfaceLighting.gridFactors[1]"); });
		instances();
		clusters();
		portals();
		lights();
		grids();
		return std::move(_Found);
	}

private:
	// A finding: path() and message() give its path and message, asked
	// for only when the finding is kept whole.
	template <class Path, class Message>
	void add(const char *code, const Path &path, const Message &message)
	{
		// isNew has already counted a repeated finding, so leaving here loses nothing and spares
		// both strings.
		if (_Collapse != nullptr && !_Collapse->isNew(code))
			return;
		CFinding f;
		f.Code = code;
		f.Severity = severityOf(code);
		f.Path = path();
		f.Message = message();
		if (_Collapse != nullptr)
		{
			f.File = *_File;
			// -2 marks an offset still to be looked up, apart from the -1 that checkFile gives a
			// finding with no place in the file.
			f.Offset = -2;
			_Collapse->addFirst(std::move(f));
		}
		else
			_Found.push_back(std::move(f));
	}

	// A float that must be finite; path() gives its path.
	template <class Path>
	void finite(float v, const Path &path)
	{
		if (!std::isfinite(v))
			add("IG110", path, [&] { return std::string(std::isnan(v) ? "NaN" : "infinite value") + " in " + path(); });
	}
	template <class Path>
	void finiteCoordinates(const KVMISC::CVector &v, const Path &path)
	{
		if (!finiteVector(v))
			add(
			    "IG110", [&] { return std::string(path()); },
			    [&] { return std::string("NaN or infinite coordinate"); });
	}

	void instances()
	{
		const size_t count = _G._Instances.size();
		// The parent indices in one block, for the walks below: the
		// instances themselves are large.
		std::vector<int32_t> parents(count);
		for (size_t i = 0; i < count; ++i)
		{
			const CInstance &in = _G._Instances[i];
			// The parent is copied before its range is checked, so the walk below has to test the
			// range again.
			parents[i] = in.ParentIndex;
			const auto p = [i] { return index("instances", i); };
			for (size_t c = 0; c < in.ClusterIndices.size(); ++c)
			{
				if (in.ClusterIndices[c] >= _G._Clusters.size())
					add(
					    "IG101", [&] { return std::string(index(p() + ".clusters", c)); },
					    [&]
					    {
						    return std::string("cluster index " + std::to_string(in.ClusterIndices[c]) +
						                       " is past the cluster table (" + std::to_string(_G._Clusters.size()) +
						                       " clusters)");
					    });
			}
			// -1 alone means no parent. With 5 instances, -2 and 5 are both reported, while 4 is
			// accepted.
			if (in.ParentIndex < -1 || (in.ParentIndex >= 0 && static_cast<size_t>(in.ParentIndex) >= count))
				add(
				    "IG102", [&] { return std::string(p() + ".parent"); },
				    [&]
				    {
					    return std::string("parent index " + std::to_string(in.ParentIndex) +
					                       " is past the instance table (" + std::to_string(count) +
					                       " instances; -1 for none)");
				    });
			finiteCoordinates(in.Position, [&] { return p() + ".position"; });
			finiteCoordinates(in.Scale, [&] { return p() + ".scale"; });
			const KVMISC::CQuat &q = in.Rotation;
			// This test comes first because comparisons with a NaN length are false: a NaN
			// rotation would pass both length tests below unnoticed.
			if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z) || !std::isfinite(q.w))
				add(
				    "IG110", [&] { return std::string(p() + ".rotation"); },
				    [&] { return std::string("NaN or infinite rotation"); });
			else
			{
				// The squares are taken in double, where the square of even the largest or
				// smallest float neither overflows nor vanishes. A length of 0 therefore means
				// that all four components are 0.
				const double len =
				    std::sqrt(double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z + double(q.w) * q.w);
				if (len == 0)
					add(
					    "IG111", [&] { return std::string(p() + ".rotation"); },
					    [&] { return std::string("zero rotation (0, 0, 0, 0)"); });
				else if (std::fabs(len - 1) > 1e-3)
					add(
					    "IG112", [&] { return std::string(p() + ".rotation"); },
					    [&] { return std::string("rotation is not of unit length (length " + number(len) + ")"); });
			}
			// One zero axis is enough: a scale of (1, 0, 1) is reported.
			if (std::isfinite(in.Scale.x) && (in.Scale.x == 0 || in.Scale.y == 0 || in.Scale.z == 0))
				add(
				    "IG113", [&] { return std::string(p() + ".scale"); },
				    [&]
				    {
					    return std::string("scale (" + number(in.Scale.x) + ", " + number(in.Scale.y) + ", " +
					                       number(in.Scale.z) + ") flattens the shape to nothing");
				    });
			if (in.ShapeName.empty())
				add(
				    "IG120", [&] { return std::string(p() + ".shape"); },
				    [&] { return std::string("empty shape name"); });
		}
		// Parent chains that come back to where they started.
		std::vector<uint8_t> state(count, 0); // 0 unseen, 1 on the walk, 2 done
		std::vector<size_t> walk;
		// Each walk follows parents until it leaves the table or meets an instance already seen,
		// so every instance is walked once however long the chains are. With parents 1, 2, 1 the
		// walk from 0 marks 0, 1 and 2, then meets 1 again: one finding, on instance 1. Instance 0
		// only leads into the loop and is not named.
		for (size_t start = 0; start < count; ++start)
		{
			walk.clear();
			size_t i = start;
			bool loop = false;
			for (;;)
			{
				if (state[i] != 0)
				{
					// State 1 was set by this same walk, so the chain has closed on itself. State
					// 2 belongs to an earlier walk, whose loop, if it had one, has been reported.
					loop = state[i] == 1;
					break;
				}
				state[i] = 1;
				walk.push_back(i);
				const int32_t parent = parents[i];
				// A missing or invalid parent ends the chain here; the invalid one already has its
				// IG102.
				if (parent < 0 || static_cast<size_t>(parent) >= count)
					break;
				i = static_cast<size_t>(parent);
			}
			if (loop)
				add(
				    "IG103", [&] { return std::string(index("instances", i) + ".parent"); },
				    [&]
				    {
					    return std::string(i == static_cast<size_t>(parents[i])
					                           ? "instance is its own parent"
					                           : "parent chain of instance " + std::to_string(i) + " comes back to it");
				    });
			// The whole walk is marked done, loop or not. Left at 1, these instances would make a
			// later walk that runs into them report the same loop again.
			for (size_t w : walk)
				state[w] = 2;
		}
	}

	// Clusters refer to portals by pointer; this gives the place in the group's portal table, or
	// SIZE_MAX for a pointer that is null or outside it. The range is tested first because the
	// subtraction has a meaning only within one array.
	size_t portalIndex(const CPortal *p) const
	{
		if (p == nullptr || _G._Portals.empty() || p < _G._Portals.data() ||
		    p >= _G._Portals.data() + _G._Portals.size())
			return SIZE_MAX;
		return static_cast<size_t>(p - _G._Portals.data());
	}

	void clusters()
	{
		// Counts listings per portal over all clusters, while firstAt below starts afresh for each
		// cluster.
		std::vector<size_t> listedBy(_G._Portals.size(), 0);
		// The portals listed by one cluster, each with the first place that
		// lists it, to find one listed twice.
		std::unordered_map<const CPortal *, size_t> firstAt;
		for (size_t c = 0; c < _G._Clusters.size(); ++c)
		{
			// This must stay a reference: the father and child tests below compare its address
			// with the pointers held by other clusters, and a copy would match none of them.
			const CCluster &cl = _G._Clusters[c];
			const auto p = [c] { return index("clusters", c); };
			finiteCoordinates(cl._BBox.First, [&] { return p() + ".box[0]"; });
			finiteCoordinates(cl._BBox.Second, [&] { return p() + ".box[1]"; });
			for (size_t v = 0; v < cl._Volume.size(); ++v)
			{
				const KV3D::CPlane &pl = cl._Volume[v];
				if (!std::isfinite(pl.a) || !std::isfinite(pl.b) || !std::isfinite(pl.c) || !std::isfinite(pl.d))
					add(
					    "IG110", [&] { return std::string(index(p() + ".volume", v)); },
					    [&] { return std::string("NaN or infinite plane"); });
			}
			firstAt.clear();
			for (size_t j = 0; j < cl._ClusterPortals.size(); ++j)
			{
				const size_t k = portalIndex(cl._ClusterPortals[j]);
				if (k == SIZE_MAX)
					continue;
				// emplace keeps the first entry, so a portal listed at 0, 4 and 7 gives findings
				// at 4 and 7, and both name 0 as the first place.
				const auto seen = firstAt.emplace(cl._ClusterPortals[j], j);
				if (!seen.second)
				{
					add(
					    "IG106", [&] { return std::string(index(p() + ".portals", j)); },
					    [&]
					    {
						    return std::string("portal " + std::to_string(k) +
						                       " listed twice by this cluster (first at " +
						                       std::to_string(seen.first->second) + ")");
					    });
				}
				// The test is for exactly 3, so the fourth and later listings of the portal add no
				// further finding.
				if (++listedBy[k] == 3)
					add(
					    "IG105", [&] { return std::string(index(p() + ".portals", j)); },
					    [&]
					    {
						    return std::string("portal " + std::to_string(k) +
						                       " listed by a third cluster: a portal joins two clusters, and records "
						                       "only the first two");
					    });
			}
			// Father and child references must agree both ways.
			if (cl._FatherCluster != nullptr)
			{
				// This side starts from the child and looks for it in its father's list; the loop
				// after it starts from the father. Both are needed, since a link recorded on one
				// side only is seen only from that side.
				bool listed = false;
				for (const CCluster *child : cl._FatherCluster->_ChildClusters)
					listed = listed || child == &cl;
				if (!listed)
					add(
					    "IG108", [&] { return std::string(p()); },
					    [&] { return std::string("its father cluster does not list it among its children"); });
			}
			for (const CCluster *child : cl._ChildClusters)
			{
				// A null child is passed over. The finding names the cluster that holds the list,
				// not the child.
				if (child != nullptr && child->_FatherCluster != &cl)
					add(
					    "IG108", [&] { return std::string(p()); },
					    [&] { return std::string("lists a child cluster whose father is another cluster"); });
			}
		}
		// Only after the last cluster is it known that a portal was listed nowhere.
		for (size_t k = 0; k < listedBy.size(); ++k)
		{
			if (listedBy[k] == 0)
				add(
				    "IG107", [&] { return std::string(index("portals", k)); },
				    [&] { return std::string("portal that no cluster lists"); });
		}
	}

	void portals()
	{
		for (size_t k = 0; k < _G._Portals.size(); ++k)
		{
			const CPortal &po = _G._Portals[k];
			const auto p = [k] { return index("portals", k); };
			for (size_t v = 0; v < po._Polygon.size(); ++v)
				finiteCoordinates(po._Polygon[v], [&] { return index(p() + ".polygon", v); });
			if (po._Polygon.size() < 3)
				add(
				    "IG160", [&] { return std::string(p() + ".polygon"); },
				    [&] {
					    return std::string("polygon of " + std::to_string(po._Polygon.size()) +
					                       " points: a portal needs 3 or more");
				    });
		}
	}

	void lights()
	{
		const auto &lights = _G._PointLights._Lights;
		// Maps each name to the first light that bears it. It also serves the name table check
		// after the loop, so it has to be complete by then.
		std::unordered_map<std::string, size_t> names;
		for (size_t i = 0; i < lights.size(); ++i)
		{
			const KV3D::CNamedPointLight &l = lights[i];
			const auto p = [i] { return index("pointLights.lights", i); };
			finiteCoordinates(l._Position, [&] { return p() + ".position"; });
			finiteCoordinates(l._SpotDirection, [&] { return p() + ".spotDirection"; });
			finite(l._AttenuationBegin, [&] { return p() + ".attenuation[0]"; });
			finite(l._AttenuationEnd, [&] { return p() + ".attenuation[1]"; });
			finite(l._SpotAngleBegin, [&] { return p() + ".spotAngles[0]"; });
			finite(l._SpotAngleEnd, [&] { return p() + ".spotAngles[1]"; });
			// With three lights of one name, the second and the third are each reported and both
			// point to the first. Empty names are compared like any others.
			auto seen = names.emplace(l._Name, i);
			if (!seen.second)
				add(
				    "IG121", [&] { return std::string(p() + ".name"); },
				    [&] {
					    return std::string("light name \"" + l._Name + "\" also names light " +
					                       std::to_string(seen.first->second));
				    });
			// An end equal to the beginning is reported too, as with 10 and 10, but 0 and 0 is
			// accepted. A NaN makes the comparison false and gets only its IG110.
			if (l._AttenuationEnd <= l._AttenuationBegin && !(l._AttenuationBegin == 0 && l._AttenuationEnd == 0))
				add(
				    "IG122", [&] { return std::string(p() + ".attenuation"); },
				    [&]
				    {
					    return std::string("attenuation ends at " + number(l._AttenuationEnd) +
					                       ", not after it begins at " + number(l._AttenuationBegin));
				    });
			// Unlike the attenuation, equal angles are accepted here.
			if (l._SpotAngleEnd < l._SpotAngleBegin)
				add(
				    "IG123", [&] { return std::string(p() + ".spotAngles"); },
				    [&]
				    {
					    return std::string("spot angles end at " + number(l._SpotAngleEnd) + ", before they begin at " +
					                       number(l._SpotAngleBegin));
				    });
		}
		// Counts the table's entries in iteration order, as the path needs a number. It must
		// advance for every entry, not only for those reported.
		size_t e = 0;
		for (const auto &entry : _G._PointLights._NameTable)
		{
			if (names.count(entry.first) == 0)
				add(
				    "IG124", [&] { return std::string(index("pointLights.nameTable", e) + ".key"); },
				    [&] { return std::string("name table key \"" + entry.first + "\" is the name of no light"); });
			++e;
		}
	}

	void grids()
	{
		size_t s = 0;
		for (const auto &entry : _G._SurfaceLighting._GridSets)
		{
			// The lambda below takes its own copy of this number, since s has already moved on to
			// the next set.
			const size_t setIndex = s++;
			const auto set = [setIndex] { return index("surfaceLighting.gridSets", setIndex); };
			for (uint32_t g = 0; g < entry.second.Grids.size(); ++g)
			{
				const KV3D::CSurfaceGrid &grid = entry.second.Grids[g];
				const auto p = [&] { return index(set() + ".grids", g); };
				finite(grid.OriginX, [&] { return p() + ".origin[0]"; });
				finite(grid.OriginY, [&] { return p() + ".origin[1]"; });
				// One side is widened before multiplying: 65536 by 65536 would come out as 0 in 32
				// bits, and an empty cell list would then seem to fit.
				const uint64_t expected = uint64_t(grid.Width) * grid.Height;
				if (grid.Cells.size() != expected)
					add(
					    "IG130", [&] { return std::string(p() + ".cells"); },
					    [&]
					    {
						    return std::string(std::to_string(grid.Cells.size()) + " cells for a grid of " +
						                       std::to_string(grid.Width) + " by " + std::to_string(grid.Height) +
						                       " (" + std::to_string(expected) + ")");
					    });
			}
		}
	}

	const CInstanceGroup &_G;
	CCollapsed *_Collapse;
	const std::string *_File;
	std::vector<CFinding> _Found;
};

// The first finding of each code stands for all of them, in the order of
// first appearance.
std::vector<CFinding> collapse(const std::vector<CFinding> &all)
{
	std::vector<CFinding> out;
	std::map<std::string, size_t> first;
	for (const CFinding &f : all)
	{
		auto it = first.find(f.Code);
		if (it == first.end())
		{
			first.emplace(f.Code, out.size());
			out.push_back(f);
		}
		else
			++out[it->second].Count;
	}
	return out;
}

} // namespace

// Gives every occurrence at its built-in severity, with no settings applied. The file name and the
// offset are left for the caller to fill in, as checkBytes does.
std::vector<CFinding> checkGroup(const CInstanceGroup &group)
{
	return CChecker(group).run();
}

namespace {

// Settings applied, then collapsed unless every occurrence is asked for.
std::vector<CFinding> settle(std::vector<CFinding> all, const CCheckSettings &settings)
{
	all.erase(std::remove_if(all.begin(), all.end(), [&](CFinding &f) { return !applySettings(settings, f); }),
	          all.end());
	// With All each occurrence stays a finding of its own; otherwise the first of each code is
	// kept and its Count tells how many there were.
	return settings.All ? all : collapse(all);
}

} // namespace

// The bytes are loaded once to get the group and its notes, then the group is checked, and a
// second load finds offsets for the findings that were kept. Offsets come last because the checks
// see only the group, not where its records lay in the file.
std::vector<CFinding> checkBytes(const std::vector<uint8_t> &bytes, const std::string &name,
                                 const CCheckSettings &settings)
{
	CLoadResult r = loadGroupBytes(bytes, name, ELoadMode::Tracked);
	std::vector<CFinding> all;
	for (const CLoadNote &n : r.Notes)
	{
		// Keys out of order tell what a rewrite changes; a file that does
		// not load has none, and the keys read before it fails may be any
		// bytes.
		if (r.ok() || n.Code != "IG155")
			all.push_back({name, n.Offset, n.Path, n.Code, severityOf(n.Code), n.Message, 1});
	}
	if (!r.ok())
	{
		// The error goes after the notes made before the load stopped. With no group there is
		// nothing to check and no path to look up, so the result is settled at once.
		all.push_back({name, r.Error.Offset, r.Error.Path, r.Error.Code, ESeverity::Error, r.Error.Message, 1});
		return settle(all, settings);
	}
	// The semantic findings wait for their offsets (-2 until then): only
	// those that settle keeps need one, and a second tracked load finds
	// those, for their paths only. Unless every occurrence is asked for,
	// they are collapsed as they are made, after the notes, as settle
	// collapses them.
	std::vector<CFinding> out;
	if (settings.All)
	{
		for (CFinding f : checkGroup(*r.Group))
		{
			f.File = name;
			f.Offset = -2;
			all.push_back(std::move(f));
		}
		out = settle(std::move(all), settings);
	}
	else
	{
		CCollapsed collapsed(settings, out);
		// The notes go in before the checker runs, so their codes come first in the order of
		// appearance. A note is moved only when isNew asks for it; the others have just been
		// counted or left out.
		for (CFinding &f : all)
		{
			if (collapsed.isNew(f.Code))
				collapsed.addFirst(std::move(f));
		}
		// The findings reach out through collapsed; the list that run returns is empty here and is
		// dropped.
		CChecker(*r.Group, &collapsed, &name).run();
	}
	// The findings hold their own strings, so the group can be released before the second load
	// instead of taking up memory during it.
	r.Group.reset();
	std::vector<std::string> paths;
	for (const CFinding &f : out)
	{
		// Notes keep the offset they came with. A path can be gathered twice, as when IG105 and
		// IG106 both name the same entry of a cluster's portals.
		if (f.Offset == -2)
			paths.push_back(f.Path);
	}
	// A file with no semantic finding kept is spared the second load.
	if (!paths.empty())
	{
		const CLoadResult offsets = loadGroupOffsets(bytes, name, paths);
		for (CFinding &f : out)
		{
			if (f.Offset == -2)
				f.Offset = offsets.offsetOf(f.Path);
		}
	}
	// The stable sort keeps findings at one offset in the order they were made; those with a
	// negative offset come first.
	std::stable_sort(out.begin(), out.end(),
	                 [](const CFinding &a, const CFinding &b) { return a.Offset < b.Offset; });
	return out;
}

// A file that cannot be read gives a single IG001 with no offset and no path. It passes through
// settle like the others, but applySettings never drops or softens that code.
std::vector<CFinding> checkFile(const std::string &path, const CCheckSettings &settings)
{
	std::vector<uint8_t> bytes;
	std::string reason;
	if (!readWholeFile(path, bytes, reason))
		return settle({{path, -1, "", "IG001", ESeverity::Error, "cannot read the file: " + reason, 1}}, settings);
	return checkBytes(bytes, path, settings);
}

// Gives one line such as "a.ig:120: warning IG112: message [instances[3].rotation] (4 in all)".
// The offset, the path and the count are each left out when there is nothing to tell, so an
// unreadable file gives "a.ig: error IG001: message".
std::string findingText(const CFinding &f)
{
	std::string s = f.File + ":";
	if (f.Offset >= 0)
		s += std::to_string(f.Offset) + ":";
	s += std::string(" ") + severityName(f.Severity) + " " + f.Code + ": " + f.Message;
	if (!f.Path.empty())
		s += " [" + f.Path + "]";
	// The count includes the finding shown, so 4 means this one and three more.
	if (f.Count > 1)
		s += " (" + std::to_string(f.Count) + " in all)";
	return s;
}

} // namespace KVIG
